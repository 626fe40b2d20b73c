// A named semaphore's bytes mapped a second time in the test's process, as a peer maps them to
// read or write what it likes.
#pragma once

#include "common/Log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace VeyrTest {

class MappedSemaphore {
public:
    explicit MappedSemaphore(const std::string& name)
    {
        const int fd = ::open(("/dev/shm/sem." + Veyr::shorten(name)).c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        void* mapped = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        EXPECT_NE(mapped, MAP_FAILED);
        bytes_ = static_cast<uint32_t*>(mapped == MAP_FAILED ? nullptr : mapped);
    }
    ~MappedSemaphore()
    {
        if (bytes_)
            ::munmap(bytes_, sizeof(sem_t));
    }
    MappedSemaphore(const MappedSemaphore&) = delete;
    MappedSemaphore& operator=(const MappedSemaphore&) = delete;

    void* address() const { return bytes_; }
    // The count, the waiters and the futex kind: the three 32-bit words a peer may write.
    uint32_t value() const { return __atomic_load_n(&bytes_[0], __ATOMIC_SEQ_CST); }
    uint32_t waiters() const { return __atomic_load_n(&bytes_[1], __ATOMIC_SEQ_CST); }
    void write(uint32_t value, uint32_t waiters, uint32_t kind)
    {
        __atomic_store_n(&bytes_[0], value, __ATOMIC_SEQ_CST);
        __atomic_store_n(&bytes_[1], waiters, __ATOMIC_SEQ_CST);
        __atomic_store_n(&bytes_[2], kind, __ATOMIC_SEQ_CST);
    }

private:
    uint32_t* bytes_ = nullptr;
};

} // namespace VeyrTest
