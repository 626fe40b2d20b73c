// Random 128-bit identifiers: the unique names of sockets, shared memory, semaphores and layers.
#pragma once

#include "common/TextBuilder.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Veyr {

// 16 bytes, no structure imposed (no version or variant bits).
struct UUID {
    uint8_t bytes[16];
};

// A fresh identifier from the operating system's random source. Throws when that source fails.
UUID generateUUID();

// The 36-character text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of the bytes in order.
std::string toString(const UUID& uuid, bool upperCase);

constexpr size_t kUUIDTextLength = 36;

// The same text into a caller's buffer, for callers that reuse a string's storage.
void toChars(const UUID& uuid, bool upperCase, char (&out)[kUUIDTextLength]);

bool operator==(const UUID& a, const UUID& b);
bool operator!=(const UUID& a, const UUID& b);

namespace Details {
// The lower-case text form.
void append(TextBuilder& b, const UUID& uuid);
} // namespace Details

} // namespace Veyr
