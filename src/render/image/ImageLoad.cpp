// Loading pictures: the reader is chosen by the first bytes, never by a file name, and every
// failure is wrapped with what was being loaded and leaves the image empty.
#include "render/image/Image.h"

#include "common/Errors.h"
#include "common/LoadedFile.h"
#include "common/ThrowStream.h"

#include <cstring>

namespace Veyr {

using Details::ThrowStream;

namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr uint8_t kDdsSignature[4] = {'D', 'D', 'S', ' '};

bool startsWith(MemBuf<const uint8_t> data, const uint8_t* signature, uint64_t length)
{
    return std::memcmp(data.data(), signature, length) == 0;
}

} // namespace

// Each signature needs at least one byte after it: a block that is only a signature is no
// picture.
bool Image::determineFormatAndLoad(MemBuf<const uint8_t> data, bool errorIfUnknown)
{
    if (data.size() >= 9 && startsWith(data, kPngSignature, sizeof kPngSignature)) {
        loadPng(data);
        return true;
    }
    if (data.size() >= 5 && startsWith(data, kDdsSignature, sizeof kDdsSignature)) {
        loadDDS(data);
        return true;
    }
    if (data.size() >= 3 && data[0] == 'B' && data[1] == 'M') {
        loadBmp(data);
        return true;
    }
    if (errorIfUnknown)
        ThrowStream("Unknown image format");
    return false;
}

void Image::load(const std::string& path)
{
    try {
        LoadedFile file = loadFile(path);
        determineFormatAndLoad(file.mem(), true);
    } catch (...) {
        std::string cause = CurrentExceptionMessage();
        *this = Image();
        ThrowStream("Unable to load image ") << path << ": " << cause;
    }
}

void Image::load(MemBuf<const uint8_t> data)
{
    try {
        determineFormatAndLoad(data, true);
    } catch (...) {
        std::string cause = CurrentExceptionMessage();
        *this = Image();
        ThrowStream("Unable to load image (") << data.size() << " bytes): " << cause;
    }
}

bool Image::tryLoad(const std::string& path)
{
    try {
        Optional<LoadedFile> file = loadFileIfExists(path);
        if (!file)
            return false;
        return tryLoad(file->mem());
    } catch (...) {
        std::string cause = CurrentExceptionMessage();
        *this = Image();
        ThrowStream("Image::tryLoad ") << path << ": " << cause;
    }
}

bool Image::tryLoad(MemBuf<const uint8_t> data)
{
    try {
        return determineFormatAndLoad(data, false);
    } catch (...) {
        std::string cause = CurrentExceptionMessage();
        *this = Image();
        ThrowStream("Image::tryLoad (") << data.size() << " bytes): " << cause;
    }
}

} // namespace Veyr
