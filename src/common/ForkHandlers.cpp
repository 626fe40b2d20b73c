// One pthread_atfork registration runs every component's handlers in rank order.
#include "common/ForkHandlers.h"

#include <mutex>
#include <pthread.h>
#include <vector>

namespace Veyr {

namespace {

struct Registered {
    std::mutex mutex;
    std::vector<ForkHandlers> byRank[static_cast<int>(ForkRank::Count)];
};

// Never freed: a fork may come while the process exits.
Registered& registered()
{
    static auto* all = new Registered;
    return *all;
}

void prepareAll()
{
    Registered& all = registered();
    all.mutex.lock();
    for (const auto& rank : all.byRank)
        for (const ForkHandlers& handlers : rank)
            handlers.prepare();
}

template <void (*ForkHandlers::*after)()>
void afterFork()
{
    Registered& all = registered();
    for (int rank = static_cast<int>(ForkRank::Count) - 1; rank >= 0; --rank)
        for (auto it = all.byRank[rank].rbegin(); it != all.byRank[rank].rend(); ++it)
            ((*it).*after)();
    all.mutex.unlock();
}

} // namespace

void addForkHandlers(ForkRank rank, ForkHandlers handlers)
{
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(prepareAll, afterFork<&ForkHandlers::parent>, afterFork<&ForkHandlers::child>); });
    Registered& all = registered();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.byRank[static_cast<int>(rank)].push_back(handlers);
}

} // namespace Veyr
