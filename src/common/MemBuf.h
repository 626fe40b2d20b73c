// A non-owning, checked view of count consecutive elements (bytes when the type is void), and
// the text splitter built on it.
#pragma once

#include "common/CxxStandard.h"

#include "common/Errors.h"
#include "common/SysErr.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace Veyr {

namespace Details {
template <class T>
constexpr uint64_t sizeofWithNull()
{
    if constexpr (std::is_void_v<T>)
        return 1;
    else
        return sizeof(T);
}
} // namespace Details

template <class T>
class MemBuf {
public:
    using Byte = std::conditional_t<std::is_const_v<T>, const unsigned char, unsigned char>;

    MemBuf() = default;
    MemBuf(T* data, uint64_t count) : data_(data), count_(count)
    {
        if (count_ > 0 && data_ == nullptr)
            throwNullErr(typeid(T* const*).name());
        if (count_ == 0)
            data_ = nullptr;
    }
    // Same memory viewed as another element type; the byte size is kept (a trailing partial
    // element is cut).
    template <class U, class = std::enable_if_t<std::is_void_v<T> && !std::is_void_v<U> && std::is_convertible_v<U*, T*>>>
    MemBuf(const MemBuf<U>& other)
        : MemBuf(reinterpret_cast<T*>(const_cast<std::remove_const_t<U>*>(other.data())),
                 other.size() * Details::sizeofWithNull<U>() / Details::sizeofWithNull<T>())
    {
    }

    template <class U>
    MemBuf<U> as() const
    {
        return MemBuf<U>(reinterpret_cast<U*>(const_cast<std::remove_const_t<T>*>(data_)),
                         count_ * Details::sizeofWithNull<T>() / Details::sizeofWithNull<U>());
    }

    T* data() const { return data_; }
    uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    template <class U = T, class = std::enable_if_t<!std::is_void_v<U>>>
    U& operator[](uint64_t index) const
    {
        Details::checkBounds(index, count_);
        return data_[index];
    }

    // The view of what follows the first n elements (n at most the count).
    MemBuf dropFront(uint64_t n) const
    {
        Details::checkBounds(n, count_, true);
        if (n == count_)
            return MemBuf();
        return MemBuf(reinterpret_cast<T*>(reinterpret_cast<Byte*>(data_) + n * Details::sizeofWithNull<T>()), count_ - n);
    }

private:
    T* data_ = nullptr;
    uint64_t count_ = 0;
};

inline MemBuf<const char> memBufOf(const std::string& s) { return MemBuf<const char>(s.data(), s.size()); }

// The next piece of text between delimiters after the previous piece (empty to start);
// runs of delimiters give no empty pieces, and the empty view means the end.
template <class C>
MemBuf<const C> nextDelimit(MemBuf<const C> whole, MemBuf<const C> previous, C delimiter)
{
    uint64_t start = 0;
    if (!previous.empty()) {
        auto distance = static_cast<uint64_t>(previous.data() - whole.data()) + previous.size();
        Details::checkBounds(distance, whole.size(), true);
        start = distance;
    }
    if (start >= whole.size())
        return {};
    const C* text = whole.data();
    while (start < whole.size() && text[start] == delimiter)
        ++start;
    if (start >= whole.size())
        return {};
    uint64_t end = start;
    while (end < whole.size() && text[end] != delimiter)
        ++end;
    return MemBuf<const C>(text + start, end - start);
}

} // namespace Veyr
