// What render-texture ids do alike on every platform: the process's index counter, an id's
// index, the check of a record read from a layer and the log form around the platform's fields.
#include "render/RenderTextureId.h"

#include "common/Log.h"

#include <atomic>

namespace Veyr {

namespace {

std::atomic<uint64_t> incrementing{0};

} // namespace

uint8_t generateIndex()
{
    const uint64_t drawn = incrementing.fetch_add(1) + 1;
    return static_cast<uint8_t>(drawn % 255 + 1);
}

uint8_t RenderTextureId::getInd() const
{
    return isValid() ? drawnIndex() : 0;
}

namespace Details {

bool recordNamesTexture(const RenderTextureIdSharedMem& record)
{
    if (!record.hasMagic()) {
        Log(LogLevel::Error) << "Invalid shared mem render texture header: " << static_cast<unsigned>(record.magic[0])
                             << ' ' << static_cast<unsigned>(record.magic[1]);
        return false;
    }
    if (record.index == 0) {
        Log(LogLevel::Error) << "Invalid shared mem index";
        return false;
    }
    return true;
}

void append(TextBuilder& b, const RenderTextureId& id)
{
    append(b, "RenderTextureId(");
    if (!id.isValid()) {
        append(b, "invalid)");
        return;
    }
    append(b, static_cast<unsigned>(id.getInd()));
    id.appendOwnFields(b);
    append(b, ")");
}

} // namespace Details
} // namespace Veyr
