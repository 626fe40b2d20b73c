// libpng's writer behind a temporary file and a rename.
#include "SimPng.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace VeyrSim::Compositor {

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors by longjmp; nothing with a destructor may live between the setjmp and
// the calls that can jump, so the encoding is kept in this plain function.
bool encode(std::FILE* file, int32_t width, int32_t height, const uint8_t* pixels)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    // Speed over size: the frame reader writes while frames keep coming.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < height; ++y)
        png_write_row(png, pixels + size_t(y) * size_t(width) * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

void writePng(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& pixels)
{
    if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height) * 4)
        throw std::runtime_error("no image to write to " + path);
    const std::string temporary = path + ".tmp";
    {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wbe"));
        if (!file)
            throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
        if (!encode(file.get(), width, height, pixels.data()) || std::fflush(file.get()) != 0) {
            file.reset();
            ::unlink(temporary.c_str());
            throw std::runtime_error("cannot encode " + path);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot rename " + temporary + ": " + std::strerror(error));
    }
}

} // namespace VeyrSim::Compositor
