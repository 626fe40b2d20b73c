// Operating-system errors as values: the error number with its text, and a call's result
// paired with its error.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/TextBuilder.h"

#include <string>

namespace Veyr {

class VEYR_EXPORT SysErr {
public:
    SysErr() = default;
    static SysErr fromErrno(int error) { return SysErr(error, true); }
    // errno as a present error, also when it is 0.
    static SysErr getLastError();
    // errno as a present error when not 0, else absent.
    static SysErr getLastErrorIfExists();

    bool present() const { return present_; }
    explicit operator bool() const { return present_; }
    int error() const { return present_ ? error_ : 0; }
    bool is(int error) const { return present_ && error_ == error; }
    std::string text() const;

    void throwIfFailed() const;

private:
    SysErr(int error, bool present) : error_(error), present_(present) {}
    int error_ = 0;
    bool present_ = false;
};

template <class T>
struct SysVal {
    T value;
    SysErr err;
};

// "" for 0; otherwise the number and, when the system has one, a space and its text.
VEYR_EXPORT std::string getErrorString(int error);

[[noreturn]] VEYR_EXPORT void throwNullErr(const char* typeName);

namespace Details {
VEYR_EXPORT void append(TextBuilder& b, const SysErr& e);
VEYR_EXPORT void append(TextBuilder& b, const SysVal<int>& v);
} // namespace Details

} // namespace Veyr
