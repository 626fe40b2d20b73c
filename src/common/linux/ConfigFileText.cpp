// The configuration file's line format, the storable checks, and the file's whole reading and
// replacement on disk.
#include "common/linux/ConfigFileText.h"

#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/RetryOnEintr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Veyr {

namespace {

constexpr char kWhiteSpace[] = " \t\n\v\f\r";

// The file exists but may not be read: a load that treated it as missing would let the next
// write replace it with a file that lacks its contents.
void throwIfUnreadable(const std::string& path)
{
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK) == -1) {
        const int error = errno; // before the message allocates
        Details::ThrowStream("open: ") << getErrorString(error);
    }
}

} // namespace

namespace Details {

std::vector<ConfigFileOption> parseConfigText(MemBuf<const char> whole, std::vector<std::string>& warnings)
{
    std::vector<ConfigFileOption> options;
    std::set<std::string> accepted;
    for (auto piece = nextDelimit(whole, MemBuf<const char>(), '\n'); !piece.empty();
         piece = nextDelimit(whole, piece, '\n')) {
        std::string line(piece.data(), piece.size());
        size_t first = line.find_first_not_of(kWhiteSpace);
        if (first == std::string::npos || line[first] == '#')
            continue;
        line = line.substr(first, line.find_last_not_of(kWhiteSpace) - first + 1);
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            warnings.push_back("No equals sign on line");
            continue;
        }
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key.empty()) {
            warnings.push_back("Empty key");
        } else if (accepted.count(key) != 0) {
            warnings.push_back("Duplicate key: " + key);
        } else if (value.empty()) {
            // Does not claim the key: a later line with a value still counts.
            warnings.push_back("Empty value for key " + key);
        } else {
            accepted.insert(key);
            options.push_back(ConfigFileOption{std::move(key), Optional<std::string>(std::move(value)), false});
        }
    }
    return options;
}

std::vector<ConfigFileOption> parseConfigText(MemBuf<const char> text, std::string& skipped)
{
    std::vector<std::string> warnings;
    auto options = parseConfigText(text, warnings);
    skipped.clear();
    for (const auto& warning : warnings)
        skipped += warning + '\n';
    return options;
}

std::string configFileText(const std::vector<ConfigFileOption>& options)
{
    std::string text;
    for (const auto& option : options) {
        if (!option.value)
            continue;
        text += option.key;
        text += '=';
        text += *option.value;
        text += '\n';
    }
    return text;
}

// A line break or NUL would let a key or value end its line early and plant other keys (the
// program the library starts, say) in the file; "=" in a key would move the split point.
void checkConfigStorable(const char* key, const std::string& text)
{
    std::string k(key);
    if (k.find_first_of(std::string("\n\r=", 3)) != std::string::npos)
        Details::ThrowStream("config key contains a line feed, carriage return or \"=\"");
    if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        Details::ThrowStream("config value contains a line feed, carriage return or NUL");
}

// Read, never mapped: other programs rewrite the file in place (`cat new > VeyrVR.config`), and
// a mapping cut short under the parser would end the process with SIGBUS. A read that meets
// such a rewrite gets a cut or mixed text, which parses as far as it goes.
Optional<std::string> readConfigFile(const std::string& path)
{
    // Without O_NONBLOCK a FIFO at the path would hold the open until some writer came.
    auto opened = sysOpen(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (opened.err) {
        if (opened.err.is(ENOENT) || opened.err.is(EACCES)) {
            throwIfUnreadable(path);
            return {};
        }
        Details::ThrowStream("open: ") << opened.err;
    }
    const int fd = opened.value.get();
    struct stat info {};
    if (::fstat(fd, &info) == -1) {
        const int error = errno;
        Details::ThrowStream("fstat(") << fd << "): " << getErrorString(error);
    }
    if (!S_ISREG(info.st_mode))
        Details::ThrowStream("open: not a regular file");
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[4096];
    for (;;) {
        const ssize_t n = retryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n == -1) {
            const int error = errno;
            Details::ThrowStream("read: ") << getErrorString(error);
        }
        if (n == 0)
            return Optional<std::string>(std::move(text));
        text.append(buffer, static_cast<size_t>(n));
    }
}

// Replaces the file only once the new text is whole on disk: a temporary file next to it is
// written, flushed and renamed over it, so a full disk or a crash never leaves half a file.
void replaceConfigFile(const std::string& path, const std::string& text)
{
    std::string target = path;
    std::string temp;
    try {
        // Write through a link to the file it names, as truncating it in place would.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        // A file the user made read-only stays as it is, as it would with an in-place write.
        if (::access(target.c_str(), W_OK) == -1 && errno == EACCES)
            Details::ThrowStream("unable to open file");
        temp = target + ".tmp" + std::to_string(::getpid());
        auto opened = sysOpen(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
        if (!opened.value.valid()) {
            temp.clear();
            Details::ThrowStream("unable to open file: ") << opened.err;
        }
        struct stat old {};
        // Each error number is taken before its message allocates: an allocation may change
        // errno even when it succeeds.
        if (::stat(target.c_str(), &old) == 0 && ::fchmod(opened.value.get(), old.st_mode & 07777) == -1) {
            const int error = errno;
            Details::ThrowStream("fchmod failed: ") << getErrorString(error);
        }
        if (!text.empty()) {
            SysErr err = opened.value.blockingWrite(MemBuf<const void>(text.data(), text.size()));
            if (err)
                Details::ThrowStream("write failed: ") << err;
        }
        if (::fsync(opened.value.get()) == -1) {
            const int error = errno;
            Details::ThrowStream("fsync failed: ") << getErrorString(error);
        }
        int fd = opened.value.release();
        if (::close(fd) == -1 && errno != EINTR) {
            const int error = errno;
            Details::ThrowStream("close failed: ") << getErrorString(error);
        }
        if (::rename(temp.c_str(), target.c_str()) == -1) {
            const int error = errno;
            Details::ThrowStream("rename failed: ") << getErrorString(error);
        }
    } catch (...) {
        if (!temp.empty())
            ::unlink(temp.c_str());
        Details::ThrowStream("Error writing ") << path << ": " << CurrentExceptionMessage();
    }
}

} // namespace Details

} // namespace Veyr
