// veyr-sim-service: runs the simulated runtime service until --seconds pass or SIGTERM/SIGINT
// arrives, then removes its socket, regions and semaphore.
#include "SimService.h"

#include "common/RetryOnEintr.h"

#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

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

[[noreturn]] void usageError(const std::string& message)
{
    std::fprintf(stderr, "veyr-sim-service: %s\n\n%s", message.c_str(), kUsage);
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

int parseOp(const std::string& text)
{
    if (text == "any")
        return VeyrSim::Fault::anyOp;
    Veyr::ServiceCommand_Operation op;
    if (Veyr::ServiceCommand_Operation_Parse(text, &op))
        return op;
    long long n = parseNumber(text, "operation");
    if (!Veyr::ServiceCommand_Operation_IsValid(static_cast<int>(n)))
        usageError("unknown operation: " + text);
    return static_cast<int>(n);
}

std::pair<std::string, std::string> splitPair(const std::string& text, const std::string& option)
{
    auto eq = text.find('=');
    if (eq == std::string::npos)
        usageError(option + " expects NAME=VALUE, got " + text);
    return {text.substr(0, eq), text.substr(eq + 1)};
}

int parseDataType(const std::string& text)
{
    long long t = parseNumber(text, "data type");
    if (t < 0 || t >= VeyrSim::dataTypeCount)
        usageError("data type out of range 0-" + std::to_string(VeyrSim::dataTypeCount - 1) + ": " + text);
    return static_cast<int>(t);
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
    VeyrSim::Options options;
    double seconds = 0;
    double restartEvery = 0;
    std::vector<VeyrSim::Fault> faults;
    std::vector<std::pair<int, std::string>> entries;
    std::vector<std::pair<int, size_t>> sizes;
    int addressCount = -1;
    bool torn = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usageError(arg + " needs a value");
            return argv[++i];
        };
        auto fault = [&](VeyrSim::Fault::Kind kind, int op, int64_t v = 0) {
            VeyrSim::Fault f;
            f.kind = kind;
            f.op = op;
            f.value = v;
            faults.push_back(f);
        };
        using Kind = VeyrSim::Fault::Kind;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--socket") {
            options.socketPath = value();
        } else if (arg == "--play") {
            const std::string name = value();
            auto play = VeyrSim::parsePlay(name);
            if (!play)
                usageError("unknown data to play: " + name);
            options.play = *play;
        } else if (arg == "--seconds") {
            seconds = static_cast<double>(parseNumber(value(), "--seconds"));
            if (seconds < 0)
                usageError("--seconds must not be negative");
        } else if (arg == "--quiet") {
            options.logCommands = false;
        } else if (arg == "--delay") {
            auto [op, ms] = splitPair(value(), arg);
            fault(Kind::Delay, parseOp(op), parseNumber(ms, arg));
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
            auto [op, code] = splitPair(value(), arg);
            if (code == "flag")
                fault(Kind::ErrorFlag, parseOp(op));
            else
                fault(Kind::ErrorCode, parseOp(op), parseNumber(code, arg));
        } else if (arg == "--forget-clients") {
            fault(Kind::ForgetClient, Veyr::ServiceCommand::KEEPALIVE);
        } else if (arg == "--region") {
            auto [type, text] = splitPair(value(), arg);
            entries.emplace_back(parseDataType(type), text);
        } else if (arg == "--address-count") {
            addressCount = static_cast<int>(parseNumber(value(), arg));
        } else if (arg == "--region-size") {
            auto [type, n] = splitPair(value(), arg);
            long long bytes = parseNumber(n, arg);
            if (bytes < 1)
                usageError("--region-size needs at least 1 byte");
            sizes.emplace_back(parseDataType(type), static_cast<size_t>(bytes));
        } else if (arg == "--torn-images") {
            torn = true;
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
    if (options.socketPath.empty())
        usageError("no socket path given");

    // The signals are taken synchronously by this thread; every thread started later
    // inherits the mask, so none of them is interrupted by them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    VeyrSim::SimService service(options);
    for (const auto& f : faults)
        service.addFault(f);
    for (const auto& [type, text] : entries)
        service.setRegionEntry(type, text);
    for (const auto& [type, bytes] : sizes)
        service.setRegionSize(type, bytes);
    service.setAddressCount(addressCount);
    service.setTornImages(torn);
    try {
        service.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "veyr-sim-service: cannot start: %s\n", e.what());
        return 1;
    }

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
        // A restart: the service goes away for a second, as a crashed and relaunched one would.
        service.stop();
        if (waitForSignal(set, 1.0))
            break;
        left -= 1.0;
        if (limited && left <= 0)
            break;
        try {
            service.start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "veyr-sim-service: cannot restart: %s\n", e.what());
            return 1;
        }
    }
    service.stop();
    return 0;
}
