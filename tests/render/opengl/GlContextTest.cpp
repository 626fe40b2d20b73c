// ctest-labels: gl
// The GL context wrapper on llvmpipe: version and extension texts, texture uploads and
// discovery, shader failures, sync results, the fixed error texts, and a whole draw through it.
#include "GlCallRecorder.h"
#include "GlContextFixture.h"

#include "render/image/Image.h"
#include "support/LogCapture.h"

#include <functional>
#include <set>
#include <vector>

namespace {

using Veyr::GlBufferBit;
using Veyr::GlBufferType;
using Veyr::GlContext;
using Veyr::GlEnableKey;
using Veyr::GlGetStringKey;
using Veyr::GlShaderType;
using Veyr::GlSlotShim;
using Veyr::GlState;
using Veyr::GlTexParamType;
using Veyr::GlTexParamValue;
using Veyr::GlTexType;
using Veyr::GlWaitResult;
using Veyr::ImageFormat;
using Veyr::LogLevel;
using VeyrTest::eglTestProc;
using VeyrTest::GlCallRecorder;
using VeyrTest::sameState;
using VeyrTest::thrownText;

using GlContextTest = VeyrTest::GlContextFixture;

// Answers GL_VERSION (and GL_EXTENSIONS, for a GL 2 list) with fixed texts.
struct StringAnswers {
    // Both texts are static because GL calls answer through a plain function pointer, which can
    // carry no object. A test sets them before the first query it wants answered; a null text
    // makes the query itself return null.
    static inline const char* version = nullptr;
    static inline const char* extensions = nullptr;
    static const GLubyte* answer(GLenum name)
    {
        // Names other than these two get null instead of being passed on to the real function, so
        // a test using this shim can only rely on these two queries.
        const char* text = name == GL_VERSION ? version : name == GL_EXTENSIONS ? extensions : nullptr;
        return reinterpret_cast<const GLubyte*>(text);
    }
};

// Answers the GL 3 extension list one name at a time, passing every other query on.
struct ExtensionListAnswers {
    // These names are kept apart from the count so that a test can report a count that does not
    // match the list, such as -3.
    static inline std::vector<const char*> names;
    static inline GLint count = 0;
    // The real function, copied from the shim's original(). It must be set before anything asks
    // for a value other than GL_NUM_EXTENSIONS, since such queries are called through it
    // unchecked.
    static inline void (*getIntegerv)(GLenum, GLint*) = nullptr;
    static void integer(GLenum name, GLint* value)
    {
        if (name == GL_NUM_EXTENSIONS)
            *value = count;
        else
            getIntegerv(name, value);
    }
    // The query name is ignored, and an index at or past the end gives null rather than reading
    // outside the vector.
    static const GLubyte* stringi(GLenum, GLuint index)
    {
        return reinterpret_cast<const GLubyte*>(index < names.size() ? names[index] : nullptr);
    }
};

// The real context is asked first, while glGetString is still its own; after that the shim feeds
// fixed texts through the same parser.
TEST_F(GlContextTest, VersionTexts)
{
    EXPECT_EQ(gl.getVersion(), std::make_pair(4, 5)) << egl().version();

    struct Case {
        const char* text;
        std::pair<int, int> version;
        // Null means that the text must parse. Otherwise this is the exact exception text, and the
        // version pair is not looked at.
        const char* error;
    };
    // The message's "second period" is not to be taken literally. The ES text has a single period
    // and still yields minor 2, while "4.6", which ends right after its minor digit, is refused.
    // Its major is 0 because the text before the period starts with a letter.
    const Case cases[] = {
        {"3.3.0 NVIDIA 390.48", {3, 3}, nullptr},
        {"4.5 (Core Profile) Mesa 18.0.5", {4, 5}, nullptr},
        {"3.0 Mesa 18.0.5", {3, 0}, nullptr},
        // Only leading digits make the major number.
        {"OpenGL ES 3.2 V1", {0, 2}, nullptr},
        {"4.6", {}, "Unable to parse GL version: 4.6: no second period"},
        {"4", {}, "Unable to parse GL version: 4: no first period"},
        {"", {}, "Unable to parse GL version: : no first period"},
    };
    GlSlotShim shim(&GL::glGetString, &StringAnswers::answer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StringAnswers::version = c.text;
        if (c.error)
            EXPECT_EQ(thrownText([&] { gl.getVersion(); }), c.error);
        else
            EXPECT_EQ(gl.getVersion(), c.version);
    }
}

// Real names are tried first, cut short at the end and at the start. The faked lists then cover
// the cases where one name is contained in another.
TEST_F(GlContextTest, ExtensionsAreMatchedAsWholeWords)
{
    EXPECT_TRUE(gl.hasExtension("GL_KHR_debug"));
    EXPECT_FALSE(gl.hasExtension("GL_KHR"));
    EXPECT_FALSE(gl.hasExtension("KHR_debug"));

    // The same list appears in two forms: the separate names that glGetStringi hands out, and the
    // joined text that getString must build from them.
    struct Case {
        std::vector<const char*> listed;
        const char* list;
        const char* name;
        bool found;
    };
    // The third and fourth rows hold both names in either order. In the third, the wanted name
    // first turns up at offset 0, where "_fd" follows it, so the search has to go on to the whole
    // word at offset 24. The last row has an extra letter before the name in one entry and after
    // it in the other.
    const Case cases[] = {
        {{}, "", "GL_KHR_debug", false},
        {{"GL_EXT_memory_object_fd"}, "GL_EXT_memory_object_fd", "GL_EXT_memory_object", false},
        {{"GL_EXT_memory_object_fd"}, "GL_EXT_memory_object_fd", "GL_EXT_memory_object_fd", true},
        {{"GL_EXT_memory_object_fd", "GL_EXT_memory_object"}, "GL_EXT_memory_object_fd GL_EXT_memory_object",
         "GL_EXT_memory_object", true},
        {{"GL_EXT_memory_object", "GL_EXT_memory_object_fd"}, "GL_EXT_memory_object GL_EXT_memory_object_fd",
         "GL_EXT_memory_object_fd", true},
        {{"XGL_EXT_memory_object", "GL_EXT_memory_objects"}, "XGL_EXT_memory_object GL_EXT_memory_objects",
         "GL_EXT_memory_object", false},
    };
    GlSlotShim integers(&GL::glGetIntegerv, &ExtensionListAnswers::integer);
    // Saved right after the shim goes in and before the wrapper is used again, because every
    // integer query except the extension count is forwarded through this pointer.
    ExtensionListAnswers::getIntegerv = integers.original();
    GlSlotShim strings(&GL::glGetStringi, &ExtensionListAnswers::stringi);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        ExtensionListAnswers::names = c.listed;
        ExtensionListAnswers::count = static_cast<GLint>(c.listed.size());
        // The names are joined by single spaces with none at the end, and a count of zero gives an
        // empty text.
        EXPECT_EQ(gl.getString(GlGetStringKey::Extensions), c.list);
        EXPECT_EQ(gl.hasExtension(c.name), c.found) << c.name;
    }

    // The names of the last case are still in place; the negative count alone must cause the
    // throw.
    ExtensionListAnswers::count = -3;
    EXPECT_EQ(thrownText([&] { gl.getString(GlGetStringKey::Extensions); }), "invalid number of extensions: -3");
}

// Before GL 3 the list is one string, and the count is never asked for.
TEST_F(GlContextTest, ExtensionsOfGl2AreOneString)
{
    // Recording glGetIntegerv lets the test prove that the old path works from glGetString alone,
    // without asking for GL_NUM_EXTENSIONS.
    GlCallRecorder<&GL::glGetIntegerv> integers;
    GlSlotShim strings(&GL::glGetString, &StringAnswers::answer);
    StringAnswers::version = "2.1 Mesa 18.0.5";
    StringAnswers::extensions = "GL_ARB_foo GL_ARB_foobar";
    EXPECT_EQ(gl.getString(GlGetStringKey::Extensions), "GL_ARB_foo GL_ARB_foobar");
    // The wanted name is the last word, so the end of the text has to count as a word boundary
    // just as a space does. "GL_ARB_foob" below ends in the middle of that same word and must not
    // match.
    EXPECT_TRUE(gl.hasExtension("GL_ARB_foobar"));
    EXPECT_FALSE(gl.hasExtension("GL_ARB_foob"));
    EXPECT_EQ(integers.count(), 0u);

    // A null answer from glGetString has to become an empty text, since building a std::string
    // from a null pointer is undefined.
    StringAnswers::extensions = nullptr;
    EXPECT_EQ(gl.getString(GlGetStringKey::Extensions), "");
}

// The wrapper switches debug output on by its own extension test, and GL's messages name it.
TEST_F(GlContextTest, DebugOutputThroughTheWrapper)
{
    VeyrTest::LogCapture log;
    gl.enableDebugOutputIfPossible();
    EXPECT_EQ(log.count("Enabled GL debug output"), 1u);

    // Drops the "Enabled" line, so that the only message left to count is the one GL sends for the
    // bad glEnable.
    log.clear();
    // 0x1234 is no capability, so GL raises an error and reports it through the debug callback.
    // The line is expected as soon as the call returns.
    GL::glEnable(0x1234);
    Veyr::Details::TextBuilder wrapper;
    // The wrapper's address is formatted as text in order to build the expected start of the line.
    // What follows that start is the driver's own wording, so only the prefix is compared.
    append(wrapper, static_cast<const void*>(&gl));
    const std::string start = "GL Debug(" + wrapper.text + ", ";
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second.substr(0, start.size()), start) << lines[0].second;

    GlSlotShim integers(&GL::glGetIntegerv, &ExtensionListAnswers::integer);
    ExtensionListAnswers::getIntegerv = integers.original();
    // With a count of zero the extension list is empty, so the wrapper finds no GL_KHR_debug even
    // though the driver has it.
    ExtensionListAnswers::count = 0;
    log.clear();
    gl.enableDebugOutputIfPossible();
    EXPECT_EQ(log.count("Not enabling GL debug output because GL_KHR_debug is not supported"), 1u);
}

// A compressed picture goes up with its byte count; the others under their GL format, twice,
// rows tightly packed.
TEST_F(GlContextTest, TexImageFormats)
{
    GlCallRecorder<&GL::glTexImage2D> uploads;
    GlCallRecorder<&GL::glCompressedTexImage2D> compressedUploads;
    gl.bindTexture(GlTexType::Tex2D, gl.genTexture());

    // Sets GL's default of 4 explicitly, so that reading 1 further down proves that the upload
    // changed the alignment itself.
    GL::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // DXT1 packs each 4x4 pixel block into 8 bytes: 64x64 pixels are 16x16 blocks, and 256 * 8 =
    // 2048 bytes.
    const std::vector<uint8_t> blocks(2048, 0x55);
    gl.texImage2D(GlTexType::Tex2D, -1, 64, 64, ImageFormat::DXT1, blocks.data(), blocks.size());
    ASSERT_EQ(compressedUploads.count(), 1u);
    EXPECT_EQ(compressedUploads.calls()[0],
              std::make_tuple(GLenum{GL_TEXTURE_2D}, 0, GLenum{GL_COMPRESSED_RGB_S3TC_DXT1_EXT}, 64, 64, 0, 2048,
                              static_cast<const void*>(blocks.data())));
    EXPECT_EQ(uploads.count(), 0u);
    // The size is read back from GL, which shows that the recorder passed the upload on and that
    // the driver accepted it.
    EXPECT_EQ(gl.getTextureSize(GlTexType::Tex2D), glm::ivec2(64, 64));
    GLint alignment = 0;
    GL::glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 1);

    // The internal format is what the texture stores, the GL format is how the bytes are laid out
    // in memory. They differ for the BGR rows only; the value 9, which is no listed format, falls
    // back to RGB.
    struct Case {
        ImageFormat format;
        GLenum internalFormat;
        GLenum glFormat;
    };
    // Blue-first bytes go up as such into a red-first texture.
    const Case cases[] = {
        {ImageFormat::Gray8, GL_RED, GL_RED},    {ImageFormat::RGB24, GL_RGB, GL_RGB},
        {ImageFormat::BGR24, GL_RGB, GL_BGR},    {ImageFormat::RGBA32, GL_RGBA, GL_RGBA},
        {ImageFormat::BGRA32, GL_RGBA, GL_BGRA}, {static_cast<ImageFormat>(9), GL_RGB, GL_RGB},
    };
    // Four bytes for each of the 4x4 pixels are enough for the widest format here, so one buffer
    // serves every case.
    const std::vector<uint8_t> pixels(4 * 4 * 4, 0x80);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        uploads.clear();
        gl.texImage2D(GlTexType::Tex2D, -1, 4, 4, c.format, pixels.data(), pixels.size());
        ASSERT_EQ(uploads.count(), 1u);
        // Comparing the data pointer itself shows that the pixels reach GL straight from the
        // caller's memory, not from a converted copy.
        EXPECT_EQ(uploads.calls()[0], std::make_tuple(GLenum{GL_TEXTURE_2D}, 0, static_cast<GLint>(c.internalFormat), 4, 4, 0,
                                                      c.glFormat, GLenum{GL_UNSIGNED_BYTE},
                                                      static_cast<const void*>(pixels.data())));
    }
    // Still the single DXT1 upload from the start: none of the uncompressed formats took the
    // compressed path.
    EXPECT_EQ(compressedUploads.count(), 1u);

    // A face of a cube map goes to its own target.
    uploads.clear();
    // The face number is added to the first face target in GL's order +X, -X, +Y, -Y, +Z, -Z, so
    // face 3 is negative Y.
    gl.bindTexture(GlTexType::CubeMap, gl.genTexture());
    gl.texImage2D(GlTexType::CubeMap, 3, 4, 4, ImageFormat::RGBA32, pixels.data(), pixels.size());
    ASSERT_EQ(uploads.count(), 1u);
    EXPECT_EQ(std::get<0>(uploads.calls()[0]), static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_NEGATIVE_Y));
}

// Rows of three RGB pixels are nine bytes: with GL's default alignment of four they would be
// read as twelve, and the picture would come back sheared.
TEST_F(GlContextTest, OddRowsGoUpUnpadded)
{
    // Each byte has its own value, so a shifted row shows up at once. With an alignment of 4 the
    // second row would start at the byte 13 instead of 10, and the third would run past the end of
    // the vector.
    const std::vector<uint8_t> pixels = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                         15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
    GL::glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.bindTexture(GlTexType::Tex2D, gl.genTexture());
    gl.texImage2D(GlTexType::Tex2D, -1, 3, 3, ImageFormat::RGB24, pixels.data(), pixels.size());

    std::vector<uint8_t> back(pixels.size(), 0);
    // Reading back has an alignment of its own. Left at GL's default of 4, it would pad the rows
    // and write beyond the 27 bytes of the buffer.
    GL::glPixelStorei(GL_PACK_ALIGNMENT, 1);
    eglTestProc<void (*)(GLenum, GLint, GLenum, GLenum, void*)>("glGetTexImage")(GL_TEXTURE_2D, 0, GL_RGB,
                                                                                GL_UNSIGNED_BYTE, back.data());
    EXPECT_EQ(back, pixels);
}

// Each type gets a fresh texture that stays bound, because getTextureSize takes only the type and
// reports on whatever is bound to it.
TEST_F(GlContextTest, TextureSizeOfEachTypeIncludingACubeMap)
{
    const std::vector<uint8_t> pixels(32 * 32 * 4, 0);
    struct Case {
        GlTexType type;
        int faces;
        glm::ivec2 size;
    };
    // The sizes other than the cube's have unequal sides, so swapped width and height would be
    // noticed; cube faces have to be square.
    const Case cases[] = {
        {GlTexType::Tex2D, 1, {32, 8}},
        {GlTexType::CubeMap, 6, {16, 16}},
        {GlTexType::Rectangle, 1, {5, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        gl.bindTexture(c.type, gl.genTexture());
        // Face numbers 0 to 5 are used for the cube map only; the other types are uploaded with
        // -1, meaning no face.
        for (int face = 0; face < c.faces; ++face)
            gl.texImage2D(c.type, c.faces == 6 ? face : -1, c.size.x, c.size.y, ImageFormat::RGBA32, pixels.data(),
                          pixels.size());
        EXPECT_EQ(gl.getTextureSize(c.type), c.size);
    }
}

// A cube map that is not bound, found after an error somebody else left behind: the error is
// reported once, the refused 2D bind is read back, and the name ends bound and cached as a cube
// map.
TEST_F(GlContextTest, FigureTextureTypeOfAnUnboundCubeMap)
{
    // genTexture only reserves a name. The first bind below makes it a cube map for good, and GL
    // then refuses to bind it to another target, which is what the search relies on.
    const unsigned cube = gl.genTexture();
    gl.bindTexture(GlTexType::CubeMap, cube);
    // Unbinding also clears the cache entry. Otherwise the successful cube-map bind could be
    // skipped as already done, and there would be no second call to record.
    gl.bindTexture(GlTexType::CubeMap, 0);
    // Leaves GL_INVALID_ENUM pending. The search has to drain it first, or it would be mistaken
    // for a refusal of one of its own trial binds.
    GL::glEnable(0x1234);

    VeyrTest::LogCapture log;
    GlCallRecorder<&GL::glBindTexture> binds;
    EXPECT_EQ(gl.figureTextureType(cube), GlTexType::CubeMap);
    EXPECT_EQ(log.messages(), (std::vector<std::pair<LogLevel, std::string>>{
                                  {LogLevel::Warning, "Unchecked GL error: GL_INVALID_ENUM"}}));
    ASSERT_EQ(binds.count(), 2u);
    EXPECT_EQ(binds.calls()[0], std::make_tuple(GLenum{GL_TEXTURE_2D}, cube));
    EXPECT_EQ(binds.calls()[1], std::make_tuple(GLenum{GL_TEXTURE_CUBE_MAP}, cube));
    // The error raised by the refused 2D bind has been consumed, so callers do not find it later.
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The cache's texture entries are ordered 2D, cube map, rectangle. The 2D entry must stay 0,
    // since caching a refused bind would make a later real one look unnecessary.
    EXPECT_EQ(cache.texture[1], cube);
    EXPECT_EQ(cache.texture[0], 0u);
    EXPECT_EQ(gl.getCurrentTexture(GlTexType::CubeMap), cube);

    // Cached now: the cube-map bind is not repeated (the 2D trial comes first and still fails).
    EXPECT_EQ(gl.figureTextureType(cube), GlTexType::CubeMap);
    ASSERT_EQ(binds.count(), 3u);
    EXPECT_EQ(std::get<0>(binds.calls()[2]), static_cast<GLenum>(GL_TEXTURE_2D));
    EXPECT_EQ(GL::glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    // The rectangle type is the last one tried, so this name goes through two refused binds before
    // it is placed.
    const unsigned rectangle = gl.genTexture();
    gl.bindTexture(GlTexType::Rectangle, rectangle);
    gl.bindTexture(GlTexType::Rectangle, 0);
    EXPECT_EQ(gl.figureTextureType(rectangle), GlTexType::Rectangle);
    EXPECT_EQ(cache.texture[2], rectangle);
}

// There are two ways to fail: a name GL does not know as a texture is refused before any bind,
// while a texture of a foreign type is refused only after all three binds have failed.
TEST_F(GlContextTest, FigureTextureTypeRefusesNamesItCannotPlace)
{
    // A 3D texture is a texture, but none of the three types takes it.
    GLuint volume = 0;
    GL::glGenTextures(1, &volume);
    // Binding is what turns the reserved name into a texture, here a 3D one. It goes through GL
    // directly because the wrapper has no such type.
    GL::glBindTexture(GL_TEXTURE_3D, volume);
    GL::glBindTexture(GL_TEXTURE_3D, 0);

    GlCallRecorder<&GL::glBindTexture> binds;
    EXPECT_EQ(thrownText([&] { gl.figureTextureType(4242); }), "Invalid texture: 4242");
    EXPECT_EQ(binds.count(), 0u);
    EXPECT_EQ(thrownText([&] { gl.figureTextureType(volume); }),
              "Unable to determine type of texture: " + std::to_string(volume));
    EXPECT_EQ(binds.count(), 3u);
    // The cache still equals a fresh one, so none of the three refused binds was recorded.
    EXPECT_TRUE(sameState(cache, GlState{}));
}

// Every error code left pending is reported, by name where it has one.
TEST_F(GlContextTest, PendingErrorsAreReportedByName)
{
    // Static, because the lambda below must convert to a plain function pointer and therefore
    // cannot capture anything.
    static std::vector<GLenum> pending;
    static GLenum (*getError)();
    pending = {GL_INVALID_VALUE, GL_INVALID_OPERATION, GL_OUT_OF_MEMORY, GL_INVALID_FRAMEBUFFER_OPERATION, 0x9999};
    GlSlotShim errors(&GL::glGetError, +[]() -> GLenum {
        // Once the prepared codes are used up, the real function answers. That ends the wrapper's
        // draining loop and lets the trial binds be judged by real results.
        if (pending.empty())
            return getError();
        const GLenum next = pending.front();
        pending.erase(pending.begin());
        return next;
    });
    getError = errors.original();
    const unsigned texture = gl.genTexture();
    // Creating and binding the texture does not read the error queue: all five codes are still
    // there when figureTextureType drains them.
    gl.bindTexture(GlTexType::Tex2D, texture);

    VeyrTest::LogCapture log;
    EXPECT_EQ(gl.figureTextureType(texture), GlTexType::Tex2D);
    using Lines = std::vector<std::pair<LogLevel, std::string>>;
    // The codes come out in the order in which they were queued. 0x9999 has no name and is printed
    // in decimal, as 39321.
    EXPECT_EQ(log.messages(), (Lines{{LogLevel::Warning, "Unchecked GL error: GL_INVALID_VALUE"},
                                     {LogLevel::Warning, "Unchecked GL error: GL_INVALID_OPERATION"},
                                     {LogLevel::Warning, "Unchecked GL error: GL_OUT_OF_MEMORY"},
                                     {LogLevel::Warning, "Unchecked GL error: GL_INVALID_FRAMEBUFFER_OPERATION"},
                                     {LogLevel::Warning, "Unchecked GL error: 39321"}}));
}

// The broken shader must leave exactly one error line holding the full source and the driver's
// info log; the exception itself carries only a short fixed text.
TEST_F(GlContextTest, FailedCompilationLogsSourceAndInfoLogThenThrows)
{
    const char* source = "void main() { this is not a shader; }";
    const unsigned shader = gl.createShader(GlShaderType::Fragment);
    gl.shaderSource(shader, source);
    VeyrTest::LogCapture log;
    EXPECT_EQ(thrownText([&] { gl.compileShader(shader); }), "Unable to compile shader");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Error);
    // shaderSource puts the version line in front of the caller's text, and the log shows the
    // source as GL received it. The info log behind it varies with the driver, so only its
    // presence is checked.
    const std::string expectedStart = std::string("#version 130\n") + source + "\n\n";
    EXPECT_EQ(lines[0].second.substr(0, expectedStart.size()), expectedStart);
    EXPECT_GT(lines[0].second.size(), expectedStart.size()) << "no info log";

    // A good one compiles silently, and GL holds it under the version line.
    const unsigned good = gl.createShader(GlShaderType::Vertex);
    gl.shaderSource(good, "void main() { gl_Position = vec4(0.0); }");
    EXPECT_NO_THROW(gl.compileShader(good));
    EXPECT_EQ(log.messages().size(), 1u);
    // Zero-filled and longer than the source, so the text ends in a zero byte for the string
    // comparison.
    std::vector<GLchar> held(256, 0);
    GL::glGetShaderSource(good, static_cast<GLsizei>(held.size()), nullptr, held.data());
    EXPECT_STREQ(held.data(), "#version 130\nvoid main() { gl_Position = vec4(0.0); }");
}

// A real fence is waited on first; after that the GL call is replaced, because a timeout or a
// failed wait cannot be provoked reliably.
TEST_F(GlContextTest, WaitResults)
{
    GLsync sync = gl.fenceSync();
    ASSERT_NE(sync, nullptr);
    // The timeout is in nanoseconds, so this waits for up to one second. Either success is right,
    // depending on whether the driver had finished before the call.
    const GlWaitResult real = gl.clientWaitSync(sync, 1000000000);
    EXPECT_TRUE(real == GlWaitResult::AlreadySignaled || real == GlWaitResult::ConditionSatisfied);
    // A fence never goes back to unsignaled, so even a timeout of zero now gives this one answer.
    EXPECT_EQ(gl.clientWaitSync(sync, 0), GlWaitResult::AlreadySignaled);

    static GLenum answer;
    GlSlotShim waits(&GL::glClientWaitSync, +[](GLsync, GLbitfield, GLuint64) { return answer; });
    const std::pair<GLenum, GlWaitResult> cases[] = {
        {GL_ALREADY_SIGNALED, GlWaitResult::AlreadySignaled},
        {GL_TIMEOUT_EXPIRED, GlWaitResult::TimeoutExpired},
        {GL_CONDITION_SATISFIED, GlWaitResult::ConditionSatisfied},
        {GL_WAIT_FAILED, GlWaitResult::WaitFailed},
    };
    for (const auto& c : cases) {
        answer = c.first;
        EXPECT_EQ(gl.clientWaitSync(sync, 0), c.second);
    }
    // 0x1234 is none of GL's four results, and the exception prints it in decimal as 4660.
    answer = 0x1234;
    EXPECT_EQ(thrownText([&] { gl.clientWaitSync(sync, 0); }), "Unknown result from glClientWaitSync: 4660");
    gl.deleteSync(sync);
}

// A value with no GL counterpart, a negative location: the call throws its text before GL or
// the cache sees anything.
TEST_F(GlContextTest, RefusedArgumentsTouchNeitherGlNorTheCache)
{
    GlCallRecorder<&GL::glEnable> enables;
    GlCallRecorder<&GL::glIsEnabled> isEnabled;
    GlCallRecorder<&GL::glBindTexture> binds;
    GlCallRecorder<&GL::glGetIntegerv> integers;
    GlCallRecorder<&GL::glPixelStorei> pixelStores;
    GlCallRecorder<&GL::glTexImage2D> uploads;
    GlCallRecorder<&GL::glFramebufferTexture2D> attachments;
    GlCallRecorder<&GL::glTexParameteri> parameters;
    GlCallRecorder<&GL::glGetString> strings;
    GlCallRecorder<&GL::glGetTexLevelParameteriv> levelParameters;
    GlCallRecorder<&GL::glUniformMatrix4fv> matrices;
    GlCallRecorder<&GL::glUniform2f> vec2s;
    GlCallRecorder<&GL::glUniform4f> vec4s;
    // Sums up all the recorders. They are not cleared between cases, so a single stray call makes
    // its own case and all later ones fail.
    auto glCalls = [&] {
        return enables.count() + isEnabled.count() + binds.count() + integers.count() + pixelStores.count() +
               uploads.count() + attachments.count() + parameters.count() + strings.count() +
               levelParameters.count() + matrices.count() + vec2s.count() + vec4s.count();
    };

    // The largest 64-bit value. The expected texts show that it is printed unsigned, and that it
    // is refused rather than wrapping round to a usable index.
    const auto big = ~0ull;
    // Also serves as pixel memory for the refused uploads, whose one RGBA pixel needs only 4
    // bytes.
    const float matrix[16] = {};
    struct Case {
        const char* expected;
        std::function<void()> call;
    };
    // The cube map rows use faces 6 and -2, just outside the accepted values. Their message prints
    // the type, 1 for a cube map, and not the face.
    const Case cases[] = {
        {"unknown enable key 1", [&] { gl.setEnabled(static_cast<GlEnableKey>(1), true); }},
        // The value a fresh cache holds: the key is checked before any cache entry is looked at.
        {"unknown enable key 1", [&] { gl.setEnabled(static_cast<GlEnableKey>(1), false); }},
        {"unknown enable key 18446744073709551615", [&] { gl.setEnabled(static_cast<GlEnableKey>(big), true); }},
        {"unknown enable key 2", [&] { gl.isEnabled(static_cast<GlEnableKey>(2)); }},
        {"unknown texture type 3", [&] { gl.bindTexture(static_cast<GlTexType>(3), 5); }},
        {"unknown texture type 3", [&] { gl.bindTexture(static_cast<GlTexType>(3), 0); }},
        {"unknown texture type 18446744073709551615", [&] { gl.bindTexture(static_cast<GlTexType>(big), 0); }},
        {"unknown texture type 3", [&] { gl.getCurrentTexture(static_cast<GlTexType>(3)); }},
        {"unknown texture type 4", [&] { gl.framebufferTexture(1, static_cast<GlTexType>(4)); }},
        {"unknown texture type 3", [&] { gl.getTextureSize(static_cast<GlTexType>(3)); }},
        {"unknown type 1", [&] { gl.texImage2D(GlTexType::CubeMap, 6, 1, 1, ImageFormat::RGBA32, matrix, 4); }},
        {"unknown type 1", [&] { gl.texImage2D(GlTexType::CubeMap, -2, 1, 1, ImageFormat::RGBA32, matrix, 4); }},
        {"unknown texture type 5",
         [&] { gl.texImage2D(static_cast<GlTexType>(5), -1, 1, 1, ImageFormat::RGBA32, matrix, 4); }},
        {"unknown texture type 3",
         [&] { gl.texParameter(static_cast<GlTexType>(3), GlTexParamType::MinFilter, GlTexParamValue::Linear); }},
        {"unknown param type type 5",
         [&] { gl.texParameter(GlTexType::Tex2D, static_cast<GlTexParamType>(5), GlTexParamValue::Linear); }},
        {"unknown param value 3",
         [&] { gl.texParameter(GlTexType::Tex2D, GlTexParamType::WrapS, static_cast<GlTexParamValue>(3)); }},
        {"unknown string key 2", [&] { gl.getString(static_cast<GlGetStringKey>(2)); }},
        {"Negative matrix location", [&] { gl.uniformMatrix(-1, matrix); }},
        {"Invalid vec2 location", [&] { gl.uniformVec2(-1, Veyr_Vec2{1.0f, 2.0f}); }},
        {"Invalid vec4 location", [&] { gl.uniformVec4(-1, 1.0f, 2.0f, 3.0f, 4.0f); }},
    };
    const GlState before = cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(thrownText(c.call), c.expected);
        EXPECT_EQ(glCalls(), 0u);
        EXPECT_TRUE(sameState(cache, before));
    }
}

// GL leaves a query's answer untouched when it refuses it; the -1 it started from is reported.
TEST_F(GlContextTest, RefusedQueriesThrow)
{
    static std::set<GLenum> refused;
    static void (*getIntegerv)(GLenum, GLint*);
    // Returns without writing for a refused name, as GL does, and forwards the rest so that other
    // queries keep working.
    GlSlotShim integers(&GL::glGetIntegerv, +[](GLenum name, GLint* value) {
        if (refused.count(name) == 0)
            getIntegerv(name, value);
    });
    getIntegerv = integers.original();
    // Never writes an answer, so both width and height keep their starting value and the text
    // shows -1 twice.
    GlSlotShim levels(&GL::glGetTexLevelParameteriv, +[](GLenum, GLint, GLenum, GLint*) {});

    struct Case {
        std::set<GLenum> refused;
        const char* expected;
        std::function<void()> call;
    };
    // Refusing both blend factors yields the source text, so the source is checked first; the
    // destination text appears only when the source was read successfully. The size row needs no
    // refused name because its query is silenced for the whole test.
    const Case cases[] = {
        {{GL_FRAMEBUFFER_BINDING}, "GetFramebufferBinding: -1", [&] { gl.getFramebufferBinding(); }},
        {{GL_CURRENT_PROGRAM}, "GetCurrentProgram: -1", [&] { gl.getCurrentProgram(); }},
        {{GL_VERTEX_ARRAY_BINDING}, "GetCurrentVertexArray: -1", [&] { gl.getCurrentVertexArray(); }},
        {{GL_TEXTURE_BINDING_RECTANGLE}, "GetCurrentTexture: -1",
         [&] { gl.getCurrentTexture(GlTexType::Rectangle); }},
        {{GL_BLEND_SRC, GL_BLEND_DST}, "Unable to get src factor", [&] { gl.getBlendFunc(); }},
        {{GL_BLEND_DST}, "Unable to get dst factor", [&] { gl.getBlendFunc(); }},
        {{}, "GetTextureSize -1 -1", [&] { gl.getTextureSize(GlTexType::Tex2D); }},
        // The whole-state read lets the first failure through.
        {{GL_CURRENT_PROGRAM, GL_VERTEX_ARRAY_BINDING}, "GetCurrentProgram: -1", [&] { fetchGlState(gl); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        refused = c.refused;
        EXPECT_EQ(thrownText(c.call), c.expected);
    }
}

// A new framebuffer has nothing attached, which gives the missing-attachment status. The same
// framebuffer then passes once it has a texture with storage.
TEST_F(GlContextTest, IncompleteFramebufferNamesItselfAndTheStatus)
{
    const unsigned framebuffer = gl.genFramebuffer();
    gl.bindFramebuffer(framebuffer);
    EXPECT_EQ(thrownText([&] { gl.checkFramebufferComplete(); }),
              "Incomplete framebuffer: " + std::to_string(framebuffer) + ", " +
                  std::to_string(GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT));

    const unsigned texture = gl.genTexture();
    gl.bindTexture(GlTexType::Tex2D, texture);
    // Null pixels with a size of 0 only allocate the storage. Without it the attached texture
    // would have no size, and the framebuffer would stay incomplete.
    gl.texImage2D(GlTexType::Tex2D, -1, 4, 4, ImageFormat::RGBA32, nullptr, 0);
    gl.framebufferTexture(texture, GlTexType::Tex2D);
    EXPECT_NO_THROW(gl.checkFramebufferComplete());
}

TEST_F(GlContextTest, ClearBits)
{
    GlCallRecorder<&GL::glClear> clears;
    gl.clear(GlBufferBit::Depth);
    gl.clear(GlBufferBit::Color);
    // Every value but Color counts as Depth.
    gl.clear(static_cast<GlBufferBit>(7));
    ASSERT_EQ(clears.count(), 3u);
    EXPECT_EQ(std::get<0>(clears.calls()[0]), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    EXPECT_EQ(std::get<0>(clears.calls()[1]), static_cast<GLbitfield>(GL_COLOR_BUFFER_BIT));
    EXPECT_EQ(std::get<0>(clears.calls()[2]), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
}

// One quad drawn into a texture with everything the drawing code uses: buffers of 40-byte
// vertices with the colour at byte 24, 32-bit indices, a program with bound attribute locations
// and a uniform. The read-back pixel is the vertex colour times the uniform.
TEST_F(GlContextTest, DrawsAQuadIntoATexture)
{
    // Fills the cache from the real context, so that the validateState calls below compare against
    // what GL actually held at the start.
    cache = fetchGlState(gl);
    const unsigned target = gl.genTexture();
    gl.bindTexture(GlTexType::Tex2D, target);
    gl.texImage2D(GlTexType::Tex2D, -1, 8, 8, ImageFormat::RGBA32, nullptr, 0);
    gl.texParameter(GlTexType::Tex2D, GlTexParamType::MinFilter, GlTexParamValue::Nearest);
    const unsigned framebuffer = gl.genFramebuffer();
    gl.bindFramebuffer(framebuffer);
    gl.framebufferTexture(target, GlTexType::Tex2D);
    gl.checkFramebufferComplete();
    gl.viewport({0, 0, 8, 8});

    // The position takes bytes 0 to 15, the texture coordinates 16 to 23 and the colour 24 to 39.
    // The offsets passed to vertexAttribPointer depend on this layout.
    struct Vertex {
        float pos[4];
        float tex[2];
        float color[4];
    };
    static_assert(sizeof(Vertex) == 40, "the backend's vertex layout");
    // The corners lie at -1 and 1 with w = 1, so the quad covers the whole 8x8 viewport. All four
    // share one colour, so interpolation cannot change it.
    const Vertex vertices[] = {{{-1, -1, 0, 1}, {0, 0}, {0.5f, 1, 1, 1}},
                               {{1, -1, 0, 1}, {1, 0}, {0.5f, 1, 1, 1}},
                               {{1, 1, 0, 1}, {1, 1}, {0.5f, 1, 1, 1}},
                               {{-1, 1, 0, 1}, {0, 1}, {0.5f, 1, 1, 1}}};
    const int indices[] = {0, 1, 2, 0, 2, 3};
    const unsigned vao = gl.genVertexArray();
    // Has to be bound before the index buffer and the attributes are set up, because GL stores
    // both in the vertex array.
    gl.bindVertexArray(vao);
    const unsigned vertexBuffer = gl.genBuffer();
    gl.bindBuffer(GlBufferType::ArrayBuffer, vertexBuffer);
    gl.bufferData(GlBufferType::ArrayBuffer, sizeof vertices, vertices);
    const unsigned indexBuffer = gl.genBuffer();
    gl.bindBuffer(GlBufferType::ElementArrayBuffer, indexBuffer);
    gl.bufferData(GlBufferType::ElementArrayBuffer, sizeof indices, indices);
    // Attribute pointers refer to the array buffer bound at the time of the call, so the vertex
    // buffer must be bound by now. Location 1 is left unset, as the texture coordinates are not
    // used here.
    gl.vertexAttribPointer(0, 4, sizeof(Vertex), 0);
    gl.vertexAttribPointer(2, 4, sizeof(Vertex), 24);
    gl.enableVertexAttribArray(0);
    gl.enableVertexAttribArray(2);

    const unsigned program = linkedProgram();
    gl.useProgram(program);
    // A uniform is written to the program in use, so useProgram has to come first.
    gl.uniformVec4(gl.getUniformLocation(program, "tint"), 1.0f, 0.0f, 1.0f, 1.0f);
    // Transparent black differs from the expected pixel in red, blue and alpha, so a quad that was
    // never drawn cannot pass.
    gl.clearColor(0, 0, 0, 0);
    gl.clear(GlBufferBit::Color);
    gl.drawElements(6);

    uint8_t pixel[4] = {};
    eglTestProc<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels")(
        4, 4, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    // Red is 0.5 * 1.0, or 127.5 out of 255, which may round either way. Green is 1.0 * 0.0 = 0,
    // which shows that the uniform really took part.
    EXPECT_NEAR(pixel[0], 128, 1);
    EXPECT_EQ(pixel[1], 0);
    EXPECT_EQ(pixel[2], 255);
    EXPECT_EQ(pixel[3], 255);
    EXPECT_NO_THROW(validateState(gl, cache));

    // The objects are deleted while still in use. GL drops the bindings of deleted buffers, vertex
    // arrays, framebuffers and textures by itself, so the cache has to follow for the last
    // validateState to pass.
    gl.deleteBuffer(indexBuffer);
    gl.deleteBuffer(vertexBuffer);
    gl.deleteVertexArray(vao);
    gl.deleteProgram(program);
    gl.deleteFramebuffer(framebuffer);
    gl.deleteTexture(target);
    EXPECT_NO_THROW(validateState(gl, cache));
}

} // namespace
