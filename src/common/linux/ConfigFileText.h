// The configuration file as text: its key and value lines read and written, the checks that
// keep a key and a value storable in it, and the whole file read and replaced on disk.
#pragma once

#include "common/CxxStandard.h"

#include "common/Exported.h"
#include "common/MemBuf.h"
#include "common/Optional.h"

#include <string>
#include <vector>

namespace Veyr {

// One key of the store with its value text.
struct VEYR_EXPORT ConfigFileOption {
    std::string key;
    Optional<std::string> value; // empty for a key a reader asked for that the file lacks
    bool accessed = false;       // set by the first read of the key after a load
};

// Pure functions of their arguments and the file system: any thread may call them.
namespace Details {

// The options a file's text holds (keys and values trimmed, comments, blank and refused lines
// skipped), and a warning for each refused line.
VEYR_EXPORT std::vector<ConfigFileOption> parseConfigText(MemBuf<const char> text, std::vector<std::string>& warnings);
// The same with the warnings as one text, a line each.
VEYR_EXPORT std::vector<ConfigFileOption> parseConfigText(MemBuf<const char> text, std::string& skipped);

// The file's text: a "key=value" line for each option that has a value, in order.
VEYR_EXPORT std::string configFileText(const std::vector<ConfigFileOption>& options);

// Throws when the key or the text would break the file's line format.
VEYR_EXPORT void checkConfigStorable(const char* key, const std::string& text);

// The file's bytes as one read finds them; empty when there is no file to be seen. Throws
// "open: <reason>" when the file exists but may not be read, "open: not a regular file" for a
// FIFO, a directory or the like, and "open: ", "fstat(<fd>): " or "read: " with the reason.
VEYR_EXPORT Optional<std::string> readConfigFile(const std::string& path);

// Replaces the file (the one a link at path names) with the text, whole or not at all. Throws
// "Error writing <path>: " with the reason; the file is then unchanged.
VEYR_EXPORT void replaceConfigFile(const std::string& path, const std::string& text);

} // namespace Details

} // namespace Veyr
