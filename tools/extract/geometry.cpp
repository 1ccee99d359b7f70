/*
 * Checks corner indices against the point count, scales vectors to unit length and derives a
 * repeatable colour from a material number.
 */
#include "geometry.h"

#include <cmath>

namespace extract {

bool CheckCornerPoints(const Extracted& e, const std::string& file, std::string& error) {
    for (int64_t k = 0; k < e.corners; ++k)
        if (static_cast<int64_t>(e.cornerIndices[k]) >= e.points) {
            error = file + ": corner " + std::to_string(k) + " refers to point " + std::to_string(e.cornerIndices[k]) +
                    " of " + std::to_string(e.points);
            return false;
        }
    return true;
}

std::array<float, 3> UnitLength(const float* v) {
    const double x = v[0], y = v[1], z = v[2];
    const double length = std::sqrt((x * x + y * y) + z * z);
    // Written as a negation so that a NaN length, which fails every comparison, also returns the
    // input.
    if (!(length > 0) || !std::isfinite(length)) return {v[0], v[1], v[2]};
    return {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
}

Rgb MaterialColour(int number) {
    // Unsigned arithmetic wraps, so negative numbers work too. Number 0 gives h = 0 and therefore
    // 0.25 in all three channels.
    const uint32_t h = static_cast<uint32_t>(number) * 2654435761u;
    auto channel = [&](int shift) { return 0.25f + 0.7f * static_cast<float>((h >> shift) & 0xff) / 255.0f; };
    return {channel(0), channel(8), channel(16)};
}

}  // namespace extract
