// One usage event as the session queues it and the writer stores it.
#pragma once

#include <list>
#include <map>
#include <string>

namespace Veyr {

struct Event {
    std::string name;
    // Ordered by byte-wise comparison of the keys, the order the file stores them in.
    std::map<std::string, std::string> params;
};

using EventBatch = std::list<Event>;

} // namespace Veyr
