// The ZeroMQ wrapper against real ZeroMQ sockets on the loopback interface.
#include "common/ZmqSocket.h"

#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

using namespace Veyr;
using VeyrTest::thrownText;

namespace {

// The view borrows the string's bytes, so the string has to live until the send returns; a
// temporary argument does, as it lasts to the end of the full expression.
MemBuf<const void> bytesOf(const std::string& s) { return MemBuf<const void>(s.data(), s.size()); }

std::string textOf(MemBuf<const unsigned char> view)
{
    return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

} // namespace

TEST(ZmqSocket, PushToPullCarriesMessagesIncludingEmptyOnes)
{
    // The wildcard port lets the system pick a free one, so a peer has to ask getLastEndpoint for
    // the real address before it can connect.
    ZmqPullSocket pull("tcp://127.0.0.1:*");
    std::string endpoint = pull.getLastEndpoint();
    EXPECT_EQ(endpoint.rfind("tcp://127.0.0.1:", 0), 0u) << endpoint;
    ZmqPushSocket push(endpoint, 0);
    push.send(bytesOf("first_line"));
    push.send(bytesOf(""));
    // The explicit length keeps the inner zero: built from the literal alone, the string would
    // stop there and hold just "a".
    push.send(bytesOf(std::string("a\0b", 3)));
    EXPECT_EQ(textOf(pull.recv()), "first_line");
    auto empty = pull.recv();
    EXPECT_TRUE(empty.empty());
    // An empty message is still delivered as a message, but its view has a null pointer and size
    // 0.
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(textOf(pull.recv()), std::string("a\0b", 3));
}

TEST(ZmqSocket, PushWithoutPeerFailsAtOnceWhenItsQueueIsFull)
{
    // A ZeroMQ connect completes in the background, so the constructor succeeds with nobody
    // listening and the messages pile up in the queue.
    ZmqPushSocket push("tcp://127.0.0.1:1", 0);
    // ZeroMQ queues up to its high-water mark (1000 by default) for the peer it has not reached.
    int sent = 0;
    std::string error;
    auto start = std::chrono::steady_clock::now();
    // The break skips the increment, so sent counts the successful sends; the bound just ends the
    // loop if the queue never fills.
    for (; sent < 100000; ++sent) {
        error = thrownText([&] { push.send(bytesOf("line")); });
        if (error != "<no exception>")
            break;
    }
    EXPECT_LT(sent, 100000);
    EXPECT_GT(sent, 0);
    // The text ends with the call's result and the error number; 11 is EAGAIN on Linux, meaning
    // the send would have had to wait.
    EXPECT_EQ(error, "zmq_send(tcp://127.0.0.1:1) failed: -1/11");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ZmqSocket, AddressInUse)
{
    ZmqPullSocket first("tcp://127.0.0.1:*");
    std::string endpoint = first.getLastEndpoint();
    // PULL and PUB do not check their bind: the second socket is simply not bound.
    EXPECT_NO_THROW(ZmqPullSocket second(endpoint));
    EXPECT_NO_THROW(ZmqPubSocket pub(endpoint));
    ZmqRepSocket rep;
    // An occupied address is reported by returning false, while a malformed one, as below, throws
    // with 22 (EINVAL).
    EXPECT_FALSE(rep.bind(endpoint));
    ZmqRepSocket other;
    EXPECT_EQ(thrownText([&] { other.bind("nonsense"); }), "zmq_bind(nonsense) failed: -1/22");
}

TEST(ZmqSocket, FailuresCarryZeroMqResults)
{
    ZmqRepSocket rep;
    EXPECT_EQ(thrownText([&] { rep.setOption(99999, 7); }), "zmq_setsockopt( 99999, 7) failed: -1/22");
    EXPECT_EQ(thrownText([&] { rep.setOption(99999, std::string("ab")); }), "zmq_setsockopt(99999, ab) failed: -1/22");
    EXPECT_EQ(thrownText([] { ZmqPushSocket push("tcp://", 0); }), "zmq_connect(tcp://) failed: -1/22");
    // A REP socket must answer before it may receive again.
    EXPECT_EQ(thrownText([&] { rep.send(bytesOf("x")); }), "zmq_send() failed: -1/156384763");
}

TEST(ZmqSocket, PollAndRecvWaitsOutItsTimeOut)
{
    ZmqPullSocket pull("tcp://127.0.0.1:*");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pull.pollAndRecv(50).hasValue());
    // The bound lies 5 ms below the 50 ms asked for, which leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(ZmqSocket, RequestReply)
{
    ZmqRepSocket rep;
    ASSERT_TRUE(rep.bind("tcp://127.0.0.1:*"));
    ZmqReqSocket req(rep.getLastEndpoint());
    // The requester blocks until its reply comes, so the responder needs a thread of its own; rep
    // is not touched here again before the join.
    std::thread server([&] {
        rep.processNext(30000, [](MemBuf<const unsigned char> request) -> Optional<std::string> {
            return "re:" + textOf(request);
        });
    });
    auto reply = req.send(bytesOf("ping"), 30000);
    // The join comes before the ASSERT, which may leave the test: destroying a thread that is
    // still joinable ends the process.
    server.join();
    ASSERT_TRUE(reply.hasValue());
    EXPECT_EQ(textOf(*reply), "re:ping");
}

TEST(ZmqSocket, HandlerWithoutReplyLeavesTheRequesterWaitingAndTheResponderStuck)
{
    ZmqRepSocket rep;
    ASSERT_TRUE(rep.bind("tcp://127.0.0.1:*"));
    ZmqReqSocket req(rep.getLastEndpoint());
    std::thread server([&] {
        rep.processNext(30000, [](MemBuf<const unsigned char>) -> Optional<std::string> { return {}; });
    });
    // Sent at once; the 1 ms left still gives the reply a poll, which finds nothing.
    auto reply = req.send(bytesOf("ping"), 1);
    server.join();
    EXPECT_FALSE(reply.hasValue());
    // The request was taken but never answered, so the REP socket still owes a send and refuses to
    // receive.
    EXPECT_EQ(thrownText([&] { rep.recv(); }).rfind("zmq_msg_recv(", 0), 0u);
}

TEST(ZmqSocket, ProcessNextWithoutRequestReturnsAndEmptyHandlerThrows)
{
    ZmqRepSocket rep;
    ASSERT_TRUE(rep.bind("tcp://127.0.0.1:*"));
    bool called = false;
    rep.processNext(10, [&](MemBuf<const unsigned char>) -> Optional<std::string> {
        called = true;
        return {};
    });
    EXPECT_FALSE(called);

    ZmqReqSocket req(rep.getLastEndpoint());
    // The base class send just queues the request. The requester's own send would wait for a reply
    // that this single thread could not produce.
    EXPECT_TRUE(req.ZmqSocketBase::send(bytesOf("ping"), 1000));
    EXPECT_THROW(rep.processNext(30000, ZmqRepSocket::Handler()), std::bad_function_call);
}

TEST(ZmqSocket, SubscriberReceivesEverything)
{
    ZmqPubSocket pub("tcp://127.0.0.1:*");
    ZmqSubSocket sub(pub.getLastEndpoint());
    // A subscription takes a moment to reach the publisher; publish until one arrives.
    Optional<MemBuf<const unsigned char>> got;
    // At most 600 polls of 50 ms, about 30 s; messages published before the subscription arrives
    // are dropped, which is why each round publishes again.
    for (int i = 0; i < 600 && !got; ++i) {
        pub.send(bytesOf("news"));
        got = sub.pollAndRecv(50);
    }
    ASSERT_TRUE(got.hasValue());
    EXPECT_EQ(textOf(*got), "news");
}
