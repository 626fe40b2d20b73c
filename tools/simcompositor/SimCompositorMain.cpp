// veyr-sim-compositor: runs the simulated compositor until --seconds pass or SIGTERM/SIGINT
// arrives, then removes its socket, blocks and frame-sync semaphores.
#include "SimCompositor.h"

#include "SimCommandLine.h"
#include "SimVulkan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using VeyrSim::Compositor::Fault;

// Written by hand apart from the parsing, so an option added to parseFaultOption or
// parseCommandLine must be added here as well. The fault kinds StallMidReply and AwaitRelease have
// no option, and nothing in this program calls releaseReplies, which a reply held by AwaitRelease
// waits for.
const char* kUsage =
    "usage: veyr-sim-compositor [options] [SOCKET_PATH]\n"
    "\n"
    "Simulated Veyr compositor: answers the compositor client's requests on the Unix-domain\n"
    "socket SOCKET_PATH (default: the client's COMPOSITOR_CLIENT_PORT path), makes each layer's\n"
    "shared-memory block and posts the layers' frame-sync semaphores. Once per frame it reads the\n"
    "frames clients published, imports their render textures into a lavapipe device of its own\n"
    "and renders into mirror layers' textures. Stops after --seconds, or on SIGTERM or\n"
    "SIGINT, and removes what it created.\n"
    "\n"
    "  --socket PATH          the socket path (instead of SOCKET_PATH)\n"
    "  --resolution WxH       per-eye resolution written into every layer's block (1440x1600)\n"
    "  --fps N                frame-sync posts per second (90; 0 posts none)\n"
    "  --seconds N            run N seconds; 0 (default) runs until a signal\n"
    "  --quiet                do not log the requests received\n"
    "  --macos-blocks         make and read layer blocks in the macOS form (1008 bytes, a spin-lock\n"
    "                         word, records naming surfaces by number); frames are then looked up,\n"
    "                         not imported, and mirror layers get no images\n"
    "  --png-dir DIR          write the frames read as PNG files into DIR (made if missing):\n"
    "                         GUID-left.png and GUID-right.png hold each layer's latest image,\n"
    "                         GUID-EYE-frame-N.png its first four\n"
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

// Shared by all the parsing below. The parsers count on fail not returning: they have no error
// result of their own and would carry on with the bad value.
const VeyrSim::CommandLine commandLine{"veyr-sim-compositor", kUsage};

// Tries the text as an enumeration name first and as a number second, so both "HEARTBEAT" and its
// number give the same type. Numbers the enumeration lacks are refused here, while the command
// line is read, instead of surfacing later as an exception from addFault.
int parseMessageType(const std::string& text)
{
    Veyr::MessageType type;
    if (Veyr::MessageType_Parse(text, &type))
        return type;
    const long long n = commandLine.number(text, "message type");
    if (!Veyr::MessageType_IsValid(static_cast<int>(n)))
        commandLine.fail("unknown message type: " + text);
    return static_cast<int>(n);
}

// MSG as the usage describes it, into the fault's message type and scope.
void parseTarget(const std::string& text, Fault& fault)
{
    // Without a colon the whole text is the type and the fault keeps its default scope, Any.
    // "NEW_CLIENT:layer" splits into the type "NEW_CLIENT" and the scope Layer. The split is at
    // the first colon, so "HEARTBEAT:layer:x" is refused for the scope "layer:x".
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
            commandLine.fail("unknown scope: " + scope);
    }
    // "any" is handled before the enumeration is asked, because it is no message type. It still
    // combines with a scope: "any:process" matches every request that carries no GUID.
    fault.messageType = type == "any" ? Fault::anyMessage : parseMessageType(type);
}

// Takes a name or a number in the same way as parseMessageType. The number must be one the
// enumeration knows, since addFault throws for a Refuse fault with any other detail.
int parseDetail(const std::string& text)
{
    Veyr::CompositorServiceReply::DetailType detail;
    if (Veyr::CompositorServiceReply::DetailType_Parse(text, &detail))
        return detail;
    const long long n = commandLine.number(text, "reply detail");
    if (!Veyr::CompositorServiceReply::DetailType_IsValid(static_cast<int>(n)))
        commandLine.fail("unknown reply detail: " + text);
    return static_cast<int>(n);
}

// What the command line asks for: the compositor's options, its misbehaviour and how long to run.
struct ProgramOptions {
    bool help = false;
    VeyrSim::Compositor::Options compositor;
    double seconds = 0;
    double restartEvery = 0;
    bool pauseFrameSync = false;
    // Kept in command-line order and added one by one in run, because the compositor's Options has
    // no place for them.
    std::vector<Fault> faults;
};

// Reads one misbehaviour option into faults; false when arg is none of them. value() takes the
// option's value from the command line.
bool parseFaultOption(const std::string& arg, const std::function<std::string()>& value, std::vector<Fault>& faults)
{
    using Kind = Fault::Kind;
    // A fault on the requests MSG names.
    auto onMessage = [&](Kind kind, const std::string& target, int64_t v = 0) {
        // The count keeps its default of -1, so a fault from the command line applies to every
        // matching request for as long as the program runs, restarts included.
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
        // Type and scope are fixed, so these options take no MSG. The scope is needed because a
        // process's request without a GUID can have a message type too, and these faults concern a
        // layer's block.
        f.messageType = Veyr::NEW_CLIENT;
        f.scope = Fault::Scope::Layer;
        faults.push_back(f);
    };
    // value() moves on along the command line, so it is called only inside the branch that
    // matched. Calling it before the comparisons would swallow the next argument of an option that
    // is not a fault. "--delay HEARTBEAT=250" gives a Delay fault on HEARTBEAT with the value 250.
    if (arg == "--delay") {
        auto [target, ms] = commandLine.split(value(), arg);
        onMessage(Kind::Delay, target, commandLine.number(ms, arg));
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
        auto [target, detail] = commandLine.split(value(), arg);
        onMessage(Kind::Refuse, target, parseDetail(detail));
    } else if (arg == "--wrong-guid") {
        onMessage(Kind::WrongGuid, value());
    } else if (arg == "--wrong-type") {
        auto [target, type] = commandLine.split(value(), arg);
        // The part before the sign selects requests and the part after it is what their replies
        // claim: "HEARTBEAT=NEW_CLIENT" answers heartbeats with the type NEW_CLIENT. The second
        // part goes straight to parseMessageType, so it accepts neither "any" nor a scope.
        onMessage(Kind::WrongMessageType, target, parseMessageType(type));
    } else if (arg == "--empty-reply") {
        onMessage(Kind::EmptyPayload, value());
    } else if (arg == "--unparsable-reply") {
        onMessage(Kind::Unparsable, value());
    } else if (arg == "--response-bytes") {
        auto [target, n] = commandLine.split(value(), arg);
        const long long bytes = commandLine.number(n, arg);
        if (bytes < 0 || bytes > 60000)
            commandLine.fail("--response-bytes must lie in 0-60000");
        onMessage(Kind::ResponseBytes, target, bytes);
    } else if (arg == "--pass-fd") {
        onMessage(Kind::PassDescriptor, value());
    } else if (arg == "--no-block-name") {
        onLayers(Kind::NoBlockName);
    } else if (arg == "--block-name") {
        // An empty NAME is let through, as OtherBlockName has a meaning of its own for it: a name
        // no region has.
        onLayers(Kind::OtherBlockName, 0, value());
    } else if (arg == "--block-size") {
        const long long bytes = commandLine.number(value(), arg);
        // Zero cannot be passed on as a size, because an undersize of 0 tells the registration
        // code to use the layout's own size.
        if (bytes < 1)
            commandLine.fail("--block-size needs at least 1 byte");
        onLayers(Kind::UndersizedBlock, bytes);
    } else if (arg == "--hold-lock") {
        const long long ms = commandLine.number(value(), arg);
        if (ms < 0)
            commandLine.fail("--hold-lock must not be negative");
        onLayers(Kind::HoldBlockLock, ms);
    } else {
        // Reached without calling value() or touching the list, so the caller can go on testing
        // the same argument.
        return false;
    }
    return true;
}

// Reads the command line; a wrong one ends the program with its message. --help stops reading.
ProgramOptions parseCommandLine(int argc, char** argv)
{
    ProgramOptions options;
    VeyrSim::Compositor::Options& compositor = options.compositor;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures the loop's index by reference and advances it, so the loop does not read the
        // value again as an option. With "--fps 60" at positions 1 and 2, i becomes 2 here and the
        // loop goes on at 3. The next word is taken whatever it looks like, a leading dash
        // included.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                commandLine.fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            // Arguments after --help are not looked at, but those before it have already been
            // handled: a wrong one has ended the program, and --png-dir has made its folder.
            options.help = true;
            return options;
        } else if (arg == "--socket") {
            compositor.socketPath = value();
        } else if (arg == "--resolution") {
            // Split at the 'x', so "1440x1600" gives a width of 1440 and a height of 1600. No
            // range is imposed, since a block with a zero or negative resolution is one of the
            // cases the compositor can present.
            auto [w, h] = commandLine.split(value(), arg, 'x', "WxH");
            compositor.width = static_cast<int32_t>(commandLine.number(w, arg));
            compositor.height = static_cast<int32_t>(commandLine.number(h, arg));
        } else if (arg == "--fps") {
            // number yields whole numbers, so although the rate is a double it has no fraction
            // when it comes from here. Zero is allowed and turns the posts off.
            compositor.frameRate = static_cast<double>(commandLine.number(value(), arg));
            if (compositor.frameRate < 0 || compositor.frameRate > 1000)
                commandLine.fail("--fps must lie in 0-1000");
        } else if (arg == "--seconds") {
            options.seconds = static_cast<double>(commandLine.number(value(), arg));
            if (options.seconds < 0)
                commandLine.fail("--seconds must not be negative");
        } else if (arg == "--png-dir") {
            compositor.pngDirectory = value();
            if (compositor.pngDirectory.empty())
                commandLine.fail("--png-dir needs a folder");
            // Made while the arguments are read, so a bad path is reported before the compositor
            // starts. A folder that is already there is fine, hence the EEXIST test. mkdir makes
            // one level only, so the parent must exist.
            if (::mkdir(compositor.pngDirectory.c_str(), 0755) != 0 && errno != EEXIST)
                commandLine.fail("cannot make " + compositor.pngDirectory + ": " + std::strerror(errno));
        } else if (arg == "--macos-blocks") {
            compositor.blockForm = VeyrSim::Compositor::BlockForm::MacOS;
        } else if (arg == "--quiet") {
            // Asked before the test for a leading dash below, which would otherwise report every
            // misbehaviour option as unknown. The call itself consumes the option's value and
            // stores the fault.
            compositor.logRequests = false;
        } else if (parseFaultOption(arg, value, options.faults)) {
            continue;
        } else if (arg == "--pause-frame-sync") {
            options.pauseFrameSync = true;
        } else if (arg == "--restart-every") {
            options.restartEvery = static_cast<double>(commandLine.number(value(), arg));
            if (options.restartEvery < 2)
                commandLine.fail("--restart-every needs at least 2 seconds");
        } else if (!arg.empty() && arg[0] == '-') {
            // Comes before the bare path, so a mistyped option is reported instead of becoming the
            // socket path. A path that begins with a dash has to be given through --socket.
            commandLine.fail("unknown option " + arg);
        } else if (compositor.socketPath.empty()) {
            // An empty path means none was given yet. A bare path after --socket is therefore
            // refused as a second one.
            compositor.socketPath = arg;
        } else {
            commandLine.fail("more than one socket path");
        }
    }
    return options;
}

// Runs the compositor as asked until its time is up or a stop signal arrives; the exit status.
int run(const ProgramOptions& options)
{
    // Done before the compositor exists, because new threads inherit the signal mask of the thread
    // that makes them. If a compositor thread left SIGTERM unblocked, the signal could end the
    // process there, before the socket, blocks and semaphores were removed.
    const sigset_t set = VeyrSim::blockStopSignals();

    try {
        VeyrSim::Compositor::SimCompositor compositor(options.compositor);
        // Faults and the pause are set before start, so that the very first request and the first
        // round of posts already meet them. Both only change stored state and need no running
        // compositor.
        for (const auto& f : options.faults)
            compositor.addFault(f);
        compositor.setFrameSyncPaused(options.pauseFrameSync);
        compositor.start();

        // A restart forgets every registration.
        VeyrSim::runUntilStopped(
            set, options.seconds, options.restartEvery, [&] { compositor.stop(); },
            [&] {
                compositor.start();
                return true;
            });
        // Removes everything before the success status is returned. It does nothing if the
        // compositor is already stopped.
        compositor.stop();
    } catch (const std::exception& e) {
        // By now the compositor has gone out of scope and its destructor has stopped it, so an
        // exception leaves no thread running when the message is printed.
        std::fprintf(stderr, "veyr-sim-compositor: cannot run: %s\n", e.what());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The loader finds lavapipe unless the environment names a driver already; set while this
    // process runs its one thread.
    if (!std::getenv("VK_ICD_FILENAMES") && !std::getenv("VK_DRIVER_FILES"))
        ::setenv("VK_ICD_FILENAMES", VeyrSim::Compositor::lavapipeManifestPath(), 0);
    const ProgramOptions options = parseCommandLine(argc, argv);
    // Looked at before run, so asking for help blocks no signals and opens no socket. The text was
    // asked for, so it goes to stdout with status 0.
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return run(options);
}
