// The message of the exception a call throws, for tests that compare error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace VeyrTest {

// e.what() of the std::exception f throws, or "<no exception>" when it returns normally.
inline std::string thrownText(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace VeyrTest
