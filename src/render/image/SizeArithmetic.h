// Byte counts of pictures come from file headers and from callers: every product and sum of
// them is checked, so that a size never wraps around into a small, wrong number.
#pragma once

#include "common/ThrowStream.h"

#include <cstdint>

namespace Veyr::Details {

// Throws "size overflow: <a> * <b>" when the product does not fit 64 bits.
inline uint64_t checkedMul(uint64_t a, uint64_t b)
{
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        ThrowStream("size overflow: ") << a << " * " << b;
    return product;
}

// Throws "size overflow: <a> + <b>" when the sum does not fit 64 bits.
inline uint64_t checkedAdd(uint64_t a, uint64_t b)
{
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        ThrowStream("size overflow: ") << a << " + " << b;
    return sum;
}

} // namespace Veyr::Details
