// shm_open/mmap and sem_open for the simulated service. Names carry no leading slash, as the
// client passes them to shm_open and sem_open exactly as the service reports them.
#include "SimRegions.h"

#include "common/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

namespace VeyrSim {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name, int error)
{
    throw std::runtime_error(what + "(" + name + "): " + std::strerror(error));
}

} // namespace

Region::Region(std::string name, size_t size) : name_(std::move(name)), size_(size)
{
    // A region left behind by a killed run would keep its old size and contents.
    ::shm_unlink(name_.c_str());
    // The mapping outlives the descriptor, which is closed at the end of the constructor.
    const Veyr::FileDescriptor fd(::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        fail("shm_open", name_, errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(size_)) != 0) {
        int error = errno;
        ::shm_unlink(name_.c_str());
        fail("ftruncate", name_, error);
    }
    void* p = size_ > 0 ? ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0) : nullptr;
    if (p == MAP_FAILED) {
        int error = errno;
        ::shm_unlink(name_.c_str());
        fail("mmap", name_, error);
    }
    data_ = static_cast<unsigned char*>(p);
}

Region::~Region()
{
    if (data_)
        ::munmap(data_, size_);
    ::shm_unlink(name_.c_str());
}

void Region::write(size_t offset, const void* bytes, size_t size) const
{
    if (offset >= size_)
        return;
    std::memcpy(data_ + offset, bytes, std::min(size, size_ - offset));
}

void Region::storeRelease(size_t offset, uint64_t value) const
{
    if (offset % alignof(uint64_t) != 0 || offset + sizeof value > size_)
        return;
    __atomic_store_n(reinterpret_cast<uint64_t*>(data_ + offset), value, __ATOMIC_RELEASE);
}

void Region::storeLeading(size_t offset, uint64_t value) const
{
    if (offset % alignof(uint64_t) != 0 || offset + sizeof value > size_)
        return;
    __atomic_store_n(reinterpret_cast<uint64_t*>(data_ + offset), value, __ATOMIC_RELAXED);
    // The writer's half of the check-word protocol: the new leading stamp must be visible
    // before any pixel of the new image. ThreadSanitizer does not model fences (gcc warns);
    // the readers' side is what the tests check.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
    __atomic_thread_fence(__ATOMIC_RELEASE);
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

Semaphore::Semaphore(std::string name) : name_(std::move(name))
{
    ::sem_unlink(name_.c_str());
    sem_t* s = ::sem_open(name_.c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (s == SEM_FAILED)
        fail("sem_open", name_, errno);
    handle_ = s;
}

Semaphore::~Semaphore()
{
    ::sem_close(static_cast<sem_t*>(handle_));
    ::sem_unlink(name_.c_str());
}

void Semaphore::post() const
{
    ::sem_post(static_cast<sem_t*>(handle_));
}

} // namespace VeyrSim
