// What a render-texture id holds on Linux: the memory's descriptor and what the record and the
// log tell of it, and the socket that serves it (exported) or the path it came from (imported).
#pragma once

#include "ServerClientCommon/RemoteResponder.h"
#include "common/FileDescriptor.h"
#include "common/Optional.h"
#include "render/RenderTextureId.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <string>

namespace Veyr {

// Owned by one id (render/RenderTextureId.h), which exists without one only while it is empty.
struct RenderTextureIdState {
    RenderTextureIdState() = default;
    RenderTextureIdState(const RenderTextureIdState&) = delete;
    RenderTextureIdState& operator=(const RenderTextureIdState&) = delete;
    // The socket goes before the descriptor, so that no new client is served memory that is
    // about to be closed.
    ~RenderTextureIdState()
    {
        path.reset();
        responder.reset();
        owningFd.reset();
    }

    bool isExported() const { return responder.hasValue() && !path.hasValue(); }
    bool isImported() const { return path.hasValue() && alm != nullptr && !responder.hasValue(); }

    AppLifecycleManager* alm = nullptr; // imported ids only
    FileDescriptor owningFd;
    int32_t origFd = -1;  // the memory's number in the exporting process
    int32_t transFd = -1; // the number it arrived under here (imported ids)
    uint64_t deviceMemorySize = 0;
    glm::ivec2 size{0, 0};
    Optional<RemoteResponder> responder; // exported ids only
    Optional<std::string> path;          // imported ids only
};

} // namespace Veyr
