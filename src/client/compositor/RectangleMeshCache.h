// The rectangle meshes submission draws the application's eye textures with, kept for the few
// bounds used last: a dynamic-resolution application sends new bounds nearly every frame.
#pragma once

#include "render/RenderingBackend.h"

#include <VeyrClient.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Veyr {

// At most `capacity` meshes, the least recently used dropped first. Bounds match when all four
// values are equal (a NaN matches nothing, so it never picks another rectangle's mesh). Used
// under the backend state's lock; throws only std::bad_alloc.
class RectangleMeshCache {
public:
    // Two eyes of a few layers with bounds of their own still fit, so a steady application
    // never makes a mesh again.
    static constexpr size_t capacity = 8;

    // The mesh for the bounds, now the most recently used; null when none is kept.
    std::shared_ptr<IMesh> find(const Veyr_TextureBounds& bounds);
    // Keeps the mesh as the most recently used and hands back the one dropped to make room
    // (null when there was room), which the caller keeps until the GPU is done with it.
    std::shared_ptr<IMesh> add(const Veyr_TextureBounds& bounds, std::shared_ptr<IMesh> mesh);

    size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

private:
    struct Entry {
        Veyr_TextureBounds bounds;
        std::shared_ptr<IMesh> mesh;
        uint64_t lastUse;
    };

    std::vector<Entry> entries_;
    uint64_t uses_ = 0;
};

} // namespace Veyr
