// Every long-lived thread of the library is started here, so that it carries a name the
// operating system shows (the kernel keeps 15 bytes of it).
#pragma once

#include <string>
#include <thread>
#include <functional>
#include <tuple>
#include <utility>

namespace Veyr {

namespace ThisThread {
void setName(const char* name);
} // namespace ThisThread

// Starts a thread that names itself, then invokes the callable with the arguments. It catches
// nothing: a body that can fail handles its own exceptions.
template <class F, class... Args>
std::thread makeNamedThread(std::string name, F&& f, Args&&... args)
{
    return std::thread(
        [name = std::move(name)](auto&& fn, auto&&... a) mutable {
            ThisThread::setName(name.c_str());
            std::invoke(std::move(fn), std::move(a)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

} // namespace Veyr
