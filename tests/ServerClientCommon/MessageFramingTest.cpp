// Message framing and descriptor passing against a raw socket peer.
// ctest-labels: threads
#include "ServerClientCommon/MessageFraming.h"

#include "ServerClientCommon/RawPeer.h"
#include "support/LogCapture.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>

using namespace Veyr;
using namespace VeyrTest;

namespace {

std::vector<unsigned char> headerBytes(const Details::HeaderInfo& info)
{
    uint32_t word = makeHeader(info);
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &word, 4);
    return bytes;
}

std::string patterned(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

// Receives one framed message with the library's routines.
struct Received {
    Details::HeaderInfo info;
    std::string payload;
    FileDescriptor fd;
};

Received receiveFramed(int socket)
{
    Received r;
    unsigned char header[4];
    EXPECT_FALSE(socketReadAll(socket, MemBuf<void>(header, 4)).present());
    auto parsed = parseHeader(MemBuf<unsigned char const>(header, 4));
    r.info = parsed.value();
    r.payload.resize(r.info.length);
    EXPECT_FALSE(socketReadAll(socket, MemBuf<void>(&r.payload[0], r.payload.size())).present());
    if (r.info.type == RemoteRequestType::WithFd) {
        auto got = doRecvFd(socket);
        EXPECT_FALSE(got.err.present());
        r.fd = std::move(got.value);
    }
    return r;
}

void onSignal(int) {}

// Every test ends with the descriptors it started with; the check runs after the test body,
// once everything the test opened has been destroyed.
class MessageFraming : public ::testing::Test {
protected:
    void TearDown() override { fds_.expectNoLeak(); }

    FdLeakCheck fds_;
};

TEST_F(MessageFraming, HeaderBytes)
{
    struct Case {
        RemoteRequestType type;
        uint8_t tag;
        uint64_t length;
        std::vector<unsigned char> bytes;
    };
    const Case cases[] = {
        {RemoteRequestType::Plain, 0, 0, {0x46, 0, 0, 0}},
        {RemoteRequestType::WithFd, 7, 258, {0x41, 0x07, 0x01, 0x02}},
        {RemoteRequestType::Plain, 255, 65535, {0x46, 0xFF, 0xFF, 0xFF}},
        {RemoteRequestType::Plain, 1, 65536 + 5, {0x46, 0x01, 0x00, 0x05}}, // only the low 16 bits travel
    };
    for (const Case& c : cases) {
        Details::HeaderInfo info{c.type, c.tag, c.length};
        EXPECT_EQ(headerBytes(info), c.bytes) << c.length;
        auto parsed = parseHeader(MemBuf<unsigned char const>(c.bytes.data(), 4));
        ASSERT_TRUE(parsed.hasValue());
        EXPECT_EQ(parsed->type, c.type);
        EXPECT_EQ(parsed->tag, c.tag);
        EXPECT_EQ(parsed->length, c.length & 0xFFFF);
    }
}

TEST_F(MessageFraming, BadKindsAndLengths)
{
    const unsigned char x[4] = {'X', 1, 0, 0};
    EXPECT_EQ(thrownText([&] { parseHeader(MemBuf<unsigned char const>(x, 4)); }), "Unknown code for request type: 88");
    EXPECT_EQ(thrownText([] { encodeRemoteRequestType(static_cast<RemoteRequestType>(2)); }), "Unknown request type");
    EXPECT_EQ(thrownText([] { makeHeader({static_cast<RemoteRequestType>(-1), 0, 0}); }), "Unknown request type");

    LogCapture capture;
    const unsigned char five[5] = {'F', 0, 0, 0, 0};
    EXPECT_FALSE(parseHeader(MemBuf<unsigned char const>(five, 3)).hasValue());
    EXPECT_FALSE(parseHeader(MemBuf<unsigned char const>(five, 5)).hasValue());
    int bad = 0;
    for (const auto& line : capture.messages())
        bad += line == std::make_pair(LogLevel::Error, std::string("Bad header length"));
    EXPECT_EQ(bad, 2);
}

// A full-size payload with a descriptor arrives whole, both ways, and the descriptor names
// the same file.
TEST_F(MessageFraming, LargestPayloadWithDescriptorBothWays)
{
    auto ends = rawSocketPair();
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fileFd = ::fileno(file);
    const std::string payload = patterned(65535);

    // Library sends, raw peer receives.
    std::thread sender([&] {
        EXPECT_FALSE(sendFramed(ends.first.fd, {RemoteRequestType::WithFd, 9, payload.size()},
                                MemBuf<void const>(payload.data(), payload.size()))
                         .present());
        EXPECT_FALSE(doSendFd(ends.first.fd, fileFd).present());
    });
    unsigned char header[4];
    ASSERT_TRUE(VeyrSim::readExactly(ends.second.fd, header, 4));
    EXPECT_EQ(std::vector<unsigned char>(header, header + 4), rawHeader('A', 9, 65535));
    std::string got(65535, '\0');
    ASSERT_TRUE(VeyrSim::readExactly(ends.second.fd, &got[0], got.size()));
    EXPECT_EQ(got, payload);
    RawFd passed(rawRecvFd(ends.second.fd));
    sender.join();
    ASSERT_GE(passed.fd, 0);
    EXPECT_EQ(inodeOf(passed.fd), inodeOf(fileFd));

    // Raw peer sends 'A', 7, 0x01, 0x02, library receives.
    const std::string small = patterned(258);
    std::thread rawSender([&] {
        EXPECT_TRUE(rawWriteAll(ends.second.fd, rawHeader('A', 7, 258)));
        EXPECT_TRUE(rawWriteAll(ends.second.fd, small));
        EXPECT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {fileFd}));
        EXPECT_TRUE(rawWriteAll(ends.second.fd, rawHeader('A', 8, 65535)));
        EXPECT_TRUE(rawWriteAll(ends.second.fd, payload));
        EXPECT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {fileFd}));
    });
    Received first = receiveFramed(ends.first.fd);
    Received second = receiveFramed(ends.first.fd);
    rawSender.join();
    EXPECT_EQ(first.info.tag, 7);
    EXPECT_EQ(first.payload, small);
    ASSERT_TRUE(first.fd.valid());
    EXPECT_EQ(inodeOf(first.fd.get()), inodeOf(fileFd));
    EXPECT_TRUE(::fcntl(first.fd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(second.payload, payload);
    ASSERT_TRUE(second.fd.valid());
    EXPECT_EQ(inodeOf(second.fd.get()), inodeOf(fileFd));
    ::fclose(file);
}

TEST_F(MessageFraming, EmptyPayloadSendsHeaderOnly)
{
    auto ends = rawSocketPair();
    ASSERT_FALSE(sendFramed(ends.first.fd, {RemoteRequestType::Plain, 3, 0}, {}).present());
    ends.first.reset();
    unsigned char buffer[8];
    ssize_t n = ::recv(ends.second.fd, buffer, sizeof buffer, MSG_WAITALL);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 4), rawHeader('F', 3, 0));
}

// Data arriving in pieces, some after signals interrupt the wait, fills two buffers exactly
// once; a peer closing mid-message is EPIPE.
TEST_F(MessageFraming, ReceiveCompletesAcrossPiecesAndSignals)
{
    struct sigaction action{};
    action.sa_handler = onSignal; // no SA_RESTART: the blocked calls see EINTR
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    auto ends = rawSocketPair();
    const std::string data = patterned(3000);
    pthread_t receiverThread = ::pthread_self();
    std::thread peer([&] {
        for (size_t offset = 0; offset < data.size(); offset += 700) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            ::pthread_kill(receiverThread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            EXPECT_TRUE(VeyrSim::writeAll(ends.second.fd, data.data() + offset, std::min<size_t>(700, data.size() - offset)));
        }
        EXPECT_TRUE(VeyrSim::writeAll(ends.second.fd, "xy", 2));
        ends.second.reset();
    });
    std::string a(1000, '\0'), b(2000, '\0');
    iovec iovs[2] = {{&a[0], a.size()}, {&b[0], b.size()}};
    msghdr message{};
    message.msg_iov = iovs;
    message.msg_iovlen = 2;
    EXPECT_FALSE(recvMsgUnix(ends.first.fd, MemBuf<msghdr>(&message, 1)).present());
    EXPECT_EQ(a + b, data);

    char rest[5];
    SysErr closed = socketReadAll(ends.first.fd, MemBuf<void>(rest, sizeof rest));
    peer.join();
    EXPECT_TRUE(closed.is(EPIPE)) << closed.text();
    ::sigaction(SIGUSR1, &old, nullptr);

    msghdr three{};
    iovec many[3] = {{&a[0], 1}, {&a[1], 1}, {&a[2], 1}};
    three.msg_iov = many;
    three.msg_iovlen = 3;
    EXPECT_EQ(thrownText([&] { recvMsgUnix(ends.first.fd, MemBuf<msghdr>(&three, 1)); }),
              "Number of iovs too large: 3, must not exceed 2 (Details::maxNumIovs)");
    EXPECT_EQ(thrownText([&] { recvMsg(ends.first.fd, MemBuf<void>(&three, 4)); }).rfind("null ptr", 0), 0u);
}

// Writing to a peer that has gone is EPIPE, never SIGPIPE (default disposition here, which
// would end the test process).
TEST_F(MessageFraming, WriteToClosedPeerIsEpipe)
{
    struct sigaction dflt{};
    dflt.sa_handler = SIG_DFL;
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGPIPE, &dflt, &old), 0);
    auto ends = rawSocketPair();
    ends.second.reset();
    const std::string payload = patterned(100);
    EXPECT_TRUE(sendFramed(ends.first.fd, {RemoteRequestType::Plain, 1, payload.size()},
                           MemBuf<void const>(payload.data(), payload.size()))
                    .is(EPIPE));
    EXPECT_TRUE(doSendFd(ends.first.fd, 0).is(EPIPE));
    EXPECT_TRUE(socketWriteAll(ends.first.fd, MemBuf<void const>(payload.data(), payload.size())).is(EPIPE));
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(MessageFraming, DescriptorMessageWithoutControlDataIsNullError)
{
    auto ends = rawSocketPair();
    ASSERT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {}));
    EXPECT_EQ(thrownText([&] { doRecvFd(ends.first.fd); }).rfind("null ptr", 0), 0u);

    LogCapture capture;
    ends.second.reset();
    auto atEnd = doRecvFd(ends.first.fd);
    EXPECT_TRUE(atEnd.err.is(EPIPE));
    EXPECT_FALSE(atEnd.value.valid());
    EXPECT_TRUE(capture.contains(LogLevel::Error, "recvMsg: 32 Broken pipe"));
}

// What the peer sends beyond one descriptor in one SCM_RIGHTS message is refused; the
// descriptors it brought are closed, and no unrelated descriptor is touched. (Credentials
// used to be read as a descriptor number: the sender's process id.)
TEST_F(MessageFraming, ForeignControlMessagesAreRefused)
{
    auto ends = rawSocketPair();
    RawFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    RawFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const size_t withTwo = openIpcDescriptors();

    ASSERT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {a.fd, b.fd}));
    EXPECT_EQ(thrownText([&] { doRecvFd(ends.first.fd); }).rfind("Refused control message", 0), 0u);
    EXPECT_EQ(openIpcDescriptors(), withTwo);

    // Three descriptors do not fit the control buffer: truncated, refused, none kept.
    ASSERT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {a.fd, b.fd, a.fd}));
    EXPECT_EQ(thrownText([&] { doRecvFd(ends.first.fd); }).rfind("Refused control message", 0), 0u);
    EXPECT_EQ(openIpcDescriptors(), withTwo);

    // Credentials: the first integer is the sender's process id. An open descriptor with
    // that number must survive the refusal.
    int one = 1;
    ASSERT_EQ(::setsockopt(ends.first.fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one), 0);
    const int pid = static_cast<int>(::getpid());
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    RawFd victim;
    if (static_cast<rlim_t>(pid) < limit.rlim_cur && ::fcntl(pid, F_GETFD) == -1)
        victim = RawFd(::dup2(a.fd, pid));
    ASSERT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {}));
    EXPECT_EQ(thrownText([&] { doRecvFd(ends.first.fd); }).rfind("Refused control message", 0), 0u);
    if (victim.fd >= 0) {
        EXPECT_NE(::fcntl(victim.fd, F_GETFD), -1) << "an unrelated descriptor was closed";
    }
    // Credentials next to a descriptor: refused too, and the descriptor is closed.
    ASSERT_TRUE(VeyrSim::sendDescriptors(ends.second.fd, {a.fd}));
    const size_t beforeBoth = openIpcDescriptors();
    EXPECT_EQ(thrownText([&] { doRecvFd(ends.first.fd); }).rfind("Refused control message", 0), 0u);
    EXPECT_EQ(openIpcDescriptors(), beforeBoth);
}

// A would-block socket is waited for in poll without spinning; the kill signal ends the wait.
TEST_F(MessageFraming, StalledPeerWaitsWithoutSpinningUntilKilled)
{
    auto ends = rawSocketPair();
    ASSERT_EQ(::fcntl(ends.first.fd, F_SETFL, O_NONBLOCK), 0);
    int killPipe[2];
    ASSERT_EQ(::pipe2(killPipe, O_CLOEXEC), 0);
    RawFd killRead(killPipe[0]), killWrite(killPipe[1]);

    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(::write(killWrite.fd, "a", 1), 1);
    });
    timespec cpuBefore{}, cpuAfter{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    char buffer[16];
    SysErr e = socketReadAll(ends.first.fd, MemBuf<void>(buffer, sizeof buffer), killRead.fd);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    killer.join();
    EXPECT_TRUE(e.is(ECANCELED)) << e.text();
    double cpuMs = (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 100.0);

    // A peer that does not read: the write fills the buffer, then waits, then is killed.
    std::string big = patterned(4 << 20);
    SysErr w = socketWriteAll(ends.first.fd, MemBuf<void const>(big.data(), big.size()), killRead.fd);
    EXPECT_TRUE(w.is(ECANCELED)) << w.text();
}

} // namespace
