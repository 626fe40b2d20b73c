// The named-semaphore signal: posts before a wait are counted as missed and discarded, so a
// waiter only ever reacts to the next event. The semaphore file is opened and mapped here, in
// the layout sem_open uses, and posted through our own operations on its count word.
#include "common/VeyrSyncSignal.h"

#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/RetryOnEintr.h"
#include "common/SemaphoreWord.h"
#include "common/SysErr.h"
#include "common/UUID.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Veyr {

namespace {

// The semaphore's file, where sem_open keeps it: the name without its leading slashes under
// "/dev/shm/sem.". A name sem_open would refuse is refused here with its error.
SysVal<std::string> semaphorePath(const std::string& semName)
{
    const size_t start = semName.find_first_not_of('/');
    if (start == std::string::npos || semName.find('/', start) != std::string::npos)
        return {std::string(), SysErr::fromErrno(EINVAL)};
    if (semName.size() - start + 4 > NAME_MAX)
        return {std::string(), SysErr::fromErrno(ENAMETOOLONG)};
    return {"/dev/shm/sem." + semName.substr(start), SysErr()};
}

sem_t* mapSemaphore(const FileDescriptor& file)
{
    void* mapped = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("mmap: ") << err;
    }
    return static_cast<sem_t*>(mapped);
}

// The semaphore under the name, opened and mapped by us rather than by sem_open, which opens
// the name a second time after any check of ours: another program may have put an empty file
// or a FIFO there, or swap one in between, and the first wait would die with SIGBUS. The one
// descriptor that passed the check is the one mapped. Throws unless the object is a regular
// file with room for a semaphore. The file layout is sem_open's, so peers using it share the
// semaphore.
sem_t* openSemaphore(const std::string& path)
{
    auto opened = sysOpen(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW);
    if (opened.err.is(EISDIR))
        Details::ThrowStream("unable to open: not a semaphore");
    if (opened.err)
        Details::ThrowStream("unable to open: ") << opened.err;
    struct stat info{};
    if (::fstat(opened.value.get(), &info) != 0) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("unable to open: ") << err;
    }
    if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(sizeof(sem_t)))
        Details::ThrowStream("unable to open: not a semaphore");
    return mapSemaphore(opened.value);
}

// A new semaphore with a count of 0, published under the name only once whole, as sem_open
// does: written to a file of its own beside it and linked into place. Returns null when the
// name is taken.
sem_t* createSemaphore(const std::string& path)
{
    FileDescriptor file;
    std::string temporary;
    for (int attempt = 0; !file; ++attempt) {
        temporary = "/dev/shm/sem.tmp-" + toString(generateUUID(), false);
        auto made = sysOpen(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (made.err && (!made.err.is(EEXIST) || attempt == 4))
            Details::ThrowStream("Create failed: ") << made.err;
        file = std::move(made.value);
    }
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlinkTemporary{temporary};

    sem_t initial;
    std::memset(&initial, 0, sizeof initial);
    if (::sem_init(&initial, 1, 0) != 0) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("Create failed: ") << err;
    }
    if (SysErr err = file.blockingWrite(MemBuf<const void>(&initial, sizeof initial)))
        Details::ThrowStream("Create failed: ") << err;
    sem_t* mapped = mapSemaphore(file);
    if (::link(temporary.c_str(), path.c_str()) == 0)
        return mapped;
    SysErr err = SysErr::getLastError();
    ::munmap(mapped, sizeof(sem_t));
    if (!err.is(EEXIST))
        Details::ThrowStream("Create failed: ") << err;
    return nullptr;
}

} // namespace

VeyrSyncSignal::VeyrSyncSignal() : name_("INVALID") {}

VeyrSyncSignal::VeyrSyncSignal(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}

VeyrSyncSignal::VeyrSyncSignal(VeyrSyncSignal&& other) noexcept
    : name_(other.name_), handle_(std::exchange(other.handle_, nullptr))
{
    other.name_ += "_MOVED";
}

VeyrSyncSignal& VeyrSyncSignal::operator=(VeyrSyncSignal&& other) noexcept
{
    if (this == &other)
        return *this;
    // The source takes this signal's former semaphore and closes it when it dies.
    name_ = other.name_;
    std::swap(handle_, other.handle_);
    other.name_ += "_MOVED";
    return *this;
}

VeyrSyncSignal::~VeyrSyncSignal()
{
    if (!handle_)
        return;
    if (::munmap(handle_, sizeof(sem_t)) != 0) {
        SysErr err = SysErr::getLastError();
        Log(LogLevel::Error) << "unable to destroy sync handle " << name_ << ": " << err;
    }
}

VeyrSyncSignal VeyrSyncSignal::create(const std::string& name)
{
    try {
        std::string fullName = name.empty() ? "VEYR-" + toString(generateUUID(), false) : name;
        auto path = semaphorePath(shorten(fullName));
        if (path.err)
            Details::ThrowStream("Create failed: ") << path.err;
        // Made only if the name is free: the peer learns it before we get here and may already
        // have put something there. An existing object is adopted, pending posts and all, only
        // when it could be a semaphore; anything else fails as an unusable one does in open.
        sem_t* handle = createSemaphore(path.value);
        if (!handle)
            handle = openSemaphore(path.value);
        VeyrSyncSignal created(fullName, handle);
        Log(LogLevel::Debug) << "Created sync signal " << fullName;
        return created;
    } catch (...) {
        Details::ThrowStream("Error creating sync signal ") << name << ": " << CurrentExceptionMessage();
    }
}

VeyrSyncSignal VeyrSyncSignal::open(const std::string& name)
{
    try {
        auto path = semaphorePath(shorten(name));
        if (path.err)
            Details::ThrowStream("unable to open: ") << path.err;
        sem_t* handle = openSemaphore(path.value);
        VeyrSyncSignal opened(name, handle);
        Log(LogLevel::Debug) << "Opened sync signal " << name;
        return opened;
    } catch (...) {
        Details::ThrowStream("Error opening sync signal ") << name << ": " << CurrentExceptionMessage();
    }
}

void VeyrSyncSignal::signal()
{
    try {
        if (!handle_)
            Details::ThrowStream("Invalid handle");
        // A peer may have written the count up to the most a semaphore holds: refused as
        // sem_post refuses it.
        if (!SemaphoreWord::post(handle_))
            Details::ThrowStream("sem_post: ") << SysErr::fromErrno(EOVERFLOW);
    } catch (...) {
        Details::ThrowStream("Sync signal ") << name_ << " failed to signal: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
