// A stand-in for a launched program (the runtime service): sleeps until SIGTERM, or for at
// most a minute. Copied under a name containing "stubborn" it ignores SIGTERM, like a service
// that does not stop; given a program path, it replaces itself with that program after 300 ms,
// as a process whose id was reused would look. It dies with the thread that started it, so a
// failed test leaves none behind.
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::strstr(argv[0], "stubborn"))
        std::signal(SIGTERM, SIG_IGN);
    if (argc > 1) {
        ::usleep(300000);
        ::execl(argv[1], argv[1], static_cast<char*>(nullptr));
        return 10;
    }
    for (int i = 0; i < 600; ++i)
        ::usleep(100000);
    return 0;
}
