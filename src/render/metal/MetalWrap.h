// Owning the objects the GPU hands out: nil results become the null-pointer error naming the
// object's kind, and failures the GPU explains become its explanation.
#pragma once

#include "common/SysErr.h"
#include "common/macos/MacObject.h"
#include "common/macos/TextBridge.h"
#include "render/metal/GpuObjects.h"
#include "render/metal/MetalViewHost.h"

#include <string>

namespace Veyr {

// The kind's name in null-pointer and wrap messages.
template <class T>
constexpr const char* gpuTypeName();
template <> constexpr const char* gpuTypeName<MacPlatform::GpuDevice>() { return "GpuDevice"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuCommandQueue>() { return "GpuCommandQueue"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuCommandBuffer>() { return "GpuCommandBuffer"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuRenderEncoder>() { return "GpuRenderEncoder"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuLibrary>() { return "GpuLibrary"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuFunction>() { return "GpuFunction"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuTexture>() { return "GpuTexture"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuBuffer>() { return "GpuBuffer"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuSampler>() { return "GpuSampler"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuDepthState>() { return "GpuDepthState"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuPipeline>() { return "GpuPipeline"; }
template <> constexpr const char* gpuTypeName<MacPlatform::GpuDrawable>() { return "GpuDrawable"; }
template <> constexpr const char* gpuTypeName<MacPlatform::MacBytes>() { return "MacBytes"; }
template <> constexpr const char* gpuTypeName<MacPlatform::MacDisplayMode>() { return "MacDisplayMode"; }

// Adopts the one reference a make... returned; nil throws the null-pointer error.
template <class T>
MacRef<T> adoptNotNull(T* object)
{
    if (!object)
        throwNullErr(gpuTypeName<T>());
    return adoptMacObject(object);
}

// For a make... that explains its failures: with an error the object is released and
// "Wrap<kind> failed: <description>" thrown; else as adoptNotNull.
template <class T>
MacRef<T> wrap(T* object, const MacPlatform::MacError* error)
{
    MacRef<T> owned = adoptMacObject(object);
    if (error) {
        owned.reset();
        checkError(error, (std::string("Wrap<") + gpuTypeName<T>() + "> failed").c_str());
    }
    if (!owned)
        throwNullErr(gpuTypeName<T>());
    return owned;
}

} // namespace Veyr
