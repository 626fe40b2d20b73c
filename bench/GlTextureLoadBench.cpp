// Loading a 1024 x 1024 RGBA picture into a GL texture on llvmpipe (the caller keeps the
// picture, so the load copies it, flips the copy and uploads it into the same name) next to a
// bare glTexImage2D of an already flipped copy into a bound texture: the copy and the flip are
// what the load adds. The third case is the floor of any load that uploads a flipped copy with
// one glTexImage2D: the rows copied bottom-up into a kept buffer, then the bare upload.
#include "render/image/Image.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"

#include "common/AppLifecycleManager.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

using namespace Veyr;

namespace {

constexpr uint64_t kSide = 1024;

Image picture()
{
    Image image;
    image.allocate(ImageFormat::RGBA32, ImageSize{kSide, kSide}, 1, 1);
    uint8_t* p = image.getData(0, 0);
    for (uint64_t i = 0; i < image.bytesPerLayer(0); ++i)
        p[i] = static_cast<uint8_t>(i * 7);
    return image;
}

struct OwnedBackend {
    OwnedBackend() { VeyrTest::chooseSurfacelessEgl(); }
    AppLifecycleManager alm{false};
    std::shared_ptr<VeyrTest::TestBackendOGL> backend = std::make_shared<VeyrTest::TestBackendOGL>(alm);
};

void BM_GlTextureLoad1024(benchmark::State& state)
{
    OwnedBackend owned;
    const Image image = picture();
    auto texture = owned.backend->createTexture();
    texture->load(image); // the first load makes the name; the measured ones reuse it
    for (auto _ : state)
        texture->load(image);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.bytesPerLayer(0)));
}
BENCHMARK(BM_GlTextureLoad1024)->Unit(benchmark::kMicrosecond);

// A bound texture name on the backend's context, made current here, and the bare upload into
// it, past the library's table.
struct BareUpload {
    explicit BareUpload(OwnedBackend& owned)
    {
        owned.backend->egl().makeCurrent();
        raw.glBindTexture(GL_TEXTURE_2D, raw.makeTexture());
        pixelStore(GL_UNPACK_ALIGNMENT, 1);
    }
    void operator()(const void* pixels) const
    {
        const int side = static_cast<int>(kSide);
        texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }

    VeyrTest::RawGl raw;
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>
        texImage2D{"glTexImage2D"};
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLint)> pixelStore{"glPixelStorei"};
};

void BM_GlTextureLoad1024Baseline_TexImage(benchmark::State& state)
{
    OwnedBackend owned;
    Image flipped = picture();
    flipped.flip();
    BareUpload upload(owned);
    upload(flipped.getData(0, 0));
    for (auto _ : state)
        upload(flipped.getData(0, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flipped.bytesPerLayer(0)));
}
BENCHMARK(BM_GlTextureLoad1024Baseline_TexImage)->Unit(benchmark::kMicrosecond);

void BM_GlTextureLoad1024Baseline_FlippedCopyAndTexImage(benchmark::State& state)
{
    OwnedBackend owned;
    const Image image = picture();
    BareUpload upload(owned);
    const size_t row = kSide * 4;
    const std::unique_ptr<uint8_t[]> buffer(new uint8_t[row * kSide]);
    for (auto _ : state) {
        const uint8_t* from = image.getData(0, 0);
        uint8_t* to = buffer.get() + row * kSide;
        for (uint64_t y = 0; y < kSide; ++y, from += row) {
            to -= row;
            std::memcpy(to, from, row);
        }
        upload(buffer.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.bytesPerLayer(0)));
}
BENCHMARK(BM_GlTextureLoad1024Baseline_FlippedCopyAndTexImage)->Unit(benchmark::kMicrosecond);

} // namespace
