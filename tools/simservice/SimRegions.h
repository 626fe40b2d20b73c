// The shared-memory regions and the eye-frame semaphore that the simulated service owns: it
// creates them at start and removes their names when it stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace VeyrSim {

// One POSIX shared-memory region, created (replacing a stale one of the same name), sized,
// mapped read-write and zero-filled. The destructor unmaps it and removes the name.
class Region {
public:
    Region(std::string name, size_t size); // throws std::runtime_error
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;

    const std::string& name() const { return name_; }
    size_t size() const { return size_; }
    unsigned char* data() const { return data_; }

    // Copies `size` bytes to `offset`, clipped to the region: an undersized region gets what fits.
    void write(size_t offset, const void* bytes, size_t size) const;
    // Stores an aligned 64-bit word after every earlier write of this thread (release order);
    // nothing when the word lies beyond the region.
    void storeRelease(size_t offset, uint64_t value) const;
    // Stores an aligned 64-bit word before every later write of this thread (a release fence
    // after it): the leading word of a record that readers check against a trailing one.
    // Nothing when the word lies beyond the region.
    void storeLeading(size_t offset, uint64_t value) const;

private:
    std::string name_;
    size_t size_ = 0;
    unsigned char* data_ = nullptr;
};

// A named semaphore with count 0, posted once per eye frame. The destructor closes it and
// removes the name.
class Semaphore {
public:
    explicit Semaphore(std::string name); // throws std::runtime_error
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    const std::string& name() const { return name_; }
    void post() const;

private:
    std::string name_;
    void* handle_ = nullptr;
};

} // namespace VeyrSim
