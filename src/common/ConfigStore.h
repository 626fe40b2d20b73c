// The system's configuration store under the typed reads and writes (one body per OS): the
// configuration file on Linux, the user-defaults suite "VEYR" on macOS.
#pragma once

#include "common/Config.h"

#include <string>

namespace Veyr::Details {

// The stored text of the key, into text: false when the store holds none. Throws when the store
// cannot be read.
bool configStoreRead(const char* key, std::string& text, KeyReadMemo* memo);

// Stores the value under the key; isDefault marks a default being stored. Throws when it cannot.
// Made for bool, int32_t, float and std::string.
template <class T>
void configStoreWrite(const char* key, const T& value, bool isDefault);

} // namespace Veyr::Details
