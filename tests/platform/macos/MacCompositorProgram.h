// veyr-sim-compositor run as its own program in the macOS block form, listening where this
// process's compositor client looks ("$VEYR$" under the test's short HOME), with what it writes
// on stderr kept in a file the test can read.
#pragma once

#include "ServerClientCommon/RemoteRequester.h"
#include "common/Config.h"
#include "support/Eventually.h"
#include "support/SimLeftovers.h"
#include "support/SpawnProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace VeyrTest {

class MacCompositorProgram {
public:
    // Call from a fixture's SetUp (it asserts); the log goes into `folder`.
    void start(const std::string& folder, int32_t width, int32_t height)
    {
        socket_ = Veyr::Config<Veyr::ConfigKeys::compositorClientPort>::value();
        Veyr::replaceRemoteVars(socket_);
        ASSERT_LT(socket_.size(), 100u) << "past the socket-path limit: " << socket_;
        log_ = folder + "/compositor.log";
        const std::string program = VEYR_TEST_BINARY_DIR "/tools/veyr-sim-compositor";
        const std::string command = "exec '" + program + "' --quiet --macos-blocks --fps 120 --resolution "
                                    + std::to_string(width) + "x" + std::to_string(height) + " --socket '" + socket_
                                    + "' 2>'" + log_ + "'";
        pid_ = spawnProgram({"/bin/sh", "-c", command});
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(eventually([&] {
            struct stat st{};
            return ::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        })) << "veyr-sim-compositor did not open its socket";
    }
    ~MacCompositorProgram() { stop(); }

    // SIGTERM, as the program expects; its wait status, or -1 when it had to be killed (what it
    // made is removed then).
    int stop() { return endProgram(pid_, SIGTERM, std::chrono::seconds(10), removeSimLeftovers); }

    std::string log() const
    {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The line the program writes when it first finds the surface an eye of a layer names.
    static std::string surfaceLine(const std::string& guid, int eye, uint32_t surfaceId, int32_t width, int32_t height)
    {
        return "layer " + guid + (eye == 0 ? " left" : " right") + ": surface " + std::to_string(surfaceId) + " "
               + std::to_string(width) + "x" + std::to_string(height) + " in a 1008-byte block";
    }

private:
    std::string socket_;
    std::string log_;
    pid_t pid_ = -1;
};

} // namespace VeyrTest
