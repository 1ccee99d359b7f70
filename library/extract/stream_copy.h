// A copy of large blocks around the cache, for output that is not read again before the caller
// copies it.
#pragma once

#include <cstdint>

namespace vantrel {

// Copies `bytes` bytes like memcpy (the blocks must not overlap): byte for byte the same result,
// written with non-temporal stores where the destination is 16-byte aligned. Reads nothing outside
// [from, from + bytes), prefetches included.
void StreamCopy(const void* from, void* to, int64_t bytes);

}  // namespace vantrel
