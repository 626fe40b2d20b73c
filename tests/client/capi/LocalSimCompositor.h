// The simulated compositor in this process, on a socket in the home directory it is given, with
// the library's compositor clients pointed at it: what the C-interface tests run the compositor
// calls against.
#pragma once

#include "SimCompositor.h"
#include "support/SimCompositorDriver.h"
#include "common/Config.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace VeyrTest {

// Started. It reads no frames: these tests publish none, and so it needs no device of its own.
inline std::unique_ptr<VeyrSim::Compositor::SimCompositor> startLocalSimCompositor(const std::string& home)
{
    const std::string socket = home + "/VeyrCompositor";
    Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::set(socket);
    VeyrSim::Compositor::Options options;
    options.socketPath = socket;
    options.logRequests = false;
    options.readFrames = false;
    auto compositor = std::make_unique<VeyrSim::Compositor::SimCompositor>(options);
    compositor->start();
    return compositor;
}

} // namespace VeyrTest
