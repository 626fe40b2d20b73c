// What the stand-in autorelease pools saw, for the flavour's tests.
#pragma once

namespace Veyr::StandIn {

struct AutoreleasePoolCounts {
    long opened = 0;
    long drained = 0;
};

// Over the whole process, all threads.
AutoreleasePoolCounts autoreleasePoolCounts();

// The pools open on the calling thread.
int autoreleasePoolDepth();

} // namespace Veyr::StandIn
