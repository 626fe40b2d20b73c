// Judging a received descriptor as texture memory; the GPU drivers' device majors read from the
// devices text.
#include "render/linux/TextureDescriptorKind.h"

#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Veyr::Details {

namespace {

// The names under which GPU drivers register the majors of their device files.
constexpr std::string_view gpuDrivers[] = {"drm", "nvidia", "nvidia-frontend"};

bool isGpuDriver(std::string_view name)
{
    for (std::string_view driver : gpuDrivers)
        if (name == driver)
            return true;
    return false;
}

std::string_view trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

bool isGpuDriverMajor(unsigned int major, std::string_view devices)
{
    // "Character devices:", then one "<major> <name>" a line, up to a blank line and the block
    // devices, whose majors are another numbering.
    bool inCharacterDevices = false;
    while (!devices.empty()) {
        const size_t end = devices.find('\n');
        const std::string_view line = trimmed(devices.substr(0, end));
        devices = end == std::string_view::npos ? std::string_view() : devices.substr(end + 1);
        if (line == "Character devices:") {
            inCharacterDevices = true;
            continue;
        }
        if (line.empty() || line.back() == ':') {
            inCharacterDevices = false;
            continue;
        }
        if (!inCharacterDevices)
            continue;
        const size_t space = line.find_first_of(" \t");
        if (space == std::string_view::npos || space > 9)
            continue;
        unsigned int listed = 0;
        bool number = true;
        for (char c : line.substr(0, space)) {
            number = number && c >= '0' && c <= '9';
            listed = listed * 10 + static_cast<unsigned int>(c - '0');
        }
        if (number && listed == major && isGpuDriver(trimmed(line.substr(space))))
            return true;
    }
    return false;
}

const char* refusedTextureDescriptorKind(mode_t mode, dev_t device, std::string_view devices)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a pipe or FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFDIR:
        return "a directory";
    case S_IFCHR:
        return isGpuDriverMajor(major(device), devices) ? nullptr : "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return nullptr;
    }
}

std::string readDeviceList()
{
    std::ifstream in("/proc/devices");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace Veyr::Details
