// A set of enumeration values held as a bit mask: bit i stands for the value i. The raw mask is
// the form that crosses process boundaries.
#pragma once

#include "common/CxxStandard.h"

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace Veyr {

template <class E, class Mask = uint64_t>
class FlagSet {
public:
    constexpr FlagSet() = default;
    constexpr FlagSet(std::initializer_list<E> values)
    {
        for (E v : values)
            mask_ |= bit(v);
    }
    static constexpr FlagSet fromMask(Mask mask)
    {
        FlagSet s;
        s.mask_ = mask;
        return s;
    }

    constexpr bool contains(E v) const { return (mask_ & bit(v)) != 0; }
    constexpr FlagSet& add(E v)
    {
        mask_ |= bit(v);
        return *this;
    }
    constexpr FlagSet& remove(E v)
    {
        mask_ &= ~bit(v);
        return *this;
    }
    constexpr FlagSet operator|(FlagSet o) const { return fromMask(mask_ | o.mask_); }
    constexpr FlagSet operator-(FlagSet o) const { return fromMask(mask_ & ~o.mask_); }
    constexpr bool operator==(FlagSet o) const { return mask_ == o.mask_; }
    constexpr bool operator!=(FlagSet o) const { return mask_ != o.mask_; }
    constexpr bool empty() const { return mask_ == 0; }
    constexpr Mask mask() const { return mask_; }

private:
    static constexpr Mask bit(E v)
    {
        auto i = static_cast<long long>(static_cast<std::underlying_type_t<E>>(v));
        return (i >= 0 && i < static_cast<long long>(sizeof(Mask) * 8)) ? Mask(1) << i : Mask(0);
    }
    Mask mask_ = 0;
};

} // namespace Veyr
