// The analytics directory, the event file writer and the install identifier. A batch is
// written under "tmp/" and renamed into place only once every byte reached the file, so a
// reader of the directory never meets half an event file. Every file here is opened without
// following a link and without waiting on a FIFO, and only a regular file is used; "tmp" is
// reached from the analytics directory's descriptor and never through a link, so a link put
// there cannot send the events elsewhere.
#include "client/analytics/AnalyticsEventFile.h"

#include "common/Config.h"
#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/Optional.h"
#include "common/Log.h"
#include "common/Paths.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/UUID.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Veyr {

namespace {

constexpr char kMagic[] = {'V', 'A', 'E', '0'};

// A link at a path under the analytics directory is never followed, so nothing is read or made
// outside it; a FIFO or device at such a path is opened without blocking and then refused.
constexpr int kAnalyticsOpenFlags = O_NOFOLLOW | O_NONBLOCK;

// The longest install identifier used as found; a longer one is replaced. Ours are 36 bytes.
constexpr size_t kLongestInstallIdentifier = 256;

bool isRegularFile(const FileDescriptor& file)
{
    struct stat info {};
    if (::fstat(file.get(), &info) == -1) {
        const int error = errno; // before the message allocates
        Details::ThrowStream("fstat(") << file.get() << "): " << getErrorString(error);
    }
    return S_ISREG(info.st_mode);
}

// Removes a temporary file at the end of its scope unless it was renamed into place: by name
// in the directory of directoryFd when that is given (the descriptor outlives this), else by
// path.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path, int directoryFd = AT_FDCWD, std::string name = {})
        : path_(std::move(path)), name_(std::move(name)), directoryFd_(directoryFd)
    {
    }
    ~TemporaryFile()
    {
        if (!kept_)
            ::unlinkat(directoryFd_, name_.empty() ? path_.c_str() : name_.c_str(), 0);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    std::string name_;
    int directoryFd_;
    bool kept_ = false;
};

FileDescriptor openDirectory(const std::string& path)
{
    auto opened = sysOpen(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (opened.err)
        Details::ThrowStream("unable to open directory ") << path << ": " << opened.err;
    return std::move(opened.value);
}

// "tmp" in the analytics directory, made when missing, as a descriptor. Only a directory of
// its own is used: a link there (to a directory anywhere) or any other file is refused.
FileDescriptor openTemporaryDirectory(const FileDescriptor& analytics, const std::string& path)
{
    if (::mkdirat(analytics.get(), "tmp", 0777) != 0 && errno != EEXIST) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("unable to make directory ") << path << ": " << err;
    }
    const int fd = ::openat(analytics.get(), "tmp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("unable to make directory ") << path << ": " << err;
    }
    return FileDescriptor(fd);
}

// Enough for many small events per write(2), small enough to stay off the heap's slow paths.
constexpr size_t kWriteChunk = 64 * 1024;

// The bytes of one event file on their way to its temporary path. Writes are buffered; every
// write, the last flush and the close are checked, since a short write (a full disk, a file
// size limit) would otherwise be renamed into place as if it were whole.
class EventFileStream {
public:
    EventFileStream(FileDescriptor file, const std::string& path) : file_(std::move(file)), path_(path)
    {
        buffer_.reserve(kWriteChunk);
    }

    // A count or length field. One the format cannot hold fails the file.
    void putField(size_t value)
    {
        if (value > kAnalyticsFormatLimit)
            Details::ThrowStream("Too big for analytics format: ") << static_cast<unsigned long>(value);
        const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
        putBytes(bytes, sizeof bytes);
    }

    void putString(const std::string& text)
    {
        putField(text.size());
        putBytes(text.data(), text.size());
    }

    void putBytes(const char* data, size_t size)
    {
        buffer_.append(data, size);
        if (buffer_.size() >= kWriteChunk)
            flush();
    }

    void finish()
    {
        flush();
        int fd = file_.release();
        if (::close(fd) != 0 && errno != EINTR) {
            const SysErr err = SysErr::getLastError(); // before the message allocates
            Details::ThrowStream("Unable to close ") << path_ << ": " << err;
        }
    }

private:
    void flush()
    {
        if (buffer_.empty())
            return;
        SysErr err = file_.blockingWrite(MemBuf<const void>(buffer_.data(), buffer_.size()));
        if (err)
            Details::ThrowStream("Unable to write ") << path_ << ": " << err;
        buffer_.clear();
    }

    FileDescriptor file_;
    const std::string& path_;
    std::string buffer_;
};

void writeBatch(EventFileStream& out, const EventBatch& batch)
{
    out.putBytes(kMagic, sizeof kMagic);
    out.putField(batch.size());
    for (const Event& event : batch) {
        out.putString(event.name);
        out.putField(event.params.size());
        for (const auto& [key, value] : event.params) {
            out.putString(key);
            out.putString(value);
        }
    }
}

void writeEventFile(const EventBatch& batch)
{
    if (batch.empty())
        Details::ThrowStream("persistToDisk invoked while empty");
    const std::string identifier = toString(generateUUID(), false);
    const std::string directory = analyticsDirectory(true) + '/';
    const std::string tmpDirectory = directory + "tmp";
    const std::string tmpPath = tmpDirectory + '/' + identifier;
    const std::string finalName = "events-" + identifier;
    const std::string finalPath = directory + finalName;
    const FileDescriptor analytics = openDirectory(directory);
    const FileDescriptor tmp = openTemporaryDirectory(analytics, tmpDirectory);
    if (Config<ConfigKeys::analyticsLogging>::value())
        Log(LogLevel::Debug) << "Writing " << static_cast<unsigned long>(batch.size()) << " events to " << finalPath;

    const int fd = ::openat(tmp.get(), identifier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | kAnalyticsOpenFlags,
                            0666);
    FileDescriptor opened(fd);
    if (!opened.valid() || !isRegularFile(opened))
        Details::ThrowStream("Unable to open file: ") << tmpPath;
    // A failed write is tried again with a new name: the partial file it leaves goes now.
    TemporaryFile temporary(tmpPath, tmp.get(), identifier);
    EventFileStream out(std::move(opened), tmpPath);
    writeBatch(out, batch);
    out.finish();

    if (::renameat(tmp.get(), identifier.c_str(), analytics.get(), finalName.c_str()) != 0) {
        const SysErr err = SysErr::getLastError(); // before the message allocates
        Details::ThrowStream("Unable to rename ") << tmpPath << " to " << finalPath << err;
    }
    temporary.keep();
}

// The identifier in "installid": absent when there is no file or it may not be read, and when
// what is there cannot serve (reason names why). Never waits on a FIFO, never reads through a
// link, never reads more than an identifier may hold.
Optional<std::string> readInstallIdentifier(const std::string& path, std::string& unusable)
{
    auto opened = sysOpen(path.c_str(), O_RDONLY | kAnalyticsOpenFlags);
    if (opened.err) {
        if (opened.err.is(ENOENT) || opened.err.is(EACCES))
            return {};
        // ELOOP: a link; ENXIO: a socket.
        if (opened.err.is(ELOOP) || opened.err.is(ENXIO)) {
            unusable = "not a regular file";
            return {};
        }
        Details::ThrowStream("open: ") << opened.err;
    }
    if (!isRegularFile(opened.value)) {
        unusable = "not a regular file";
        return {};
    }
    // Read one byte past the limit, so that a file grown since it was opened is seen as too long.
    std::string text(kLongestInstallIdentifier + 1, '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(opened.value.get(), &text[done], text.size() - done);
        if (n == -1) {
            const int error = errno; // before the message allocates
            if (error == EINTR)
                continue;
            Details::ThrowStream("read: ") << getErrorString(error);
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (done > kLongestInstallIdentifier) {
        unusable = "longer than " + std::to_string(kLongestInstallIdentifier) + " bytes";
        return {};
    }
    text.resize(done);
    return Optional<std::string>(std::move(text));
}

// The identifier in a new file beside path, closed and whole; removed when the result goes.
std::unique_ptr<TemporaryFile> writeTemporaryIdentifier(const std::string& path, const std::string& identifier)
{
    auto temporary = std::make_unique<TemporaryFile>(path + ".tmp-" + toString(generateUUID(), false));
    auto opened = sysOpen(temporary->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | kAnalyticsOpenFlags, 0666);
    if (!opened.value.valid())
        Details::ThrowStream("unable to open file");
    SysErr err = opened.value.blockingWrite(MemBuf<const void>(identifier.data(), identifier.size()));
    if (err)
        Details::ThrowStream("write failed: ") << err.text();
    int fd = opened.value.release();
    if (::close(fd) != 0 && errno != EINTR) {
        const int error = errno; // before the message allocates
        Details::ThrowStream("close failed: ") << getErrorString(error);
    }
    return temporary;
}

// Puts the identifier at path whole or not at all: written to a new file beside it, then renamed
// over whatever is there (a link is replaced, never followed; an empty directory is removed).
// Throws "Error writing " + path + ": " + the reason.
void replaceInstallIdentifier(const std::string& path, const std::string& identifier)
{
    try {
        auto temporary = writeTemporaryIdentifier(path, identifier);
        if (::rename(temporary->path().c_str(), path.c_str()) != 0) {
            const int error = errno;
            if (error != EISDIR || ::rmdir(path.c_str()) != 0 || ::rename(temporary->path().c_str(), path.c_str()) != 0)
                Details::ThrowStream("rename failed: ") << getErrorString(error);
        }
        temporary->keep();
    } catch (...) {
        Details::ThrowStream("Error writing ") << path << ": " << CurrentExceptionMessage();
    }
}

// Puts the identifier at path, whole, only if nothing is there: a hard link to the written file
// is made only when the name is free, so of processes that all found no identifier exactly one
// publishes its own. False when something was there first (or the file system has no hard
// links); throws "Error writing " + path + ": " + the reason.
bool publishInstallIdentifier(const std::string& path, const std::string& identifier)
{
    bool published = false;
    try {
        auto temporary = writeTemporaryIdentifier(path, identifier);
        published = ::link(temporary->path().c_str(), path.c_str()) == 0;
        const int error = errno;
        if (!published && error != EEXIST && error != EPERM && error != ENOTSUP && error != EMLINK)
            Details::ThrowStream("link failed: ") << getErrorString(error);
    } catch (...) {
        Details::ThrowStream("Error writing ") << path << ": " << CurrentExceptionMessage();
    }
    return published;
}

std::string readOrMakeInstallIdentifier()
{
    const std::string path = analyticsDirectory(true) + "/installid";
    std::string unusable;
    // Used as found, line ends and all: another program of the runtime may have written it.
    if (auto found = readInstallIdentifier(path, unusable))
        return std::move(*found);
    std::string identifier = toString(generateUUID(), false);
    if (unusable.empty()) {
        // None yet: processes starting together on a new install race to publish theirs, and
        // each uses what was published, the winner's, so that all record the one in the file.
        publishInstallIdentifier(path, identifier);
        if (auto found = readInstallIdentifier(path, unusable))
            return std::move(*found);
        // There but not ours to read, or taken away again: replaced, as an unusable one is.
    }
    if (!unusable.empty())
        Log(LogLevel::Warning) << "Replacing the analytics install identifier " << path << ": " << unusable;
    replaceInstallIdentifier(path, identifier);
    return identifier;
}

} // namespace

std::string analyticsDirectory(bool create)
{
    std::string directory = CommonAppDataPath(create) + "Analytics";
    if (create)
        MakeDir(directory, false);
    return directory;
}

bool persistToDisk(EventBatch& batch)
{
    try {
        writeEventFile(batch);
        return true;
    } catch (...) {
        Log(LogLevel::Error) << "Unable to write analytics file: " << CurrentExceptionMessage();
        return false;
    }
}

std::string installIdentifier()
{
    // A throwing initialiser leaves the value unset, so the next caller tries again.
    static const std::string identifier = readOrMakeInstallIdentifier();
    return identifier;
}

} // namespace Veyr
