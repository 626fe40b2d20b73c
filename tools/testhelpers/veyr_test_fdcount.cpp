// Exits with how many of the descriptor numbers given as arguments are open in it, naming each
// on standard error: a test passes the numbers of the library's descriptors to see whether a
// started program inherited any of them.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

int main(int argc, char** argv)
{
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        int fd = std::atoi(argv[i]);
        if (::fcntl(fd, F_GETFD) != -1) {
            std::fprintf(stderr, "inherited descriptor %d\n", fd);
            ++count;
        }
    }
    return count;
}
