// Error numbers to text.
#include "common/SysErr.h"

#include "common/ThrowStream.h"

#include <cerrno>
#include <cstring>

namespace Veyr {

// Captures errno as a value and turns it into text for messages and exceptions. Capture must come
// right after the failed call, since a later call may overwrite errno.
SysErr SysErr::getLastError() { return SysErr(errno, true); }

SysErr SysErr::getLastErrorIfExists()
{
    int e = errno;
    return e != 0 ? SysErr(e, true) : SysErr();
}

std::string SysErr::text() const { return getErrorString(error()); }

void SysErr::throwIfFailed() const
{
    // Tests presence, not the number: a present error 0 still throws, with nothing after "SysErr:
    // ".
    if (present_)
        Details::ThrowStream("SysErr: ") << text();
}

std::string getErrorString(int error)
{
    if (error == 0)
        return std::string();
    try {
        std::string out = std::to_string(error);
        char buffer[256];
        // GNU strerror_r: returns the text, which may or may not live in the buffer.
        const char* text = ::strerror_r(error, buffer, sizeof buffer);
        // Without a system text the number stands alone; with one, ENOENT on Linux gives "2 No
        // such file or directory".
        if (text && *text) {
            out += ' ';
            out += text;
        }
        return out;
    } catch (...) {
        return "Unknown Error";
    }
}

void throwNullErr(const char* typeName)
{
    Details::ThrowStream("null ptr of type ") << (typeName ? typeName : "null");
}

namespace Details {

void append(TextBuilder& b, const SysErr& e) { append(b, e.text()); }

void append(TextBuilder& b, const SysVal<int>& v)
{
    // A present error replaces the value, which is then not printed.
    if (v.err.present())
        append(b, v.err.text());
    else
        append(b, v.value);
}

} // namespace Details
} // namespace Veyr
