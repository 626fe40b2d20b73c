// Picture hot paths next to their bare baselines: PNG decoding through Image::load against a
// bare libpng decode of the same bytes into a fresh buffer; conversions against a memcpy of the
// result's size into a buffer allocated the same way; flipping and the rectangle copy of the
// whole picture against a memcpy of the same bytes between buffers that exist already.
#include "render/image/Image.h"

#include <benchmark/benchmark.h>

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/mman.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Veyr::Image;
using Veyr::ImageFormat;
using Veyr::ImageSize;
using Veyr::MemBuf;

constexpr uint32_t kPngSide = 2048;
constexpr uint64_t kSide = 4096;

[[noreturn]] void abortOnPngError(png_structp, png_const_charp message)
{
    std::fprintf(stderr, "benchmark PNG: %s\n", message);
    std::abort();
}

void appendBytes(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// A picture that compresses like a photograph rather than like a flat colour: smooth
// gradients with a little noise, at libpng's default compression.
std::string encode(int channels)
{
    const size_t rowBytes = static_cast<size_t>(kPngSide) * channels;
    std::vector<uint8_t> pixels(rowBytes * kPngSide);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < kPngSide; ++y) {
        for (uint32_t x = 0; x < kPngSide; ++x) {
            for (int c = 0; c < channels; ++c) {
                noise = noise * 1103515245 + 12345;
                const uint32_t smooth = (x * (c + 1) + y * (3 - c % 3)) / 16;
                pixels[y * rowBytes + x * channels + c] = static_cast<uint8_t>(smooth + ((noise >> 16) & 7));
            }
        }
    }
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, abortOnPngError, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendBytes, nullptr);
    png_set_IHDR(png, info, kPngSide, kPngSide, 8, channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < kPngSide; ++y)
        png_write_row(png, pixels.data() + y * rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

const std::string& encoded(int channels)
{
    static const std::string rgb = encode(3);
    static const std::string rgba = encode(4);
    return channels == 4 ? rgba : rgb;
}

struct Cursor {
    const uint8_t* next;
    size_t left;
};

void readFromCursor(png_structp png, png_bytep out, size_t count)
{
    auto* cursor = static_cast<Cursor*>(png_get_io_ptr(png));
    if (count > cursor->left)
        png_error(png, "short");
    std::memcpy(out, cursor->next, count);
    cursor->next += count;
    cursor->left -= count;
}

struct FreeBytes {
    void operator()(uint8_t* p) const { std::free(p); }
};

// What any program would write to decode a PNG from memory: no checks beyond libpng's own,
// 8-bit RGB or RGBA as stored. Returns the fresh buffer (malloc) or null.
uint8_t* bareDecode(const uint8_t* data, size_t size, png_bytep* rows)
{
    Cursor cursor{data + 8, size - 8};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    uint8_t* volatile pixels = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(pixels);
        return nullptr;
    }
    png_set_sig_bytes(png, 8);
    png_set_read_fn(png, &cursor, readFromCursor);
    png_read_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels = static_cast<uint8_t*>(std::malloc(rowBytes * height));
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = pixels + y * rowBytes;
    png_read_image(png, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return pixels;
}

void BM_ImagePngLoad(benchmark::State& state, int channels)
{
    const std::string& file = encoded(channels);
    const MemBuf<const uint8_t> mem(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    for (auto _ : state) {
        Image image;
        image.load(mem);
        benchmark::DoNotOptimize(image.getData(0, 0));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPngSide * kPngSide * channels);
}
BENCHMARK_CAPTURE(BM_ImagePngLoad, RGB, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImagePngLoad, RGBA, 4)->Unit(benchmark::kMillisecond);

void BM_ImagePngLoadBaseline_LibpngDecode(benchmark::State& state, int channels)
{
    const std::string& file = encoded(channels);
    std::vector<png_bytep> rows(kPngSide);
    for (auto _ : state) {
        std::unique_ptr<uint8_t, FreeBytes> pixels(
            bareDecode(reinterpret_cast<const uint8_t*>(file.data()), file.size(), rows.data()));
        benchmark::DoNotOptimize(pixels.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPngSide * kPngSide * channels);
}
BENCHMARK_CAPTURE(BM_ImagePngLoadBaseline_LibpngDecode, RGB, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImagePngLoadBaseline_LibpngDecode, RGBA, 4)->Unit(benchmark::kMillisecond);

Image patternedPicture(ImageFormat format)
{
    Image image;
    image.allocate(format, {kSide, kSide}, 1, 1);
    uint8_t* plane = image.getData(0, 0);
    for (uint64_t i = 0; i < image.bytesPerLayer(0); ++i)
        plane[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    return image;
}

// A 64 MiB result would come from mmap and be faulted in page by page on every conversion, so
// both sides would mostly measure the kernel. Keeping such blocks on the heap lets the result
// reuse pages that are already resident, on both sides alike; the fresh allocation is timed
// on its own below.
void keepLargeBlocksOnTheHeap()
{
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    (void)done;
}

void BM_ImageConvertToBGRA32(benchmark::State& state, ImageFormat from)
{
    keepLargeBlocksOnTheHeap();
    const Image source = patternedPicture(from);
    {
        Image warm = source.convertToFormat(ImageFormat::BGRA32);
        benchmark::DoNotOptimize(warm.getData(0, 0));
    }
    for (auto _ : state) {
        Image converted = source.convertToFormat(ImageFormat::BGRA32);
        benchmark::DoNotOptimize(converted.getData(0, 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK_CAPTURE(BM_ImageConvertToBGRA32, FromRGB24, ImageFormat::RGB24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ImageConvertToBGRA32, FromRGBA32, ImageFormat::RGBA32)->Unit(benchmark::kMillisecond);

// The conversions' baseline: the result's 64 MiB copied into a buffer from the same heap.
void BM_ImageConvertToBGRA32Baseline_Memcpy(benchmark::State& state)
{
    keepLargeBlocksOnTheHeap();
    const size_t bytes = kSide * kSide * 4;
    const Image source = patternedPicture(ImageFormat::RGBA32);
    {
        std::unique_ptr<uint8_t, FreeBytes> warm(static_cast<uint8_t*>(std::malloc(bytes)));
        std::memset(warm.get(), 0, bytes);
        benchmark::DoNotOptimize(warm.get());
    }
    for (auto _ : state) {
        std::unique_ptr<uint8_t, FreeBytes> copy(static_cast<uint8_t*>(std::malloc(bytes)));
        std::memcpy(copy.get(), source.getData(0, 0), bytes);
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ImageConvertToBGRA32Baseline_Memcpy)->Unit(benchmark::kMillisecond);

// What a fresh 64 MiB result costs before any byte is converted: mapping and faulting it in.
void BM_ImageConvertToBGRA32Report_FreshPages(benchmark::State& state)
{
    const size_t bytes = kSide * kSide * 4;
    for (auto _ : state) {
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        for (size_t offset = 0; offset < bytes; offset += 4096)
            static_cast<volatile uint8_t*>(block)[offset] = 1;
        munmap(block, bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ImageConvertToBGRA32Report_FreshPages)->Unit(benchmark::kMillisecond);

void BM_ImageFlip(benchmark::State& state)
{
    Image image = patternedPicture(ImageFormat::RGBA32);
    for (auto _ : state) {
        image.flip();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_ImageFlip)->Unit(benchmark::kMillisecond);

// The output keeps its planes from one copy to the next, as a caller that cuts the same
// rectangle every frame does. Its planes are allocated and faulted in by a first copy before
// timing, as the baseline's target is: else every run of the function (one per repetition)
// timed the output's 16384 first page faults in its first iteration, which on a loaded
// machine cost more than all the copies after them.
void BM_ImageSubImageWithCopy(benchmark::State& state)
{
    const Image image = patternedPicture(ImageFormat::RGBA32);
    Image output;
    image.subImageWithCopy({0, 0}, {kSide, kSide}, output);
    for (auto _ : state) {
        image.subImageWithCopy({0, 0}, {kSide, kSide}, output);
        benchmark::DoNotOptimize(output.getData(0, 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_ImageSubImageWithCopy)->Unit(benchmark::kMillisecond);

// The baseline of flipping and of the rectangle copy: the picture's 64 MiB between buffers
// that exist already.
void BM_ImageBareMemcpy(benchmark::State& state)
{
    const size_t bytes = kSide * kSide * 4;
    const Image source = patternedPicture(ImageFormat::RGBA32);
    Image target = patternedPicture(ImageFormat::RGBA32);
    for (auto _ : state) {
        std::memcpy(target.getData(0, 0), source.getData(0, 0), bytes);
        benchmark::DoNotOptimize(target.getData(0, 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_ImageBareMemcpy)->Name("BM_ImageFlipBaseline_Memcpy")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageBareMemcpy)->Name("BM_ImageSubImageWithCopyBaseline_Memcpy")->Unit(benchmark::kMillisecond);

} // namespace
