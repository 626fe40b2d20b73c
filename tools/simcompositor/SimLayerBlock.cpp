// shm_open/mmap, the block's mutex and sem_open for the simulated compositor. Names
// carry no leading slash, as the client passes them to shm_open and sem_open.
#include "SimLayerBlock.h"

#include "SimBlockLayout.h"

#include "common/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace VeyrSim::Compositor {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& name, int error)
{
    throw std::runtime_error(what + "(" + name + "): " + std::strerror(error));
}

// Maps the whole region, or throws with the name removed when the compositor made it.
unsigned char* mapRegion(const Veyr::FileDescriptor& fd, const std::string& name, size_t size, bool unlinkOnFailure)
{
    if (size == 0)
        return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        const int error = errno;
        if (unlinkOnFailure)
            ::shm_unlink(name.c_str());
        fail("mmap", name, error);
    }
    return static_cast<unsigned char*>(p);
}

// A normal process-shared mutex, as the compositor makes it: a holder that dies leaves it
// taken, and only the client's release of every block lock after the compositor went away
// frees it again.
void initialiseLock(unsigned char* data)
{
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(data + BlockLayout::lock), &attributes);
    ::pthread_mutexattr_destroy(&attributes);
}

} // namespace

LayerBlock::LayerBlock(Made, std::string name, size_t size, unsigned char* data, bool owned, BlockForm form)
    : name_(std::move(name)), size_(size), form_(form), data_(data), owned_(owned)
{
}

std::shared_ptr<LayerBlock> LayerBlock::create(const std::string& name, size_t size, BlockForm form)
{
    // A region left behind by a killed run would keep its old size and contents.
    ::shm_unlink(name.c_str());
    const Veyr::FileDescriptor fd(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        fail("shm_open", name, errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        const int error = errno;
        ::shm_unlink(name.c_str());
        fail("ftruncate", name, error);
    }
    unsigned char* data = mapRegion(fd, name, size, true);
    if (form == BlockForm::Linux && size >= BlockLayout::lock + BlockLayout::lockSize)
        initialiseLock(data);
    return std::make_shared<LayerBlock>(Made{}, name, size, data, true, form);
}

std::shared_ptr<LayerBlock> LayerBlock::open(const std::string& name, BlockForm form)
{
    const Veyr::FileDescriptor fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!fd)
        fail("shm_open", name, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0)
        fail("fstat", name, errno);
    const auto size = static_cast<size_t>(st.st_size);
    if (size < blockSize(form))
        throw std::runtime_error("block " + name + " has " + std::to_string(size) + " bytes, fewer than "
                                 + std::to_string(blockSize(form)));
    return std::make_shared<LayerBlock>(Made{}, name, size, mapRegion(fd, name, size, false), false, form);
}

LayerBlock::~LayerBlock()
{
    if (data_)
        ::munmap(data_, size_);
    removeName();
}

void LayerBlock::removeName() const
{
    if (owned_ && !nameRemoved_.exchange(true))
        ::shm_unlink(name_.c_str());
}

void LayerBlock::writeResolution(int32_t width, int32_t height) const
{
    const auto put = [this](size_t offset, int32_t value) {
        if (offset < size_)
            std::memcpy(data_ + offset, &value, std::min(sizeof value, size_ - offset));
    };
    const bool mac = form_ == BlockForm::MacOS;
    put(mac ? MacBlockLayout::width : BlockLayout::width, width);
    put(mac ? MacBlockLayout::height : BlockLayout::height, height);
}

bool LayerBlock::lock(std::chrono::milliseconds within) const
{
    if (form_ == BlockForm::MacOS)
        return lockWord(within);
    if (size_ < BlockLayout::lock + BlockLayout::lockSize)
        return false;
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(data_ + BlockLayout::lock);
    // Tries at short intervals rather than waiting in pthread_mutex_timedlock, which
    // ThreadSanitizer follows less well than lock and trylock.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const int rc = ::pthread_mutex_trylock(mutex);
        if (rc == 0)
            return true;
        if (rc != EBUSY || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint32_t* LayerBlock::lockWordAt() const
{
    return reinterpret_cast<uint32_t*>(data_ + MacBlockLayout::lock);
}

bool LayerBlock::lockWord(std::chrono::milliseconds within) const
{
    if (size_ < MacBlockLayout::lock + sizeof(uint32_t))
        return false;
    // The client's side of this lock yields between attempts; so does this one.
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(lockWordAt(), &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
}

void LayerBlock::unlock() const
{
    if (form_ == BlockForm::MacOS) {
        uint32_t held = 1;
        __atomic_compare_exchange_n(lockWordAt(), &held, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
        return;
    }
    ::pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(data_ + BlockLayout::lock));
}

FrameSyncSemaphore::FrameSyncSemaphore(std::string systemName) : name_(std::move(systemName))
{
    // Never O_EXCL: the client may have made it already, and it waits on that very object.
    sem_t* s = ::sem_open(name_.c_str(), O_CREAT, 0600, 0);
    if (s == SEM_FAILED)
        fail("sem_open", name_, errno);
    handle_ = s;
}

FrameSyncSemaphore::~FrameSyncSemaphore()
{
    ::sem_close(static_cast<sem_t*>(handle_));
    ::sem_unlink(name_.c_str());
}

void FrameSyncSemaphore::post() const
{
    ::sem_post(static_cast<sem_t*>(handle_));
}

} // namespace VeyrSim::Compositor
