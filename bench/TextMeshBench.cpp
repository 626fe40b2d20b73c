// Text meshes: createText of a 40-character string on the recording backend against the same
// text mesh built bare with FreeType at the same pixel size: the string decoded, its distinct
// glyphs loaded, rendered and copied, packed into one atlas, and the centred quads' vertices
// and indices. The gap is the font registry, the geometry's containers and the upload hand-off.
#include "render/RecordingBackend.h"

#include "common/AppLifecycleManager.h"
#include "render/FontRegistry.h"
#include "render/TextMesh.h"

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The library's registry and the bare FreeType face open this same file, which sameAsLibrary
// relies on when it compares the two results byte for byte.
const char* const kFont = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
// Keep this plain ASCII: sameAsLibrary widens it one char at a time, which gives code points only
// for single-byte characters.
const std::string kText = "Gaze calibration: look at the dot #0042!";
constexpr int kPixels = 32;
constexpr float kLineHeight = 0.1f;
const glm::vec3 kColor(1.f);

// The registry takes its list once; every benchmark of this file draws from the same file.
void useBenchFont()
{
    // The initialiser runs on the first call only, so whichever benchmark comes first sets the
    // list and repeated runs leave it alone.
    static const bool set = [] {
        Veyr::FontRegistry::setFontPaths({kFont});
        return true;
    }();
    (void)set;
}

void BM_TextCreate(benchmark::State& state)
{
    // An error raised before the loop leaves the loop with no iterations, so a text of another
    // length yields no timing.
    if (kText.size() != 40)
        state.SkipWithError("the text must be 40 characters");
    useBenchFont();
    Veyr::AppLifecycleManager lifecycle(false);
    auto backend = std::make_shared<VeyrTest::RecordingBackend>(lifecycle, Veyr::BackendType::NonHMD);
    for (auto _ : state) {
        auto entity = backend->createText(kText, kPixels, kLineHeight, kColor);
        if (!entity || !entity->mesh())
            state.SkipWithError("no text drawn");
        benchmark::DoNotOptimize(entity);
        // Clearing inside the timed loop keeps one iteration's recorded textures from piling up in
        // the next.
        backend->textures.clear();
    }
}
BENCHMARK(BM_TextCreate);

// The bare text mesh: plain vectors, the same metrics, packing and quads as the library.
namespace bare {

struct Glyph {
    std::vector<uint8_t> pixels; // rows × width, top row first
    uint32_t width;
    uint32_t rows;
    // In units of the line height, unlike width and rows, which are bitmap pixels. bottom is
    // measured from the baseline and is negative for a glyph that descends below it.
    float advance, bearingX, bottom, quadWidth, quadHeight;
    // Left, top, right and bottom texture coordinates, known only once all glyphs are measured and
    // the atlas has its size.
    glm::vec4 texRect{0.f};
};

struct Text {
    std::vector<uint8_t> atlas;
    uint64_t atlasWidth = 0;
    uint64_t atlasHeight = 0;
    std::vector<Veyr::Vertex> vertices;
    std::vector<int> indices;
};

// FreeType metrics are in 1/64 pixel, hence 0.015625. At 32 pixels and line height 0.1, a metric
// of 1024 is 16 pixels and gives 0.05. The order of the operations decides the rounding, and
// sameAsLibrary compares bits.
float scaled(FT_Pos metric, float lineHeight, int pixelSize)
{
    return (static_cast<float>(metric) * lineHeight) * 0.015625f / static_cast<float>(pixelSize);
}

// UTF-8 to code points; false on a malformed or cut sequence.
bool decode(const std::string& utf8, std::u32string& out)
{
    out.clear();
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte's high bits give the number of continuation bytes; a stray continuation
        // byte such as 0x80 matches no pattern and gives -1.
        const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + static_cast<size_t>(extra) >= utf8.size())
            return false;
        // The mask drops the length bits: 0x1F, 0x0F or 0x07 for one, two or three extra bytes.
        // For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        out.push_back(code);
        i += 1 + extra;
    }
    return true;
}

// Each failure returns before out is first written, so a false result leaves it as it was. The
// face keeps the pixel size set here.
bool build(FT_Face face, const std::string& utf8, int pixelSize, float lineHeight, glm::vec3 color, Text& out)
{
    std::u32string text;
    if (!decode(utf8, text) || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize)))
        return false;

    std::vector<Glyph> glyphs;
    std::unordered_map<char32_t, size_t> index;
    uint64_t widthSum = 0;
    uint64_t maxRows = 0;
    for (const char32_t code : text) {
        // Each distinct character is loaded once, in order of first appearance; that order also
        // fixes its place in the atlas.
        if (code == U'\n' || index.count(code))
            continue;
        const FT_UInt glyphIndex = FT_Get_Char_Index(face, code);
        // Index 0 means the font lacks the character, which fails the whole text; the FreeType
        // calls return non-zero on error.
        if (glyphIndex == 0 || FT_Load_Glyph(face, glyphIndex, FT_LOAD_NO_BITMAP) ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))
            return false;
        // Both references point into the face's single glyph slot, which the next load overwrites,
        // so pixels and metrics are copied out here.
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        const FT_Glyph_Metrics& m = face->glyph->metrics;
        Glyph g;
        g.width = bitmap.width;
        g.rows = bitmap.rows;
        g.advance = scaled(m.horiAdvance, lineHeight, pixelSize);
        g.bearingX = scaled(m.horiBearingX, lineHeight, pixelSize);
        g.bottom = scaled(m.horiBearingY - m.height, lineHeight, pixelSize);
        g.quadWidth = scaled(m.width, lineHeight, pixelSize);
        g.quadHeight = scaled(m.height, lineHeight, pixelSize);
        g.pixels.resize(static_cast<size_t>(g.width) * g.rows);
        const int pitch = bitmap.pitch;
        // Rows may be padded beyond the glyph's width, so they are copied singly. A negative pitch
        // reverses the row order. A blank glyph has no rows to copy but keeps its advance.
        const size_t stride = static_cast<size_t>(pitch < 0 ? -pitch : pitch);
        for (uint32_t row = 0; row < g.rows; ++row) {
            const uint32_t sourceRow = pitch < 0 ? g.rows - 1 - row : row;
            std::memcpy(g.pixels.data() + row * g.width, bitmap.buffer + sourceRow * stride, g.width);
        }
        widthSum += g.width;
        maxRows = std::max<uint64_t>(maxRows, g.rows);
        glyphs.push_back(std::move(g));
        index.emplace(code, glyphs.size() - 1);
    }

    // One row of glyphs from row 1, a zero column before each and after the last.
    const uint64_t width = widthSum + glyphs.size() + 1;
    // Leaves a zero row above and below the tallest glyph. Widths 10 and 5 with 20 rows at most
    // give an atlas of 18 x 22, with the glyphs at columns 1 and 12.
    const uint64_t height = maxRows + 2;
    out.atlasWidth = width;
    out.atlasHeight = height;
    out.atlas.assign(width * height, 0);
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    uint64_t offset = 1;
    for (Glyph& g : glyphs) {
        for (uint32_t row = 0; row < g.rows; ++row)
            std::memcpy(out.atlas.data() + width * (1 + row) + offset, g.pixels.data() + row * g.width, g.width);
        g.texRect = glm::vec4(static_cast<float>(offset) / w, 1.f / h, static_cast<float>(offset + g.width) / w,
                              static_cast<float>(g.rows + 1) / h);
        offset += g.width + 1;
    }

    out.vertices.clear();
    out.indices.clear();
    out.vertices.reserve(4 * text.size());
    out.indices.reserve(6 * text.size());
    const glm::vec4 rgba(color, 1.f);
    float x = 0.f;
    float y = 0.f;
    for (const char32_t code : text) {
        if (code == U'\n') {
            y -= lineHeight;
            x = 0.f;
            continue;
        }
        // The lookup cannot miss: the first loop stored every character but the newline, or build
        // has already returned.
        const Glyph& g = glyphs[index.find(code)->second];
        const int n = static_cast<int>(out.vertices.size());
        const float left = x + g.bearingX;
        const float right = left + g.quadWidth;
        const float bottom = y + g.bottom;
        const float top = bottom + g.quadHeight;
        // The lower corners take texRect.w, the larger v, because atlas rows run downwards while y
        // runs upwards.
        out.vertices.push_back({glm::vec4(left, bottom, 0.f, 1.f), glm::vec2(g.texRect.x, g.texRect.w), rgba});
        out.vertices.push_back({glm::vec4(left, top, 0.f, 1.f), glm::vec2(g.texRect.x, g.texRect.y), rgba});
        out.vertices.push_back({glm::vec4(right, top, 0.f, 1.f), glm::vec2(g.texRect.z, g.texRect.y), rgba});
        out.vertices.push_back({glm::vec4(right, bottom, 0.f, 1.f), glm::vec2(g.texRect.z, g.texRect.w), rgba});
        // n is the quad's first vertex, so the second quad's indices are 4, 5, 6, 6, 7, 4.
        out.indices.insert(out.indices.end(), {n, n + 1, n + 2, n + 2, n + 3, n});
        x += g.advance;
    }
    if (!out.vertices.empty()) {
        float minX = std::numeric_limits<float>::max();
        // lowest() is the most negative float; min() would be the smallest positive one and wrong
        // for text left of zero.
        float maxX = std::numeric_limits<float>::lowest();
        for (const Veyr::Vertex& v : out.vertices) {
            minX = std::min(minX, v.pos.x);
            maxX = std::max(maxX, v.pos.x);
        }
        // One shift serves all lines: the widest extent is centred in x, while y moves by half a
        // line however many lines there are. Extents 0.02 to 1.02 become -0.5 to 0.5.
        const glm::vec2 shift((minX + maxX) * 0.5f, lineHeight * 0.5f);
        for (Veyr::Vertex& v : out.vertices) {
            v.pos.x -= shift.x;
            v.pos.y -= shift.y;
        }
    }
    return true;
}

// Whether the bare text is the library's to the bit.
bool sameAsLibrary(const Text& text)
{
    const Veyr::TextGeometry ours =
        Veyr::layoutText(std::u32string(kText.begin(), kText.end()), kPixels, kLineHeight, kColor);
    const Veyr::ImageSize size = ours.atlas.size();
    // Sizes are compared first, so the memcmp stays within both buffers.
    if (size.width != text.atlasWidth || size.height != text.atlasHeight ||
        ours.atlas.bytesPerLayer(0) != text.atlas.size() ||
        std::memcmp(ours.atlas.getData(0, 0), text.atlas.data(), text.atlas.size()) != 0)
        return false;
    if (ours.mesh.indices != text.indices || ours.mesh.vertices.size() != text.vertices.size())
        return false;
    // A comparison of bytes, not values: even 0.0 against -0.0 counts as a difference.
    return std::memcmp(ours.mesh.vertices.data(), text.vertices.data(),
                       text.vertices.size() * sizeof(Veyr::Vertex)) == 0;
}

} // namespace bare

void BM_TextCreateBaseline_FreeType(benchmark::State& state)
{
    useBenchFont();
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) || FT_New_Face(library, kFont, 0, &face)) {
        state.SkipWithError("FreeType cannot open the font");
        return;
    }
    bare::Text text;
    // Checked once, untimed, so the loop only measures work that yields the library's exact
    // result.
    if (!bare::build(face, kText, kPixels, kLineHeight, kColor, text) || !bare::sameAsLibrary(text))
        state.SkipWithError("the bare text mesh differs from the library's");
    for (auto _ : state) {
        // A fresh Text each round makes its allocations part of the measured time; opening the
        // font stays outside.
        bare::Text built;
        if (!bare::build(face, kText, kPixels, kLineHeight, kColor, built))
            state.SkipWithError("FreeType cannot draw the text");
        benchmark::DoNotOptimize(built.vertices.data());
        benchmark::DoNotOptimize(built.atlas.data());
    }
    // The face goes first, since FT_Done_FreeType also destroys the library's remaining faces and
    // would leave this handle dangling.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}
BENCHMARK(BM_TextCreateBaseline_FreeType);

} // namespace
