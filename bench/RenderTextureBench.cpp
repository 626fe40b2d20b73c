// Render-texture sharing next to its bare baselines: writing an exported id's record (every
// submitted frame) against a memset and memcpy of the same bytes, and an import against a bare
// connect, one-byte request and 25-byte reply carrying a descriptor.
#include "common/AppLifecycleManager.h"
#include "render/RenderTextureId.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;

namespace {

constexpr uint64_t kMemorySize = 64 * 1024;

// A private socket directory for one benchmark, named in RENDER_TEXTURE_PORTS_DIR while it
// lives and removed with its contents afterwards.
class SocketDirectory {
public:
    SocketDirectory()
    {
        char pattern[] = "/tmp/veyr-bench-rt-XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::setenv("VEYR_RENDER_TEXTURE_PORTS_DIR", (path_ + "/").c_str(), 1);
    }
    ~SocketDirectory()
    {
        ::unsetenv("VEYR_RENDER_TEXTURE_PORTS_DIR");
        ::nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

FileDescriptor makeMemory()
{
    int fd = ::memfd_create("veyr-bench-texture", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, kMemorySize) != 0)
        throw std::runtime_error("memfd failed");
    return FileDescriptor(fd);
}

void BM_RenderTextureToSharedMem(benchmark::State& state)
{
    SocketDirectory directory;
    AppLifecycleManager alm(false);
    {
        RenderTextureId id(alm, makeMemory(), kMemorySize, glm::ivec2(1440, 1600));
        id.toSharedMem(); // the index is drawn on the first frame only
        for (auto _ : state) {
            RenderTextureIdSharedMem record = id.toSharedMem();
            benchmark::DoNotOptimize(&record);
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_RenderTextureToSharedMem);

// The same record by hand: zeros, magic, index and the same socket path. MemsetBaseline is the
// literal memset and memcpy; ZeroInitBaseline zeroes the bytes as a value-initialised record,
// which the compiler turns into vector stores where it turns the 128-byte memset into the
// slower `rep stos`. Reading both keeps the ratio honest whichever the compiler prefers.
template <class Fill>
void recordBaseline(benchmark::State& state, Fill fill)
{
    SocketDirectory directory;
    AppLifecycleManager alm(false);
    RenderTextureId id(alm, makeMemory(), kMemorySize, glm::ivec2(1440, 1600));
    const std::string path = id.toSharedMem().getPath();
    const uint8_t index = id.getInd();
    for (auto _ : state) {
        benchmark::DoNotOptimize(path.data());
        fill(path, index);
        benchmark::ClobberMemory();
    }
}

struct BareRecord {
    unsigned char bytes[128] = {};
};

void BM_RenderTextureToSharedMemBaseline_MemsetMemcpy(benchmark::State& state)
{
    recordBaseline(state, [](const std::string& path, uint8_t index) {
        alignas(16) unsigned char record[128];
        std::memset(record, 0, sizeof record);
        record[0] = 'R';
        record[1] = 'T';
        record[3] = index;
        std::memcpy(record + 16, path.data(), path.size());
        benchmark::DoNotOptimize(&record);
    });
}
BENCHMARK(BM_RenderTextureToSharedMemBaseline_MemsetMemcpy);

void BM_RenderTextureToSharedMemBaseline_ZeroInit(benchmark::State& state)
{
    recordBaseline(state, [](const std::string& path, uint8_t index) {
        BareRecord record;
        record.bytes[0] = 'R';
        record.bytes[1] = 'T';
        record.bytes[3] = index;
        std::memcpy(record.bytes + 16, path.data(), path.size());
        benchmark::DoNotOptimize(&record);
    });
}
BENCHMARK(BM_RenderTextureToSharedMemBaseline_ZeroInit);

// A whole import: requester, connection, request, reply with the descriptor, close.
void BM_RenderTextureImport(benchmark::State& state)
{
    SocketDirectory directory;
    AppLifecycleManager alm(false);
    {
        RenderTextureId exported(alm, makeMemory(), kMemorySize, glm::ivec2(1440, 1600));
        const RenderTextureIdSharedMem record = exported.toSharedMem();
        for (auto _ : state) {
            RenderTextureId imported(alm, record);
            benchmark::DoNotOptimize(imported.transFd());
        }
    }
}
BENCHMARK(BM_RenderTextureImport)->UseRealTime();

// A bare server thread and client: a fresh connection per exchange, one byte in, 25 bytes and
// the descriptor out with SCM_RIGHTS.
void BM_RenderTextureImportBaseline_Exchange(benchmark::State& state)
{
    SocketDirectory directory;
    const std::string path = directory.path() + "/bare";
    FileDescriptor memory = makeMemory();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 5);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::thread server([&] {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[1].revents)
                return;
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            char request;
            if (::recv(client, &request, 1, 0) == 1) {
                char reply[25] = {'A'};
                iovec iov{reply, sizeof reply};
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
                msghdr message{};
                message.msg_iov = &iov;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                cmsghdr* c = CMSG_FIRSTHDR(&message);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                const int fd = memory.get();
                std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
                ::sendmsg(client, &message, MSG_NOSIGNAL);
            }
            ::close(client);
        }
    });

    for (auto _ : state) {
        int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const char request = 'A';
        ::send(client, &request, 1, MSG_NOSIGNAL);
        char reply[25];
        iovec iov{reply, sizeof reply};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ::recvmsg(client, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
        int received = -1;
        if (cmsghdr* c = CMSG_FIRSTHDR(&message))
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
        benchmark::DoNotOptimize(received);
        ::close(received);
        ::close(client);
    }
    [[maybe_unused]] ssize_t n = ::write(stop[1], "x", 1);
    server.join();
    ::close(stop[0]);
    ::close(stop[1]);
    ::close(listener);
}
BENCHMARK(BM_RenderTextureImportBaseline_Exchange)->UseRealTime();

} // namespace
