// Accepting and ending the clients of a simulated service, and waiting for its stop.
#include "SimListener.h"

#include "common/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VeyrSim {

void SimListener::open(const std::string& path)
{
    // listenReplacingStale can throw, so the pipe waits in locals until listening succeeds; on a
    // throw its ends close themselves and the members keep their old values.
    auto [wakeReadEnd, wakeWriteEnd] = Veyr::pipe();
    listening_ = listenReplacingStale(path);
    wakeRead_ = std::move(wakeReadEnd);
    wakeWrite_ = std::move(wakeWriteEnd);
}

void SimListener::startAccepting(Serve serve)
{
    serve_ = std::move(serve);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void SimListener::wake()
{
    // Nothing here reads this byte back, so the pipe stays readable and the one write releases
    // every poll on it, present or later. After the join no client can be added, which
    // closeConnections relies on.
    char byte = 1;
    ssize_t ignored = ::write(wakeWrite_.get(), &byte, 1);
    (void)ignored;
    acceptThread_.join();
}

void SimListener::closeConnections()
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    // All sockets are shut down before the first join, so the threads wind down side by side
    // instead of one after another.
    for (Connection& c : connections_)
        ::shutdown(c.socket.get(), SHUT_RDWR);
    for (Connection& c : connections_)
        c.thread.join();
    connections_.clear();
}

void SimListener::close(const std::string& path)
{
    listening_.reset();
    ::unlink(path.c_str());
    wakeRead_.reset();
    wakeWrite_.reset();
}

bool SimListener::waitForStop(int ms) const
{
    pollfd p{wakeRead_.get(), POLLIN, 0};
    // Fixed once, so that an interrupted poll resumes with the rest: a wait of 100 ms interrupted
    // after 40.2 ms goes on for another 60.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            // Rounded up: a delay is never cut short by the part of a millisecond already gone.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        int n = ::poll(&p, 1, timeout);
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return true;
    }
}

bool SimListener::deliver(int fd, const Delivery& delivery, const std::function<std::string()>& payload) const
{
    if (delivery.hang) {
        waitForStop(-1);
        return false;
    }
    if (delivery.closeBefore)
        return false;
    if (delivery.delayMs > 0 && waitForStop(delivery.delayMs))
        return false;

    // Made only after the delay, so the reply reflects the state at that moment; a hang or
    // closeBefore never calls it.
    const std::string bytes = payload();
    std::string message = makeHeader(delivery.kind, delivery.tag, bytes.size());
    if (delivery.stallAfter >= 0) {
        message += bytes;
        // The count includes the 4 header bytes: with stallAfter 6 and a 10-byte payload, the
        // header and 2 payload bytes go out. A count past the end sends the whole message before
        // the silence.
        const size_t sent = std::min(message.size(), static_cast<size_t>(delivery.stallAfter));
        if (sent > 0 && !writeAll(fd, message.data(), sent))
            return false;
        waitForStop(-1);
        return false;
    }
    if (delivery.closeMid) {
        // The header still announces the full length: for a 10-byte payload it says 10 and only 5
        // follow.
        message += bytes.substr(0, bytes.size() / 2);
        writeAll(fd, message.data(), message.size());
        return false;
    }
    message += bytes;
    return writeAll(fd, message.data(), message.size());
}

void SimListener::reapFinished()
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done) {
            it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void SimListener::acceptLoop()
{
    pollfd p[2] = {{listening_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    for (;;) {
        int n = Veyr::retryOnEintr([&] { return ::poll(p, 2, -1); });
        // The wake pipe is looked at first, so a client arriving together with the stop is not
        // accepted.
        if (n < 0 || (p[1].revents != 0))
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        Veyr::FileDescriptor accepted(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted)
            continue;
        // Must come before the lock below, since it takes the same non-recursive mutex.
        reapFinished();
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        // A std::list keeps its elements in place as others come and go, so the reference the
        // thread captures stays valid until its own entry is erased after the join.
        Connection& c = connections_.emplace_back();
        c.socket = std::move(accepted);
        c.thread = std::thread([this, &c] {
            serve_(c.socket.get());
            // The peer sees the end of the stream now; the descriptor stays open until the
            // thread is joined (see Connection).
            ::shutdown(c.socket.get(), SHUT_RDWR);
            c.done = true;
        });
    }
}

} // namespace VeyrSim
