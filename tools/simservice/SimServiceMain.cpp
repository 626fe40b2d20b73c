// veyr-sim-service: runs the simulated runtime service until --seconds pass or SIGTERM/SIGINT
// arrives, then removes its socket, regions and semaphore.
#include "SimService.h"

#include "SimCommandLine.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Turns a command line into a configured simulated service and keeps it running until its time is
// up or a stop signal arrives. Parsing only collects values into a ProgramOptions and touches no
// socket or shared memory, so a mistyped option ends the program before anything has been created.
// The run step then copies the collected values into one service object, starts it, and hands stop
// and start callbacks to the wait loop so that the same object can be restarted. The exit status
// is 0 after a normal run or a help request, and 1 when a start or restart fails.
const char* kUsage =
    "usage: veyr-sim-service [options] SOCKET_PATH\n"
    "\n"
    "Simulated Veyr runtime service: answers the headset client's requests on the Unix-domain\n"
    "socket SOCKET_PATH (the path of RUNTIME_IPC_PORT) and publishes headset data in shared\n"
    "memory. Stops after --seconds, or on SIGTERM or SIGINT, and removes what it created.\n"
    "\n"
    "  --socket PATH          the socket path (instead of SOCKET_PATH)\n"
    "  --play NAME            data to play: gaze-sweep (default) or still\n"
    "  --seconds N            run N seconds; 0 (default) runs until a signal\n"
    "  --quiet                do not log the commands received\n"
    "Misbehaviour (OP is an operation name such as KEEPALIVE, or a number; 'any' matches all):\n"
    "  --delay OP=MS          reply to OP after MS milliseconds\n"
    "  --hang OP              never reply to OP\n"
    "  --close OP             close the connection after reading OP, without replying\n"
    "  --close-mid-reply OP   close the connection halfway through the reply to OP\n"
    "  --wrong-tag OP         reply to OP with another tag\n"
    "  --bad-kind OP          reply to OP with an invalid kind byte\n"
    "  --error OP=CODE        reply to OP with Error and errorCode CODE ('flag': Error only)\n"
    "  --forget-clients       keep-alive replies say the client is no longer served\n"
    "  --region TYPE=TEXT     keep-alive entry of data type TYPE (0-7) is TEXT\n"
    "  --address-count N      keep-alive replies carry N region entries\n"
    "  --region-size TYPE=N   create the region of data type TYPE with N bytes\n"
    "  --torn-images          images never pass their check word\n"
    "  --restart-every N      stop and start again every N seconds (1 s outage)\n"
    "  --help                 show this text\n";

// The parsing code relies on fail() not returning: after a failed check it goes straight on to use
// the value, for example by dereferencing an empty optional or reading past the last argument.
const VeyrSim::CommandLine commandLine{"veyr-sim-service", kUsage};

// Names are tried before numbers, and the match is exact: "KEEPALIVE" is found by name, while
// "keepalive" goes on to the number parser.
int parseOp(const std::string& text)
{
    if (text == "any")
        return VeyrSim::Fault::anyOp;
    Veyr::ServiceCommand_Operation op;
    if (Veyr::ServiceCommand_Operation_Parse(text, &op))
        return op;
    long long n = commandLine.number(text, "operation");
    if (!Veyr::ServiceCommand_Operation_IsValid(static_cast<int>(n)))
        commandLine.fail("unknown operation: " + text);
    return static_cast<int>(n);
}

int parseDataType(const std::string& text)
{
    long long t = commandLine.number(text, "data type");
    // The check is made on the wide value, before narrowing to int. 4294967296 is therefore
    // refused instead of wrapping to 0 and silently selecting the first data type.
    if (t < 0 || t >= VeyrSim::dataTypeCount)
        commandLine.fail("data type out of range 0-" + std::to_string(VeyrSim::dataTypeCount - 1) + ": " + text);
    return static_cast<int>(t);
}

// What the command line asks for: the service's options, its misbehaviour and how long to run.
struct ProgramOptions {
    bool help = false;
    VeyrSim::Options service;
    double seconds = 0;
    // Stays 0 only when the option is absent, because the parser refuses anything below 2.
    double restartEvery = 0;
    std::vector<VeyrSim::Fault> faults;
    // Kept in command-line order and applied in that order, so when a data type is given twice the
    // later text replaces the earlier one.
    std::vector<std::pair<int, std::string>> entries;
    std::vector<std::pair<int, size_t>> sizes;
    // Passed to the service even when the option is absent, so the default has to be the service's
    // own value for "all entries".
    int addressCount = -1;
    bool torn = false;
};

// Reads the command line; a wrong one ends the program with its message. --help stops reading.
ProgramOptions parseCommandLine(int argc, char** argv)
{
    ProgramOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the following argument by advancing the loop's own index, so each call takes
        // one more argument and a branch must call it just once. The argument is taken whatever it
        // looks like: in "--socket --quiet" the path becomes "--quiet".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                commandLine.fail(arg + " needs a value");
            return argv[++i];
        };
        // Leaves the fault's count at its default of -1, so a fault from the command line applies
        // to every matching request, not just the first.
        auto fault = [&](VeyrSim::Fault::Kind kind, int op, int64_t v = 0) {
            VeyrSim::Fault f;
            f.kind = kind;
            f.op = op;
            f.value = v;
            options.faults.push_back(f);
        };
        using Kind = VeyrSim::Fault::Kind;
        // Returns before the check for a socket path, so help works without one. Options to its
        // left have already been parsed, and a wrong one there still ends the program first.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        } else if (arg == "--socket") {
            options.service.socketPath = value();
        } else if (arg == "--play") {
            const std::string name = value();
            auto play = VeyrSim::parsePlay(name);
            if (!play)
                commandLine.fail("unknown data to play: " + name);
            options.service.play = *play;
        } else if (arg == "--seconds") {
            options.seconds = static_cast<double>(commandLine.number(value(), "--seconds"));
            if (options.seconds < 0)
                commandLine.fail("--seconds must not be negative");
        } else if (arg == "--quiet") {
            options.service.logCommands = false;
        } else if (arg == "--delay") {
            auto [op, ms] = commandLine.split(value(), arg);
            fault(Kind::Delay, parseOp(op), commandLine.number(ms, arg));
        } else if (arg == "--hang") {
            fault(Kind::Hang, parseOp(value()));
        } else if (arg == "--close") {
            fault(Kind::CloseBeforeReply, parseOp(value()));
        } else if (arg == "--close-mid-reply") {
            fault(Kind::CloseMidReply, parseOp(value()));
        } else if (arg == "--wrong-tag") {
            fault(Kind::WrongTag, parseOp(value()));
        } else if (arg == "--bad-kind") {
            fault(Kind::BadKind, parseOp(value()));
        } else if (arg == "--error") {
            auto [op, code] = commandLine.split(value(), arg);
            // "KEEPALIVE=flag" gives an error reply with no code, while "KEEPALIVE=1007" gives one
            // carrying 1007. The word has to be tested first because it would not parse as a
            // number.
            if (code == "flag")
                fault(Kind::ErrorFlag, parseOp(op));
            else
                fault(Kind::ErrorCode, parseOp(op), commandLine.number(code, arg));
        } else if (arg == "--forget-clients") {
            fault(Kind::ForgetClient, Veyr::ServiceCommand::KEEPALIVE);
        } else if (arg == "--region") {
            auto [type, text] = commandLine.split(value(), arg);
            options.entries.emplace_back(parseDataType(type), text);
        } else if (arg == "--address-count") {
            options.addressCount = static_cast<int>(commandLine.number(value(), arg));
        } else if (arg == "--region-size") {
            auto [type, n] = commandLine.split(value(), arg);
            long long bytes = commandLine.number(n, arg);
            if (bytes < 1)
                commandLine.fail("--region-size needs at least 1 byte");
            options.sizes.emplace_back(parseDataType(type), static_cast<size_t>(bytes));
        } else if (arg == "--torn-images") {
            options.torn = true;
        } else if (arg == "--restart-every") {
            options.restartEvery = static_cast<double>(commandLine.number(value(), arg));
            // Each cycle includes a one-second outage, so a shorter period would leave the service
            // hardly any time up.
            if (options.restartEvery < 2)
                commandLine.fail("--restart-every needs at least 2 seconds");
        } else if (!arg.empty() && arg[0] == '-') {
            commandLine.fail("unknown option " + arg);
        } else if (options.service.socketPath.empty()) {
            options.service.socketPath = arg;
        } else {
            commandLine.fail("more than one socket path");
        }
    }
    if (options.service.socketPath.empty())
        commandLine.fail("no socket path given");
    return options;
}

// Runs the service as asked until its time is up or a stop signal arrives; the exit status.
int run(const ProgramOptions& options)
{
    // Must come before the service starts its threads: a new thread inherits the signal mask of
    // its creator. A thread started earlier could take SIGTERM with its default action and end the
    // process before the socket, regions and semaphore are removed.
    const sigset_t set = VeyrSim::blockStopSignals();

    VeyrSim::SimService service(options.service);
    for (const auto& f : options.faults)
        service.addFault(f);
    for (const auto& [type, text] : options.entries)
        service.setRegionEntry(type, text);
    // Sizes take effect when the regions are created, so they have to be set before start().
    for (const auto& [type, bytes] : options.sizes)
        service.setRegionSize(type, bytes);
    service.setAddressCount(options.addressCount);
    service.setTornImages(options.torn);
    try {
        service.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veyr-sim-service: cannot start: %s\n", e.what());
        // No stop() is needed here, since a start that throws leaves nothing behind.
        return 1;
    }

    const bool ran = VeyrSim::runUntilStopped(
        set, options.seconds, options.restartEvery, [&] { service.stop(); },
        [&] {
            // Turns the exception into a false result, so a failed restart is reported here and
            // does not unwind through the wait loop.
            try {
                service.start();
                return true;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "veyr-sim-service: cannot restart: %s\n", e.what());
                return false;
            }
        });
    if (!ran)
        return 1;
    service.stop();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const ProgramOptions options = parseCommandLine(argc, argv);
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return run(options);
}
