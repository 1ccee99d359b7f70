/*
 * Grows, empties and releases the host blocks behind the typed arrays. A capacity above 0 marks
 * data as a host block; otherwise data is the record's own address and must not reach Realloc or
 * Free.
 */
#include "core/output_array.h"

#include <cstdint>
#include <limits>

#include "core/host_api.h"

namespace vantrel {
namespace {

constexpr int64_t kGrowthStep = 16;
const AllocSite kArraySite = {"vantrel/output_array", 1, 0};

}  // namespace

int64_t GrownCapacity(int64_t capacity, int64_t n) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t c = n;
    if (capacity > 0) {
        if (capacity > kMax - n) return -1;
        const int64_t sum = capacity + n;
        // Checked before multiplying, so that sum * 3 cannot overflow.
        if (sum > kMax / 3) return -1;
        // Capacity 16 and n = 1 give 17 * 3 / 2 = 25, rounded up below to 32.
        c = sum * 3 / 2;
    }
    const int64_t rest = c % kGrowthStep;
    if (rest == 0) return c;
    if (c > kMax - (kGrowthStep - rest)) return -1;
    return c + (kGrowthStep - rest);
}

void* AppendElements(ArrayCore& array, int64_t n, int64_t elementSize, uint32_t& statusWord) {
    // Nothing is added; an empty array without a block still answers a non-null address, its
    // placeholder.
    if (n <= 0) return static_cast<char*>(array.data) + array.count * elementSize;
    const int64_t old = array.count;
    if (n > array.capacity - old) {
        const int64_t c = GrownCapacity(array.capacity, n);
        if (c < 0 || c > std::numeric_limits<int64_t>::max() / elementSize) {
            statusWord |= kStatusOutOfMemory;
            return nullptr;
        }
        void* block = host::Realloc(array.capacity > 0 ? array.data : nullptr, c * elementSize, &kArraySite);
        if (block == nullptr) {
            statusWord |= kStatusOutOfMemory;
            return nullptr;
        }
        array.data = block;
        array.capacity = c;
    }
    array.count = old + n;
    return static_cast<char*>(array.data) + old * elementSize;
}

// Keeps block and capacity, so refilling up to that size needs no host call.
void ClearElements(ArrayCore& array) { array.count = 0; }

void ReleaseElements(ArrayCore& array) {
    if (array.capacity > 0) host::Free(array.data);
    // With the placeholder back and capacity 0, a second release frees nothing and the next append
    // starts from null.
    array.data = &array;
    array.capacity = 0;
    array.count = 0;
}

}  // namespace vantrel
