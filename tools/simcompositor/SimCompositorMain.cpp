// veyr-sim-compositor: runs the simulated compositor until --seconds pass or SIGTERM/SIGINT
// arrives, then removes its socket, blocks and frame-sync semaphores.
#include "SimCompositor.h"

#include "common/RetryOnEintr.h"

#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using VeyrSim::Compositor::Fault;

const char* kUsage =
    "usage: veyr-sim-compositor [options] [SOCKET_PATH]\n"
    "\n"
    "Simulated Veyr compositor: answers the compositor client's requests on the Unix-domain\n"
    "socket SOCKET_PATH (default: the client's COMPOSITOR_CLIENT_PORT path), makes each layer's\n"
    "shared-memory block and posts the layers' frame-sync semaphores. Stops after --seconds, or\n"
    "on SIGTERM or SIGINT, and removes what it created.\n"
    "\n"
    "  --socket PATH          the socket path (instead of SOCKET_PATH)\n"
    "  --resolution WxH       per-eye resolution written into every layer's block (1440x1600)\n"
    "  --fps N                frame-sync posts per second (90; 0 posts none)\n"
    "  --seconds N            run N seconds; 0 (default) runs until a signal\n"
    "  --quiet                do not log the requests received\n"
    "Misbehaviour (MSG is a message type name such as HEARTBEAT, or a number, optionally with\n"
    "':process' or ':layer' to match only requests without or with a GUID; 'any' matches all):\n"
    "  --delay MSG=MS         reply to MSG after MS milliseconds\n"
    "  --hang MSG             never reply to MSG\n"
    "  --close MSG            close the connection after reading MSG, without replying\n"
    "  --close-mid-reply MSG  close the connection halfway through the reply to MSG\n"
    "  --wrong-tag MSG        reply to MSG with another tag\n"
    "  --bad-kind MSG         reply to MSG with an invalid kind byte\n"
    "  --refuse MSG=DETAIL    refuse MSG with the reply detail DETAIL (a name or number)\n"
    "  --wrong-guid MSG       reply to MSG naming another GUID\n"
    "  --wrong-type MSG=TYPE  reply to MSG with the message type TYPE\n"
    "  --empty-reply MSG      reply to MSG with no bytes\n"
    "  --unparsable-reply MSG reply to MSG with bytes that do not parse\n"
    "  --response-bytes MSG=N reply to MSG with a response string of N bytes\n"
    "  --pass-fd MSG          send a descriptor with the reply to MSG\n"
    "  --no-block-name        name no block in layer replies\n"
    "  --block-name NAME      name the block NAME in layer replies\n"
    "  --block-size N         make layer blocks of N bytes\n"
    "  --hold-lock MS         hold each new layer's block lock for MS ms, taken before the reply\n"
    "  --pause-frame-sync     post no frame sync\n"
    "  --restart-every N      stop and start again every N seconds (1 s outage)\n"
    "  --help                 show this text\n";

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "veyr-sim-compositor: %s\n\n%s", message.c_str(), kUsage);
    std::exit(2);
}

// Takes what strtoll takes, leading white space and a '+' (which from_chars refuses), but
// nothing after the digits.
long long parseNumber(const std::string& text, const std::string& what)
{
    const char* p = text.data();
    const char* end = p + text.size();
    while (p != end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (p != end && *p == '+' && (p + 1 == end || p[1] != '-'))
        ++p;
    long long v = 0;
    auto parsed = std::from_chars(p, end, v, 10);
    if (parsed.ec != std::errc() || parsed.ptr != end)
        usageError("not a number for " + what + ": " + text);
    return v;
}

int parseMessageType(const std::string& text)
{
    Veyr::MessageType type;
    if (Veyr::MessageType_Parse(text, &type))
        return type;
    const long long n = parseNumber(text, "message type");
    if (!Veyr::MessageType_IsValid(static_cast<int>(n)))
        usageError("unknown message type: " + text);
    return static_cast<int>(n);
}

// MSG as the usage describes it, into the fault's message type and scope.
void parseTarget(const std::string& text, Fault& fault)
{
    std::string type = text;
    const auto colon = text.find(':');
    if (colon != std::string::npos) {
        const std::string scope = text.substr(colon + 1);
        type = text.substr(0, colon);
        if (scope == "process")
            fault.scope = Fault::Scope::Process;
        else if (scope == "layer")
            fault.scope = Fault::Scope::Layer;
        else
            usageError("unknown scope: " + scope);
    }
    fault.messageType = type == "any" ? Fault::anyMessage : parseMessageType(type);
}

int parseDetail(const std::string& text)
{
    Veyr::CompositorServiceReply::DetailType detail;
    if (Veyr::CompositorServiceReply::DetailType_Parse(text, &detail))
        return detail;
    const long long n = parseNumber(text, "reply detail");
    if (!Veyr::CompositorServiceReply::DetailType_IsValid(static_cast<int>(n)))
        usageError("unknown reply detail: " + text);
    return static_cast<int>(n);
}

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& option, char separator = '=',
                                              const char* form = "NAME=VALUE")
{
    auto at = text.find(separator);
    if (at == std::string::npos)
        usageError(option + " expects " + form + ", got " + text);
    return {text.substr(0, at), text.substr(at + 1)};
}

// Waits for SIGTERM or SIGINT for at most `seconds` (< 0: without limit). True on a signal.
bool waitForSignal(const sigset_t& set, double seconds)
{
    if (seconds < 0)
        return Veyr::retryOnEintr([&] { return sigwaitinfo(&set, nullptr); }) > 0;
    // An interrupted wait starts the whole time again: no signal outside the set has a handler
    // here, so that is as rare as it is harmless.
    const timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    return Veyr::retryOnEintr([&] { return sigtimedwait(&set, nullptr, &ts); }) > 0;
}

} // namespace

int main(int argc, char** argv)
{
    VeyrSim::Compositor::Options options;
    double seconds = 0;
    double restartEvery = 0;
    bool pauseFrameSync = false;
    std::vector<Fault> faults;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(arg + " needs a value");
            return argv[++i];
        };
        using Kind = Fault::Kind;
        // A fault on the requests MSG names.
        auto onMessage = [&](Kind kind, const std::string& target, int64_t v = 0) {
            Fault f;
            f.kind = kind;
            f.value = v;
            parseTarget(target, f);
            faults.push_back(f);
        };
        // A fault on the layers' NEW_CLIENT requests.
        auto onLayers = [&](Kind kind, int64_t v = 0, std::string text = {}) {
            Fault f;
            f.kind = kind;
            f.value = v;
            f.text = std::move(text);
            f.messageType = Veyr::NEW_CLIENT;
            f.scope = Fault::Scope::Layer;
            faults.push_back(f);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--socket") {
            options.socketPath = value();
        } else if (arg == "--resolution") {
            auto [w, h] = splitPair(value(), arg, 'x', "WxH");
            options.width = static_cast<int32_t>(parseNumber(w, arg));
            options.height = static_cast<int32_t>(parseNumber(h, arg));
        } else if (arg == "--fps") {
            options.frameRate = static_cast<double>(parseNumber(value(), arg));
            if (options.frameRate < 0 || options.frameRate > 1000)
                usageError("--fps must lie in 0-1000");
        } else if (arg == "--seconds") {
            seconds = static_cast<double>(parseNumber(value(), arg));
            if (seconds < 0)
                usageError("--seconds must not be negative");
        } else if (arg == "--quiet") {
            options.logRequests = false;
        } else if (arg == "--delay") {
            auto [target, ms] = splitPair(value(), arg);
            onMessage(Kind::Delay, target, parseNumber(ms, arg));
        } else if (arg == "--hang") {
            onMessage(Kind::Hang, value());
        } else if (arg == "--close") {
            onMessage(Kind::CloseBeforeReply, value());
        } else if (arg == "--close-mid-reply") {
            onMessage(Kind::CloseMidReply, value());
        } else if (arg == "--wrong-tag") {
            onMessage(Kind::WrongTag, value());
        } else if (arg == "--bad-kind") {
            onMessage(Kind::BadKind, value());
        } else if (arg == "--refuse") {
            auto [target, detail] = splitPair(value(), arg);
            onMessage(Kind::Refuse, target, parseDetail(detail));
        } else if (arg == "--wrong-guid") {
            onMessage(Kind::WrongGuid, value());
        } else if (arg == "--wrong-type") {
            auto [target, type] = splitPair(value(), arg);
            onMessage(Kind::WrongMessageType, target, parseMessageType(type));
        } else if (arg == "--empty-reply") {
            onMessage(Kind::EmptyPayload, value());
        } else if (arg == "--unparsable-reply") {
            onMessage(Kind::Unparsable, value());
        } else if (arg == "--response-bytes") {
            auto [target, n] = splitPair(value(), arg);
            const long long bytes = parseNumber(n, arg);
            if (bytes < 0 || bytes > 60000)
                usageError("--response-bytes must lie in 0-60000");
            onMessage(Kind::ResponseBytes, target, bytes);
        } else if (arg == "--pass-fd") {
            onMessage(Kind::PassDescriptor, value());
        } else if (arg == "--no-block-name") {
            onLayers(Kind::NoBlockName);
        } else if (arg == "--block-name") {
            onLayers(Kind::OtherBlockName, 0, value());
        } else if (arg == "--block-size") {
            const long long bytes = parseNumber(value(), arg);
            if (bytes < 1)
                usageError("--block-size needs at least 1 byte");
            onLayers(Kind::UndersizedBlock, bytes);
        } else if (arg == "--hold-lock") {
            const long long ms = parseNumber(value(), arg);
            if (ms < 0)
                usageError("--hold-lock must not be negative");
            onLayers(Kind::HoldBlockLock, ms);
        } else if (arg == "--pause-frame-sync") {
            pauseFrameSync = true;
        } else if (arg == "--restart-every") {
            restartEvery = static_cast<double>(parseNumber(value(), arg));
            if (restartEvery < 2)
                usageError("--restart-every needs at least 2 seconds");
        } else if (!arg.empty() && arg[0] == '-') {
            usageError("unknown option " + arg);
        } else if (options.socketPath.empty()) {
            options.socketPath = arg;
        } else {
            usageError("more than one socket path");
        }
    }

    // The signals are taken synchronously by this thread; every thread started later
    // inherits the mask, so none of them is interrupted by them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        VeyrSim::Compositor::SimCompositor compositor(options);
        for (const auto& f : faults)
            compositor.addFault(f);
        compositor.setFrameSyncPaused(pauseFrameSync);
        compositor.start();

        const bool limited = seconds > 0;
        double left = seconds;
        for (;;) {
            double slice = limited ? left : -1;
            if (restartEvery > 0 && (slice < 0 || slice > restartEvery))
                slice = restartEvery;
            if (waitForSignal(set, slice))
                break;
            left -= slice;
            if (limited && left <= 0)
                break;
            if (restartEvery <= 0)
                continue;
            // A restart: the compositor goes away for a second, as a crashed and relaunched one
            // would, and forgets every registration.
            compositor.stop();
            if (waitForSignal(set, 1.0))
                break;
            left -= 1.0;
            if (limited && left <= 0)
                break;
            compositor.start();
        }
        compositor.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veyr-sim-compositor: cannot run: %s\n", e.what());
        return 1;
    }
    return 0;
}
