// What the library does around a fork(): the locks its threads may hold are taken before it
// and let go after it, in the parent and in the child alike, so that no child inherits one
// held; and a child forgets what its parent's threads fill, which it can neither use nor join
// (the child runs the forking thread alone).
#pragma once

namespace Veyr {

// The order the locks are taken in, outermost first: a lock of a rank may be held while one of
// a later rank is taken, never the reverse.
enum class ForkRank { Handles, Lifecycle, Config, Log, Count };

// prepare runs before the fork in the forking thread, ranks in order; parent and child run
// after it in that process, ranks in reverse order. Each must not throw and must not fork.
struct ForkHandlers {
    void (*prepare)();
    void (*parent)();
    void (*child)();
};

// Adds a component's handlers, once per component (the caller keeps it to once). Handlers added
// while a fork runs take effect from the next one; the call never waits for a fork's handlers,
// so the caller may hold a lock that a prepare handler takes. Throws std::bad_alloc.
void addForkHandlers(ForkRank rank, ForkHandlers handlers);

} // namespace Veyr
