// A GlContext over its own cache on a fresh llvmpipe context, and the small helpers the tests of
// the GL context wrapper share.
#pragma once

#include "render/opengl/GlContext.h"
#include "render/opengl/GlFunctionTable.h"
#include "support/EglFixture.h"

#include <stdexcept>
#include <string>
#include <tuple>

namespace VeyrTest {

// What a call threw, or a text saying it did not.
template <class F>
std::string thrownText(F&& call)
{
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

inline auto stateFields(const Veyr::GlState& s)
{
    return std::make_tuple(s.enabledStates, s.framebuffer, s.program, s.texture, s.viewport, s.vao, s.blendFunc.src,
                           s.blendFunc.dst);
}

inline bool sameState(const Veyr::GlState& a, const Veyr::GlState& b) { return stateFields(a) == stateFields(b); }

class GlContextFixture : public EglFixture {
protected:
    // A program that links, with "pos" at location 0 and "vColor" at 2, so that it can be used
    // and drawn with.
    unsigned linkedProgram()
    {
        const unsigned vertex = gl.createShader(Veyr::GlShaderType::Vertex);
        gl.shaderSource(vertex, "in vec4 pos;\nin vec4 vColor;\nout vec4 color;\n"
                                "void main() { gl_Position = pos; color = vColor; }\n");
        gl.compileShader(vertex);
        const unsigned fragment = gl.createShader(Veyr::GlShaderType::Fragment);
        gl.shaderSource(fragment, "in vec4 color;\nuniform vec4 tint;\nout vec4 fragColor;\n"
                                  "void main() { fragColor = color * tint; }\n");
        gl.compileShader(fragment);
        const unsigned program = gl.createProgram();
        gl.attachShader(program, vertex);
        gl.attachShader(program, fragment);
        gl.bindAttribLocation(program, 0, "pos");
        gl.bindAttribLocation(program, 2, "vColor");
        gl.bindFragDataLocation(program, 0, "fragColor");
        gl.linkProgram(program);
        gl.deleteShader(vertex);
        gl.deleteShader(fragment);
        return program;
    }

    Veyr::GlState cache;
    Veyr::GlContext gl{cache, true};
};

} // namespace VeyrTest
