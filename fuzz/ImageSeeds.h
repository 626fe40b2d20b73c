// The seed corpus of fuzz_image: small pictures of every kind the readers take.
#pragma once

#include <string>
#include <vector>

namespace VeyrFuzz {

// PNGs of each colour type (written by libpng), 2-D and cube DDS files with levels, 24- and
// 32-bit BMPs in both row orders; each followed by the 34 bytes the target takes its rectangle
// and row order from.
std::vector<std::string> imageSeeds();

} // namespace VeyrFuzz
