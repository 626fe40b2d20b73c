// Loading a whole file: open, size it, then map it or read it into a heap copy.
#include "common/LoadedFile.h"

#include "common/Log.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Veyr {

namespace {

// A file of exactly 512 bytes is still copied; mapping starts at 513.
constexpr uint64_t kLargestCopiedFile = 512;

bool isUnderProc(const std::string& path) { return path.compare(0, 5, "/proc") == 0; }

// Reads exactly impl.size bytes, the size fstat gave. A file that has grown since is cut off at
// that size, and one that has shrunk ends in the end-of-file exception.
void readWhole(const Details::LoadedFileImpl& impl, unsigned char* buffer)
{
    uint64_t done = 0;
    while (done < impl.size) {
        ssize_t n = ::read(impl.file.get(), buffer + done, impl.size - done);
        if (n == -1) {
            // Saved first, since logging may change errno.
            int error = errno;
            if (error == EINTR) {
                Log(LogLevel::Warning) << "Interrupt while reading from file";
                continue;
            }
            Details::ThrowStream("read: ") << getErrorString(error);
        }
        if (n == 0)
            Details::ThrowStream("unexpected end of file");
        done += static_cast<uint64_t>(n);
    }
}

// Fills the implementation; false when there is no file and the caller accepts that. On a
// throw the caller's unique pointer destroys what was built so far.
bool load(Details::LoadedFileImpl& impl, const std::string& path, bool mustExist)
{
    auto opened = sysOpen(path.c_str(), O_RDONLY);
    if (opened.err) {
        // Only these two errors count as absence. Anything else, such as running out of
        // descriptors, throws even for an optional file.
        if (!mustExist && (opened.err.is(ENOENT) || opened.err.is(EACCES)))
            return false;
        Details::ThrowStream("open: ") << opened.err;
    }
    impl.file = std::move(opened.value);
    int fd = impl.file.get();

    struct stat info {};
    if (::fstat(fd, &info) == -1) {
        const int error = errno; // before the message allocates
        Details::ThrowStream("fstat(") << fd << "): " << getErrorString(error);
    }
    impl.size = static_cast<uint64_t>(info.st_size);
    // mmap() rejects a length of zero. An empty file therefore counts as loaded with neither
    // mapping nor heapCopy set.
    if (impl.size == 0)
        return true;

    if (impl.size > kLargestCopiedFile && !isUnderProc(path)) {
        void* mapped = ::mmap(nullptr, impl.size, PROT_READ, MAP_PRIVATE, fd, 0);
        // A failed mapping is not fatal: control falls through to the heap copy below, which
        // yields the same contents.
        if (mapped != MAP_FAILED) {
            impl.mapping = mapped;
            return true;
        }
        const int error = errno; // before the log line allocates
        Log(LogLevel::Warning) << "Unable to map " << path << ":" << getErrorString(error);
    }
    // Stored in impl before reading, so the buffer is freed with it if readWhole throws.
    impl.heapCopy.reset(new unsigned char[impl.size]());
    readWhole(impl, impl.heapCopy.get());
    return true;
}

} // namespace

namespace Details {

LoadedFileImpl::~LoadedFileImpl()
{
    heapCopy.reset();
    // size must still be the length given to mmap(), or the wrong range would be unmapped. It must
    // not change once the mapping exists.
    if (mapping && ::munmap(mapping, size) == -1) {
        const int error = errno; // before the log line allocates
        Log(LogLevel::Warning) << "munmap: " << getErrorString(error);
    }
    mapping = nullptr;
    file.reset();
}

} // namespace Details

// Null for an empty file, so callers must go by byteSize and not take null for a failure.
const void* LoadedFile::voidData() const
{
    if (impl_->mapping)
        return impl_->mapping;
    return impl_->heapCopy.get();
}

uint64_t LoadedFile::byteSize() const { return impl_->size; }

// The view owns nothing and ends with the LoadedFile's contents. Moving the LoadedFile keeps it
// valid, because only the pointer to the implementation changes hands.
MemBuf<const unsigned char> LoadedFile::mem() const
{
    return MemBuf<const unsigned char>(static_cast<const unsigned char*>(voidData()), byteSize());
}

LoadedFile loadFile(const std::string& path)
{
    auto impl = std::make_unique<Details::LoadedFileImpl>();
    load(*impl, path, true);
    return LoadedFile(std::move(impl));
}

Optional<LoadedFile> loadFileIfExists(const std::string& path)
{
    auto impl = std::make_unique<Details::LoadedFileImpl>();
    // On false the half-built implementation is destroyed on return, and the caller gets an empty
    // Optional.
    if (!load(*impl, path, false))
        return {};
    return Optional<LoadedFile>(LoadedFile(std::move(impl)));
}

} // namespace Veyr
