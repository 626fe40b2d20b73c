// The analytics directory, the event file writer and the install identifier. A batch is
// written under "tmp/" and renamed into place only once every byte reached the file, so a
// reader of the directory never meets half an event file.
#include "client/analytics/AnalyticsEventFile.h"

#include "common/Config.h"
#include "common/Errors.h"
#include "common/FileDescriptor.h"
#include "common/LoadedFile.h"
#include "common/Log.h"
#include "common/Paths.h"
#include "common/SysErr.h"
#include "common/ThrowStream.h"
#include "common/UUID.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Veyr {

namespace {

constexpr char kMagic[] = {'V', 'A', 'E', '0'};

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

    // A count or length field. One the format cannot hold fails, leaving on disk exactly the
    // fields before it.
    void putField(size_t value)
    {
        if (value > kAnalyticsFormatLimit) {
            flush();
            Details::ThrowStream("Too big for analytics format: ") << static_cast<unsigned long>(value);
        }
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
        if (::close(fd) != 0 && errno != EINTR)
            Details::ThrowStream("Unable to close ") << path_ << ": " << SysErr::getLastError();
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
    MakeDir(tmpDirectory, false);
    const std::string tmpPath = tmpDirectory + '/' + identifier;
    const std::string finalPath = directory + "events-" + identifier;
    if (Config<ConfigKeys::analyticsLogging>::value())
        Log(LogLevel::Debug) << "Writing " << static_cast<unsigned long>(batch.size()) << " events to " << finalPath;

    auto opened = sysOpen(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!opened.value.valid())
        Details::ThrowStream("Unable to open file: ") << tmpPath;
    EventFileStream out(std::move(opened.value), tmpPath);
    writeBatch(out, batch);
    out.finish();

    if (::rename(tmpPath.c_str(), finalPath.c_str()) != 0)
        Details::ThrowStream("Unable to rename ") << tmpPath << " to " << finalPath << SysErr::getLastError();
}

std::string readOrMakeInstallIdentifier()
{
    const std::string path = analyticsDirectory(true) + "/installid";
    if (auto loaded = loadFileIfExists(path)) {
        // Used as found, line ends and all: another program of the runtime may have written it.
        auto bytes = loaded->mem();
        return bytes.size() == 0 ? std::string()
                                 : std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::string identifier = toString(generateUUID(), false);
    WriteFile(path, identifier.data(), identifier.size());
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
