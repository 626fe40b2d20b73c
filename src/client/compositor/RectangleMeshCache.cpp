// The small cache of rectangle meshes, by recency of use.
#include "client/compositor/RectangleMeshCache.h"

#include <algorithm>
#include <utility>

namespace Veyr {
namespace {

// Keeps a small set of meshes found by exact bounds through a linear scan. Each hit and each
// insertion takes the next value of one growing counter, so the smallest stamp marks the entry to
// replace. add does not look for bounds already kept, so find has to come first.
bool sameBounds(const Veyr_TextureBounds& a, const Veyr_TextureBounds& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

} // namespace

std::shared_ptr<IMesh> RectangleMeshCache::find(const Veyr_TextureBounds& bounds)
{
    for (Entry& entry : entries_) {
        if (sameBounds(entry.bounds, bounds)) {
            entry.lastUse = ++uses_;
            return entry.mesh;
        }
    }
    return nullptr;
}

std::shared_ptr<IMesh> RectangleMeshCache::add(const Veyr_TextureBounds& bounds, std::shared_ptr<IMesh> mesh)
{
    if (entries_.size() < capacity) {
        entries_.push_back(Entry{bounds, std::move(mesh), ++uses_});
        return nullptr;
    }
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
    // The slot is reused in place, and the old mesh's reference moves to the caller instead of
    // being released here.
    std::shared_ptr<IMesh> dropped = std::exchange(oldest->mesh, std::move(mesh));
    oldest->bounds = bounds;
    oldest->lastUse = ++uses_;
    return dropped;
}

} // namespace Veyr
