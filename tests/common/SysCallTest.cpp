// System-call helpers on real pipes and socket pairs.
// ctest-labels: threads
#include "common/FileDescriptor.h"
#include "common/KillSignal.h"
#include "common/RetryOnEintr.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Veyr;

namespace {

// Exercises the descriptor, error, retry and kill-signal helpers against real kernel objects. Most
// tests take a connected pair of descriptors, from here or from pipe(), and act on one end while
// the other is read, waited on or closed. Where a call has to block, a second thread makes it and
// the test thread then supplies the byte, signal or release that ends it. Failed reads and writes
// come back as error values, while misuse such as a null buffer throws.
std::pair<FileDescriptor, FileDescriptor> socketPair()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Empty on purpose: SIGUSR1 without a handler would end the process, while with one it merely
// interrupts a blocked call.
void onSignal(int) {}

} // namespace

TEST(ErrorString, ZeroUnknownAndKnown)
{
    EXPECT_EQ(getErrorString(0), "");
    EXPECT_EQ(getErrorString(EPIPE), "32 Broken pipe");
    std::string unknown = getErrorString(98765);
    // Searching from position 0 makes this a prefix test; the words after the number belong to the
    // C library and are left open.
    EXPECT_EQ(unknown.rfind("98765 ", 0), 0u) << unknown;
    EXPECT_FALSE(SysErr().present());
    // With errno at 0 the two getters differ: the first gives no error, the second gives one that
    // counts as present even so.
    errno = 0;
    EXPECT_FALSE(SysErr::getLastErrorIfExists().present());
    EXPECT_TRUE(SysErr::getLastError().present());
    try {
        SysErr::fromErrno(EPIPE).throwIfFailed();
        FAIL() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SysErr: 32 Broken pipe");
    }
}

TEST(FileDescriptor, OwnershipAndCloseErrors)
{
    auto ends = pipe();
    int readFd = ends.first.get();
    // The move must leave -1 behind, or both objects would close the same number.
    FileDescriptor moved(std::move(ends.first));
    EXPECT_EQ(ends.first.get(), -1);
    EXPECT_EQ(moved.get(), readFd);
    // A negative number other than -1 is normalised to -1, so invalid descriptors look alike.
    EXPECT_EQ(FileDescriptor(-7).get(), -1);
    moved.reset();
    EXPECT_EQ(::fcntl(readFd, F_GETFD), -1); // closed exactly once

    VeyrTest::LogCapture capture;
    // A failed close is logged, not thrown; the text holds the handle, then the errno number and
    // its words.
    closeFileDescriptor(-5);
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Error);
    EXPECT_EQ(lines[0].second, "Error closing handle -5: 9 Bad file descriptor");
}

TEST(FileDescriptor, DescriptorsAreCloseOnExec)
{
    auto ends = pipe();
    // Without this flag a program started through exec would inherit the descriptor and could hold
    // the pipe open, so that its reader never sees end of file.
    EXPECT_TRUE(::fcntl(ends.first.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(ends.second.get(), F_GETFD) & FD_CLOEXEC);
    auto opened = sysOpen("/dev/null", O_RDONLY);
    ASSERT_FALSE(opened.err.present());
    EXPECT_TRUE(::fcntl(opened.value.get(), F_GETFD) & FD_CLOEXEC);
    // A failed open gives both halves of the result: the error and an invalid descriptor.
    auto missing = sysOpen("/nonexistent/file", O_RDONLY);
    EXPECT_TRUE(missing.err.is(ENOENT));
    EXPECT_FALSE(missing.value.valid());
}

TEST(FileDescriptor, Flags)
{
    auto ends = pipe();
    EXPECT_FALSE(ends.first.hasFlags(O_NONBLOCK));
    ends.first.addFlags(O_NONBLOCK);
    EXPECT_TRUE(ends.first.hasFlags(O_NONBLOCK | O_APPEND)); // one of the two suffices
    ends.first.addFlags(O_NONBLOCK);                         // already set: no change
    EXPECT_TRUE(ends.first.hasFlags(O_NONBLOCK));
    FileDescriptor closed;
    // Asking an invalid descriptor for its flags throws instead of returning an error value.
    EXPECT_THROW(closed.getFlags(), std::runtime_error);
}

TEST(FileDescriptor, BlockingReadWholeBufferAndEndOfFile)
{
    auto ends = socketPair();
    char empty[1];
    // Nothing has been written and the peer is open, so a zero-length read that reached the wait
    // would hang here.
    EXPECT_FALSE(ends.first.blockingRead(MemBuf<void>(empty, 0)).present());

    // A writer sending in small pieces: the reader still gets the whole buffer.
    std::thread writer([&] {
        for (char c : std::string("abcdef")) {
            ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>(&c, 1)).present());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Closing after the sixth byte gives the second read below its end of file.
        ends.second.reset();
    });
    char buffer[4];
    EXPECT_FALSE(ends.first.blockingRead(MemBuf<void>(buffer, 4)).present());
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    char rest[4];
    // Only "ef" is left for a buffer of four. End of file sets no errno in read(), so the helper
    // reports it as EPIPE, even though two bytes had arrived.
    EXPECT_TRUE(ends.first.blockingRead(MemBuf<void>(rest, 4)).is(EPIPE));
    writer.join();
    EXPECT_THROW(ends.first.blockingRead(MemBuf<void>(nullptr, 4)), std::runtime_error);
}

TEST(FileDescriptor, NonblockingReadReturnsPartialCount)
{
    auto ends = socketPair();
    ends.first.addFlags(O_NONBLOCK);
    char none[1];
    // An empty request succeeds with count 0 and does not turn into EAGAIN on an empty socket.
    auto nothing = ends.first.nonblockingRead(MemBuf<void>(none, 0));
    EXPECT_FALSE(nothing.err.present());
    EXPECT_EQ(nothing.value, 0u);

    ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>("xyz", 3)).present());
    char buffer[8];
    // Error and count are both meaningful: three bytes arrive, the next attempt would block, and
    // the result is EAGAIN together with 3. A caller that dropped the count on an error would lose
    // data.
    auto partial = ends.first.nonblockingRead(MemBuf<void>(buffer, 8));
    EXPECT_TRUE(partial.err.is(EAGAIN));
    EXPECT_EQ(partial.value, 3u);
    ends.second.reset();
    auto eof = ends.first.nonblockingRead(MemBuf<void>(buffer, 8));
    EXPECT_TRUE(eof.err.is(EPIPE));
    EXPECT_EQ(eof.value, 0u);
}

TEST(FileDescriptor, WriteOnNonblockingWaitsForRoom)
{
    auto ends = socketPair();
    ends.second.addFlags(O_NONBLOCK);
    // A small send buffer against a payload of 1,048,576 bytes makes the socket fill up, so the
    // writer has to wait for the reader many times.
    int small = 4096;
    ::setsockopt(ends.second.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string payload(1 << 20, 'q');
    std::thread reader([&] {
        std::string got(payload.size(), '\0');
        EXPECT_FALSE(ends.first.blockingRead(MemBuf<void>(got.data(), got.size())).present());
        EXPECT_EQ(got, payload);
    });
    // The descriptor is non-blocking, yet the call returns only when the whole payload is sent; a
    // full socket must not surface as EAGAIN.
    EXPECT_FALSE(ends.second.blockingWriteOnNonblockingFD(MemBuf<const void>(payload.data(), payload.size())).present());
    reader.join();
    ends.first.reset();
    // A plain write() to a closed peer also raises SIGPIPE, whose default action ends the process,
    // so getting the error back requires that signal to be suppressed.
    EXPECT_TRUE(ends.second.blockingWriteOnNonblockingFD(MemBuf<const void>("x", 1)).is(EPIPE));
}

TEST(FileDescriptor, InterruptedReadIsRetried)
{
    struct sigaction action{};
    action.sa_handler = onSignal; // no SA_RESTART: read() fails with EINTR
    // Receives the previous handling of SIGUSR1, which is put back at the end so that later tests
    // are unaffected.
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    auto ends = socketPair();
    pthread_t readerThread = pthread_self();
    std::atomic<bool> started{false};
    std::thread reader([&] {
        // Must be stored before the flag is set: the test thread reads the handle once it sees the
        // flag, and the atomic store makes the earlier write visible.
        readerThread = pthread_self();
        started = true;
        char buffer[2];
        EXPECT_FALSE(ends.first.blockingRead(MemBuf<void>(buffer, 2)).present());
        EXPECT_EQ(std::string(buffer, 2), "ok");
    });
    while (!started)
        std::this_thread::yield();
    // The flag is set just before the read, so this pause gives the thread time to block in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 3; ++i) {
        pthread_kill(readerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Data is sent only after the signals, so a read that gave up on EINTR would already have
    // failed with an empty buffer.
    ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>("ok", 2)).present());
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(RetryOnEintr, RepeatsACallThatASignalInterrupted)
{
    struct sigaction action{};
    action.sa_handler = onSignal; // no SA_RESTART: read() fails with EINTR
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    auto ends = pipe();
    pthread_t readerThread = pthread_self();
    std::atomic<bool> started{false};
    std::atomic<int> calls{0};
    // The result and the byte need no atomics: the reader thread writes them and the test looks at
    // them after join().
    ssize_t result = 0;
    char byte = 0;
    std::thread reader([&] {
        readerThread = pthread_self();
        started = true;
        result = retryOnEintr([&] {
            // Counts attempts, not successes; a second one shows that the helper called again
            // after EINTR.
            ++calls;
            return ::read(ends.first.get(), &byte, 1);
        });
    });
    while (!started)
        std::this_thread::yield();
    // Signals until one lands while the read blocks, which shows as a second call.
    for (int i = 0; i < 1000 && calls < 2; ++i) {
        // The loop ends after 1000 rounds of 5 ms, about five seconds, so a helper that never
        // retries fails the count below instead of hanging.
        pthread_kill(readerThread, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Lets the repeated read finish with one byte.
    ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>("k", 1)).present());
    reader.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(calls.load(), 2);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(byte, 'k');
}

TEST(RetryOnEintr, OtherResultsComeBackAtOnce)
{
    int calls = 0;
    errno = 0;
    EXPECT_EQ(retryOnEintr([&] {
                  ++calls;
                  // Descriptor -1 makes the write fail with EBADF, a failure that must not be
                  // repeated.
                  return ::write(-1, "x", 1);
              }),
              -1);
    // The errno of the failed call must survive the helper, because callers read it afterwards.
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(calls, 1);

    // A result other than -1 is final though errno still holds an old EINTR (a second call
    // would give 0).
    calls = 0;
    errno = EINTR;
    EXPECT_EQ(retryOnEintr([&] {
                  if (calls++ == 0)
                      return 1;
                  // Clearing errno stops a helper that looked at errno alone after its second
                  // call; it would then fail the check rather than loop forever.
                  errno = 0;
                  return 0;
              }),
              1);
    EXPECT_EQ(calls, 1);
}

TEST(KillSignal, WakesABlockedWaiterForGood)
{
    auto signal = killSignalMake();
    auto ends = socketPair();
    std::atomic<int> result{-1};
    // The last two arguments choose waiting for input or for room to write. The result is 0 when
    // the signal fired and 1 when the descriptor is ready.
    std::thread waiter([&] { result = killSignalWaitMultiple(*signal, ends.first.get(), true, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still the starting value, so the waiter is blocked and has not returned early.
    EXPECT_EQ(result.load(), -1);
    killSignalKill(*signal);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    // Fired stays fired, and wins over a ready descriptor.
    ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>("r", 1)).present());
    EXPECT_EQ(killSignalWaitMultiple(*signal, ends.first.get(), true, false), 0);
    // Descriptor -1 leaves just the signal to wait for.
    EXPECT_EQ(killSignalWaitMultiple(*signal, -1, false, false), 0);
}

TEST(KillSignal, ReadyDescriptorReturnsOne)
{
    auto signal = killSignalMake();
    auto ends = socketPair();
    ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>("r", 1)).present());
    EXPECT_EQ(killSignalWaitMultiple(*signal, ends.first.get(), true, false), 1);
    // This end has nothing to read but has room to send, so it is ready for writing.
    EXPECT_EQ(killSignalWaitMultiple(*signal, ends.second.get(), false, true), 1);
}

TEST(KillSignal, DescriptorAbove1024)
{
    struct rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is often 1024, which would forbid the number 1500 used below. It is raised to
    // 2048, or to the hard limit if that is lower.
    if (limit.rlim_cur < 2048) {
        limit.rlim_cur = std::min<rlim_t>(2048, limit.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    auto signal = killSignalMake();
    auto ends = socketPair();
    // F_DUPFD_CLOEXEC picks the lowest free number from 1500 up. An fd_set for select() holds 1024
    // descriptors in the usual C library, so a wait built on one could not take this number. The
    // copy shares its socket with the first end, so a byte from the second end makes it readable.
    FileDescriptor high(::fcntl(ends.first.get(), F_DUPFD_CLOEXEC, 1500));
    ASSERT_GE(high.get(), 1500);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = killSignalWaitMultiple(*signal, high.get(), true, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ends.second.blockingWrite(MemBuf<const void>("r", 1)).present());
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(KillSignal, SharedOwnerFiresOnLastRelease)
{
    auto signal = killSignalMake();
    auto owner = killSignalGetSharedOwner(*signal);
    // Repeated requests give the same owner. The temporary made here is gone at the end of the
    // statement, which leaves one reference for the reset below to release.
    EXPECT_EQ(killSignalGetSharedOwner(*signal), owner);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = killSignalWaitMultiple(*signal, -1, false, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    owner.reset();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
}

TEST(KillSignal, ReleaseAfterSignalDestroyedFiresNothing)
{
    VeyrTest::LogCapture capture;
    auto signal = killSignalMake();
    auto owner = killSignalGetSharedOwner(*signal);
    signal.reset();
    owner.reset(); // would write into a closed pipe if still attached
    EXPECT_TRUE(capture.messages().empty());
}

// The waiter a release wakes destroys the signal at once, while the releasing thread may still
// be inside the owner's destructor: the pipe must not close under its write (under the thread
// sanitizer, a race on the write end before the owner and signal shared a lock).
TEST(KillSignal, WokenWaiterDestroysTheSignalWhileTheOwnerIsStillReleasing)
{
    VeyrTest::LogCapture capture;
    // The overlap depends on scheduling, so it is tried 200 times.
    for (int round = 0; round < 200; ++round) {
        auto signal = killSignalMake();
        auto owner = killSignalGetSharedOwner(*signal);
        // The thread takes over the signal itself; the lambda is mutable so that it can destroy
        // its capture.
        std::thread waiter([kill = std::move(signal)]() mutable {
            EXPECT_EQ(killSignalWaitMultiple(*kill, -1, false, false), 0);
            kill.reset();
        });
        // May run before the waiter starts to wait; a fired signal stays fired, so either order
        // ends in 0.
        owner.reset();
        waiter.join();
    }
    EXPECT_TRUE(capture.messages().empty());
}
