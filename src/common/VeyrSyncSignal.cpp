// The named-semaphore signal: posts before a wait are counted as missed and discarded, so a
// waiter only ever reacts to the next event.
#include "common/VeyrSyncSignal.h"

#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/Log.h"
#include "common/RetryOnEintr.h"
#include "common/SysErr.h"
#include "common/UUID.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <semaphore.h>
#include <sys/stat.h>
#include <utility>

namespace Veyr {

namespace {

sem_t* semaphore(void* handle) { return static_cast<sem_t*>(handle); }

// sem_open maps whatever object carries the name without looking at it, and another program
// may have put an empty file or a FIFO there: the first wait on it would die with SIGBUS.
// Throws unless the object is a regular file with room for a semaphore. The name is the cut
// one, in the form sem_open takes; one it would refuse is left for it to refuse.
void checkSemaphoreObject(const std::string& semName)
{
    const size_t start = semName.find_first_not_of('/');
    if (start == std::string::npos || semName.find('/', start) != std::string::npos)
        return;
    const std::string path = "/dev/shm/sem." + semName.substr(start);
    auto opened = sysOpen(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (opened.err)
        Details::ThrowStream("unable to open: ") << opened.err;
    struct stat info{};
    if (::fstat(opened.value.get(), &info) != 0)
        Details::ThrowStream("unable to open: ") << SysErr::getLastError();
    if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(sizeof(sem_t)))
        Details::ThrowStream("unable to open: not a semaphore");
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
    if (::sem_close(semaphore(handle_)) != 0) {
        SysErr err = SysErr::getLastError();
        Log(LogLevel::Error) << "unable to destroy sync handle " << name_ << ": " << err;
    }
}

VeyrSyncSignal VeyrSyncSignal::create(const std::string& name)
{
    try {
        std::string fullName = name.empty() ? "VEYR-" + toString(generateUUID(), false) : name;
        const std::string semName = shorten(fullName);
        // Made only if the name is free: the peer learns it before we get here and may already
        // have put something there. An existing object is adopted, pending posts and all, only
        // when it could be a semaphore; anything else fails as an unusable one does in open.
        sem_t* handle = ::sem_open(semName.c_str(), O_CREAT | O_EXCL, 0666, 0);
        if (handle == SEM_FAILED) {
            SysErr err = SysErr::getLastError();
            if (!err.is(EEXIST))
                Details::ThrowStream("Create failed: ") << err;
            checkSemaphoreObject(semName);
            handle = ::sem_open(semName.c_str(), 0);
            if (handle == SEM_FAILED)
                Details::ThrowStream("unable to open: ") << SysErr::getLastError();
        }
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
        const std::string semName = shorten(name);
        checkSemaphoreObject(semName);
        sem_t* handle = ::sem_open(semName.c_str(), 0);
        if (handle == SEM_FAILED)
            Details::ThrowStream("unable to open: ") << SysErr::getLastError();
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
        if (::sem_post(semaphore(handle_)) != 0)
            Details::ThrowStream("sem_post: ") << SysErr::getLastError();
    } catch (...) {
        Details::ThrowStream("Sync signal ") << name_ << " failed to signal: " << CurrentExceptionMessage();
    }
}

} // namespace Veyr
