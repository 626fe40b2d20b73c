// POSIX shared-memory regions: opening and mapping one that another process created, and
// creating one under a fresh unique name that is removed again when its creator goes.
#pragma once

#include "common/MemBuf.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Veyr {

// One opened and mapped region. Its destructor unmaps, closes and, for the owner, removes
// the name; it never throws.
struct SharedMemoryData {
    SharedMemoryData(std::string name, bool owner) : name(std::move(name)), owner(owner) {}
    ~SharedMemoryData();
    SharedMemoryData(const SharedMemoryData&) = delete;
    SharedMemoryData& operator=(const SharedMemoryData&) = delete;

    // Maps the whole object at offset 0; throws "double mapping", "mmap null ptr" or
    // "Unable to map file <error>".
    void map(bool readOnly, size_t size);

    std::string name;
    bool owner = false;
    void* address = nullptr;
    size_t size = 0;
    int fd = -1;
};

// Accepted for the interface's sake; regions are always created with mode 0600 here.
struct SharedMemoryPermissions {
};

// A mapped region that another process created; mapped for its whole life. Not locked: the
// record layouts inside coordinate concurrent readers and writers.
class ConstSharedMemory {
public:
    // Opens the region read-only. Throws "shm_open <error>" when it cannot be opened (a
    // symbolic link is not followed), "Shared memory <name> is not a regular file" for a
    // FIFO, a directory or the like, and the size-mismatch error of castCheck when the region
    // is smaller than size.
    ConstSharedMemory(const std::string& name, size_t size);
    ConstSharedMemory(const std::string& name, size_t size, bool readOnly);
    // Takes over an opened region; a null pointer is a null error.
    explicit ConstSharedMemory(std::unique_ptr<SharedMemoryData> data);
    ~ConstSharedMemory();
    ConstSharedMemory(ConstSharedMemory&& other) noexcept;
    // Exchanges the regions: the target's old region goes with the source.
    ConstSharedMemory& operator=(ConstSharedMemory&& other) noexcept;
    ConstSharedMemory(const ConstSharedMemory&) = delete;
    ConstSharedMemory& operator=(const ConstSharedMemory&) = delete;

    const std::string& address() const { return data_->name; }
    size_t byteSize() const { return data_->size; }
    const void* dataPtr() const { return data_->address; }
    MemBuf<unsigned char const> memBuf() const
    {
        return MemBuf<unsigned char const>(static_cast<const unsigned char*>(data_->address), data_->size);
    }

    // Throws "Shared memory size mismatch for <name>: <required>, <actual>" when actual is
    // smaller than required.
    void castCheck(size_t required, size_t actual) const;

protected:
    std::unique_ptr<SharedMemoryData> data_;
};

// A region this process creates, named "veyr_<process number>_<attempt number>"; the name
// is removed when the object is destroyed (mappings elsewhere stay until unmapped).
class SharedMemory : public ConstSharedMemory {
public:
    // Creates and maps a zero-filled region; throws on failure, leaving nothing behind.
    explicit SharedMemory(size_t size);
    SharedMemory(size_t size, const SharedMemoryPermissions& permissions);
    SharedMemory(SharedMemory&&) noexcept = default;
    SharedMemory& operator=(SharedMemory&&) noexcept = default;

    void* dataPtr() const { return data_->address; }
    MemBuf<unsigned char> memBuf() const
    {
        return MemBuf<unsigned char>(static_cast<unsigned char*>(data_->address), data_->size);
    }
};

} // namespace Veyr
