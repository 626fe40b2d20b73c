// The headset panel description and its log form.
#include "render/HmdDisplayInfo.h"

namespace Veyr {

HmdDisplayInfo veyr0HMDDisplayInfo()
{
    return HmdDisplayInfo{{"VEYR VR", "VEYR HMD", "Toshiba-UH2D"}, {2560, 1440}};
}

void append(Details::TextBuilder& b, const HmdDisplayInfo& info)
{
    append(b, "HmdDisplayInfo([");
    for (size_t i = 0; i < info.names.size(); ++i) {
        // The separator goes before each name except the first, so one name prints without a comma
        // and an empty list prints as "[]".
        if (i > 0)
            append(b, ", ");
        append(b, info.names[i]);
    }
    append(b, "], ");
    // The default size prints as 0x0.
    append(b, info.size.x);
    append(b, 'x');
    append(b, info.size.y);
    append(b, ')');
}

} // namespace Veyr
