// The single owner of one POSIX descriptor, with whole-buffer transfers that retry interrupted
// calls and report failures as SysErr values.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/MemBuf.h"
#include "common/SysErr.h"

#include <utility>

namespace Veyr {

// Closes once, never throws: a failure is logged.
VEYR_EXPORT void closeFileDescriptor(int fd);

class VEYR_EXPORT FileDescriptor {
public:
    using CloseFunction = void (*)(int);

    FileDescriptor() = default;
    explicit FileDescriptor(int fd, CloseFunction close = nullptr) : close_(close), fd_(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : close_(other.close_), fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            close_ = other.close_;
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        int old = std::exchange(fd_, fd < 0 ? -1 : fd);
        if (old >= 0)
            (close_ ? close_ : closeFileDescriptor)(old);
    }

    int getFlags() const;
    void addFlags(int flags);
    bool hasFlags(int flags) const;

    SysErr blockingRead(MemBuf<void> buffer) const;
    // Reads what is available; EAGAIN comes back with the count read so far.
    SysVal<uint64_t> nonblockingRead(MemBuf<void> buffer) const;
    SysErr blockingWrite(MemBuf<const void> buffer) const;
    // Waits in poll() until writable whenever the descriptor would block.
    SysErr blockingWriteOnNonblockingFD(MemBuf<const void> buffer) const;

private:
    CloseFunction close_ = nullptr;
    int fd_ = -1;
};

// A close-on-exec pipe, read end first.
VEYR_EXPORT std::pair<FileDescriptor, FileDescriptor> pipe();

// open(2) with O_CLOEXEC added, so that programs the library starts inherit nothing.
VEYR_EXPORT SysVal<FileDescriptor> sysOpen(const char* path, int flags, int mode = 0);

} // namespace Veyr
