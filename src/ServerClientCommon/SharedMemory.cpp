// Opening, creating, mapping and releasing POSIX shared-memory regions.
#include "ServerClientCommon/SharedMemory.h"

#include "common/Log.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Veyr {

namespace {

// Upper bound on names tried for one region: if the 11th is also taken, the SharedMemory
// constructor throws instead of looping on.
constexpr int maxCreateAttempts = 11;

// One per process, never destroyed: the process number is the generator's first output, the
// attempt numbers are the ones after it.
class SharedMemoryNameGenerator {
public:
    static SharedMemoryNameGenerator& instance()
    {
        // Initialisation of a local static is thread-safe, so concurrent first callers get the
        // same generator.
        static auto* generator = new SharedMemoryNameGenerator;
        return *generator;
    }

    // With a process number of 7 and a drawn value of 42 this returns "veyr_7_42". Only the engine
    // changes after construction, so the lock covers just the draw, and process_ is read without
    // it.
    std::string next()
    {
        uint32_t attempt;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            attempt = static_cast<uint32_t>(engine_());
        }
        return "veyr_" + std::to_string(process_) + "_" + std::to_string(attempt);
    }

private:
    SharedMemoryNameGenerator() : engine_(std::random_device()()), process_(static_cast<uint32_t>(engine_())) {}

    std::mutex mutex_;
    // Must stay declared before process_: members are initialised in declaration order, and
    // process_ is drawn from this engine.
    std::mt19937 engine_;
    uint32_t process_;
};

std::string describeSize(size_t size) { return std::to_string(static_cast<unsigned long long>(size)); }

} // namespace

SharedMemoryData::~SharedMemoryData()
{
    // The descriptor also marks whether the region was ever opened. An owner whose name turned out
    // to be taken still has -1 here and must leave before shm_unlink, or it would remove somebody
    // else's region.
    if (fd == -1)
        return;
    // The address is null when construction failed between opening and mapping; the descriptor,
    // and for an owner the name, still have to be released. A failing step is logged and the later
    // ones run regardless.
    if (address != nullptr && ::munmap(address, size) != 0) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "munmap: " << e;
    }
    if (::close(fd) != 0) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "close(" << fd << ") " << " failed: " << e;
    }
    if (owner) {
        if (::shm_unlink(name.c_str()) == 0) {
            Log(LogLevel::Debug) << "Unlinked shared memory at: " << name;
        } else {
            SysErr e = SysErr::getLastError();
            Log(LogLevel::Error) << "shm_unlink(" << name << "): " << e;
        }
    }
}

// Needs an open fd. The members are set only once mmap has succeeded, so the destructor never
// unmaps a failed mapping. A length of zero is refused by mmap and ends in the exception.
void SharedMemoryData::map(bool readOnly, size_t bytes)
{
    if (address != nullptr)
        Details::ThrowStream("double mapping");
    void* mapped = ::mmap(nullptr, bytes, readOnly ? PROT_READ : (PROT_READ | PROT_WRITE), MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("Unable to map file ") << e;
    }
    // Null stands for "not mapped" in the check above and in the destructor, so it cannot be
    // accepted as a mapping address.
    if (mapped == nullptr)
        Details::ThrowStream("mmap null ptr");
    address = mapped;
    size = bytes;
}

ConstSharedMemory::ConstSharedMemory(const std::string& name, size_t size) : ConstSharedMemory(name, size, true) {}

ConstSharedMemory::ConstSharedMemory(const std::string& name, size_t size, bool readOnly)
    : data_(std::make_unique<SharedMemoryData>(name, false))
{
    // The name comes from another process and may name any object under /dev/shm: without
    // O_NONBLOCK a FIFO would hold this thread in the open until some writer came along.
    int fd = ::shm_open(name.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("shm_open ") << e;
    }
    // Stored before anything below can throw, so that unwinding data_ closes the descriptor; with
    // owner false the name is left alone.
    data_->fd = fd;
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("fstat ") << name << ": " << e;
    }
    if (!S_ISREG(info.st_mode))
        Details::ThrowStream("Shared memory ") << name << " is not a regular file";
    // Pages past the object's end would fault with SIGBUS on first touch: a region smaller
    // than the caller needs is refused here instead.
    castCheck(size, info.st_size < 0 ? 0 : static_cast<size_t>(info.st_size));
    // Maps the requested size, not the object's: asking for 4096 bytes of an 8192-byte object
    // passes castCheck, and byteSize() then reports 4096.
    data_->map(readOnly, size);
    Log(LogLevel::Debug) << "Opened shared memory at: " << name << " " << describeSize(size);
}

ConstSharedMemory::ConstSharedMemory(std::unique_ptr<SharedMemoryData> data) : data_(std::move(data))
{
    if (!data_)
        throwNullErr("SharedMemoryData");
}

ConstSharedMemory::~ConstSharedMemory()
{
    // Null after a move. The region itself is released afterwards, when data_ is destroyed.
    if (data_)
        Log(LogLevel::Debug) << "Closing shared memory at: " << data_->name;
}

// Leaves the source without data, so its accessors, which dereference data_ unchecked, must not be
// called until it is assigned a region again.
ConstSharedMemory::ConstSharedMemory(ConstSharedMemory&& other) noexcept : data_(std::move(other.data_)) {}

ConstSharedMemory& ConstSharedMemory::operator=(ConstSharedMemory&& other) noexcept
{
    data_.swap(other.data_);
    return *this;
}

void ConstSharedMemory::castCheck(size_t required, size_t actual) const
{
    if (actual >= required)
        return;
    Details::ThrowStream("Shared memory size mismatch for ") << data_->name << ": " << describeSize(required) << ", "
                                                             << describeSize(actual);
}

SharedMemory::SharedMemory(size_t size) : SharedMemory(size, SharedMemoryPermissions{}) {}

// The base constructor rejects a null pointer, so it gets an unopened placeholder that the loop
// replaces. Once the base is built, a throw from this body destroys it, which closes and unlinks
// whatever had been created by then.
SharedMemory::SharedMemory(size_t size, const SharedMemoryPermissions&)
    : ConstSharedMemory(std::make_unique<SharedMemoryData>(std::string(), true))
{
    for (int attempt = 1;; ++attempt) {
        // The previous attempt's data was never opened and removes nothing.
        data_ = std::make_unique<SharedMemoryData>(SharedMemoryNameGenerator::instance().next(), true);
        // O_EXCL makes an existing name fail with EEXIST instead of opening a region that another
        // creator is using; only that error leads to another name.
        int fd = ::shm_open(data_->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            data_->fd = fd;
            break;
        }
        SysErr e = SysErr::getLastError();
        if (!e.is(EEXIST))
            Details::ThrowStream("shm_open(") << data_->name << "): " << e;
        Log(LogLevel::Warning) << "Shared mem addr already exists: " << data_->name;
        if (attempt == maxCreateAttempts)
            Details::ThrowStream("Shared memory of size ") << describeSize(size) << " failed too many times";
    }
    // A new object has length zero. It must be grown before use, since touching mapped pages past
    // its end raises SIGBUS; the added bytes read as zero.
    if (::ftruncate(data_->fd, static_cast<off_t>(size)) != 0) {
        SysErr e = SysErr::getLastError();
        Details::ThrowStream("ftruncate ") << data_->fd << " " << data_->name << ": " << e;
    }
    data_->map(false, size);
    Log(LogLevel::Debug) << "Created new shared memory at: " << data_->name << " " << describeSize(size);
}

} // namespace Veyr
