// The stand-in defaults suites: one file of ours per suite under HOME, read again whenever
// another process (or another suite object) has replaced it. For the flavour's tests.
#pragma once

#include <string>

namespace Veyr::StandIn {

// Where the suite's values live: HOME + "/.veyr-standin/defaults/" + the suite's name.
std::string defaultsFilePath(const std::string& suiteName);

// Every write to any suite throws this reason until it is called with an empty one.
void refuseDefaultsWrites(const std::string& reason);

} // namespace Veyr::StandIn
