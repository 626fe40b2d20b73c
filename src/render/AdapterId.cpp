// The log form of an adapter that carries no data.
#include "render/AdapterId.h"

namespace Veyr {

void append(Details::TextBuilder& b, const AdapterId&)
{
    append(b, "Adapter(?)");
}

} // namespace Veyr
