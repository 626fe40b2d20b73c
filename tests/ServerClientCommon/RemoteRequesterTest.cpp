// The requester against servers played by raw sockets: tags, time-outs, reconnection,
// failures mid-request, descriptors and shutdown against a silent server.
// ctest-labels: threads
#include "ServerClientCommon/RemoteRequester.h"

#include "ServerClientCommon/RawPeer.h"
#include "common/AppLifecycleManager.h"
#include "common/Paths.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <future>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define REQUESTER_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REQUESTER_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef REQUESTER_TEST_LEAK_CHECK
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

using namespace Veyr;
using namespace VeyrTest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string futureError(std::future<Optional<RemoteResponse>>& future)
{
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

struct Request {
    unsigned char kind = 0;
    unsigned tag = 0;
    std::string payload;
};

// Reads one framed request from the raw client socket.
bool readRequest(int client, Request& request)
{
    unsigned char header[4];
    if (!VeyrSim::readExactly(client, header, 4))
        return false;
    request.kind = header[0];
    request.tag = header[1];
    request.payload.assign((header[2] << 8) | header[3], '\0');
    return request.payload.empty() || VeyrSim::readExactly(client, &request.payload[0], request.payload.size());
}

bool reply(int client, unsigned tag, const std::string& payload, char kind = 'F')
{
    return rawWriteAll(client, rawHeader(kind, tag, static_cast<unsigned>(payload.size()))) && rawWriteAll(client, payload);
}

// The server's side of a connection whose first exchange only warms it up: accepts the
// requester, answers its first request and reads the second, which the test holds.
RawFd acceptWarmAndRead(int listener, Request& request)
{
    RawFd client = rawAccept(listener);
    EXPECT_TRUE(readRequest(client.fd, request));
    EXPECT_TRUE(reply(client.fd, request.tag, "warm"));
    EXPECT_TRUE(readRequest(client.fd, request));
    return client;
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class RemoteRequesterTest : public ::testing::Test {
protected:
    std::string socketPath() const { return dir_.path + "/service"; }
    void TearDown() override { fds_.expectNoLeak(); }

    FdLeakCheck fds_;
    TempDir dir_;
};

// Tags run 1..255, then 0; a server that closes during a request fails that request, the
// process lives, and the next connection starts again at 1.
TEST_F(RemoteRequesterTest, TagsWrapAndRestartOnNewConnection)
{
    RawFd listener = rawListen(socketPath());
    std::vector<unsigned> tags;
    std::thread server([&] {
        RawFd client = rawAccept(listener.fd);
        Request request;
        for (int i = 0; i < 257 && readRequest(client.fd, request); ++i) {
            tags.push_back(request.tag);
            EXPECT_TRUE(reply(client.fd, request.tag, "re:" + request.payload));
        }
        EXPECT_TRUE(readRequest(client.fd, request)); // the 258th: read, then hang up
        client.reset();
        RawFd second = rawAccept(listener.fd);
        ASSERT_TRUE(readRequest(second.fd, request));
        tags.push_back(request.tag);
        EXPECT_TRUE(reply(second.fd, request.tag, "again"));
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        std::vector<std::future<Optional<RemoteResponse>>> futures;
        for (int i = 0; i < 257; ++i)
            futures.push_back(requester.sendRequest(RemoteRequestType::Plain, std::to_string(i), 5000ms));
        for (int i = 0; i < 257; ++i) {
            auto response = futures[i].get();
            ASSERT_TRUE(response.hasValue()) << i;
            EXPECT_EQ(response->payload, "re:" + std::to_string(i));
            EXPECT_FALSE(response->receivedFd.valid());
        }
        auto broken = requester.sendRequest(RemoteRequestType::Plain, "x", 5000ms);
        EXPECT_EQ(futureError(broken), "Socket error: 32 Broken pipe");
        auto after = requester.sendRequest(RemoteRequestType::Plain, "y", 5000ms).get();
        ASSERT_TRUE(after.hasValue());
        EXPECT_EQ(after->payload, "again");
    }
    server.join();
    ASSERT_EQ(tags.size(), 258u);
    EXPECT_EQ(tags[0], 1u);
    EXPECT_EQ(tags[254], 255u);
    EXPECT_EQ(tags[255], 0u);
    EXPECT_EQ(tags[256], 1u);
    EXPECT_EQ(tags[257], 1u); // new connection
}

// Callers on many threads at once, some exchanging on the idle channel themselves and some
// queued behind them: every reply reaches the caller whose request it answers.
TEST_F(RemoteRequesterTest, ConcurrentCallersGetTheirOwnReplies)
{
    constexpr int callers = 4;
    constexpr int perCaller = 200;
    RawFd listener = rawListen(socketPath());
    std::thread server([&] {
        RawFd client = rawAccept(listener.fd);
        Request request;
        for (int i = 0; i < callers * perCaller && readRequest(client.fd, request); ++i)
            EXPECT_TRUE(reply(client.fd, request.tag, "re:" + request.payload));
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        // Connected first, so that the callers below meet an idle channel.
        auto first = requester.sendRequest(RemoteRequestType::Plain, "first", 5000ms).get();
        ASSERT_TRUE(first.hasValue());
        std::vector<std::thread> threads;
        for (int c = 0; c < callers; ++c)
            threads.emplace_back([&requester, c] {
                for (int i = 0; i < perCaller - (c == 0 ? 1 : 0); ++i) {
                    const std::string payload = std::to_string(c) + "/" + std::to_string(i);
                    auto response = requester.sendRequest(RemoteRequestType::Plain, payload, 5000ms).get();
                    ASSERT_TRUE(response.hasValue()) << payload;
                    EXPECT_EQ(response->payload, "re:" + payload);
                }
            });
        for (auto& thread : threads)
            thread.join();
    }
    server.join();
}

// A reply slower than the caller's direct wait is read by the messaging thread: sendRequest
// returns before it comes, a request behind it waits its turn or expires unsent, and the next
// one goes out after the late reply.
TEST_F(RemoteRequesterTest, LateReplyIsHandedOverAndRequestsBehindItWait)
{
    RawFd listener = rawListen(socketPath());
    std::promise<void> go;
    std::future<void> goSignal = go.get_future();
    std::vector<std::string> received;
    std::thread server([&] {
        Request request;
        RawFd client = acceptWarmAndRead(listener.fd, request);
        received.push_back(request.payload);
        goSignal.wait(); // held until the test has seen sendRequest return without it
        EXPECT_TRUE(reply(client.fd, request.tag, "late"));
        while (readRequest(client.fd, request)) {
            received.push_back(request.payload);
            EXPECT_TRUE(reply(client.fd, request.tag, "re:" + request.payload));
        }
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        ASSERT_TRUE(requester.sendRequest(RemoteRequestType::Plain, "warm", 5000ms).get().hasValue());
        auto slow = requester.sendRequest(RemoteRequestType::Plain, "slow", 5000ms);
        EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
        auto expires = requester.sendRequest(RemoteRequestType::Plain, "expires", 50ms);
        auto behind = requester.sendRequest(RemoteRequestType::Plain, "behind", 5000ms);
        // The channel is still busy with the late reply: the short request expires unsent.
        EXPECT_FALSE(expires.get().hasValue());
        EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
        go.set_value();
        auto late = slow.get();
        ASSERT_TRUE(late.hasValue());
        EXPECT_EQ(late->payload, "late");
        auto next = behind.get();
        ASSERT_TRUE(next.hasValue());
        EXPECT_EQ(next->payload, "re:behind");
        auto direct = requester.sendRequest(RemoteRequestType::Plain, "direct", 5000ms);
        EXPECT_EQ(direct.wait_for(0s), std::future_status::ready); // an idle channel: answered in the call
        EXPECT_EQ(direct.get()->payload, "re:direct");
    }
    server.join();
    EXPECT_EQ(received, (std::vector<std::string>{"slow", "behind", "direct"}));
}

// A reply that has begun to arrive within the caller's direct wait is the caller's to finish,
// however slowly the rest comes: the header split at each point, the rest sent well after the
// wait. One that has not begun goes to the messaging thread. Either way the bytes are those sent.
TEST_F(RemoteRequesterTest, RepliesSplitAcrossTheDirectWait)
{
    const size_t splits[] = {0, 1, 3, 4, 6};
    const std::string payload = "split reply";
    RawFd listener = rawListen(socketPath());
    std::thread server([&] {
        RawFd client = rawAccept(listener.fd);
        Request request;
        for (size_t split : splits) {
            if (!readRequest(client.fd, request))
                return;
            const std::vector<unsigned char> header = rawHeader('F', request.tag, static_cast<unsigned>(payload.size()));
            std::string bytes(header.begin(), header.end());
            bytes += payload;
            EXPECT_TRUE(rawWriteAll(client.fd, bytes.substr(0, split)));
            std::this_thread::sleep_for(3 * RemoteRequester::directReplyWait);
            EXPECT_TRUE(rawWriteAll(client.fd, bytes.substr(split)));
        }
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        for (size_t split : splits) {
            auto future = requester.sendRequest(RemoteRequestType::Plain, "ask", 5000ms);
            EXPECT_EQ(future.wait_for(0s), split == 0 ? std::future_status::timeout : std::future_status::ready)
                << "split after " << split;
            auto response = future.get();
            ASSERT_TRUE(response.hasValue()) << "split after " << split;
            EXPECT_EQ(response->payload, payload) << "split after " << split;
        }
    }
    server.join();
}

void interruptOnly(int) {}

// Signals far more frequent than the direct wait (a profiler's, say) interrupt the caller's
// read of its reply again and again; the caller still hands a silent server's reply over once
// the wait has passed instead of waiting for it, and the reply comes through the messaging
// thread.
TEST_F(RemoteRequesterTest, FrequentSignalsDoNotProlongTheDirectWait)
{
    struct sigaction action{};
    action.sa_handler = interruptOnly; // no SA_RESTART, and a read with a time-out is never restarted
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    RawFd listener = rawListen(socketPath());
    std::promise<void> go;
    std::future<void> goSignal = go.get_future();
    std::thread server([&] {
        Request request;
        RawFd client = acceptWarmAndRead(listener.fd, request);
        // Answered only once the caller is back or the wait has long passed.
        (void)goSignal.wait_for(5s);
        EXPECT_TRUE(reply(client.fd, request.tag, "late"));
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        ASSERT_TRUE(requester.sendRequest(RemoteRequestType::Plain, "warm", 5000ms).get().hasValue());

        std::atomic<bool> signalling{true};
        const pthread_t caller = ::pthread_self();
        std::thread signaller([&] {
            while (signalling) {
                ::pthread_kill(caller, SIGUSR1);
                std::this_thread::sleep_for(RemoteRequester::directReplyWait / 8);
            }
        });
        const auto start = Clock::now();
        auto slow = requester.sendRequest(RemoteRequestType::Plain, "slow", 10000ms);
        const double took = millisSince(start);
        // Looked at before the server is let go, which the messaging thread's read then answers.
        const std::future_status atReturn = slow.wait_for(0s);
        signalling = false;
        signaller.join();
        go.set_value();

        EXPECT_LT(took, 1000.0);
        EXPECT_EQ(atReturn, std::future_status::timeout);
        auto late = slow.get();
        ASSERT_TRUE(late.hasValue());
        EXPECT_EQ(late->payload, "late");
    }
    server.join();
    ::sigaction(SIGUSR1, &old, nullptr);
}

// With no server the request stays queued and expires at its deadline, within one scan
// period; the retries are silent.
TEST_F(RemoteRequesterTest, NoServerTimesOutSilently)
{
    LogCapture capture;
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        auto start = Clock::now();
        auto future = requester.sendRequest(RemoteRequestType::Plain, "ping", 100ms);
        auto result = future.get();
        double elapsed = millisSince(start);
        EXPECT_FALSE(result.hasValue());
        EXPECT_GE(elapsed, 90.0);
        EXPECT_LT(elapsed, 1000.0);
    }
    for (const auto& line : capture.messages())
        EXPECT_NE(line.first, LogLevel::Error) << line.second;
}

// Requests queued before the server exists are sent once it comes; after the server goes and
// comes back, the requester reconnects.
TEST_F(RemoteRequesterTest, ReconnectsWhenTheServerComesBack)
{
    AppLifecycleManager alm(false);
    RemoteRequester requester(alm, "Test", socketPath());
    auto early = requester.sendRequest(RemoteRequestType::Plain, "early", 5000ms);
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(200ms);
        RawFd listener = rawListen(socketPath());
        std::thread server([&] {
            RawFd client = rawAccept(listener.fd);
            Request request;
            while (readRequest(client.fd, request))
                if (request.payload == "bye")
                    break;
                else
                    EXPECT_TRUE(reply(client.fd, request.tag, "served:" + request.payload));
        });
        Optional<RemoteResponse> response;
        if (round == 0) {
            response = early.get();
        } else {
            // The requester may have reconnected to the old listener just before it closed:
            // that stale connection fails the first request, and the next one gets through.
            for (int attempt = 0; attempt < 3 && !response.hasValue(); ++attempt) {
                auto future = requester.sendRequest(RemoteRequestType::Plain, "late", 5000ms);
                try {
                    response = future.get();
                } catch (const std::exception&) {
                }
            }
        }
        if (!response.hasValue()) {
            ADD_FAILURE() << "no reply in round " << round;
            ::shutdown(listener.fd, SHUT_RDWR);
            server.join();
            return;
        }
        EXPECT_EQ(response->payload, round == 0 ? "served:early" : "served:late");
        // The server goes away between rounds: the hang-up shows on the next request, which
        // fails; the connection after it reaches the new server.
        auto bye = requester.sendRequest(RemoteRequestType::Plain, "bye", 5000ms);
        server.join();
        listener.reset();
        ::unlink(socketPath().c_str());
        EXPECT_NE(futureError(bye), "<no exception>");
    }
}

// A descriptor handed to a request is duplicated: the caller may close its own at once. A
// descriptor in the reply arrives owned and close-on-exec.
TEST_F(RemoteRequesterTest, DescriptorsBothWays)
{
    RawFd listener = rawListen(socketPath());
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    const ino_t fileInode = inodeOf(::fileno(file));
    ino_t sentInode = 0;
    std::thread server([&] {
        RawFd client = rawAccept(listener.fd);
        Request request;
        ASSERT_TRUE(readRequest(client.fd, request));
        EXPECT_EQ(request.kind, 'A');
        RawFd got(rawRecvFd(client.fd));
        ASSERT_GE(got.fd, 0);
        sentInode = inodeOf(got.fd);
        EXPECT_TRUE(reply(client.fd, request.tag, "with fd", 'A'));
        EXPECT_TRUE(VeyrSim::sendDescriptors(client.fd, {::fileno(file)}));
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        auto ends = Veyr::pipe();
        const ino_t pipeInode = inodeOf(ends.first.get());
        auto future = requester.sendRequest(RemoteRequestType::WithFd, "take this", 5000ms, ends.first);
        ends.first.reset(); // closed before the request is sent
        auto response = future.get();
        server.join();
        EXPECT_EQ(sentInode, pipeInode);
        ASSERT_TRUE(response.hasValue());
        EXPECT_EQ(response->payload, "with fd");
        ASSERT_TRUE(response->receivedFd.valid());
        EXPECT_EQ(inodeOf(response->receivedFd.get()), fileInode);
        EXPECT_TRUE(::fcntl(response->receivedFd.get(), F_GETFD) & FD_CLOEXEC);
    }
    ::fclose(file);
}

// Exchange errors reach the caller's future and the next request goes out on a fresh
// connection.
TEST_F(RemoteRequesterTest, BadRepliesFailTheirRequestOnly)
{
    RawFd listener = rawListen(socketPath());
    std::thread server([&] {
        Request request;
        RawFd a = rawAccept(listener.fd);
        ASSERT_TRUE(readRequest(a.fd, request));
        // The requester hangs up as soon as it has read the wrong tag, so the reply's result
        // is not checked: the payload may meet a closed socket.
        (void)reply(a.fd, request.tag + 8, "wrong tag");
        RawFd b = rawAccept(listener.fd);
        ASSERT_TRUE(readRequest(b.fd, request));
        EXPECT_TRUE(rawWriteAll(b.fd, rawHeader('X', request.tag, 0)));
        RawFd c = rawAccept(listener.fd);
        ASSERT_TRUE(readRequest(c.fd, request));
        EXPECT_TRUE(reply(c.fd, request.tag, "fd missing", 'A'));
        EXPECT_TRUE(VeyrSim::sendDescriptors(c.fd, {}));
        RawFd d = rawAccept(listener.fd);
        ASSERT_TRUE(readRequest(d.fd, request));
        EXPECT_EQ(request.payload.size(), 65535u);
        EXPECT_TRUE(reply(d.fd, request.tag, "fine"));
    });
    {
        LogCapture capture;
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        auto wrongTag = requester.sendRequest(RemoteRequestType::Plain, "1", 5000ms);
        auto badKind = requester.sendRequest(RemoteRequestType::Plain, "2", 5000ms);
        auto noFd = requester.sendRequest(RemoteRequestType::Plain, "3", 5000ms);
        auto largest = requester.sendRequest(RemoteRequestType::Plain, std::string(65535, 'z'), 5000ms);
        EXPECT_EQ(futureError(wrongTag), "Invalid tag returned: 9, expected: 1");
        EXPECT_EQ(futureError(badKind), "Unknown code for request type: 88");
        EXPECT_EQ(futureError(noFd).rfind("null ptr", 0), 0u);
        auto ok = largest.get();
        ASSERT_TRUE(ok.hasValue());
        EXPECT_EQ(ok->payload, "fine");
        EXPECT_TRUE(capture.contains(LogLevel::Error, "RemoteRequester(Test) error: Invalid tag returned: 9, expected: 1"));

        std::string tooLong(65536, 'z');
        try {
            requester.sendRequest(RemoteRequestType::Plain, tooLong, 100ms);
            ADD_FAILURE() << "no throw";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Message too long: zzz", 0), 0u);
        }
    }
    server.join();
}

// Destroying the requester while the server holds a request unanswered returns at once: the
// request in flight fails, the queued ones come back empty, and the threads end.
TEST_F(RemoteRequesterTest, DestroyWhileServerHangsReturnsPromptly)
{
    RawFd listener = rawListen(socketPath());
    RawFd held;
    std::thread server([&] {
        held = rawAccept(listener.fd);
        Request request;
        EXPECT_TRUE(readRequest(held.fd, request)); // and never answer
    });
    std::future<Optional<RemoteResponse>> inFlight, queued;
    Clock::time_point start;
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", socketPath());
        inFlight = requester.sendRequest(RemoteRequestType::Plain, "hang", 60000ms);
        queued = requester.sendRequest(RemoteRequestType::Plain, "behind", 60000ms);
        server.join();
        std::this_thread::sleep_for(50ms);
        start = Clock::now();
        // The requester goes first, then the manager joins its threads.
    }
    EXPECT_LT(millisSince(start), 1000.0);
    ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(queued.get().hasValue());
    ASSERT_EQ(inFlight.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(futureError(inFlight), "RemoteRequester(Test) stopped while exchanging with " + socketPath());
    held.reset();
}

// Many requests with no server: the queue limit holds, and destruction empties the queue at
// once instead of waiting for the deadlines.
TEST_F(RemoteRequesterTest, QueueLimitAndDestructionWithoutServer)
{
    AppLifecycleManager alm(false);
    std::vector<std::future<Optional<RemoteResponse>>> futures;
    auto start = Clock::now();
    {
        RemoteRequester requester(alm, "Test", socketPath());
        for (size_t i = 0; i < RemoteRequester::maxQueuedRequests; ++i)
            futures.push_back(requester.sendRequest(RemoteRequestType::Plain, "q", 60000ms));
        try {
            requester.sendRequest(RemoteRequestType::Plain, "one too many", 60000ms);
            ADD_FAILURE() << "no throw";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "queue full");
        }
    }
    for (auto& future : futures) {
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        EXPECT_FALSE(future.get().hasValue());
    }
    EXPECT_LT(millisSince(start), 5000.0);
}

TEST_F(RemoteRequesterTest, PathsExpandAndLongPathsAreRefused)
{
    // The per-user directory is that of the process's own fresh HOME, fixed at its first use.
    std::string path = "$VEYR$VeyrService";
    replaceRemoteVars(path);
    EXPECT_EQ(path, CommonAppDataPath(false) + "VeyrService");

    LogCapture capture;
    std::string relative = "relative/socket";
    replaceRemoteVars(relative);
    std::string empty;
    replaceRemoteVars(empty);
    EXPECT_TRUE(capture.contains(LogLevel::Warning, "Using relative remote path relative/socket, programs running from "
                                                    "different working directories may have trouble."));
    EXPECT_TRUE(capture.contains(LogLevel::Warning, "Empty remote path"));

    // 109 bytes never connect; the failure is logged, and retried at the reconnect pace
    // rather than in a tight loop.
    std::string tooLong = "/" + std::string(108, 'p');
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Long", tooLong);
        auto result = requester.sendRequest(RemoteRequestType::Plain, "x", 300ms).get();
        EXPECT_FALSE(result.hasValue());
    }
    int errors = 0;
    for (const auto& line : capture.messages())
        if (line.second == "RemoteRequester(Long) error: Domain name too large: " + tooLong)
            ++errors;
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 3);
}


// The connection a request was written on is named whatever became of its reply: answered,
// given up on by its caller, failed by the connection's close; none only for a request never
// written, and a request still queued when its caller asks is never written afterwards.
TEST_F(RemoteRequesterTest, WrittenOnNamesTheConnectionWhateverBecameOfTheReply)
{
    RawFd listener = rawListen(socketPath());
    AppLifecycleManager alm(false);
    RemoteRequester requester(alm, "Test", socketPath());
    const auto send = [&](std::chrono::milliseconds timeout, std::shared_ptr<RequestPlacement>& placement) {
        placement = std::make_shared<RequestPlacement>();
        return requester.sendRequest(RemoteRequestType::Plain, "x", timeout, FileDescriptor(), placement);
    };
    RawFd client = rawAccept(listener.fd);
    Request request;

    std::shared_ptr<RequestPlacement> answered;
    auto first = send(5000ms, answered);
    ASSERT_TRUE(readRequest(client.fd, request));
    ASSERT_TRUE(reply(client.fd, request.tag, "ok"));
    const auto response = first.get();
    ASSERT_TRUE(response.hasValue());
    const uint64_t connection = requester.writtenOn(*answered);
    EXPECT_NE(connection, 0u);
    EXPECT_EQ(connection, response->connection);

    // Read and held: its caller gives up on the reply.
    std::shared_ptr<RequestPlacement> held;
    auto second = send(5000ms, held);
    ASSERT_TRUE(readRequest(client.fd, request));
    EXPECT_EQ(second.wait_for(30ms), std::future_status::timeout);
    EXPECT_EQ(requester.writtenOn(*held), connection) << "a request written, its reply not read";

    // Queued behind the held one, its caller gives up.
    std::shared_ptr<RequestPlacement> withdrawn;
    auto third = send(5000ms, withdrawn);
    EXPECT_EQ(requester.writtenOn(*withdrawn), 0u);

    // The connection closes under the held request: it fails, and is still named.
    client.reset();
    EXPECT_NE(futureError(second), "<no exception>");
    EXPECT_EQ(requester.writtenOn(*held), connection);
    // The withdrawn one yields nothing, and the next connection never sees it.
    RawFd next = rawAccept(listener.fd);
    EXPECT_FALSE(readableWithin(next.fd, 100)) << "a withdrawn request was written";
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(third.get().hasValue());
    EXPECT_EQ(requester.writtenOn(*withdrawn), 0u);

    // The server gone: a request written on the connection it closed fails, and is named.
    next.reset();
    listener.reset();
    ::unlink(socketPath().c_str());
    std::shared_ptr<RequestPlacement> failed;
    auto fourth = send(1000ms, failed);
    EXPECT_NE(futureError(fourth), "<no exception>");
    EXPECT_GT(requester.writtenOn(*failed), connection);
    // No connection left: a request that waits out its time in the queue names none.
    std::shared_ptr<RequestPlacement> unsent;
    auto fifth = send(50ms, unsent);
    EXPECT_FALSE(fifth.get().hasValue());
    EXPECT_EQ(requester.writtenOn(*unsent), 0u);
}

// Destroys requesters and checks for leaks at once, while their threads still wind down, with no
// thread's stack or registers scanned: that is how the leak checker sees a thread that took the
// kernel thread id of one that ended before (it looks the stack up by that id and finds the
// ended thread's). Objects other threads hold on their stacks then show up too, so the reports
// go to a file that is searched for the requester's state. Answers "leaked" or "none".
VEYR_CHILD_MAIN(RequesterDestroyedUnderALeakCheck)
{
#ifdef REQUESTER_TEST_LEAK_CHECK
    static char folder[] = "/tmp/veyr-leak-check-XXXXXX";
    if (!::mkdtemp(folder)) {
        answerParent("no folder");
        return;
    }
    static const std::string prefix = std::string(folder) + "/report";
    __sanitizer_set_report_path(prefix.c_str());
    static AppLifecycleManager* alm = new AppLifecycleManager(false);
    for (int n = 0; n < 10; ++n) {
        delete new RemoteRequester(*alm, "Leak", std::string("/nonexistent"));
        __lsan_do_recoverable_leak_check();
    }
    std::string reports;
    if (DIR* dir = ::opendir(folder)) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string path = std::string(folder) + "/" + entry->d_name;
            std::ifstream in(path);
            reports.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            ::unlink(path.c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(folder);
    answerParent(reports.find("RemoteRequesterSharedData") != std::string::npos ? "leaked" : "none");
#else
    answerParent("none");
#endif
}

// The time-out thread held the destroyed requester's state on its stack while it wound down: a
// leak check that missed that stack (its thread id reused) reported the state as leaked.
TEST(RemoteRequesterLeakCheck, DestroyedStateIsFoundWhileItsThreadsWindDown)
{
    const char* options = ::getenv("LSAN_OPTIONS");
    ChildProcess child("RequesterDestroyedUnderALeakCheck",
                       {std::string("LSAN_OPTIONS=") + (options ? options : "") + ":use_stacks=0:use_registers=0"});
    EXPECT_EQ(child.answer(), "none");
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
