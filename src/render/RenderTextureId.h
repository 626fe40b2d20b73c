// The identifier by which a render texture drawn in one process is found and imported by
// another: the exporter serves the texture's memory descriptor on a Unix-domain socket of its
// own, and the importer fetches a duplicate of it through the socket named in the record. On
// macOS the texture lives in a system surface instead, which any process finds by its number.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/FileDescriptor.h"
#include "common/TextBuilder.h"
#include "render/GlmLayout.h"
#include "render/RenderTextureIdSharedMem.h"

#include <glm/vec2.hpp>

#include <cstdint>
#include <memory>

namespace Veyr {

class AppLifecycleManager;
class RenderTextureId;

namespace MacPlatform {
class MacSurface;
} // namespace MacPlatform

// What an id holds of its platform: the Linux form (render/linux/RenderTextureIdState.h) in the
// Linux library, the macOS form (render/macos/RenderTextureIdState.h) in the flavour. Only the
// platform's own files complete the type; the rest of the library is the same code for both
// and reaches an id through its members, whose platform bodies lie beside the state.
struct RenderTextureIdState;

// Deletes an id's state; its body lies beside the state, where the type is complete.
struct VEYR_EXPORT RenderTextureIdStateDeleter {
    void operator()(RenderTextureIdState* state) const noexcept;
};

namespace Details {
// "RenderTextureId(<index>, owningFd=.., origFd=.., transFd=.., deviceMemorySize=..,
// size=<w>x<h>[, path=..])" (on macOS "RenderTextureId(<index>, <surface address>)"), drawing
// the index when none is set, or "RenderTextureId(invalid)".
VEYR_EXPORT void append(TextBuilder& b, const RenderTextureId& id);
// Whether a record read from a layer names a texture (magic and a non-zero index); logs why not.
VEYR_EXPORT bool recordNamesTexture(const RenderTextureIdSharedMem& record);
} // namespace Details

// The next render-texture index of the process: 2, 3, ..., 255, 1, 2, ... from one atomic
// counter shared by every id. Any thread.
VEYR_EXPORT uint8_t generateIndex();

// One declaration, one body per OS (render/linux/, render/macos/); a member marked for macOS
// has a Linux body too, which throws or gives nothing, so that what the installed header declares
// links; a member marked for Linux has a body in the Linux library only.
//
// On Linux, one of three kinds: empty (made by the default constructor or by an import whose
// record was refused), exported (serves its memory; holds the responder) or imported (holds
// the descriptor it received and the path it came from). The socket's threads touch only their
// own copies of what they serve, so moving the id never disturbs them.
//
// On macOS, valid exactly while it holds one reference to a surface; the index is drawn on first
// need or taken from a record. Nothing there throws except toSharedMem of an invalid id and
// getDeviceMemorySize.
//
// Movable, not copyable; used by one thread at a time (the owner of the render texture that
// holds it).
class VEYR_EXPORT RenderTextureId {
public:
    RenderTextureId() = default;
    // Linux. Export: takes over the memory's descriptor and serves it on a socket under the
    // RENDER_TEXTURE_PORTS_DIR setting (read once; in $XDG_RUNTIME_DIR/veyr/RenderTextures/
    // when the setting's socket paths would not fit a socket address) to our own user and
    // root. Throws "RenderTextureId:
    // could not spawn remote responder" when a live process already serves that path, and
    // lets the responder's own failures (a path too long, a file in the way) through.
    RenderTextureId(AppLifecycleManager& alm, FileDescriptor memory, uint64_t deviceMemorySize, glm::ivec2 size);
    // macOS. A new surface of the size that other processes can look up; logged, and invalid,
    // when the system refuses it. Throws on Linux.
    explicit RenderTextureId(glm::ivec2 size);
    // Import. A record without magic or index is logged and gives an empty id. On Linux:
    // connects to the record's socket and takes a duplicate of the memory's descriptor,
    // blocking for at most about 100 ms while the exporter is unreachable and 1 s when it does
    // not answer; every failure of the exchange throws and leaves nothing behind. On macOS:
    // looks up the surface the record names; a surface that is gone is logged and gives an
    // invalid id (the lifecycle manager is not needed there).
    RenderTextureId(AppLifecycleManager& alm, RenderTextureIdSharedMem record);
    ~RenderTextureId();
    // The source is left empty.
    RenderTextureId(RenderTextureId&& other) noexcept;
    // What the target held goes first; assigning an id to itself keeps it as it is.
    RenderTextureId& operator=(RenderTextureId&& other) noexcept;
    RenderTextureId(const RenderTextureId&) = delete;
    RenderTextureId& operator=(const RenderTextureId&) = delete;

    // Linux. The exchange of the import constructor; throws for an id that is not imported.
    void importSharedTextureInfo();

    // The index of a valid id, drawn on first need and kept; 0 for an invalid id.
    uint8_t getInd() const;
    bool isValid() const;
    // (0, 0) for an invalid id.
    glm::ivec2 getSize() const;
    // On macOS throws always: the system does not tell how much memory a surface takes.
    uint64_t getDeviceMemorySize() const;
    // Linux. The memory's descriptor number in the exporting process; -1 in an empty id.
    int32_t origFd() const;
    // Linux. The number the memory arrived under in this process; -1 unless imported.
    int32_t transFd() const;
    // macOS. The surface the backends bind their textures to; null for an invalid id, and on Linux.
    MacPlatform::MacSurface* surface() const;

    // The record for a layer's shared memory, written every submitted frame: no system call and
    // no allocation. Throws for an invalid id, and on Linux for a path over 112 bytes.
    RenderTextureIdSharedMem toSharedMem() const;
    // True when the record names this id's socket (Linux: paths only) or carries its surface
    // number (macOS); magic and index are ignored.
    bool isSame(const RenderTextureIdSharedMem& record) const;
    // Linux. Hands the descriptor to the caller (a graphics API's memory import takes it over);
    // the id stays valid.
    FileDescriptor leak();

private:
    friend void Details::append(Details::TextBuilder& b, const RenderTextureId& id);

    // The platform's fields of the log form, after the index: ", owningFd=.." or ", <address>".
    void appendOwnFields(Details::TextBuilder& b) const;
    // The index, drawn on its first read; the caller has judged the id valid.
    uint8_t drawnIndex() const
    {
        if (index_ == 0)
            index_ = generateIndex();
        return index_;
    }
    // The platform's part; null in an id that holds nothing (made empty, refused, moved from).
    std::unique_ptr<RenderTextureIdState, RenderTextureIdStateDeleter> state_;
    mutable uint8_t index_ = 0; // drawn on first need by const readers
};

} // namespace Veyr
