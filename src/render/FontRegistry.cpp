// The font registry's one-time creation (retried after a failure) and the system font list.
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

std::vector<std::string> FontRegistry::defaultFontPaths()
{
#if defined(__APPLE__)
    return {"/Library/Fonts/Arial Unicode.ttf", "/Library/Fonts/Arial.ttf"};
#else
    // The first two are where Fedora-style and Ubuntu systems keep their fonts; the third is
    // where Debian's fonts-freefont-ttf puts the first one, without which a stock Debian system
    // could draw no text.
    return {"/usr/share/fonts/gnu-free/FreeSansBold.ttf", "/usr/share/fonts/truetype/ubuntu/UbuntuMono-R.ttf",
            "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf"};
#endif
}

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
