// A raw, shared or unique pointer that is never null: construction from null throws, so
// holders skip their own checks.
#pragma once

#include "common/CxxStandard.h"

#include "common/SysErr.h"

#include <typeinfo>
#include <utility>

namespace Veyr {

template <class P>
class NotNull {
public:
    NotNull(P pointer) : pointer_(std::move(pointer))
    {
        if (pointer_ == nullptr)
            throwNullErr(typeid(P*).name());
    }
    template <class Q>
    NotNull(NotNull<Q> other) : NotNull(P(std::move(other).release()))
    {
    }

    const P& get() const { return pointer_; }
    auto operator->() const { return &*pointer_; }
    auto& operator*() const { return *pointer_; }
    operator const P&() const { return pointer_; }

    // Hands the pointer over; the NotNull must not be used afterwards.
    P release() && { return std::move(pointer_); }

private:
    P pointer_;
};

} // namespace Veyr
