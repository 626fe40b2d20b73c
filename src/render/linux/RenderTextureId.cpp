// Exporting a render texture's memory on a socket of its own, importing it from another
// process, and the record and log forms of the identifier.
#include "render/RenderTextureId.h"
#include "render/linux/RenderTextureIdState.h"
#include "render/linux/TextureDescriptorKind.h"

#include "ServerClientCommon/RemoteRequester.h"
#include "common/Config.h"
#include "common/Errors.h"
#include "common/Log.h"
#include "common/ThrowStream.h"
#include "common/linux/LinuxConfigKeys.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace Veyr {

namespace {

// The one operation of the texture-sharing exchange: "send me the memory".
enum class TextureSharingOp : uint8_t { RequestMemory = 'A' };

// The reply: op (byte 0), origFd (1-4), padding (5-8, never read), deviceMemorySize (9-16),
// width (17-20), height (21-24); little-endian.
constexpr size_t replySize = 25;
constexpr size_t replyOrigFd = 1;
constexpr size_t replyMemorySize = 9;
constexpr size_t replyWidth = 17;
constexpr size_t replyHeight = 21;

// The import's budget when the exporter cannot be reached.
constexpr std::chrono::milliseconds importTimeout{100};
// The whole import, reply included, against an exporter that took the request and never
// answers. Longer than the connection's budget: an exporter that is merely busy (several
// importers, a loaded machine) still answers within it.
constexpr std::chrono::milliseconds importReplyTimeout{1000};

constexpr size_t maxSocketPath = sizeof(sockaddr_un::sun_path); // 108
constexpr size_t socketNameLength = 36;                         // the text of a UUID


void putLittleEndian(std::string& out, size_t at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t getLittleEndian(const std::string& in, size_t at, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

std::string makeReply(int32_t origFd, uint64_t deviceMemorySize, glm::ivec2 size)
{
    std::string reply(replySize, '\0');
    reply[0] = static_cast<char>(TextureSharingOp::RequestMemory);
    putLittleEndian(reply, replyOrigFd, static_cast<uint32_t>(origFd), 4);
    putLittleEndian(reply, replyMemorySize, deviceMemorySize, 8);
    putLittleEndian(reply, replyWidth, static_cast<uint32_t>(size.x), 4);
    putLittleEndian(reply, replyHeight, static_cast<uint32_t>(size.y), 4);
    return reply;
}

// What the socket's threads serve: a reply made once, and a duplicate of the memory's
// descriptor of their own. The id closes its descriptor when it goes, possibly while a client
// thread is still between the callback and the send; the number the reply carries must never
// be one that is closed by then, or reused for another file.
struct ServedTexture {
    std::string reply;
    FileDescriptor memory;
};

RemoteResponse serveRequest(const ServedTexture& served, MemBuf<unsigned char const> payload)
{
    if (payload.size() != 1)
        Details::ThrowStream("Invalid message for texture export op");
    if (payload[0] != static_cast<unsigned char>(TextureSharingOp::RequestMemory))
        Details::ThrowStream("Unknown code for TextureSharingOp: ") << static_cast<unsigned>(payload[0]);
    RemoteResponse response;
    response.payload = served.reply;
    if (served.memory.valid()) {
        // Owned by the response, which the responder closes once it has been sent.
        int copy = ::fcntl(served.memory.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            SysErr e = SysErr::getLastError();
            Details::ThrowStream("Unable to duplicate texture memory descriptor: ") << e;
        }
        response.receivedFd.reset(copy);
        response.passFd = copy;
    }
    return response;
}

// How long the socket path is that the responder makes of the expanded setting: a directory
// (an existing one, or any value ending in '/') gets a socket named by a UUID inside it.
size_t socketPathLength(const std::string& expanded)
{
    if (expanded.empty())
        return 0;
    if (expanded.back() == '/')
        return expanded.size() + socketNameLength;
    if (isDirectory(expanded))
        return expanded.size() + 1 + socketNameLength;
    return expanded.size();
}

// The folder `name` inside the open folder `parent`, made when missing, opened only as a
// folder of this user's alone: not a link, owned by the user, mode 0700. Whoever else could
// write in it could swap its entries for links to places of their choosing, between this check
// and the binding of a socket by its path. Throws why not; `path` names it in the message.
FileDescriptor openPrivateFolder(const FileDescriptor& parent, const char* name, const std::string& path)
{
    bool made = ::mkdirat(parent.get(), name, 0700) == 0;
    if (!made) {
        SysErr e = SysErr::getLastError();
        if (!e.is(EEXIST))
            Details::ThrowStream("Unable to create directory ") << path << ": " << e;
    }
    // Relative to the parent already checked, and never through a link: the entry checked is
    // the one opened, and the one the next step is made in.
    FileDescriptor folder(::openat(parent.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!folder.valid()) {
        if (::fstatat(parent.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
            !S_ISLNK(info.st_mode))
            Details::ThrowStream("Path already exists and is not a directory: ") << path;
        Details::ThrowStream("Render-texture socket directory is not a directory of this user: ") << path;
    }
    // A umask may have taken bits from the folder just made.
    if (made && ::fstat(folder.get(), &info) == 0 && (info.st_mode & 0777) != 0700)
        ::fchmod(folder.get(), 0700);
    if (::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 0777) != 0700)
        Details::ThrowStream("Render-texture socket directory is not a directory of this user: ") << path;
    return folder;
}

// $XDG_RUNTIME_DIR/veyr/RenderTextures/, made private to the user when missing. Its sockets
// hand out our memory, so the runtime directory must be the user's and writable by nobody
// else, and each folder below it the user's alone; a folder someone else made, or could have
// replaced, is not used. Throws why it cannot serve.
std::string runtimeSocketDirectory()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        Details::ThrowStream("XDG_RUNTIME_DIR is not set");
    std::string base = runtime;
    if (base[0] != '/')
        Details::ThrowStream("XDG_RUNTIME_DIR is not an absolute path: ") << base;
    // O_PATH: a folder of another user is recognised as such even when it cannot be read.
    FileDescriptor top(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info{};
    if (!top.valid() || ::fstat(top.get(), &info) != 0 || !S_ISDIR(info.st_mode))
        Details::ThrowStream("XDG_RUNTIME_DIR is not a directory: ") << base;
    if (info.st_uid != ::geteuid())
        Details::ThrowStream("XDG_RUNTIME_DIR is not owned by this user: ") << base;
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        Details::ThrowStream("XDG_RUNTIME_DIR is writable by other users: ") << base;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string directory = base + "/veyr/RenderTextures/";
    if (directory.size() + socketNameLength > maxSocketPath)
        Details::ThrowStream("XDG_RUNTIME_DIR gives socket paths that are too long as well: ") << base;
    const FileDescriptor veyr = openPrivateFolder(top, "veyr", base + "/veyr");
    openPrivateFolder(veyr, "RenderTextures", base + "/veyr/RenderTextures");
    return directory;
}

// RENDER_TEXTURE_PORTS_DIR as the responder is to use it: the setting, or, when the socket
// paths it gives would not fit a socket address (a long home directory does that to the
// default), the directory under XDG_RUNTIME_DIR. The record carries whichever path is bound.
std::string renderTextureSocketSetting()
{
    const std::string configured = Config<ConfigKeys::renderTexturePortsDir>::value();
    if (configured.empty())
        return configured; // the responder refuses it
    const std::string expanded = expandRemoteVars(configured);
    if (socketPathLength(expanded) <= maxSocketPath)
        return configured;
    try {
        std::string directory = runtimeSocketDirectory();
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            Log(LogLevel::Warning) << ConfigKeys::renderTexturePortsDir << " (" << expanded
                                   << ") gives socket paths longer than "
                                   << static_cast<unsigned>(maxSocketPath)
                                   << " bytes; render-texture sockets go to " << directory << " instead";
        return directory;
    } catch (...) {
        Log(LogLevel::Error) << ConfigKeys::renderTexturePortsDir << " (" << expanded
                             << ") gives socket paths longer than " << static_cast<unsigned>(maxSocketPath)
                             << " bytes, and XDG_RUNTIME_DIR offers no place for them: " << CurrentExceptionMessage();
        return configured; // refused by the responder as too long
    }
}

// A new id's state, owned through the id's deleter.
std::unique_ptr<RenderTextureIdState, RenderTextureIdStateDeleter> makeState()
{
    return std::unique_ptr<RenderTextureIdState, RenderTextureIdStateDeleter>(
        std::make_unique<RenderTextureIdState>().release());
}

} // namespace

void RenderTextureIdStateDeleter::operator()(RenderTextureIdState* state) const noexcept
{
    std::default_delete<RenderTextureIdState>()(state);
}

RenderTextureId::RenderTextureId(AppLifecycleManager& alm, FileDescriptor memory, uint64_t deviceMemorySize,
                                 glm::ivec2 size)
    : state_(makeState())
{
    RenderTextureIdState& state = *state_;
    state.owningFd = std::move(memory);
    state.origFd = state.owningFd.get();
    state.deviceMemorySize = deviceMemorySize;
    state.size = size;
    auto served = std::make_shared<ServedTexture>();
    served->reply = makeReply(state.origFd, state.deviceMemorySize, state.size);
    if (state.owningFd.valid()) {
        int copy = ::fcntl(state.owningFd.get(), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            SysErr e = SysErr::getLastError();
            Details::ThrowStream("Unable to duplicate texture memory descriptor: ") << e;
        }
        served->memory.reset(copy);
    }

    state.responder = RemoteResponder::make(
        alm, ConfigOption<std::string>{&renderTextureSocketSetting, &Config<ConfigKeys::renderTexturePortsDir>::set},
        RemoteClients::SameUserOrRoot);
    if (!state.responder)
        Details::ThrowStream("RenderTextureId: could not spawn remote responder");
    // The callback holds no reference to the id, which may move or go while clients are served.
    state.responder->setCallback([served](MemBuf<unsigned char const> payload, FileDescriptor requestFd) {
        requestFd.reset(); // a request carries no descriptor; one that does is closed unread
        return serveRequest(*served, payload);
    });
}

RenderTextureId::RenderTextureId(AppLifecycleManager& alm, RenderTextureIdSharedMem record)
{
    if (Details::recordNamesTexture(record)) {
        index_ = record.index;
        state_ = makeState();
        state_->alm = &alm;
        state_->path = record.getPath();
        importSharedTextureInfo();
        return;
    }
    Log(LogLevel::Error) << "RenderTextureId: construction failed, proceeding with invalid id";
}

RenderTextureId::~RenderTextureId() = default;

bool RenderTextureId::isValid() const { return state_ && (state_->isExported() || state_->isImported()); }

glm::ivec2 RenderTextureId::getSize() const { return isValid() ? state_->size : glm::ivec2(0, 0); }

uint64_t RenderTextureId::getDeviceMemorySize() const { return state_ ? state_->deviceMemorySize : 0; }

int32_t RenderTextureId::origFd() const { return state_ ? state_->origFd : -1; }

int32_t RenderTextureId::transFd() const { return state_ ? state_->transFd : -1; }

FileDescriptor RenderTextureId::leak() { return state_ ? std::move(state_->owningFd) : FileDescriptor(); }

RenderTextureId::RenderTextureId(RenderTextureId&& other) noexcept
    : state_(std::move(other.state_)), index_(std::exchange(other.index_, 0))
{
}

RenderTextureId& RenderTextureId::operator=(RenderTextureId&& other) noexcept
{
    if (this != &other) {
        // What the target held goes first (its state's socket before its descriptor).
        state_.reset();
        state_ = std::move(other.state_);
        index_ = std::exchange(other.index_, 0);
    }
    return *this;
}

void RenderTextureId::importSharedTextureInfo()
{
    const bool imported = state_ && state_->isImported();
    if (state_ && state_->isExported())
        Details::ThrowStream(
            "RenderTextureId: shared texture should not be imported from the exporting process itself");
    if (!imported)
        Details::ThrowStream("RenderTextureId: `getSharedTextureInfo` called from an invalid instance");
    RenderTextureIdState& state = *state_;

    // A connection of its own for every import, made and closed on this thread. A reply that
    // comes after the import gave up is dropped with the connection, which closes the
    // descriptor it carried.
    const std::string request(1, static_cast<char>(TextureSharingOp::RequestMemory));
    Optional<RemoteResponse> response =
        requestOnce("RenderTextureId", *state.path, RemoteRequestType::Plain, request, importTimeout, importReplyTimeout);
    if (!response)
        Details::ThrowStream("Failed to import texture");
    // The received descriptor is owned by the response from here on, so every refusal below
    // closes it.
    const std::string& reply = response->payload;
    if (!response->receivedFd.valid())
        Details::ThrowStream("Expected fd when importing texture: ") << static_cast<unsigned long long>(reply.size());
    struct stat received{};
    if (::fstat(response->receivedFd.get(), &received) != 0)
        Details::ThrowStream("Invalid shared texture descriptor: ") << std::strerror(errno);
    // A character device that passes is a GPU driver's own device file, the driver's to check:
    // its import looks the descriptor up as one of its own files.
    const bool gpuDeviceFile = S_ISCHR(received.st_mode);
    if (const char* kind = Details::refusedTextureDescriptorKind(
            received.st_mode, received.st_rdev, gpuDeviceFile ? Details::readDeviceList() : std::string()))
        Details::ThrowStream("Invalid shared texture descriptor: ") << kind;
    if (reply.size() < replySize)
        Details::ThrowStream("Message for texture sharing op too short");
    const auto op = static_cast<unsigned char>(reply[0]);
    if (op != static_cast<unsigned char>(TextureSharingOp::RequestMemory))
        Details::ThrowStream("Unknown code for TextureSharingOp: ") << static_cast<unsigned>(op);

    const uint64_t memorySize = getLittleEndian(reply, replyMemorySize, 8);
    const glm::ivec2 size(static_cast<int32_t>(getLittleEndian(reply, replyWidth, 4)),
                          static_cast<int32_t>(getLittleEndian(reply, replyHeight, 4)));
    // The backends size their import by these; a texture with no pixels or no memory is a
    // broken or hostile exporter, refused before anything is kept.
    if (size.x <= 0 || size.y <= 0 || memorySize == 0)
        Details::ThrowStream("Invalid shared texture: size ") << size.x << "x" << size.y << ", deviceMemorySize "
                                                              << static_cast<unsigned long long>(memorySize);
    // The backends map the memory at the size the reply claims: a file shorter than that faults
    // on the first access past its end, in the driver's threads. Memory files and dma-bufs both
    // answer their size to a seek to the end. A file the exporter shrinks after this check can
    // still fault. A device file's seek tells nothing of the memory behind it (DRM's answers its
    // position, NVIDIA's control file cannot seek): the driver that owns it sizes its own memory.
    if (!gpuDeviceFile) {
        const off_t fileSize = ::lseek(response->receivedFd.get(), 0, SEEK_END);
        if (fileSize < 0)
            Details::ThrowStream("Invalid shared texture descriptor: size unknown: ") << std::strerror(errno);
        if (static_cast<uint64_t>(fileSize) < memorySize)
            Details::ThrowStream("Invalid shared texture: memory of ")
                << static_cast<long long>(fileSize) << " bytes, deviceMemorySize "
                << static_cast<unsigned long long>(memorySize);
    }

    state.origFd = static_cast<int32_t>(getLittleEndian(reply, replyOrigFd, 4));
    state.transFd = response->receivedFd.get();
    state.owningFd = std::move(response->receivedFd);
    state.deviceMemorySize = memorySize;
    state.size = size;
}

// Written every submitted frame: one look at the id's kind serves both the check and the
// path, and the index drawn once is read in place.
RenderTextureIdSharedMem RenderTextureId::toSharedMem() const
{
    const std::string* served = !state_                ? nullptr
                                : state_->isExported() ? &state_->responder->port()
                                : state_->isImported() ? &*state_->path
                                                       : nullptr;
    if (!served)
        Details::ThrowStream("toSharedMem called on invalid RenderTextureId");
    RenderTextureIdSharedMem record; // all zeros
    record.magic[0] = RenderTextureIdSharedMem::magic0;
    record.magic[1] = RenderTextureIdSharedMem::magic1;
    record.index = drawnIndex();
    const std::string& path = *served;
    if (path.size() > RenderTextureIdSharedMem::maxPathLength)
        Details::ThrowStream("RenderTextureId: cannot export as path length exceeds ")
            << static_cast<unsigned>(RenderTextureIdSharedMem::maxPathLength) << ": " << path;
    // The zeros after it are its NUL; a path that fills the field has none.
    std::memcpy(record.path, path.data(), path.size());
    return record;
}

bool RenderTextureId::isSame(const RenderTextureIdSharedMem& record) const
{
    if (!isValid())
        return false;
    // The responder's socket for an exported id, the record's path for an imported one.
    const std::string& socketPath = state_->isExported() ? state_->responder->port() : *state_->path;
    return socketPath == record.getPath();
}

void RenderTextureId::appendOwnFields(Details::TextBuilder& b) const
{
    // Called for valid ids only, which hold their state.
    const RenderTextureIdState& state = *state_;
    append(b, ", owningFd=");
    append(b, state.owningFd.get());
    append(b, ", origFd=");
    append(b, state.origFd);
    append(b, ", transFd=");
    append(b, state.transFd);
    append(b, ", deviceMemorySize=");
    append(b, static_cast<unsigned long long>(state.deviceMemorySize));
    append(b, ", size=");
    append(b, state.size.x);
    append(b, "x");
    append(b, state.size.y);
    if (state.isImported()) {
        append(b, ", path=");
        append(b, *state.path);
    }
}

// The macOS members, declared for both libraries: a program built against the installed header
// links on Linux too, where no surface exists.
RenderTextureId::RenderTextureId(glm::ivec2)
{
    Details::ThrowStream("RenderTextureId: surfaces exist only on macOS");
}

MacPlatform::MacSurface* RenderTextureId::surface() const { return nullptr; }

} // namespace Veyr
