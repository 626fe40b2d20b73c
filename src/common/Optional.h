// An optional value whose read throws BadOptionalAccess when empty.
#pragma once

#include "common/CxxStandard.h"

#include "common/Errors.h"

#include <optional>
#include <utility>

namespace Veyr {

// Wraps std::optional so that the operators are checked too: * and -> go through value(), where
// the standard ones are undefined on an empty object.
template <class T>
class Optional {
public:
    Optional() = default;
    // Not explicit, so a function returning Optional<int> can simply return an int, as
    // runProgramImpl does with its exit code.
    Optional(T value) : value_(std::move(value)) {}

    bool hasValue() const { return value_.has_value(); }
    explicit operator bool() const { return hasValue(); }

    T& value()
    {
        if (!value_)
            throw BadOptionalAccess();
        return *value_;
    }
    const T& value() const
    {
        if (!value_)
            throw BadOptionalAccess();
        return *value_;
    }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Later reads throw until a new value is assigned.
    void reset() { value_.reset(); }

private:
    std::optional<T> value_;
};

} // namespace Veyr
