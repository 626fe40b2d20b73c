// ctest-labels: gl
// The built-in shader programs on llvmpipe: both variants of every shader compile and link with
// the uniforms drawing looks for, the map's life, and its refusals.
#include "render/RecordingBackend.h"
#include "render/opengl/GlShaderText.h"
#include "render/opengl/ShaderMapOGL.h"
#include "render/opengl/TestBackendOGL.h"
#include "support/Thrown.h"

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using Veyr::Shader;
using Veyr::Shader_OGL;
using Veyr::ShaderMap_OGL;
using VeyrTest::GlBackendFixture;
using VeyrTest::RawGl;
using VeyrTest::thrownText;

using ShaderMapOGLTest = GlBackendFixture;

// Plain GL queries about a linked program, past the library's function table.
struct ProgramProbe {
    // These calls need a current context, which is why the tests use the probe inside a job.
    bool isProgram(GLuint program) const { return glIsProgram(program) == GL_TRUE; }
    bool linked(GLuint program) const
    {
        // Starts as GL_FALSE so that a failed query counts as not linked.
        GLint status = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &status);
        return status == GL_TRUE;
    }
    // The GLSL type of the active uniform name, 0 when the program has none.
    GLenum uniformType(GLuint program, const char* name) const
    {
        // Walks the active uniforms and compares names. A uniform the GLSL compiler dropped as
        // unused is not listed and so yields 0, just like one never declared.
        GLint count = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i) {
            // Holds 63 characters and the terminator. GL cuts longer names short, so those would
            // not be found.
            char found[64] = {};
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program, static_cast<GLuint>(i), sizeof(found), nullptr, &size, &type, found);
            if (std::string(found) == name)
                return type;
        }
        return 0;
    }
    // Gives -1 when the program has no active input of that name.
    GLint attribLocation(GLuint program, const char* name) const { return glGetAttribLocation(program, name); }

    RawGl::Proc<GLboolean (*)(GLuint)> glIsProgram{"glIsProgram"};
    RawGl::Proc<void (*)(GLuint, GLenum, GLint*)> glGetProgramiv{"glGetProgramiv"};
    RawGl::Proc<void (*)(GLuint, GLuint, GLsizei, GLsizei*, GLint*, GLenum*, GLchar*)> glGetActiveUniform{
        "glGetActiveUniform"};
    RawGl::Proc<GLint (*)(GLuint, const GLchar*)> glGetAttribLocation{"glGetAttribLocation"};
};

// What each shader's two programs must offer the drawing code.
struct ShaderCase {
    Shader shader;
    bool hasColor;      // uColor
    bool scalesTexels;  // uTexSize used by the rectangle variant
    GLenum normalized;  // sampler type of "tex" in variant 0 (0: none)
    GLenum rectangle;   // and in variant 1
    // Only the inputs the shader really consumes; Skybox, for one, lists "pos" alone.
    std::vector<const char*> inputs;
};

// The linking test builds just the shaders in this table, so a new shader needs a row here to be
// covered.
const std::vector<ShaderCase> kShaderCases = {
    {Shader::ChromaticAberration, false, true, GL_SAMPLER_2D, GL_SAMPLER_2D_RECT, {"pos", "tex", "vColor"}},
    {Shader::Skybox, false, false, GL_SAMPLER_CUBE, GL_SAMPLER_CUBE, {"pos"}},
    {Shader::PureTexture, true, true, GL_SAMPLER_2D, GL_SAMPLER_2D_RECT, {"pos", "tex"}},
    {Shader::PureColor, true, false, 0, 0, {"pos", "vColor"}},
    {Shader::ColorTexture, true, true, GL_SAMPLER_2D, GL_SAMPLER_2D_RECT, {"pos", "tex", "vColor"}},
    // The glyph coordinates stay normalised even on a rectangle texture.
    {Shader::Text, true, false, GL_SAMPLER_2D, GL_SAMPLER_2D_RECT, {"pos", "tex", "vColor"}},
    {Shader::Chaperone, true, true, GL_SAMPLER_2D, GL_SAMPLER_2D_RECT, {"pos", "tex"}},
};

TEST_F(ShaderMapOGLTest, EveryShaderLinksBothVariantsWithTheUniformsAndInputsDrawingUses)
{
    auto backend = makeOwned();
    std::shared_ptr<ShaderMap_OGL> map = backend->getShaderMap();
    ProgramProbe probe;
    const std::vector<const char*> locations = {"pos", "tex", "vColor"};
    backend->job([&](Veyr::GlContext& gl) {
        for (const ShaderCase& c : kShaderCases) {
            SCOPED_TRACE(Veyr::stringForEnumImpl(c.shader));
            const Shader_OGL& built = map->programsFor(gl, c.shader);
            // Variant 0 samples normalised textures and variant 1 rectangle textures, matching the
            // two sampler columns of the table.
            for (size_t v : {0u, 1u}) {
                SCOPED_TRACE("variant " + std::to_string(v));
                const Shader_OGL::Program& p = built.variants[v];
                // A failed assertion leaves only the job's lambda, so the size check after the job
                // still runs.
                ASSERT_TRUE(p.program.id);
                EXPECT_TRUE(probe.linked(*p.program.id));
                EXPECT_GE(p.mvpLocation, 0);
                // A missing uniform has location -1. Comparing the two truth values also catches a
                // uniform that is present but not expected.
                EXPECT_EQ(p.colorLocation >= 0, c.hasColor);
                // For PureTexture this is false in variant 0 and true in variant 1; for Text it is
                // false in both.
                EXPECT_EQ(p.texSizeLocation >= 0, v == 1 && c.scalesTexels);
                EXPECT_EQ(probe.uniformType(*p.program.id, "tex"), v == 0 ? c.normalized : c.rectangle);
                // The mesh's vertex array feeds locations 0, 1 and 2.
                for (const char* input : c.inputs) {
                    // The position in the list is the expected location: "vColor" is the third
                    // entry and must sit at 2. The std::string makes find compare characters and
                    // not pointers.
                    const auto at = std::find(locations.begin(), locations.end(), std::string(input)) -
                                    locations.begin();
                    EXPECT_EQ(probe.attribLocation(*p.program.id, input), at) << input;
                }
            }
        }
    });
    // The map keeps one entry per shader with both variants inside, so seven shaders give 7 and
    // not 14.
    EXPECT_EQ(map->shaders().size(), kShaderCases.size());
}

TEST_F(ShaderMapOGLTest, ASecondRequestReusesThePrograms)
{
    auto backend = makeOwned();
    auto map = backend->getShaderMap();
    backend->job([&](Veyr::GlContext& gl) {
        const Shader_OGL* first = &map->programsFor(gl, Shader::PureTexture);
        const GLuint name = *first->variants[0].program.id;
        // The address alone would also match if the entry had been rebuilt in place, so the next
        // line compares the program name as well.
        EXPECT_EQ(&map->programsFor(gl, Shader::PureTexture), first);
        EXPECT_EQ(*map->programsFor(gl, Shader::PureTexture).variants[0].program.id, name);
    });
}

TEST_F(ShaderMapOGLTest, AnUnknownShaderThrowsItsTextAndInsertsNothing)
{
    auto backend = makeOwned();
    auto map = backend->getShaderMap();
    // A value that none of the table's shaders has, forced into the enum type.
    const Shader unknown = static_cast<Shader>(7);
    const std::string text = thrownText([&] {
        backend->job([&](Veyr::GlContext& gl) { map->programsFor(gl, unknown); });
    });
    // The expected text is put together with the same conversion, so the test does not depend on
    // how an unknown value is spelled.
    EXPECT_EQ(text, "Unknown shader: " + Veyr::stringForEnumImpl(unknown));
    // A refused request must not leave an empty entry behind that a second request would take for
    // a finished shader.
    EXPECT_TRUE(map->shaders().empty());
}

TEST_F(ShaderMapOGLTest, ClearingDeletesEveryProgramAndTheMapMayBeFilledAgain)
{
    auto backend = makeOwned();
    auto map = backend->getShaderMap();
    ProgramProbe probe;
    std::vector<GLuint> names;
    backend->job([&](Veyr::GlContext& gl) {
        // Two shaders with two variants each give four names to look for after the clearing.
        for (Shader s : {Shader::PureColor, Shader::Skybox})
            for (const auto& p : map->programsFor(gl, s).variants)
                names.push_back(*p.program.id);
    });
    // Empties the map while this test still holds it; the map object itself stays valid and is
    // filled again below.
    backend->clearResources();
    EXPECT_TRUE(map->shaders().empty());
    backend->job([&](Veyr::GlContext&) {
        for (GLuint name : names)
            EXPECT_FALSE(probe.isProgram(name)) << name;
    });
    // The entry is gone, so this request has to compile and link anew.
    backend->job([&](Veyr::GlContext& gl) { EXPECT_TRUE(map->programsFor(gl, Shader::PureColor).variants[0].program.id); });
}

TEST_F(ShaderMapOGLTest, TheMapIsSharedWhileHeldAndBuiltAnewAfterTheLastHolderGoes)
{
    auto backend = makeOwned();
    ProgramProbe probe;
    auto first = backend->getShaderMap();
    // The same pointer comes back as long as someone holds the map.
    EXPECT_EQ(backend->getShaderMap(), first);
    GLuint name = 0;
    backend->job([&](Veyr::GlContext& gl) { name = *first->programsFor(gl, Shader::PureTexture).variants[1].program.id; });

    // The test is the last holder: the backend does not keep the map alive by itself. The programs
    // go with it, although no job is running at this point.
    first.reset();
    backend->job([&](Veyr::GlContext&) { EXPECT_FALSE(probe.isProgram(name)); });
    auto second = backend->getShaderMap();
    // Checks for an empty map and not for a different address, since the allocator may hand out
    // the freed memory again.
    EXPECT_TRUE(second->shaders().empty());
}

TEST_F(ShaderMapOGLTest, CreateRefusesAnEmptyOrForeignBackend)
{
    // Only the start of the message is compared, because the type's name follows it.
    EXPECT_EQ(thrownText([] { ShaderMap_OGL::create(nullptr); }).rfind("null ptr of type ", 0), 0u);
    // A rendering backend of another class: the pointer is valid, so the refusal comes from the
    // cast and not from the null check.
    auto foreign = std::make_shared<VeyrTest::RecordingBackend>(alm, Veyr::BackendType::NonHMD);
    EXPECT_THROW(ShaderMap_OGL::create(foreign), std::bad_cast);
}

// A plain test without the fixture: it reads embedded bytes and needs neither backend nor context.
TEST(GlShaderTextTest, TextsCarryNoVersionLineAndNoTerminatingNul)
{
    struct Text {
        const char* name;
        const unsigned char* bytes;
        unsigned int length;
    };
// Builds one row from a single identifier: Skybox_vert_glsl gives its own name as text, the bytes
// Veyr::Skybox_vert_glsl and the length Veyr::Skybox_vert_glsl_len.
#define VEYR_TEXT(n) Text{#n, Veyr::n, Veyr::n##_len}
    for (const Text& t : {VEYR_TEXT(ChromaticAberration_vert_glsl), VEYR_TEXT(ChromaticAberration_frag_glsl),
                          VEYR_TEXT(Skybox_vert_glsl), VEYR_TEXT(Skybox_frag_glsl), VEYR_TEXT(PureTexture_vert_glsl),
                          VEYR_TEXT(PureTexture_frag_glsl), VEYR_TEXT(PureColor_vert_glsl),
                          VEYR_TEXT(PureColor_frag_glsl), VEYR_TEXT(ColorTexture_vert_glsl),
                          VEYR_TEXT(ColorTexture_frag_glsl), VEYR_TEXT(Font_vert_glsl), VEYR_TEXT(Font_frag_glsl)}) {
#undef VEYR_TEXT
        const std::string text = Veyr::glslText(t.bytes, t.length);
        ASSERT_GT(text.size(), 0u) << t.name;
        // GLSL accepts #version only ahead of everything else, so a line inside the text would
        // break as soon as other source is put before it.
        EXPECT_EQ(text.find("#version"), std::string::npos) << t.name;
        // A std::string knows its length, so the search covers all bytes and would find a
        // terminator counted into the length.
        EXPECT_EQ(text.find('\0'), std::string::npos) << t.name;
        EXPECT_NE(text.find("void main()"), std::string::npos) << t.name;
    }
}

} // namespace
