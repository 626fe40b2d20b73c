// The font registry's one-time creation (retried after a failure); the system font list is the
// platform's (render/linux/, render/macos/).
#include "render/FontRegistry.h"

#include "common/ThrowStream.h"

#include <atomic>
#include <memory>
#include <utility>

namespace Veyr {

namespace {

// Guards the creation and the list it will use; the registry's own mutex guards the rest.
std::mutex& creationMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& pendingPaths()
{
    static std::vector<std::string> paths = FontRegistry::defaultFontPaths();
    return paths;
}

// Published with release order after the registry is complete, so the fast path may read it
// without the creation mutex.
std::atomic<FontRegistry*> registry{nullptr};

} // namespace

void FontRegistry::setFontPaths(std::vector<std::string> paths)
{
    std::lock_guard<std::mutex> lock(creationMutex());
    if (registry.load(std::memory_order_acquire))
        Details::ThrowStream("font list set after first use");
    pendingPaths() = std::move(paths);
}

FontRegistry& FontRegistry::instance()
{
    if (FontRegistry* made = registry.load(std::memory_order_acquire))
        return *made;
    std::lock_guard<std::mutex> lock(creationMutex());
    if (FontRegistry* made = registry.load(std::memory_order_relaxed))
        return *made;
    std::unique_ptr<FontRegistry> fresh(new FontRegistry());
    if (const FT_Error error = FT_Init_FreeType(&fresh->library))
        Details::ThrowStream("unable to init freetype: ") << static_cast<int>(error);
    for (const std::string& path : pendingPaths())
        fresh->fonts.push_back(FontEntry{path, false, nullptr});
    // Released on purpose and never deleted; see the class comment.
    registry.store(fresh.release(), std::memory_order_release);
    return *registry.load(std::memory_order_relaxed);
}

} // namespace Veyr
