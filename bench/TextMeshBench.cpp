// Text meshes: createText of a 40-character string on the recording backend against bare
// FreeType loading and rendering the string's distinct glyphs at the same pixel size, the work
// no text mesh can skip. The gap is the atlas, the quads and the upload hand-off.
#include "render/RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "render/FontRegistry.h"

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kFont = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
const std::string kText = "Gaze calibration: look at the dot #0042!";
constexpr int kPixels = 32;

// The registry takes its list once; every benchmark of this file draws from the same file.
void useBenchFont()
{
    static const bool set = [] {
        Veyr::FontRegistry::setFontPaths({kFont});
        return true;
    }();
    (void)set;
}

void BM_TextCreate(benchmark::State& state)
{
    if (kText.size() != 40)
        state.SkipWithError("the text must be 40 characters");
    useBenchFont();
    Veyr::AppLifecycleManager lifecycle(false);
    auto backend = std::make_shared<VeyrTest::RecordingBackend>(lifecycle, Veyr::BackendType::NonHMD);
    for (auto _ : state) {
        auto entity = backend->createText(kText, kPixels, 0.1f, glm::vec3(1.f));
        if (!entity || !entity->mesh())
            state.SkipWithError("no text drawn");
        benchmark::DoNotOptimize(entity);
        backend->textures.clear();
    }
}
BENCHMARK(BM_TextCreate);

void BM_TextCreateBaseline_FreeType(benchmark::State& state)
{
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) || FT_New_Face(library, kFont, 0, &face)) {
        state.SkipWithError("FreeType cannot open the font");
        return;
    }
    std::u32string distinct;
    for (const char c : kText)
        if (distinct.find(static_cast<char32_t>(c)) == std::u32string::npos)
            distinct.push_back(static_cast<char32_t>(c));
    for (auto _ : state) {
        FT_Set_Pixel_Sizes(face, 0, kPixels);
        for (const char32_t code : distinct) {
            FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_NO_BITMAP);
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
            benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}
BENCHMARK(BM_TextCreateBaseline_FreeType);

} // namespace
