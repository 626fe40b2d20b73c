// Number and pointer formats of the log text.
#include "common/TextBuilder.h"

#include "common/SoftwareVersion.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace Veyr::Details {

namespace {

// Writes each kind of value at the end of a builder's text. Numbers and versions go through one
// snprintf helper, which formats into a stack buffer and formats again into a heap string when
// that is too small; the other overloads append directly. Null pointers become fixed words instead
// of being read.
template <class... Args>
void appendFormat(TextBuilder& b, const char* format, Args... args)
{
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, format, args...);
    // A formatting error leaves the text as it was.
    if (n < 0)
        return;
    b.reserveFirst();
    // The count leaves out the closing zero byte, so 63 characters still fit and 64 do not. A
    // double of 1e100 needs 108: 101 digits, the point and six decimals.
    if (static_cast<size_t>(n) < sizeof buffer) {
        b.text.append(buffer, static_cast<size_t>(n));
        return;
    }
    // Large floats need more room than the buffer has.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, args...);
    // Drops the closing zero byte that the second snprintf needed room for.
    big.resize(static_cast<size_t>(n));
    b.text += big;
}

} // namespace

void append(TextBuilder& b, const char* s)
{
    b.reserveFirst();
    b.text += s ? s : "nullcharptr";
}

void append(TextBuilder& b, const std::string& s)
{
    b.reserveFirst();
    b.text += s;
}

void append(TextBuilder& b, std::string&& s)
{
    // An empty builder takes over the string's storage instead of copying it, so the first reserve
    // is skipped.
    if (b.text.empty()) {
        b.text = std::move(s);
        return;
    }
    b.text += s;
}

void append(TextBuilder& b, char c)
{
    b.reserveFirst();
    b.text += c;
}

void append(TextBuilder& b, int v) { appendFormat(b, "%d", v); }
void append(TextBuilder& b, unsigned int v) { appendFormat(b, "%u", v); }
void append(TextBuilder& b, long v) { appendFormat(b, "%ld", v); }
void append(TextBuilder& b, unsigned long v) { appendFormat(b, "%lu", v); }
void append(TextBuilder& b, long long v) { appendFormat(b, "%lld", v); }
void append(TextBuilder& b, unsigned long long v) { appendFormat(b, "%llu", v); }
// Printed as a number: 65 gives "65", while a char of the same value gives "A".
void append(TextBuilder& b, unsigned char v) { appendFormat(b, "%u", static_cast<unsigned>(v)); }
void append(TextBuilder& b, float v) { appendFormat(b, "%f", static_cast<double>(v)); }
void append(TextBuilder& b, double v) { appendFormat(b, "%f", v); }

void append(TextBuilder& b, const void* p)
{
    b.reserveFirst();
    if (!p) {
        b.text += "nullptr";
        return;
    }
    std::ostringstream os;
    os << p;
    b.text += os.str();
}

void append(TextBuilder& b, const SoftwareVersion& v)
{
    appendFormat(b, "%d.%d.%d", v.major, v.minor, v.build);
}

} // namespace Veyr::Details
