// The stand-in defaults suite: the values of a suite as one text file of ours under HOME, one
// line per key, replaced whole on every write (temporary file, then rename) so that a reader in
// another process sees either the old or the new file. A suite re-reads the file when it is no
// longer the one it read last.
#include "common/macos/DefaultsSuite.h"
#include "platform/macos/standin/StandInDefaults.h"

#include "common/Errors.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Veyr {

namespace {

std::mutex refusalMutex;
std::string refusal; // guarded by refusalMutex

std::string refusalReason()
{
    std::lock_guard<std::mutex> lock(refusalMutex);
    return refusal;
}

// Keys and values may hold any byte; the line structure needs line feeds and tabs escaped.
std::string escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::string unescaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += text[i];
        }
    }
    return out;
}

// Which file was read: a replaced file has another inode, an edited one another size or time.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileIdentity& o) const
    {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileIdentity identityOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        Details::ThrowStream("Unable to look at ") << path << ": " << SysErr::getLastError();
    }
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void makeDirectories(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            Details::ThrowStream("Unable to make ") << part << ": " << SysErr::getLastError();
    }
}

std::string utf8Of(const MacPlatform::MacText& text)
{
    const char* utf8 = text.utf8();
    return utf8 ? utf8 : "";
}

class FileDefaultsSuite final : public DefaultsSuite {
public:
    explicit FileDefaultsSuite(std::string path) : path_(std::move(path)) {}

    MacPlatform::MacText* stringForKey(const MacPlatform::MacText& key) override
    {
        std::string value;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            refresh();
            auto found = values_.find(utf8Of(key));
            if (found == values_.end())
                return nullptr;
            value = found->second;
        }
        // A file edited by hand may hold bytes the system would not have stored: no text then.
        return MacPlatform::Text::fromUtf8(value.c_str());
    }

    void setString(const MacPlatform::MacText& key, const MacPlatform::MacText& value) override
    {
        const std::string reason = refusalReason();
        if (!reason.empty())
            Details::ThrowStream{reason};
        std::lock_guard<std::mutex> lock(mutex_);
        refresh();
        values_[utf8Of(key)] = utf8Of(value);
        write();
    }

private:
    void refresh()
    {
        const FileIdentity now = identityOf(path_);
        if (now == read_)
            return;
        values_.clear();
        if (now.exists) {
            std::ifstream in(path_, std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                const size_t tab = line.find('\t');
                if (tab != std::string::npos)
                    values_[unescaped(line.substr(0, tab))] = unescaped(line.substr(tab + 1));
            }
        }
        read_ = now;
    }

    void write()
    {
        makeDirectories(path_);
        static std::atomic<unsigned> serial{0};
        const std::string temporary = path_ + ".tmp." + std::to_string(::getpid()) + "." +
                                      std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            for (const auto& [key, value] : values_)
                out << escaped(key) << '\t' << escaped(value) << '\n';
            out.flush();
            if (!out)
                Details::ThrowStream("Unable to write ") << temporary;
        }
        if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
            SysErr err = SysErr::getLastError();
            std::remove(temporary.c_str());
            Details::ThrowStream("Unable to replace ") << path_ << ": " << err;
        }
        read_ = identityOf(path_);
    }

    const std::string path_;
    std::mutex mutex_;
    std::map<std::string, std::string> values_; // guarded by mutex_
    FileIdentity read_;                         // guarded by mutex_
};

} // namespace

MacRef<DefaultsSuite> DefaultsSuite::open(const std::string& suiteName)
{
    return makeMacObject<FileDefaultsSuite>(StandIn::defaultsFilePath(suiteName));
}

namespace StandIn {

std::string defaultsFilePath(const std::string& suiteName)
{
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        Details::ThrowStream("No home directory for the defaults suite ") << suiteName;
    return std::string(home) + "/.veyr-standin/defaults/" + suiteName;
}

void refuseDefaultsWrites(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(refusalMutex);
    refusal = reason;
}

} // namespace StandIn
} // namespace Veyr
