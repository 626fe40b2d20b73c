// The listening end of a simulated service: its socket, the thread accepting clients, one
// thread per client, and the wake pipe that tells every thread of the service that stop has
// begun. The simulated runtime service and compositor differ only in how they serve a client.
#pragma once

#include "SimFraming.h"

#include "common/FileDescriptor.h"

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace VeyrSim {

// How a reply goes out once the faults that hit its request have had their say.
struct Delivery {
    uint8_t kind = kindPlain;
    uint8_t tag = 0;
    bool hang = false;        // never reply
    bool closeBefore = false; // close instead of replying
    bool closeMid = false;    // close halfway through the reply
    int64_t stallAfter = -1;  // when not negative: send that many bytes, then fall silent
    int delayMs = 0;
};

// Owned by one simulator, whose start and stop make the calls below in order: open,
// startAccepting, then wake, closeConnections and close. waitForStop may be called from any
// thread between open and close. open throws std::runtime_error when it cannot listen.
class SimListener {
public:
    // Serves one client until it leaves or the service stops; runs on the client's own thread.
    using Serve = std::function<void(int socket)>;

    SimListener() = default;
    SimListener(const SimListener&) = delete;
    SimListener& operator=(const SimListener&) = delete;

    // Listens at `path`, replacing a stale socket there, and opens the wake pipe.
    void open(const std::string& path);
    void startAccepting(Serve serve);
    // Makes every waitForStop return true and joins the accepting thread.
    void wake();
    // Shuts every client's socket down, so that its thread sees the end, and joins them all.
    void closeConnections();
    // Closes the listening socket, removes it from `path` and closes the wake pipe.
    void close(const std::string& path);

    // Waits until stop begins or `ms` pass (ms < 0: until stop begins). True when stopping.
    bool waitForStop(int ms) const;

    // Sends the reply `payload` makes as `delivery` says, after its delay; on a connection
    // thread. False when the connection is to end: a hang (once stop begins), a close, or a
    // failed write.
    bool deliver(int fd, const Delivery& delivery, const std::function<std::string()>& payload) const;

private:
    // One accepted client. Its thread shuts the socket down when it ends; the descriptor is
    // closed only once the thread is joined, so that closeConnections never shuts down a reused
    // number.
    struct Connection {
        Veyr::FileDescriptor socket;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void acceptLoop();
    void reapFinished();

    Serve serve_;
    Veyr::FileDescriptor listening_;
    Veyr::FileDescriptor wakeRead_; // readable once stop has begun
    Veyr::FileDescriptor wakeWrite_;
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::list<Connection> connections_;
};

} // namespace VeyrSim
