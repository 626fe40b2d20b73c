// The log forms of rectangles.
#include "render/MeshTypes.h"

#include <string>

namespace Veyr {

namespace {

// std::to_string rather than the log's own number forms: a float rectangle always shows six
// decimals, so rectangles in a log line up whatever their values.
template <class T>
void appendRect(Details::TextBuilder& b, const Rect<T>& rect)
{
    append(b, "Rect(");
    append(b, std::to_string(rect.x0));
    append(b, ", ");
    append(b, std::to_string(rect.y0));
    append(b, ", ");
    append(b, std::to_string(rect.x1));
    append(b, ", ");
    append(b, std::to_string(rect.y1));
    append(b, ')');
}

} // namespace

void append(Details::TextBuilder& b, const Rect<int>& rect) { appendRect(b, rect); }
void append(Details::TextBuilder& b, const Rect<float>& rect) { appendRect(b, rect); }

} // namespace Veyr
