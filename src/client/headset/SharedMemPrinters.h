// Text forms of the service's two image records for the log: the header fields and where the
// pixels are, never the pixels themselves.
#pragma once

#include "client/headset/SharedMemRecords.h"
#include "common/TextBuilder.h"

namespace Veyr::Details {

void append(TextBuilder& b, const SharedMem::EyeImage& image);
void append(TextBuilder& b, const SharedMem::PositionImage& image);

} // namespace Veyr::Details
