// Compiling and linking the built-in shader texts into their two program variants.
#include "render/opengl/ShaderMapOGL.h"

#include "common/ThrowStream.h"
#include "render/opengl/GlShaderText.h"

#include <string>
#include <utility>

namespace Veyr {

namespace {

struct TextPair {
    std::string vertex;
    std::string fragment;
};

TextPair textsOf(Shader shader)
{
    switch (shader) {
    case Shader::ChromaticAberration:
        return {glslText(ChromaticAberration_vert_glsl, ChromaticAberration_vert_glsl_len),
                glslText(ChromaticAberration_frag_glsl, ChromaticAberration_frag_glsl_len)};
    case Shader::Skybox:
        return {glslText(Skybox_vert_glsl, Skybox_vert_glsl_len), glslText(Skybox_frag_glsl, Skybox_frag_glsl_len)};
    // The chaperone is drawn as a plain texture.
    case Shader::PureTexture:
    case Shader::Chaperone:
        return {glslText(PureTexture_vert_glsl, PureTexture_vert_glsl_len),
                glslText(PureTexture_frag_glsl, PureTexture_frag_glsl_len)};
    case Shader::PureColor:
        return {glslText(PureColor_vert_glsl, PureColor_vert_glsl_len),
                glslText(PureColor_frag_glsl, PureColor_frag_glsl_len)};
    case Shader::ColorTexture:
        return {glslText(ColorTexture_vert_glsl, ColorTexture_vert_glsl_len),
                glslText(ColorTexture_frag_glsl, ColorTexture_frag_glsl_len)};
    case Shader::Text:
        return {glslText(Font_vert_glsl, Font_vert_glsl_len), glslText(Font_frag_glsl, Font_frag_glsl_len)};
    }
    veyrThrow("Unknown shader: " + stringForEnumImpl(shader));
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
}

// The texts mark with TEXRECT where a normalised texture coordinate is made: rectangle
// samplers take texels, so that variant scales it by the texture's size there.
TextPair variantTexts(const TextPair& texts, Shader_OGL::Variant variant)
{
    TextPair out = texts;
    if (variant == Shader_OGL::Normalized) {
        replaceAll(out.vertex, "TEXRECT", "");
        return out;
    }
    out.vertex = "uniform vec2 uTexSize;\n" + out.vertex;
    replaceAll(out.vertex, "TEXRECT", "* uTexSize");
    replaceAll(out.fragment, "sampler2D", "sampler2DRect");
    return out;
}

void buildVariant(GlContext& gl, const std::shared_ptr<IRenderingBackend>& backend, const TextPair& texts,
                  Shader_OGL::Program& into)
{
    // Owned from the moment they exist, so that a failed compilation deletes them; the program
    // keeps them linked after they go.
    GlResource<GlResourceType::Shader> vertex(backend, gl.createShader(GlShaderType::Vertex), false);
    gl.shaderSource(*vertex.id, texts.vertex.c_str());
    gl.compileShader(*vertex.id);
    GlResource<GlResourceType::Shader> fragment(backend, gl.createShader(GlShaderType::Fragment), false);
    gl.shaderSource(*fragment.id, texts.fragment.c_str());
    gl.compileShader(*fragment.id);

    GlResource<GlResourceType::Program> program(backend, gl.createProgram(), false);
    gl.attachShader(*program.id, *vertex.id);
    gl.attachShader(*program.id, *fragment.id);
    // The locations the mesh's vertex array feeds.
    gl.bindAttribLocation(*program.id, 0, "pos");
    gl.bindAttribLocation(*program.id, 1, "tex");
    gl.bindAttribLocation(*program.id, 2, "vColor");
    gl.linkProgram(*program.id);

    into.mvpLocation = gl.getUniformLocation(*program.id, "uMvp");
    into.texSizeLocation = gl.getUniformLocation(*program.id, "uTexSize");
    into.colorLocation = gl.getUniformLocation(*program.id, "uColor");
    into.program.id = *program.id;
    program.id.reset();
}

} // namespace

Shader_OGL::Shader_OGL(std::shared_ptr<IRenderingBackend> backend)
    : IBase(backend), Base_OGL(static_cast<const IBase&>(*this)), variants{Program(backend), Program(backend)}
{
}

std::shared_ptr<ShaderMap_OGL> ShaderMap_OGL::create(std::shared_ptr<IRenderingBackend> backend)
{
    return std::make_shared<ShaderMap_OGL>(std::move(backend));
}

ShaderMap_OGL::ShaderMap_OGL(std::shared_ptr<IRenderingBackend> backend)
    : IBase(std::move(backend)), Base_OGL(static_cast<const IBase&>(*this))
{
}

ShaderMap_OGL::~ShaderMap_OGL() { clearShaders(); }

Shader_OGL& ShaderMap_OGL::programsFor(GlContext& gl, Shader shader)
{
    auto found = shaders_.find(shader);
    if (found != shaders_.end())
        return *found->second;

    const TextPair texts = textsOf(shader);
    auto built = std::make_unique<Shader_OGL>(backend());
    for (Shader_OGL::Variant variant : {Shader_OGL::Normalized, Shader_OGL::RectangleTexture})
        buildVariant(gl, backend(), variantTexts(texts, variant), built->variants[variant]);
    return *shaders_.emplace(shader, std::move(built)).first->second;
}

void ShaderMap_OGL::clearShaders()
{
    // Moved out first: a program's deletion job must not find the map half torn down.
    std::map<Shader, std::unique_ptr<Shader_OGL>> gone;
    gone.swap(shaders_);
}

} // namespace Veyr
