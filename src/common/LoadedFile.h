// The read-only contents of a whole file: mapped when larger than 512 bytes, copied into memory
// otherwise (and always copied under /proc, whose files report misleading sizes).
#pragma once

#include "common/FileDescriptor.h"
#include "common/MemBuf.h"
#include "common/Optional.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Veyr {

namespace Details {

// The private state of one loaded file. At most one of mapping and heapCopy is set; the
// descriptor stays open for the object's whole life, also after a copy.
struct LoadedFileImpl {
    LoadedFileImpl() = default;
    ~LoadedFileImpl();
    LoadedFileImpl(const LoadedFileImpl&) = delete;
    LoadedFileImpl& operator=(const LoadedFileImpl&) = delete;

    FileDescriptor file;
    void* mapping = nullptr;
    uint64_t size = 0;
    std::unique_ptr<unsigned char[]> heapCopy;
};

} // namespace Details

// Owned by one thread while loading and destroying; its contents may then be read by any
// number of threads. voidData, byteSize and mem must not be called on an empty handle.
class LoadedFile {
public:
    LoadedFile() = default;
    explicit LoadedFile(std::unique_ptr<Details::LoadedFileImpl> impl) : impl_(std::move(impl)) {}
    LoadedFile(LoadedFile&&) noexcept = default;
    LoadedFile& operator=(LoadedFile&& other) noexcept
    {
        if (this != &other) {
            impl_.reset();
            impl_ = std::move(other.impl_);
        }
        return *this;
    }
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;
    ~LoadedFile() = default;

    const void* voidData() const;
    uint64_t byteSize() const;
    MemBuf<const unsigned char> mem() const;

private:
    std::unique_ptr<Details::LoadedFileImpl> impl_;
};

// Throws "open: ", "fstat(<fd>): ", "read: " or "unexpected end of file" with the reason.
LoadedFile loadFile(const std::string& path);

// Empty when the file does not exist or may not be read (ENOENT, EACCES); other failures throw
// as loadFile does.
Optional<LoadedFile> loadFileIfExists(const std::string& path);

} // namespace Veyr
