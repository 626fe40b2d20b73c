// Clearing and reading back the current framebuffer inside a backend's GL job, past the
// library's function table, for the EGL backend tests.
#pragma once

#include "render/opengl/BackendOGL.h"
#include "support/EglFixture.h"

#include <array>
#include <cstdint>

namespace VeyrTest {

using Rgba8 = std::array<uint8_t, 4>;

// Clears the backend's default framebuffer to colour and returns the pixel at (x, y) of it.
inline Rgba8 clearAndReadBack(Veyr::Backend_OGL& backend, Rgba8 colour, int x = 0, int y = 0)
{
    Rgba8 pixel{};
    Veyr::Base_OGL(backend).glRenderVoid([&](Veyr::GlContext&) {
        auto clearColor = eglTestProc<void (*)(GLfloat, GLfloat, GLfloat, GLfloat)>("glClearColor");
        auto clear = eglTestProc<void (*)(GLbitfield)>("glClear");
        auto readPixels =
            eglTestProc<void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*)>("glReadPixels");
        auto finish = eglTestProc<void (*)()>("glFinish");
        clearColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f);
        clear(GL_COLOR_BUFFER_BIT);
        finish();
        readPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    });
    return pixel;
}

} // namespace VeyrTest
