// The process-wide FreeType library and the ordered list of font files that text is drawn
// from, each opened at most once per process.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <string>
#include <vector>

namespace Veyr {

// A font file of the list; tried is set before the first attempt to open it and never
// cleared, so a file that failed is reported once and skipped silently afterwards.
struct FontEntry {
    std::string path;
    bool tried = false;
    FT_Face face = nullptr;
};

// Made on first use and never destroyed: FreeType and the faces stay open while other threads
// may still draw text at process exit. Every use of the font list, the faces and FreeType holds
// mutex; a backend's thread takes it only while rasterising.
class FontRegistry {
public:
    FontRegistry(const FontRegistry&) = delete;
    FontRegistry& operator=(const FontRegistry&) = delete;

    // The registry, made now on first use. Throws "unable to init freetype: <code>" and leaves
    // no registry, so that the next call tries again. Any thread.
    static FontRegistry& instance();

    // The list a registry is made with: the system's fonts in order of preference.
    static std::vector<std::string> defaultFontPaths();
    // Replaces the list the registry will be made with (programs and tests that bring their own
    // fonts). Throws "font list set after first use" once the registry exists.
    static void setFontPaths(std::vector<std::string> paths);

    std::mutex mutex;
    FT_Library library = nullptr;
    std::vector<FontEntry> fonts;

private:
    FontRegistry() = default;
};

} // namespace Veyr
