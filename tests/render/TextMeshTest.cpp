// Text meshes against FreeType's own glyph bitmaps and metrics: the atlas, the quads and their
// layout, font fallback, and the failures that leave a bare entity. The font list is the
// process's and fixed at first use, so each test runs in a fresh process and sets it there.
#include "RecordingBackend.h"
#include "TextTestSupport.h"

#include "common/AppLifecycleManager.h"
#include "common/SettledLog.h"
#include "render/FontRegistry.h"
#include "support/FreshProcess.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace Veyr;
using VeyrTest::kDejaVuSans;
using VeyrTest::kFreeSansBold;
using VeyrTest::meshUnits;
using VeyrTest::RecordingBackend;
using VeyrTest::RecordingMesh;
using VeyrTest::RecordingTexture;
using VeyrTest::ReferenceFont;
using VeyrTest::ReferenceGlyph;

namespace {

// Every test sets the font list with useFonts(), draws through createText() and compares the
// recorded atlas and quads with glyphs that ReferenceFont rasterises at the same pixel size. The
// bodies run in inFreshProcess because the list can be set only before the registry's first use.
// Across the tests the atlas follows one rule: its width is 1 plus (glyph width + 1) for each
// distinct glyph, and its height is the tallest glyph plus 2. Each drawn character gives four
// vertices, and line breaks give none. Failure tests compare log lines and check that an entity
// comes back without texture or mesh.
constexpr int kPixels = 24;
constexpr float kLine = 0.5f;
const glm::vec3 kColor(0.25f, 0.5f, 0.75f);
// Stands for a font file that cannot be loaded; useFonts() lets this one path through without
// requiring the file.
const std::string kMissing = "/nonexistent/fonts/Missing.ttf";

// What an entity of createText carries, read back from the recording backend.
struct DrawnText {
    // Both pointers lead into objects reached through the fixture's entity_, so read them before
    // the next draw() replaces that entity. They stay null when the text was not drawn.
    const Image* atlas = nullptr;
    const RecordingMesh* mesh = nullptr;
};

class TextMeshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // draw() reads the atlas from the images a recorded texture has kept, so this must be on
        // before any text is made.
        backend_->keepTextureImages = true;
    }

    // Call this once, before the first draw: after first use the registry throws on a new list. A
    // listed font the machine lacks is caught by requireFont, so it cannot pass silently as a
    // fallback.
    void useFonts(std::vector<std::string> paths)
    {
        for (const auto& path : paths)
            if (path != kMissing)
                VeyrTest::requireFont(path);
        FontRegistry::setFontPaths(std::move(paths));
    }

    // Draws with the fixed size, line height and colour, and checks the state shared by all drawn
    // texts. If the entity, its texture or its mesh is missing, both pointers come back null, so
    // callers assert on one of them before using the result.
    DrawnText draw(const std::string& text)
    {
        entity_ = backend_->createText(text, kPixels, kLine, kColor);
        DrawnText drawn;
        if (!entity_ || !entity_->texture() || !entity_->mesh())
            return drawn;
        EXPECT_EQ(entity_->shader(), Shader::Text);
        EXPECT_EQ(entity_->blendMode, BlendMode::Normal);
        // A cast to a reference throws bad_cast on a wrong type, so no null check is needed here
        // or for the mesh below.
        const auto& texture = dynamic_cast<const RecordingTexture&>(*entity_->texture());
        EXPECT_EQ(texture.images.size(), 1u);
        // The size check above does not stop the function, so this guard keeps back() from running
        // on an empty list; atlas then stays null while mesh is still set.
        if (!texture.images.empty())
            drawn.atlas = &texture.images.back();
        drawn.mesh = &dynamic_cast<const RecordingMesh&>(*entity_->mesh());
        return drawn;
    }

    // Everything logged above Debug, in order. Tests that must also prove the absence of Debug
    // lines read log_ directly.
    std::vector<std::pair<LogLevel, std::string>> problems() const
    {
        std::vector<std::pair<LogLevel, std::string>> out;
        for (const auto& line : log_.messages())
            if (line.first != LogLevel::Debug)
                out.push_back(line);
        return out;
    }

    // Members are destroyed in reverse order: the entity first, then the backend, then the
    // lifecycle manager it refers to, and the log last. Keep this order when adding members.
    VeyrTest::SettledLog log_;
    AppLifecycleManager alm_{false};
    std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>(alm_, BackendType::NonHMD);
    std::shared_ptr<IEntity> entity_;
};

// Gray8 has one byte per pixel and rows follow each other without padding, so the row stride is
// the width: in an atlas 2 wide, pixel (1, 1) is byte 1 * 2 + 1 = 3.
uint8_t atlasByte(const Image& atlas, uint64_t x, uint64_t y)
{
    return atlas.getData(0, 0)[y * atlas.size().width + x];
}

// The glyph sits at column offset, from row 1; the columns beside it and rows 0 and H - 1 are zero.
void expectGlyphInAtlas(const Image& atlas, const ReferenceGlyph& glyph, uint64_t offset)
{
    // Reference pixels are packed with the glyph's own width as stride, the atlas with the full
    // atlas width. A failed ASSERT leaves only this helper, and the calling test goes on.
    for (uint32_t r = 0; r < glyph.rows; ++r)
        for (uint32_t c = 0; c < glyph.width; ++c)
            ASSERT_EQ(atlasByte(atlas, offset + c, 1 + r), glyph.pixels[r * glyph.width + c]) << r << "," << c;
    // The offset must be at least 1, or offset - 1 wraps around. The whole height is checked, not
    // just the glyph's rows, so that sampling at a glyph's edge cannot pick up a neighbour.
    for (uint64_t y = 0; y < atlas.size().height; ++y) {
        EXPECT_EQ(atlasByte(atlas, offset - 1, y), 0) << y;
        EXPECT_EQ(atlasByte(atlas, offset + glyph.width, y), 0) << y;
    }
    for (uint64_t x = 0; x < atlas.size().width; ++x) {
        EXPECT_EQ(atlasByte(atlas, x, 0), 0);
        EXPECT_EQ(atlasByte(atlas, x, atlas.size().height - 1), 0);
    }
}

// Covers the whole first layer, so stray bytes outside any glyph area are found too.
bool allZero(const Image& atlas)
{
    const uint8_t* p = atlas.getData(0, 0);
    for (uint64_t i = 0; i < atlas.bytesPerLayer(0); ++i)
        if (p[i] != 0)
            return false;
    return true;
}

TEST_F(TextMeshTest, NothingToDrawGivesTheSmallestAtlasAndNoQuads)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        for (const std::string text : {"", "\n", "\n\n\n"}) {
            const DrawnText drawn = draw(text);
            ASSERT_NE(drawn.atlas, nullptr) << text.size();
            EXPECT_EQ(drawn.atlas->format(), ImageFormat::Gray8);
            // With no glyph the size rule leaves its constants: 1 + 0 columns and 0 + 2 rows. The
            // texture is therefore never zero-sized, and the text still gets an entity with an
            // empty mesh.
            EXPECT_EQ(drawn.atlas->size(), (ImageSize{1, 2}));
            EXPECT_TRUE(allZero(*drawn.atlas));
            EXPECT_TRUE(drawn.mesh->vertices.empty());
            EXPECT_TRUE(drawn.mesh->indices.empty());
        }
        EXPECT_TRUE(problems().empty());
    });
}

TEST_F(TextMeshTest, RepeatedLetterIsRasterisedOnceAndDrawnTwice)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        const ReferenceFont font(kFreeSansBold, kPixels);
        const ReferenceGlyph a = font.glyph(U'a');
        ASSERT_GT(a.width, 0u);

        const DrawnText drawn = draw("aa");
        ASSERT_NE(drawn.atlas, nullptr);
        // Two letters but one distinct glyph: a single copy with a zero column on each side, and a
        // zero row above and below.
        const uint64_t w = a.width + 2;
        const uint64_t h = a.rows + 2;
        ASSERT_EQ(drawn.atlas->size(), (ImageSize{w, h}));
        expectGlyphInAtlas(*drawn.atlas, a, 1);

        const RecordingMesh& mesh = *drawn.mesh;
        ASSERT_EQ(mesh.vertices.size(), 8u);
        // Two triangles per quad, 0-1-2 and 2-3-0; the second letter repeats them with 4 added.
        EXPECT_EQ(mesh.indices, (std::vector<int>{0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4}));

        const float advance = meshUnits(a.metrics.horiAdvance, kLine, kPixels);
        const float left = meshUnits(a.metrics.horiBearingX, kLine, kPixels);
        // Bearing minus height is the glyph's lower edge relative to the baseline, and is negative
        // for a letter that reaches below it.
        const float bottom = meshUnits(a.metrics.horiBearingY - a.metrics.height, kLine, kPixels);
        const float width = meshUnits(a.metrics.width, kLine, kPixels);
        const float height = meshUnits(a.metrics.height, kLine, kPixels);
        // The middle of the ink, from the first letter's left edge to the second one's right edge.
        // With left 1, advance 10 and width 8 the ink spans 1 to 19 and the shift is 10, so the
        // quads end up between -9 and 9.
        const float shiftX = (left + (advance + left + width)) * 0.5f;
        const glm::vec2 corners[4] = {{left, bottom}, {left, bottom + height}, {left + width, bottom + height},
                                      {left + width, bottom}};
        // Texture coordinates cover the glyph only, not its zero border. A glyph 10 columns wide
        // gives w = 12 and u from 1/12 to 11/12.
        const float uMin = 1.f / w, uMax = (1.f + a.width) / w, vMin = 1.f / h, vMax = (a.rows + 1.f) / h;
        // Bitmap rows run downwards while mesh y runs upwards, so the bottom corners take vMax and
        // the top ones vMin.
        const glm::vec2 tex[4] = {{uMin, vMax}, {uMin, vMin}, {uMax, vMin}, {uMax, vMax}};
        for (int q = 0; q < 2; ++q) {
            for (int k = 0; k < 4; ++k) {
                const Vertex& v = mesh.vertices[static_cast<size_t>(4 * q + k)];
                EXPECT_NEAR(v.pos.x, corners[k].x + q * advance - shiftX, 1e-6f) << q << k;
                // Vertical placement does not depend on the ink: the first baseline sits half a
                // line height below zero, here at -0.25.
                EXPECT_NEAR(v.pos.y, corners[k].y - kLine * 0.5f, 1e-6f) << q << k;
                EXPECT_EQ(v.pos.z, 0.f);
                EXPECT_EQ(v.pos.w, 1.f);
                EXPECT_FLOAT_EQ(v.tex.x, tex[k].x);
                EXPECT_FLOAT_EQ(v.tex.y, tex[k].y);
                EXPECT_EQ(v.color, glm::vec4(kColor, 1.f));
            }
        }
        EXPECT_TRUE(problems().empty());
    });
}

TEST_F(TextMeshTest, NeighboursInTheAtlasAreOneZeroColumnApart)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        const ReferenceFont font(kFreeSansBold, kPixels);
        const ReferenceGlyph b = font.glyph(U'b');
        const ReferenceGlyph g = font.glyph(U'g');
        const DrawnText drawn = draw("bgb");
        ASSERT_NE(drawn.atlas, nullptr);
        // Three zero columns: before b, between b and g, and after g. The second b adds nothing.
        const uint64_t w = b.width + g.width + 3;
        ASSERT_EQ(drawn.atlas->size(), (ImageSize{w, std::max(b.rows, g.rows) + 2u}));
        expectGlyphInAtlas(*drawn.atlas, b, 1);
        // Glyphs are placed in order of first appearance: b fills columns 1 to b.width, column
        // b.width + 1 stays zero, and g starts at b.width + 2.
        expectGlyphInAtlas(*drawn.atlas, g, b.width + 2);
        const auto& v = drawn.mesh->vertices;
        ASSERT_EQ(v.size(), 12u);
        // Vertices 0, 4 and 8 are the lower left corners of the three quads.
        EXPECT_FLOAT_EQ(v[0].tex.x, 1.f / w);
        EXPECT_FLOAT_EQ(v[4].tex.x, (b.width + 2.f) / w);
        EXPECT_FLOAT_EQ(v[8].tex.x, 1.f / w); // the second b reuses the first one's glyph
    });
}

TEST_F(TextMeshTest, SecondLineIsOneLineHeightDownAndCentredWithTheFirst)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        const ReferenceFont font(kFreeSansBold, kPixels);
        const ReferenceGlyph m = font.glyph(U'm');
        const ReferenceGlyph i = font.glyph(U'i');
        const DrawnText drawn = draw("i\nmm");
        ASSERT_NE(drawn.mesh, nullptr);
        const auto& v = drawn.mesh->vertices;
        // The line break takes no quad, so i owns vertices 0 to 3 and the two m's own 4 to 7 and 8
        // to 11.
        ASSERT_EQ(v.size(), 12u);

        // The wider second line sets the extent; every line starts at pen x = 0.
        const float iLeft = meshUnits(i.metrics.horiBearingX, kLine, kPixels);
        const float mLeft = meshUnits(m.metrics.horiBearingX, kLine, kPixels);
        // Right edge of the second m: one advance to its pen position, then its bearing and its
        // width.
        const float mRight = meshUnits(m.metrics.horiAdvance, kLine, kPixels) + mLeft +
                             meshUnits(m.metrics.width, kLine, kPixels);
        // One shift serves both lines, taken from their joint extent; the short line is not
        // centred by itself.
        const float shiftX = (std::min(iLeft, mLeft) + mRight) * 0.5f;
        EXPECT_NEAR(v[0].pos.x, iLeft - shiftX, 1e-6f);
        EXPECT_NEAR(v[4].pos.x, mLeft - shiftX, 1e-6f);
        // Vertices 7 and 11 are lower right corners, so this says that the rightmost edge lies as
        // far from zero as the leftmost.
        EXPECT_NEAR(std::max(v[7].pos.x, v[11].pos.x), -std::min(v[0].pos.x, v[4].pos.x), 1e-6f);

        const float iBottom = meshUnits(i.metrics.horiBearingY - i.metrics.height, kLine, kPixels);
        const float mBottom = meshUnits(m.metrics.horiBearingY - m.metrics.height, kLine, kPixels);
        EXPECT_NEAR(v[0].pos.y, iBottom - kLine * 0.5f, 1e-6f);
        // One line height down plus the usual half line, so the baseline of the second line is at
        // -0.75.
        EXPECT_NEAR(v[4].pos.y, mBottom - kLine - kLine * 0.5f, 1e-6f);
        EXPECT_EQ(v[4].pos.y, v[8].pos.y);
    });
}

TEST_F(TextMeshTest, SpaceAddsAZeroColumnAndAnEmptyQuad)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        const ReferenceFont font(kFreeSansBold, kPixels);
        const ReferenceGlyph space = font.glyph(U' ');
        ASSERT_EQ(space.width, 0u);
        const DrawnText drawn = draw(" ");
        ASSERT_NE(drawn.atlas, nullptr);
        // The space has width 0 but still counts as a glyph: 1 + (0 + 1) columns, and 0 + 2 rows.
        EXPECT_EQ(drawn.atlas->size(), (ImageSize{2, 2}));
        EXPECT_TRUE(allZero(*drawn.atlas));
        const auto& v = drawn.mesh->vertices;
        // A quad is kept even for a glyph without pixels, so vertex indices still follow character
        // positions; all four corners fall on one point.
        ASSERT_EQ(v.size(), 4u);
        for (const Vertex& vertex : v)
            EXPECT_EQ(glm::vec2(vertex.pos), glm::vec2(v[0].pos));

        // Between two letters it moves the second one on by its advance.
        const ReferenceGlyph l = font.glyph(U'l');
        const DrawnText spaced = draw("l l");
        ASSERT_NE(spaced.mesh, nullptr);
        // The letter l is stored once and the space adds only its separator column, hence l.width
        // + 0 + 3.
        EXPECT_EQ(spaced.atlas->size().width, l.width + 0u + 3u);
        // The space owns vertices 4 to 7, so vertex 8 opens the second l. Both corners carry the
        // same bearing and centring shift, which cancel and leave only the two advances.
        EXPECT_NEAR(spaced.mesh->vertices[8].pos.x - spaced.mesh->vertices[0].pos.x,
                    meshUnits(l.metrics.horiAdvance, kLine, kPixels) + meshUnits(space.metrics.horiAdvance, kLine, kPixels),
                    1e-6f);
    });
}

TEST_F(TextMeshTest, FallbackReportsAMissingFileOnceAndMovesWholeTextsToAFontWithEveryCharacter)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kMissing, kFreeSansBold, kDejaVuSans});
        const ReferenceFont freeSans(kFreeSansBold, kPixels);
        const ReferenceFont dejaVu(kDejaVuSans, kPixels);
        // The rest of the test relies on this difference between the fonts; without it the snowman
        // would not force a change of font.
        ASSERT_FALSE(freeSans.has(U'\u2603'));
        ASSERT_TRUE(dejaVu.has(U'\u2603'));

        const DrawnText first = draw("a");
        ASSERT_NE(first.atlas, nullptr);
        // The missing file is passed over and the next font in the list draws the text.
        expectGlyphInAtlas(*first.atlas, freeSans.glyph(U'a'), 1);
        const std::vector<std::pair<LogLevel, std::string>> once = {
            {LogLevel::Warning, "Error with font " + kMissing + ": unable to load font " + kMissing + ": 1"}};
        EXPECT_EQ(problems(), once);

        // Clearing first means that the check after the draw sees only what the second draw logs.
        log_.clear();
        const DrawnText again = draw("a");
        ASSERT_NE(again.atlas, nullptr);
        EXPECT_TRUE(log_.messages().empty()); // not even the Debug line of a new attempt

        // The bold font has the a but not the snowman. Fonts are not mixed within a text, so the a
        // is now expected from DejaVu Sans as well.
        const DrawnText snowman = draw("a\xE2\x98\x83");
        ASSERT_NE(snowman.atlas, nullptr);
        const ReferenceGlyph a = dejaVu.glyph(U'a');
        expectGlyphInAtlas(*snowman.atlas, a, 1);
        expectGlyphInAtlas(*snowman.atlas, dejaVu.glyph(U'\u2603'), a.width + 2);
        EXPECT_EQ(snowman.mesh->vertices.size(), 8u);
        // The missing file was reported by the first draw, and choosing another font does not
        // report it again.
        EXPECT_TRUE(problems().empty());
    });
}

TEST_F(TextMeshTest, TextsThatCannotBeDrawnLogOneErrorAndGiveABareEntity)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold, kDejaVuSans});
        const struct {
            const char* name;
            std::string text;
            std::string messageStart;
        } cases[] = {
            {"no font has the code point", "a\xF4\x8F\xBF\xBD", "No suitable font found"},
            {"invalid UTF-8", "a\xFF", ""},
        };
        for (const auto& c : cases) {
            log_.clear();
            // A snapshot of the counter, so that the check below proves a failed text asks the
            // backend for exactly one entity.
            const int asked = backend_->entitiesAsked;
            entity_ = backend_->createText(c.text, kPixels, kLine, kColor);
            ASSERT_NE(entity_, nullptr) << c.name;
            EXPECT_EQ(entity_->texture(), nullptr) << c.name;
            EXPECT_EQ(entity_->mesh(), nullptr) << c.name;
            // Shader and blend mode differ from the Text and Normal that draw() expects, so the
            // entity is left without any text setup.
            EXPECT_EQ(entity_->shader(), Shader::PureTexture) << c.name;
            EXPECT_EQ(entity_->blendMode, BlendMode::Off) << c.name;
            EXPECT_EQ(backend_->entitiesAsked, asked + 1) << c.name;
            const auto lines = problems();
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_EQ(lines[0].first, LogLevel::Error) << c.name;
            const std::string prefix = "Error generating text \"" + c.text + "\": ";
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(lines[0].second.rfind(prefix, 0), 0u) << lines[0].second;
            EXPECT_GT(lines[0].second.size(), prefix.size()) << c.name;
            // Only a case that names its message is compared in full; for the others some reason
            // after the prefix is enough.
            if (!c.messageStart.empty()) {
                EXPECT_EQ(lines[0].second, prefix + c.messageStart) << c.name;
            }
        }
        // Both failures happen before any texture is requested from the backend.
        EXPECT_TRUE(backend_->textures.empty());
    });
}

// A size below 1 used to reach FreeType, which takes 0 as 1 pixel and a negative size cast to
// unsigned as 65,535 pixels, and gave NaN or huge quads; a UTF-8-encoded surrogate was taken as a
// code point and reported as missing from every font.
TEST_F(TextMeshTest, SizesBelowOneAndEncodedSurrogatesAreRefusedBeforeAnyFontIsOpened)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        // The size cases pair bad sizes with harmless texts, and the surrogate cases use the
        // normal size, so each row has a single reason to be refused.
        const struct {
            std::string text;
            int pixels;
            std::string message;
        } cases[] = {
            {"H.", 0, "invalid pixel size: 0"},
            {"a", 0, "invalid pixel size: 0"},
            {"b", -1, "invalid pixel size: -1"},
            {".", -24, "invalid pixel size: -24"},
            {"", -24, "invalid pixel size: -24"},
            {"a", std::numeric_limits<int>::min(), "invalid pixel size: " + std::to_string(std::numeric_limits<int>::min())},
            {"a\xED\xA0\x80", kPixels, "wstring_convert::from_bytes"},
            {"\xED\xBF\xBF", kPixels, "wstring_convert::from_bytes"},
        };
        for (const auto& c : cases) {
            log_.clear();
            const int asked = backend_->entitiesAsked;
            entity_ = backend_->createText(c.text, c.pixels, kLine, kColor);
            ASSERT_NE(entity_, nullptr) << c.pixels << " " << c.text;
            EXPECT_EQ(entity_->texture(), nullptr) << c.pixels << " " << c.text;
            EXPECT_EQ(entity_->mesh(), nullptr) << c.pixels << " " << c.text;
            EXPECT_EQ(backend_->entitiesAsked, asked + 1) << c.pixels << " " << c.text;
            // Not even the Debug line of opening the font: FreeType was not asked.
            const std::vector<std::pair<LogLevel, std::string>> expected = {
                {LogLevel::Error, "Error generating text \"" + c.text + "\": " + c.message}};
            EXPECT_EQ(log_.messages(), expected) << c.pixels << " " << c.text;
        }
        EXPECT_TRUE(backend_->textures.empty());

        // The smallest size taken is still drawn.
        entity_ = backend_->createText("a", 1, kLine, kColor);
        // Size 1 is the lower limit, and this draw is also the first in this process that needs
        // the font.
        ASSERT_NE(entity_->texture(), nullptr);
        ASSERT_NE(entity_->mesh(), nullptr);
        for (const Vertex& v : dynamic_cast<const RecordingMesh&>(*entity_->mesh()).vertices)
            EXPECT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y)) << v.pos.x << "," << v.pos.y;
    });
}

TEST_F(TextMeshTest, BackendThatMakesNothingIsReported)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        // Each knob points at a backend flag that makes one kind of object unavailable, so each
        // row fails at a different step of createText().
        const struct {
            const char* name;
            bool* knob;
            const char* message;
            bool entityBack;
        } cases[] = {
            {"texture", &backend_->noTextures, "unable to create texture", true},
            {"mesh", &backend_->noMeshes, "unable to create mesh", true},
            {"entity", &backend_->noEntities, "unable to create entity", false},
        };
        for (const auto& c : cases) {
            log_.clear();
            *c.knob = true;
            // The flag is on for this one call only; left on, it would make the next row fail for
            // the wrong reason.
            entity_ = backend_->createText("Veyr", kPixels, kLine, kColor);
            *c.knob = false;
            // Without an entity there is nothing bare to return, so only that row gives null.
            EXPECT_EQ(entity_ != nullptr, c.entityBack) << c.name;
            if (entity_) {
                // This holds for the mesh row too: an entity never comes back with a texture but
                // no mesh.
                EXPECT_EQ(entity_->texture(), nullptr) << c.name;
                EXPECT_EQ(entity_->mesh(), nullptr) << c.name;
            }
            const std::vector<std::pair<LogLevel, std::string>> expected = {
                {LogLevel::Error, std::string("Error generating text \"Veyr\": ") + c.message}};
            EXPECT_EQ(problems(), expected) << c.name;
        }
    });
}

// No font list set: the system's own list, on a stock Debian system.
TEST_F(TextMeshTest, StockSystemDrawsFromTheFreeFontPackage)
{
    VeyrTest::inFreshProcess([&] {
        // useFonts() is not called, so the registry falls back to its own list; only the font
        // expected to draw the text is required to be present.
        VeyrTest::requireFont(kFreeSansBold);
        const std::vector<std::string> list = FontRegistry::defaultFontPaths();
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[2], kFreeSansBold);
        // Built from what this machine lacks, in list order, because fonts are tried in that order
        // and each unreadable one gives a warning.
        std::vector<std::pair<LogLevel, std::string>> expected;
        for (size_t i = 0; i < 2; ++i)
            if (::access(list[i].c_str(), R_OK) != 0)
                expected.emplace_back(LogLevel::Warning, "Error with font " + list[i] + ": unable to load font " + list[i] + ": 1");
        ASSERT_EQ(expected.size(), 2u) << "this system has a font the stock Debian system lacks";

        const DrawnText drawn = draw("Veyr");
        ASSERT_NE(drawn.atlas, nullptr);
        // Four letters, four vertices each.
        EXPECT_EQ(drawn.mesh->vertices.size(), 16u);
        // V comes first in the text, so its glyph starts at column 1.
        expectGlyphInAtlas(*drawn.atlas, ReferenceFont(kFreeSansBold, kPixels).glyph(U'V'), 1);
        EXPECT_EQ(problems(), expected);
    });
}

TEST_F(TextMeshTest, FontListIsFixedOnceTheRegistryExists)
{
    VeyrTest::inFreshProcess([&] {
        useFonts({kFreeSansBold});
        // Drawing creates the registry, which fixes the list; from then on a new list is refused
        // with an exception instead of being ignored.
        draw("a");
        EXPECT_EQ(VeyrTest::thrownText([] { FontRegistry::setFontPaths({}); }), "font list set after first use");
    });
}

} // namespace
