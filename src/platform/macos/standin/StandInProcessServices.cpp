// The process services over Linux: the executable path the kernel recorded at exec
// (AT_EXECFN, the spelling the process was started with), folders under HOME, the process
// table and executable links from /proc, and the thread name through prctl.
#include "common/macos/ProcessServices.h"
#include "platform/macos/standin/ProcessServicesFaults.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <utility>

namespace Veyr {

namespace {

struct Faults {
    std::mutex mutex;
    std::string executablePath;
    int sizeQueryError = 0;
    int readError = 0;
    size_t sizePadding = 0;
    int32_t hiddenPid = 0;
};

Faults& faults()
{
    // Never destroyed: detached threads may still name themselves while the process exits.
    static Faults& instance = *new Faults;
    return instance;
}

// Records of the system's size on 64-bit hosts, the identifier inside; every other byte is
// filler, so that a reader that looks anywhere else finds no identifier.
constexpr size_t recordSize = 648;
constexpr size_t pidOffset = 40;
constexpr unsigned char filler = 0xA5;

void writeRecord(unsigned char* record, int32_t pid)
{
    std::memset(record, filler, recordSize);
    std::memcpy(record + pidOffset, &pid, sizeof(pid));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The numeric entries of /proc, in directory order, at most `limit` of them; false when /proc
// cannot be read. `more` tells whether entries beyond the limit exist.
bool listProcesses(unsigned char* out, size_t limit, size_t& count, bool& more)
{
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc)
        return false;
    count = 0;
    more = false;
    while (dirent* entry = ::readdir(proc.get())) {
        const char* name = entry->d_name;
        const size_t length = std::strlen(name);
        int32_t pid = 0;
        auto parsed = std::from_chars(name, name + length, pid, 10);
        if (length == 0 || parsed.ec != std::errc() || parsed.ptr != name + length)
            continue;
        if (count == limit) {
            more = true;
            return true;
        }
        if (out)
            writeRecord(out + count * recordSize, pid);
        ++count;
    }
    return true;
}

} // namespace

namespace MacPlatform {

bool executablePath(char* buffer, uint32_t capacity)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(faults().mutex);
        path = faults().executablePath;
    }
    if (path.empty()) {
        const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        if (!started)
            return false;
        path = started;
    }
    if (path.size() + 1 > capacity)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

std::vector<std::string> userApplicationSupportFolders()
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return {};
    return {std::string(home) + "/Library/Application Support"};
}

ProcessRecordLayout processRecordLayout() { return {recordSize, pidOffset}; }

int readProcessTable(void* buffer, size_t* byteCount)
{
    Faults& f = faults();
    std::unique_lock<std::mutex> lock(f.mutex);
    const int injected = buffer ? std::exchange(f.readError, 0) : std::exchange(f.sizeQueryError, 0);
    const size_t padding = f.sizePadding;
    lock.unlock();
    if (injected != 0) {
        errno = injected;
        return -1;
    }
    size_t count = 0;
    bool more = false;
    if (!buffer) {
        if (!listProcesses(nullptr, SIZE_MAX, count, more))
            return -1;
        // Room for a few more, as the table may grow before the read.
        *byteCount = (count + 16) * recordSize + padding;
        return 0;
    }
    if (!listProcesses(static_cast<unsigned char*>(buffer), *byteCount / recordSize, count, more))
        return -1;
    if (more) {
        errno = ENOMEM;
        return -1;
    }
    *byteCount = count * recordSize;
    return 0;
}

int processExecutablePath(int32_t pid, char* buffer, uint32_t capacity)
{
    {
        std::lock_guard<std::mutex> lock(faults().mutex);
        if (faults().hiddenPid != 0 && faults().hiddenPid == pid) {
            errno = EACCES;
            return 0;
        }
    }
    if (capacity == 0) {
        errno = EINVAL;
        return 0;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer, capacity - 1);
    if (length <= 0)
        return 0;
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int nameCurrentThread(const char* name)
{
    // The kernel keeps the first 15 bytes; the system this stands in for keeps more.
    return ::prctl(PR_SET_NAME, name, 0, 0, 0) == 0 ? 0 : errno;
}

} // namespace MacPlatform

namespace MacStandIn {

void setExecutablePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().executablePath = path;
}

void failProcessTableSizeQuery(int error)
{
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().sizeQueryError = error;
}

void failProcessTableRead(int error)
{
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().readError = error;
}

void padProcessTableSize(size_t bytes)
{
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().sizePadding = bytes;
}

void hideProcessPath(int32_t pid)
{
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().hiddenPid = pid;
}

void resetProcessServices()
{
    std::lock_guard<std::mutex> lock(faults().mutex);
    faults().executablePath.clear();
    faults().sizeQueryError = 0;
    faults().readError = 0;
    faults().sizePadding = 0;
    faults().hiddenPid = 0;
}

} // namespace MacStandIn

} // namespace Veyr
