// For the Apple GL backend tests: an application's GL context made the way an application makes
// one on the system. Raw GL calls past the library's function table come from eglTestProc.
#pragma once

#include "common/AppLifecycleManager.h"
#include "platform/macos/standin/GlContextControls.h"
#include "render/opengl/macos/GlContextSystem.h"
#include "support/EglFixture.h"

#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace VeyrTest {

// The application's own context, current on the constructing thread. It fails the test, never
// skips it, when the stand-in cannot make a context.
class ApplicationGlContext {
public:
    ApplicationGlContext()
    {
        namespace Sys = Veyr::MacPlatform::GlContextSystem;
        const int32_t attributes[] = {99, 0x3200, 8, 24, 11, 8, 0};
        if (const int32_t status = Sys::choosePixelFormat(attributes, &format_); status != 0 || !format_)
            throw std::runtime_error("no pixel format for the application: " + std::to_string(status));
        if (const int32_t status = Sys::createContext(format_, nullptr, &context_); status != 0)
            throw std::runtime_error("no application context: " + std::to_string(status));
        makeCurrent();
    }
    ~ApplicationGlContext()
    {
        namespace Sys = Veyr::MacPlatform::GlContextSystem;
        Sys::clearCurrentContext();
        Sys::destroyContext(context_);
        Sys::releasePixelFormat(format_);
    }
    ApplicationGlContext(const ApplicationGlContext&) = delete;
    ApplicationGlContext& operator=(const ApplicationGlContext&) = delete;

    void makeCurrent()
    {
        if (Veyr::MacPlatform::GlContextSystem::setCurrentContext(context_) != 0)
            throw std::runtime_error("the application context cannot be made current");
    }
    Veyr::MacPlatform::GlSystemContext* context() const { return context_; }
    // The context object the application knows, as it puts it in its records.
    void* nativeHandle() const { return Veyr::MacPlatform::GlContextSystem::nativeContext(context_); }

private:
    Veyr::MacPlatform::GlPixelFormat* format_ = nullptr;
    Veyr::MacPlatform::GlSystemContext* context_ = nullptr;
};

} // namespace VeyrTest
