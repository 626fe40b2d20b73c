// Where things are on disk: the running executable, the shared assets, the per-user data
// directory; creating directories and small whole-file helpers.
#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <string>

namespace Veyr {

// The canonical path of the running executable (cached on first use). With full false, the
// directory part with its trailing slash. Never throws for a missing link: an unreadable path
// is logged and "exepatherror/exepath" is used instead.
std::string ExePath(bool full);

// Cuts the string after its last "/" found at index 1 or later; false (and the string left
// alone) when it is shorter than 2 characters or has no such slash.
bool removeLastComponentInPlace(std::string& path);

// The directory of the shared assets, with a trailing slash (cached on first use): the
// installed folder when it holds "sp.dat", else ASSETS_FOLDER beside the executable.
std::string assetsPath();

namespace Details {
// The installed assets folder, "/usr/share/veyr/assets/". Only tests change it, before the
// first assetsPath(), so that they decide which of the two places exists.
extern std::string installedAssetsFolder;

// Reads the executable's path when no thread has yet, or waits for the thread reading it: the
// reading makes function-local statics of the file-system library's, which a child forked
// while another thread was making them would wait on for good. Reports nothing; the log's
// preparation for a fork calls it.
void makeExePathBeforeFork();
}

// The path made absolute against the current directory and lexically normalised, so that two
// spellings of one executable compare equal without touching the file system.
std::string makePathComparable(const std::string& path);

// A program's path as a running process's executable link names it: with every symbolic link
// resolved when the file exists (a service installed as a link to its real file), the path
// made comparable above when it does not.
std::string makeProgramPathComparable(const std::string& path);

// The per-user data directory, home + "/.config/veyr/". With create, also makes it (and its
// parents) on every call. Throws when no home directory can be found.
std::string CommonAppDataPath(bool create);

// CommonAppDataPath(true) for a caller that holds a lock no log line may wait under: the line
// saying that the directory is being made ("Creating common app data dir: <path>") is put in
// directoryLine, for the caller to log once it lets go, instead of being logged; directoryLine
// is left alone when the directory exists.
std::string CommonAppDataPath(std::string& directoryLine);

// Creates the directory (with recursive, every missing ancestor first); an existing directory
// is no failure. Throws "unable to make directory <path>: <reason>".
void MakeDir(const std::string& path, bool recursive);

// One directory (its parent must exist); an existing directory is no failure. Throws the
// file-system error otherwise.
void makeDir(const boost::filesystem::path& path);

// Does nothing for an empty path or one that exists; otherwise makes the parents and the path.
void recursivelyMakeDir(const boost::filesystem::path& path);

// True when the file can be opened for reading.
bool fileExists(const std::string& path);

// Replaces the file's contents with the bytes. Throws "Error writing <path>: <reason>".
void WriteFile(const std::string& path, const void* data, size_t size);

} // namespace Veyr
