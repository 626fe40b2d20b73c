// The kill pipe and its shared owner.
#include "common/KillSignal.h"

#include "common/Log.h"
#include "common/RetryOnEintr.h"
#include "common/ThrowStream.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace Veyr {

KillSignalSharedOwner::~KillSignalSharedOwner()
{
    std::lock_guard<std::mutex> lock(link->mutex);
    if (link->signal)
        killSignalKill(*link->signal);
}

KillSignal::~KillSignal()
{
    // Detach first, under the link's lock, so that a release fires nothing into a closed pipe.
    // Through the link, not the owner: an owner in its destructor can no longer be locked as a
    // weak pointer, yet may still be writing into the pipe.
    if (link) {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->signal = nullptr;
    }
    writeEnd.reset();
    readEnd.reset();
    owner.reset();
}

void KillSignalDeleter::operator()(KillSignal* signal) const { delete signal; }

KillSignalPtr killSignalMake()
{
    auto ends = pipe();
    KillSignalPtr signal(new KillSignal);
    signal->readEnd = std::move(ends.first);
    signal->writeEnd = std::move(ends.second);
    return signal;
}

std::shared_ptr<KillSignalSharedOwner> killSignalGetSharedOwner(KillSignal& signal)
{
    if (auto existing = signal.owner.lock())
        return existing;
    if (!signal.link) {
        signal.link = std::make_shared<KillSignalLink>();
        signal.link->signal = &signal;
    }
    auto owner = std::make_shared<KillSignalSharedOwner>();
    owner->link = signal.link;
    signal.owner = owner;
    return owner;
}

void killSignalKill(KillSignal& signal)
{
    const char byte = 'A';
    if (::write(signal.writeEnd.get(), &byte, 1) != 1) {
        SysErr e = SysErr::getLastError();
        Log(LogLevel::Error) << "failed write in killSignalKill: " << e;
    }
}

int killSignalWaitMultiple(KillSignal& signal, int fd, bool read, bool write)
{
    for (;;) {
        struct pollfd fds[2];
        fds[0] = {signal.readEnd.get(), POLLIN, 0};
        nfds_t count = 1;
        if (read || write) {
            short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
            fds[1] = {fd, events, 0};
            count = 2;
        }
        if (retryOnEintr([&] { return ::poll(fds, count, -1); }) < 0) {
            SysErr e = SysErr::getLastError();
            Details::ThrowStream("SLEEP: ") << e;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            return 0;
        if (count == 2) {
            short ready = fds[1].revents;
            if ((read && (ready & (POLLIN | POLLHUP | POLLERR))) || (write && (ready & (POLLOUT | POLLERR))))
                return 1;
            if (ready & POLLNVAL)
                Details::ThrowStream("SLEEP: invalid descriptor ") << fd;
        }
    }
}

} // namespace Veyr
