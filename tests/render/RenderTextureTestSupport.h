// What the render-texture tests share: texture memory (a memfd stands in for exported device
// memory), mappings of it, hand-made records and replies, an exporter of the test's own and the
// setting of the socket directory.
#pragma once

#include "ServerClientCommon/RemoteResponder.h"
#include "common/Log.h"
#include "render/RenderTextureId.h"
#include "render/RenderTextureIdSharedMem.h"
#include "common/Config.h"
#include "common/linux/LinuxConfigKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VeyrTest {

constexpr size_t kTextureMemorySize = 64 * 1024;

// The byte the exporter writes at each offset of the texture memory.
// An id's log form, taken from a Log that is then emptied so that it sends nothing.
inline std::string logged(const Veyr::RenderTextureId& id)
{
    Veyr::Log line(Veyr::LogLevel::Debug);
    line << id;
    std::string text = line.text;
    line.text.clear();
    return text;
}

// Whether anything stands at the path, a dangling link included.
inline bool fileExists(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

inline uint8_t patternByte(size_t offset) { return static_cast<uint8_t>((offset * 7 + 3) & 0xFF); }

// A memfd of the size, filled with the pattern; the caller owns the number.
inline int makePatternMemory(size_t size = kTextureMemorySize)
{
    int fd = ::memfd_create("veyr-texture", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return -1;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(patternByte(i));
    if (::pwrite(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size))
        return -1;
    return fd;
}

// A shared read-write mapping of a whole descriptor, unmapped on destruction.
class Mapping {
public:
    Mapping(int fd, size_t size) : size_(size)
    {
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        bytes_ = at == MAP_FAILED ? nullptr : static_cast<uint8_t*>(at);
    }
    ~Mapping()
    {
        if (bytes_)
            ::munmap(bytes_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    bool valid() const { return bytes_ != nullptr; }
    uint8_t* bytes() const { return bytes_; }
    // Offsets whose byte differs from the pattern.
    size_t patternMismatches() const
    {
        size_t wrong = 0;
        for (size_t i = 0; i < size_; ++i)
            wrong += bytes_[i] != patternByte(i);
        return wrong;
    }

private:
    uint8_t* bytes_ = nullptr;
    size_t size_;
};

// A record written byte by byte, as another program could write it.
inline Veyr::RenderTextureIdSharedMem makeRecord(uint8_t b0, uint8_t b1, uint8_t index, const std::string& path)
{
    Veyr::RenderTextureIdSharedMem record;
    unsigned char bytes[128] = {};
    bytes[0] = b0;
    bytes[1] = b1;
    bytes[3] = index;
    std::memcpy(bytes + 16, path.data(), std::min<size_t>(path.size(), 112));
    std::memcpy(&record, bytes, sizeof bytes);
    return record;
}

inline std::string recordBytes(const Veyr::RenderTextureIdSharedMem& record)
{
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

inline struct stat fileIdentity(int fd)
{
    struct stat info{};
    EXPECT_EQ(::fstat(fd, &info), 0);
    return info;
}

// Descriptors of this process that refer to the file (a memfd is a file of its own).
inline int descriptorsOf(const struct stat& file)
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat info{};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (::stat(link.c_str(), &info) == 0 && info.st_ino == file.st_ino && info.st_dev == file.st_dev)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// A texture-sharing reply, little-endian, with the length cut or padded as asked.
inline std::string makeReply(char op, int32_t origFd, uint64_t memorySize, int32_t width, int32_t height, size_t length = 25)
{
    std::string reply(std::max<size_t>(length, 25), '\0');
    auto put = [&](size_t at, uint64_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            reply[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    reply[0] = op;
    put(1, static_cast<uint32_t>(origFd), 4);
    put(5, 0xDEADBEEF, 4); // padding, never read
    put(9, memorySize, 8);
    put(17, static_cast<uint32_t>(width), 4);
    put(21, static_cast<uint32_t>(height), 4);
    reply.resize(length);
    return reply;
}

// An exporter of our own at the path: every import gets a valid reply for a 16 x 16 texture of
// the pattern memory's size with whatever descriptor `served` holds then, so that a test chooses
// what kind of descriptor the import is handed. Nothing when the path is taken.
inline Veyr::Optional<Veyr::RemoteResponder> exporterPassing(Veyr::AppLifecycleManager& alm, std::string (*path)(),
                                                             const std::atomic<int>& served)
{
    auto exporter = Veyr::RemoteResponder::make(alm, {path, [](const std::string&) {}});
    if (exporter.hasValue())
        exporter->setCallback([&served](Veyr::MemBuf<unsigned char const>, Veyr::FileDescriptor) {
            Veyr::RemoteResponse response;
            response.payload = makeReply('A', 7, kTextureMemorySize, 16, 16);
            response.passFd = served;
            return response;
        });
    return exporter;
}

// Points RENDER_TEXTURE_PORTS_DIR at the value while it lives, through the configuration store
// (the library's threads run by then), and stores its default again after.
class PortsDirSetting {
public:
    explicit PortsDirSetting(const std::string& value) { Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(value); }
    ~PortsDirSetting()
    {
        Veyr::Config<Veyr::ConfigKeys::renderTexturePortsDir>::set(
            Veyr::Details::ConfigDefault<Veyr::ConfigKeys::renderTexturePortsDir>::defaultValue());
    }
    PortsDirSetting(const PortsDirSetting&) = delete;
    PortsDirSetting& operator=(const PortsDirSetting&) = delete;
};

} // namespace VeyrTest
