// Exits with how many of the descriptor numbers given as arguments are open in it, naming each
// on standard error: a test passes the numbers of the library's descriptors to see whether a
// started program inherited any of them. An argument that is not wholly a number ends it with
// 255, so that a mistaken argument is never counted as some other descriptor.
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// Takes what atoi takes, leading white space and a '+' (which from_chars refuses), but nothing
// after the digits.
bool parseDescriptor(const char* text, int& fd)
{
    const char* p = text;
    const char* end = text + std::strlen(text);
    while (p != end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (p != end && *p == '+' && (p + 1 == end || p[1] != '-'))
        ++p;
    auto parsed = std::from_chars(p, end, fd, 10);
    return parsed.ec == std::errc() && parsed.ptr == end;
}

} // namespace

int main(int argc, char** argv)
{
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        int fd = -1;
        if (!parseDescriptor(argv[i], fd)) {
            std::fprintf(stderr, "not a descriptor number: %s\n", argv[i]);
            return 255;
        }
        if (::fcntl(fd, F_GETFD) != -1) {
            std::fprintf(stderr, "inherited descriptor %d\n", fd);
            ++count;
        }
    }
    return count;
}
