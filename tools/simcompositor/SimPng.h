// RGBA images written as PNG files with libpng, for a person to look at what clients submitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VeyrSim::Compositor {

// Writes `pixels` (RGBA, rows top first) to a temporary file beside `path`, then renames it,
// so that a reader finds the whole image or the previous one. Throws std::runtime_error.
void writePng(const std::string& path, int32_t width, int32_t height, const std::vector<uint8_t>& pixels);

} // namespace VeyrSim::Compositor
