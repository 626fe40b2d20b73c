// The OpenGL backend's built-in shader programs: each Shader linked twice, once for 2D and cube
// textures and once for rectangle textures, built on first use and cached per backend.
#pragma once

#include "render/RenderEnums.h"
#include "render/RenderingBackend.h"
#include "render/opengl/BackendOGL.h"
#include "render/opengl/GlResource.h"

#include <array>
#include <map>
#include <memory>

namespace Veyr {

// The two programs of one Shader. Owned by its ShaderMap_OGL; used on the backend's thread.
class Shader_OGL : public IBase, public Base_OGL {
public:
    // Which program suits a texture: rectangle textures sample in texels.
    enum Variant : size_t { Normalized = 0, RectangleTexture = 1 };

    struct Program {
        explicit Program(std::shared_ptr<IRenderingBackend> backend) : program(std::move(backend)) {}

        GlResource<GlResourceType::Program> program;
        // -1 where the program has no such uniform (always for uTexSize in Normalized).
        int mvpLocation = -1;
        int texSizeLocation = -1;
        int colorLocation = -1;
    };

    explicit Shader_OGL(std::shared_ptr<IRenderingBackend> backend);

    std::array<Program, 2> variants;
};

// Shared by the backend's live entities (the backend itself holds it only weakly), so that the
// programs go with the last entity, or earlier through clearShaders while the context still
// exists. Used on the backend's thread; a GL object like every other, its programs are deleted
// through jobs.
class ShaderMap_OGL : public IBase, public Base_OGL {
public:
    // A new, empty map. Throws the null-pointer error for an empty backend and std::bad_cast
    // for one that is not an OpenGL backend.
    static std::shared_ptr<ShaderMap_OGL> create(std::shared_ptr<IRenderingBackend> backend);

    explicit ShaderMap_OGL(std::shared_ptr<IRenderingBackend> backend);
    ShaderMap_OGL(const ShaderMap_OGL&) = delete;
    ShaderMap_OGL& operator=(const ShaderMap_OGL&) = delete;
    ~ShaderMap_OGL();

    // The programs of shader, compiled and linked into the map on the first request. Inside a
    // job of the backend. Throws "Unknown shader: " + its text for a value without a text
    // pair, and "Unable to compile shader" for a text that does not compile; either way
    // nothing is inserted and what was made is deleted.
    Shader_OGL& programsFor(GlContext& gl, Shader shader);
    void clearShaders();

    const std::map<Shader, std::unique_ptr<Shader_OGL>>& shaders() const { return shaders_; }

private:
    std::map<Shader, std::unique_ptr<Shader_OGL>> shaders_;
};

} // namespace Veyr
