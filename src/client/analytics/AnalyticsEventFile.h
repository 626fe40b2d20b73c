// The analytics directory in the per-user data directory, the binary event files written into
// it, and the install identifier kept beside them.
#pragma once

#include "client/analytics/AnalyticsEvent.h"

#include <cstddef>
#include <string>

namespace Veyr {

// The most events, parameters per event, and bytes per name, key or value a file can hold.
constexpr size_t kAnalyticsFormatLimit = 65535;

// CommonAppDataPath(create) + "Analytics", without a trailing '/'; made (without parents) when
// create is true. Throws what making the directory throws.
std::string analyticsDirectory(bool create);

// Writes the batch as one event file: under "tmp/" first, renamed to "events-" + a fresh
// lower-case UUID only once it is written whole. Never throws: a failure is logged as Error
// "Unable to write analytics file: " + the reason and gives false; the batch is not changed.
bool persistToDisk(EventBatch& batch);

// The process's install identifier: the whole content of "installid" in the analytics
// directory, which is made with a fresh lower-case UUID when missing. Computed once per
// process; a failure throws and leaves it to be computed again by the next caller. Any thread.
std::string installIdentifier();

} // namespace Veyr
