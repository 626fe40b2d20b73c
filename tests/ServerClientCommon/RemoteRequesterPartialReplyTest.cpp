// ctest-labels: threads
// The requester against a server that falls silent partway through a reply for longer than the
// request's time-out: the caller hands what it has read to the messaging thread, which reads on
// from there, so that the reply reaches the future whole, with its descriptor, and the next
// exchange on the connection stays in step. A server that never finishes holds neither the
// caller nor the requester's destruction.
#include "ServerClientCommon/RemoteRequester.h"

#include "ServerClientCommon/RawPeer.h"
#include "common/AppLifecycleManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Veyr::AppLifecycleManager;
using Veyr::Optional;
using Veyr::RemoteRequester;
using Veyr::RemoteRequestType;
using Veyr::RemoteResponse;
using SteadyClock = std::chrono::steady_clock;
using ReplyFuture = std::future<Optional<RemoteResponse>>;

// Where the server falls silent: after `split` bytes of the header and payload. A reply of kind
// 'A' has its descriptor message still to come even when the split is past the payload.
struct SplitCase {
    const char* name;
    char kind;
    size_t split;
    std::chrono::milliseconds timeout;
};

const std::string partialPayload = "the reply, stopped partway";
constexpr size_t partialHeaderSize = static_cast<size_t>(Veyr::Details::headerSize);

const SplitCase splitCases[] = {
    {"F: one byte of the header", 'F', 1, 100ms},
    {"F: three bytes of the header", 'F', 3, 100ms},
    {"F: right after the header", 'F', partialHeaderSize, 100ms},
    {"F: inside the payload", 'F', partialHeaderSize + 9, 100ms},
    // Shorter than the direct wait: the caller polls for the reply instead of reading it.
    {"F: inside the payload, time-out shorter than the direct wait", 'F', partialHeaderSize + 9, 10ms},
    {"A: two bytes of the header", 'A', 2, 100ms},
    {"A: right after the header", 'A', partialHeaderSize, 100ms},
    {"A: inside the payload", 'A', partialHeaderSize + 9, 100ms},
    {"A: the whole payload, not the descriptor", 'A', partialHeaderSize + partialPayload.size(), 100ms},
};

std::string framed(char kind, unsigned tag, const std::string& payload)
{
    const std::vector<unsigned char> bytes = VeyrTest::rawHeader(kind, tag, static_cast<unsigned>(payload.size()));
    return std::string(bytes.begin(), bytes.end()) + payload;
}

// The server's side of the exchange each test opens with: reads the requester's first request
// and answers it, leaving the request for its tag; false when none came.
bool answerWarmUp(const VeyrTest::RawFd& client, VeyrSim::Frame& request)
{
    if (VeyrSim::readFrame(client.fd, request) != VeyrSim::ReadResult::Ok)
        return false;
    EXPECT_TRUE(VeyrTest::rawWriteAll(client.fd, framed('F', request.tag, "warm")));
    return true;
}

double millisecondsSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::string failureOf(ReplyFuture& future)
{
    try {
        future.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

class RemoteRequesterPartialReplyTest : public ::testing::Test {
protected:
    void TearDown() override { fds_.expectNoLeak(); }

    VeyrTest::FdLeakCheck fds_;
    VeyrTest::TempDir dir_;
};

// The first part of each reply is on the socket before the request is even read, so that it is
// there within the caller's direct wait however late the server's thread runs; the rest follows
// only once sendRequest has returned, past the request's time-out.
TEST_F(RemoteRequesterPartialReplyTest, RepliesStalledPastTheTimeOutArriveWholeAndInStep)
{
    constexpr size_t cases = std::size(splitCases);
    const std::string path = dir_.path + "/service";
    VeyrTest::RawFd listener = VeyrTest::rawListen(path);
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    const ino_t fileInode = VeyrTest::inodeOf(::fileno(file));
    std::vector<std::promise<void>> returned(cases);
    std::vector<std::future<void>> returnedSignals;
    for (auto& promise : returned)
        returnedSignals.push_back(promise.get_future());

    std::thread server([&] {
        VeyrTest::RawFd client = VeyrTest::rawAccept(listener.fd);
        VeyrSim::Frame request;
        if (!answerWarmUp(client, request))
            return;
        unsigned tag = request.tag;
        for (size_t i = 0; i < cases; ++i) {
            const SplitCase& c = splitCases[i];
            const std::string bytes = framed(c.kind, ++tag, partialPayload);
            EXPECT_TRUE(VeyrTest::rawWriteAll(client.fd, bytes.substr(0, c.split))) << c.name;
            if (VeyrSim::readFrame(client.fd, request) != VeyrSim::ReadResult::Ok)
                return;
            EXPECT_EQ(request.tag, tag) << c.name;
            (void)returnedSignals[i].wait_for(5s);
            EXPECT_TRUE(VeyrTest::rawWriteAll(client.fd, bytes.substr(c.split))) << c.name;
            if (c.kind == 'A') {
                EXPECT_TRUE(VeyrSim::sendDescriptors(client.fd, {::fileno(file)})) << c.name;
            }
            // The request after it is answered as usual.
            if (VeyrSim::readFrame(client.fd, request) != VeyrSim::ReadResult::Ok)
                return;
            EXPECT_EQ(request.tag, ++tag) << c.name;
            const std::string answer = framed('F', request.tag, "next:" + request.payload);
            EXPECT_TRUE(VeyrTest::rawWriteAll(client.fd, answer)) << c.name;
        }
    });
    {
        AppLifecycleManager alm(false);
        RemoteRequester requester(alm, "Test", path);
        [&] {
            ReplyFuture warm = requester.sendRequest(RemoteRequestType::Plain, "warm", 5000ms);
            ASSERT_EQ(warm.wait_for(5s), std::future_status::ready);
            ASSERT_TRUE(warm.get().hasValue());
            for (size_t i = 0; i < cases; ++i) {
                const SplitCase& c = splitCases[i];
                SCOPED_TRACE(c.name);
                const auto start = SteadyClock::now();
                ReplyFuture future = requester.sendRequest(RemoteRequestType::Plain, c.name, c.timeout);
                const double took = millisecondsSince(start);
                const std::future_status atReturn = future.wait_for(0s);
                returned[i].set_value();
                EXPECT_LT(took, static_cast<double>(c.timeout.count()) + 1000.0)
                    << "the caller read on past its time-out";
                EXPECT_EQ(atReturn, std::future_status::timeout) << "the reply was whole before the silence ended";

                ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "the rest of the reply was never read";
                Optional<RemoteResponse> response = future.get();
                ASSERT_TRUE(response.hasValue());
                EXPECT_EQ(response->payload, partialPayload);
                if (c.kind == 'A') {
                    ASSERT_TRUE(response->receivedFd.valid()) << "the descriptor was lost";
                    EXPECT_EQ(VeyrTest::inodeOf(response->receivedFd.get()), fileInode);
                } else {
                    EXPECT_FALSE(response->receivedFd.valid());
                }

                ReplyFuture next = requester.sendRequest(RemoteRequestType::Plain, "after", 5000ms);
                ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
                Optional<RemoteResponse> nextResponse = next.get();
                ASSERT_TRUE(nextResponse.hasValue());
                EXPECT_EQ(nextResponse->payload, "next:after");
            }
        }();
    }
    server.join();
    ::fclose(file);
}

// A server that never sends the rest: the caller still returns within the request's time-out,
// the taken request waits for its reply while the requester lives, and destroying the requester
// ends that wait at once.
TEST_F(RemoteRequesterPartialReplyTest, ReplyNeverFinishedEndsWithTheRequester)
{
    const SplitCase neverFinished[] = {
        {"F: inside the header", 'F', 2, 100ms},
        {"F: inside the payload", 'F', partialHeaderSize + 9, 100ms},
        {"A: the whole payload, not the descriptor", 'A', partialHeaderSize + partialPayload.size(), 100ms},
    };
    int round = 0;
    for (const SplitCase& c : neverFinished) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.path + "/service" + std::to_string(round++);
        VeyrTest::RawFd listener = VeyrTest::rawListen(path);
        std::promise<void> finished;
        std::future<void> finishedSignal = finished.get_future();
        std::thread server([&] {
            VeyrTest::RawFd client = VeyrTest::rawAccept(listener.fd);
            VeyrSim::Frame request;
            if (!answerWarmUp(client, request))
                return;
            const std::string bytes = framed(c.kind, request.tag + 1, partialPayload);
            EXPECT_TRUE(VeyrTest::rawWriteAll(client.fd, bytes.substr(0, c.split)));
            if (VeyrSim::readFrame(client.fd, request) != VeyrSim::ReadResult::Ok)
                return;
            // The connection stays open, silent, until the test has looked at everything.
            (void)finishedSignal.wait_for(10s);
        });
        ReplyFuture stalled;
        SteadyClock::time_point destroyed;
        {
            AppLifecycleManager alm(false);
            RemoteRequester requester(alm, "Test", path);
            ReplyFuture warm = requester.sendRequest(RemoteRequestType::Plain, "warm", 5000ms);
            EXPECT_EQ(warm.wait_for(5s), std::future_status::ready);
            const auto start = SteadyClock::now();
            stalled = requester.sendRequest(RemoteRequestType::Plain, "stalls", c.timeout);
            EXPECT_LT(millisecondsSince(start), static_cast<double>(c.timeout.count()) + 1000.0)
                << "the caller waited on past its time-out";
            EXPECT_EQ(stalled.wait_for(300ms), std::future_status::timeout)
                << "a taken request gave up its reply while the requester lived";
            destroyed = SteadyClock::now();
        }
        EXPECT_LT(millisecondsSince(destroyed), 1000.0) << "destroying the requester waited for the server";
        finished.set_value();
        server.join();
        ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(failureOf(stalled), "RemoteRequester(Test) stopped while exchanging with " + path);
    }
}

} // namespace
