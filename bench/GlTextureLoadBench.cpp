// Loading a 1024 x 1024 RGBA picture into a GL texture on llvmpipe (the caller keeps the
// picture, so the load copies it, flips the copy and uploads it into the same name) next to a
// bare glTexImage2D of an already flipped copy into a bound texture: the copy and the flip are
// what the load adds.
#include "render/image/Image.h"
#include "render/opengl/TestBackendOGL.h"
#include "render/opengl/TextureOGL.h"

#include "common/AppLifecycleManager.h"

#include <benchmark/benchmark.h>

#include <cstdint>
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

void BM_GlTextureBareTexImage1024(benchmark::State& state)
{
    OwnedBackend owned;
    Image flipped = picture();
    flipped.flip();
    VeyrTest::RawGl raw;
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*)>
        texImage2D{"glTexImage2D"};
    VeyrTest::RawGl::Proc<void (*)(GLenum, GLint)> pixelStore{"glPixelStorei"};
    owned.backend->egl().makeCurrent();
    const GLuint name = raw.makeTexture();
    raw.glBindTexture(GL_TEXTURE_2D, name);
    pixelStore(GL_UNPACK_ALIGNMENT, 1);
    const int side = static_cast<int>(kSide);
    texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, flipped.getData(0, 0));
    for (auto _ : state)
        texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, side, side, 0, GL_RGBA, GL_UNSIGNED_BYTE, flipped.getData(0, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flipped.bytesPerLayer(0)));
}
BENCHMARK(BM_GlTextureBareTexImage1024)->Unit(benchmark::kMicrosecond);

} // namespace
