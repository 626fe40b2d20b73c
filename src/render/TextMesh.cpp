// Text meshes: glyph collection per font with fallback to the next font, the atlas, the quads,
// and IRenderingBackend::createText, which uploads them.
#include "render/TextMesh.h"

#include "common/Errors.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/ThrowStream.h"
#include "render/Entity.h"
#include "render/FontRegistry.h"
#include "render/RenderingBackend.h"
#include "render/Texture.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

namespace Veyr {

namespace {

// FT_LOAD_NO_BITMAP: embedded bitmaps come in other sizes and formats than the outline's
// grey rendering that the atlas holds.
constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_BITMAP;
// collectGlyphs skips this character, so it needs no glyph in any font; buildQuads turns it into a
// new line.
constexpr char32_t kLineBreak = U'\n';

// FreeType counts in 1/64 pixel, hence the factor 0.015625. With pixelSize 20 and lineHeight 2, a
// metric of 640 is 10 pixels, half an em, and comes out as 640 * 2 / 64 / 20 = 1.
float scaled(FT_Pos metric, float lineHeight, int pixelSize)
{
    return (static_cast<float>(metric) * lineHeight) * 0.015625f / static_cast<float>(pixelSize);
}

// What collectGlyphs gathers from one font: each distinct character once, in order of first
// appearance. widthSum and maxRows count bitmap pixels, not scaled units, because buildAtlas sizes
// the atlas from them.
struct GlyphSet {
    std::vector<GlyphInfo> glyphs;
    std::unordered_map<char32_t, size_t> index; // code point -> glyphs
    uint64_t widthSum = 0;
    uint64_t maxRows = 0;
};

// False when the font lacks a character or one cannot be rendered (the latter logged): the
// caller then tries the next font.
bool collectGlyphs(FT_Face face, const std::string& path, const std::u32string& text, float lineHeight,
                   int pixelSize, GlyphSet& set)
{
    for (const char32_t code : text) {
        // A repeated character reuses its first glyph: "abba" is rendered as two glyphs, although
        // buildQuads later makes four quads from them.
        if (code == kLineBreak || set.index.count(code))
            continue;
        try {
            const FT_UInt glyphIndex = FT_Get_Char_Index(face, code);
            // FreeType reserves index 0 for the missing glyph. Going on would draw a placeholder
            // box instead of letting the next font try.
            if (glyphIndex == 0)
                return false;
            if (const FT_Error error = FT_Load_Glyph(face, glyphIndex, kLoadFlags))
                Details::ThrowStream("unable to load glyph: ") << static_cast<int>(error);
            if (const FT_Error error = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL))
                Details::ThrowStream("unable to render glyph: ") << static_cast<int>(error);
            const FT_GlyphSlot slot = face->glyph;
            // The slot belongs to the face and the next FT_Load_Glyph overwrites it, so GlyphInfo
            // has to copy the pixels now.
            set.glyphs.emplace_back(code, slot->bitmap, slot->metrics, lineHeight, pixelSize);
        } catch (...) {
            Log(LogLevel::Warning) << "Unable to process character " << static_cast<unsigned long>(code) << " in "
                                   << path << ": " << CurrentExceptionMessage();
            return false;
        }
        // Entered only once the glyph is stored, so every index points at a complete glyph. A
        // failure on the way leaves a partly filled set, which layoutWithFont discards.
        set.index.emplace(code, set.glyphs.size() - 1);
        set.widthSum += set.glyphs.back().image.size().width;
        set.maxRows = std::max(set.maxRows, set.glyphs.back().image.size().height);
    }
    return true;
}

// One row of glyphs, each starting in row 1, with a zero column before each and after the
// last, so that filtering at a quad's edge never picks up a neighbour.
Image buildAtlas(GlyphSet& set)
{
    // One empty column per glyph plus a closing one. Glyphs 5 and 7 pixels wide need 12 + 2 + 1 =
    // 15 columns: they start at columns 1 and 7, and column 14 stays empty.
    const uint64_t width = set.widthSum + set.glyphs.size() + 1;
    // One empty row above the glyphs and at least one below the tallest. A text without glyphs
    // still gets an atlas of 1 × 2 pixels.
    const uint64_t height = set.maxRows + 2;
    Image atlas;
    atlas.allocate(ImageFormat::Gray8, ImageSize{width, height}, 1, 1);
    uint8_t* const pixels = atlas.getData(0, 0);
    // The gaps between glyphs and the space under shorter ones are not written again, so they must
    // be zeroed here.
    std::memset(pixels, 0, atlas.bytesPerLayer(0));
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    uint64_t offset = 1;
    for (GlyphInfo& glyph : set.glyphs) {
        const ImageSize size = glyph.image.size();
        // A blank glyph such as a space has nothing to copy, but it still gets a texRect and uses
        // up its gap column.
        if (size.width > 0) {
            const uint8_t* source = glyph.image.getData(0, 0);
            for (uint64_t row = 0; row < size.height; ++row)
                std::memcpy(pixels + width * (1 + row) + offset, source + row * size.width, size.width);
        }
        // Divides pixel edges by the atlas size: a glyph 7 wide at offset 7 in 15 columns spans u
        // from 7/15 to 14/15. v starts at 1/h because the copy above starts in row 1.
        glyph.texRect = glm::vec4(static_cast<float>(offset) / w, 1.f / h,
                                  static_cast<float>(offset + size.width) / w,
                                  static_cast<float>(size.height + 1) / h);
        offset += size.width + 1;
    }
    return atlas;
}

// Walks a pen along the baseline, y pointing up, and places one quad per character, then shifts
// the whole text into place. The text must be the one the set was collected from: index.at throws
// for a character it does not hold.
MeshData buildQuads(const GlyphSet& set, const std::u32string& text, float lineHeight, glm::vec3 color)
{
    MeshData mesh;
    // Upper bounds, since line breaks add no quad.
    mesh.vertices.reserve(4 * text.size());
    mesh.indices.reserve(6 * text.size());
    const glm::vec4 rgba(color, 1.f);
    float x = 0.f;
    float y = 0.f;
    for (const char32_t code : text) {
        if (code == kLineBreak) {
            y -= lineHeight;
            x = 0.f;
            continue;
        }
        const GlyphInfo& g = set.glyphs[set.index.at(code)];
        // The quad's first vertex number, taken before its four corners are appended; the indices
        // below count from it.
        const int n = static_cast<int>(mesh.vertices.size());
        const float left = x + g.bearingX;
        const float right = left + g.width;
        const float bottom = y + g.bottom;
        const float top = bottom + g.height;
        Vertex v;
        v.color = rgba;
        v.pos = glm::vec4(left, bottom, 0.f, 1.f);
        // The lower corners take vMax (w) and the upper ones vMin (y): atlas rows run downwards
        // while y runs upwards. Swapping them would turn each glyph upside down.
        v.tex = glm::vec2(g.texRect.x, g.texRect.w);
        mesh.vertices.push_back(v);
        v.pos = glm::vec4(left, top, 0.f, 1.f);
        v.tex = glm::vec2(g.texRect.x, g.texRect.y);
        mesh.vertices.push_back(v);
        v.pos = glm::vec4(right, top, 0.f, 1.f);
        v.tex = glm::vec2(g.texRect.z, g.texRect.y);
        mesh.vertices.push_back(v);
        v.pos = glm::vec4(right, bottom, 0.f, 1.f);
        v.tex = glm::vec2(g.texRect.z, g.texRect.w);
        mesh.vertices.push_back(v);
        // Two triangles sharing the diagonal from lower left to upper right, both clockwise with y
        // up. A change to the order of the corners above must be matched here.
        mesh.indices.insert(mesh.indices.end(), {n, n + 1, n + 2, n + 2, n + 3, n});
        x += g.advance;
    }
    // The extent is taken over all lines together, so the text is centred as one block and its
    // lines keep a common left start. An extent from 0.1 to 2.1 shifts by 1.1 and ends up from -1
    // to 1.
    if (!mesh.vertices.empty()) {
        float minX = std::numeric_limits<float>::max();
        float maxX = std::numeric_limits<float>::lowest();
        for (const Vertex& v : mesh.vertices) {
            minX = std::min(minX, v.pos.x);
            maxX = std::max(maxX, v.pos.x);
        }
        const glm::vec2 shift((minX + maxX) * 0.5f, lineHeight * 0.5f);
        for (Vertex& v : mesh.vertices) {
            v.pos.x -= shift.x;
            v.pos.y -= shift.y;
        }
    }
    return mesh;
}

// False when the font lacks a character or a glyph failed (logged): the caller tries the next.
bool layoutWithFont(FontRegistry& registry, FontEntry& font, const std::u32string& text, int pixelSize,
                    float lineHeight, glm::vec3 color, TextGeometry& out)
{
    // Faces are opened on first use and stay in the registry's entry for later calls.
    if (!font.face) {
        if (font.tried)
            return false;
        Log(LogLevel::Debug) << "Loading font " << font.path;
        // Set before the attempt, so a font that fails to open is reported once and then skipped
        // quietly by later calls.
        font.tried = true;
        FT_Face face = nullptr;
        if (const FT_Error error = FT_New_Face(registry.library, font.path.c_str(), 0, &face))
            Details::ThrowStream("unable to load font ") << font.path << ": " << static_cast<int>(error);
        font.face = face;
    }
    // The face is shared by all texts, so the size left by the previous call must be replaced each
    // time. A width of 0 means the same as the height.
    if (const FT_Error error = FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(pixelSize)))
        Details::ThrowStream("unable to set font size: ") << static_cast<int>(error);
    GlyphSet set;
    if (!collectGlyphs(font.face, font.path, text, lineHeight, pixelSize, set))
        return false;
    // The atlas comes first: buildAtlas fills in the texRect values that buildQuads copies into
    // the vertices.
    out.atlas = buildAtlas(set);
    out.mesh = buildQuads(set, text, lineHeight, color);
    return true;
}

} // namespace

// bottom is the top edge above the baseline minus the height, so it is negative for descenders:
// 640 - 768 = -128, two pixels below the baseline before scaling.
GlyphInfo::GlyphInfo(char32_t codePoint, const FT_Bitmap& bitmap, const FT_Glyph_Metrics& metrics, float lineHeight,
                     int pixelSize)
    : code(codePoint),
      advance(scaled(metrics.horiAdvance, lineHeight, pixelSize)),
      bearingX(scaled(metrics.horiBearingX, lineHeight, pixelSize)),
      bottom(scaled(metrics.horiBearingY - metrics.height, lineHeight, pixelSize)),
      width(scaled(metrics.width, lineHeight, pixelSize)),
      height(scaled(metrics.height, lineHeight, pixelSize))
{
    const uint64_t columns = bitmap.width;
    const uint64_t rows = bitmap.rows;
    image.allocate(ImageFormat::Gray8, ImageSize{columns, rows}, 1, 1);
    // The copy below and buildAtlas both step through the image by its width, which is right only
    // without padding between rows.
    if (image.bytesPerLayer(0) != rows * columns)
        Details::ThrowStream("invalid image bytesize");
    // A glyph without pixels keeps its metrics, so a space still advances the pen.
    if (rows == 0 || columns == 0)
        return;
    // Rows may be padded (pitch above the width), and a negative pitch stores them bottom-up.
    const int64_t pitch = bitmap.pitch;
    const uint64_t stride = static_cast<uint64_t>(pitch < 0 ? -pitch : pitch);
    uint8_t* const target = image.getData(0, 0);
    for (uint64_t row = 0; row < rows; ++row) {
        // With a negative pitch and 3 rows, target row 0 reads source row 2, so the image is
        // stored top row first either way.
        const uint64_t sourceRow = pitch < 0 ? rows - 1 - row : row;
        std::memcpy(target + row * columns, bitmap.buffer + sourceRow * stride, columns);
    }
}

TextGeometry layoutText(const std::u32string& text, int pixelSize, float lineHeight, glm::vec3 color)
{
    // FreeType would take 0 as 1 pixel and a negative size, cast, as 65,535 pixels, while the
    // metrics are divided by the size as given: no font can draw at such a size.
    if (pixelSize < 1)
        Details::ThrowStream("invalid pixel size: ") << pixelSize;
    FontRegistry& registry = FontRegistry::instance();
    // Held through the whole search: font entries are changed as faces open, and a face has a
    // single size and glyph slot that two threads would overwrite for each other.
    std::lock_guard<std::mutex> lock(registry.mutex);
    TextGeometry geometry;
    // One font has to supply the entire text; glyphs of different fonts are never mixed.
    for (FontEntry& font : registry.fonts) {
        try {
            if (layoutWithFont(registry, font, text, pixelSize, lineHeight, color, geometry))
                return geometry;
        } catch (...) {
            // An exception rules out only this font, and the loop goes on with the next.
            Log(LogLevel::Warning) << "Error with font " << font.path << ": " << CurrentExceptionMessage();
        }
    }
    Details::ThrowStream("No suitable font found");
}

std::shared_ptr<IEntity> IRenderingBackend::createText(const std::string& text, int pixelSize, float lineHeight,
                                                       glm::vec3 color)
{
    try {
        // Layout comes first, so a text that no font can draw fails before any texture or mesh is
        // created.
        TextGeometry geometry = layoutText(ToUtf32(text), pixelSize, lineHeight, color);
        // The registry's lock is released: uploads of different threads may overlap.
        std::shared_ptr<ITexture> texture = createTexture();
        if (!texture)
            Details::ThrowStream("unable to create texture");
        texture->load(static_cast<const Image&>(geometry.atlas));
        std::shared_ptr<IMesh> mesh =
            createMeshFromVertices(std::move(geometry.mesh.vertices), std::move(geometry.mesh.indices));
        if (!mesh)
            Details::ThrowStream("unable to create mesh");
        std::shared_ptr<IEntity> entity = createEntity();
        if (!entity)
            Details::ThrowStream("unable to create entity");
        entity->setTexture(std::move(texture));
        entity->setShader(Shader::Text);
        entity->setMesh(std::move(mesh));
        entity->blendMode = BlendMode::Normal;
        return entity;
    } catch (...) {
        Log(LogLevel::Error) << "Error generating text \"" << text << "\": " << CurrentExceptionMessage();
    }
    // Reached only after a failure: the caller gets a new entity without the text's mesh or
    // texture instead of an exception. This call is outside the try block, so its own exceptions
    // do reach the caller.
    return createEntity();
}

} // namespace Veyr
