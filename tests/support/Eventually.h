// Polls until a condition that another thread or process brings about holds, or a generous
// limit passes (a loaded CI machine is slow, never a reason to fail).
#pragma once

#include <chrono>
#include <thread>

namespace VeyrTest {

template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace VeyrTest
