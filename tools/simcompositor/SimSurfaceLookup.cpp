// Reading a stand-in surface's header: the segment "/veyr-surface.<number>", whose first 64
// bytes hold a reference count, the number, then width and height as 32-bit integers.
#include "SimSurfaceLookup.h"

#include "common/FileDescriptor.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace VeyrSim::Compositor {

namespace {
constexpr size_t headerSize = 64;
constexpr size_t numberAt = 4;
constexpr size_t widthAt = 8;
constexpr size_t heightAt = 12;
} // namespace

std::optional<SurfaceSize> lookUpSurface(uint32_t surfaceId)
{
    const std::string name = "/veyr-surface." + std::to_string(surfaceId);
    const Veyr::FileDescriptor fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || static_cast<size_t>(st.st_size) < headerSize)
        return std::nullopt;
    void* at = ::mmap(nullptr, headerSize, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (at == MAP_FAILED)
        return std::nullopt;
    const auto* header = static_cast<const uint8_t*>(at);
    uint32_t number = 0;
    SurfaceSize size;
    std::memcpy(&number, header + numberAt, sizeof number);
    std::memcpy(&size.width, header + widthAt, sizeof size.width);
    std::memcpy(&size.height, header + heightAt, sizeof size.height);
    ::munmap(at, headerSize);
    // A segment that does not know itself by this number is not the surface asked for.
    if (number != surfaceId)
        return std::nullopt;
    return size;
}

} // namespace VeyrSim::Compositor
