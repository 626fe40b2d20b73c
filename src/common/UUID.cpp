// Random identifiers drawn whole from the kernel: they name objects other processes can open, so
// they must not be guessable or collide, which a generator seeded with 32 bits could not promise.
#include "common/UUID.h"

#include "common/FileDescriptor.h"
#include "common/RetryOnEintr.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>

namespace Veyr {

namespace {

// For kernels older than getrandom(2).
void readUrandom(uint8_t* out, size_t size)
{
    auto opened = sysOpen("/dev/urandom", O_RDONLY);
    if (!opened.value.valid())
        Details::ThrowStream("Unable to open /dev/urandom: ") << opened.err.text();
    SysErr err = opened.value.blockingRead(MemBuf<void>(out, size));
    if (err)
        Details::ThrowStream("Unable to read /dev/urandom: ") << err.text();
}

} // namespace

UUID generateUUID()
{
    UUID uuid{};
    size_t filled = 0;
    while (filled < sizeof uuid.bytes) {
        ssize_t n = retryOnEintr([&] { return ::getrandom(uuid.bytes + filled, sizeof uuid.bytes - filled, 0); });
        if (n > 0) {
            filled += static_cast<size_t>(n);
            continue;
        }
        const int error = n == -1 ? errno : 0; // before the message allocates
        if (error == ENOSYS) {
            readUrandom(uuid.bytes, sizeof uuid.bytes);
            return uuid;
        }
        Details::ThrowStream("getrandom failed: ") << getErrorString(error);
    }
    return uuid;
}

void toChars(const UUID& uuid, bool upperCase, char (&out)[kUUIDTextLength])
{
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    char* next = out;
    for (size_t i = 0; i < sizeof uuid.bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            *next++ = '-';
        *next++ = digits[uuid.bytes[i] >> 4];
        *next++ = digits[uuid.bytes[i] & 15];
    }
}

std::string toString(const UUID& uuid, bool upperCase)
{
    char text[kUUIDTextLength];
    toChars(uuid, upperCase, text);
    return std::string(text, sizeof text);
}

bool operator==(const UUID& a, const UUID& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }
bool operator!=(const UUID& a, const UUID& b) { return !(a == b); }

namespace Details {
void append(TextBuilder& b, const UUID& uuid) { append(b, toString(uuid, false)); }
} // namespace Details

} // namespace Veyr
