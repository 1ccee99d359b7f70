// A growable array of one element type whose block comes from the host allocator, so that the
// caller reads the extracted data in place.
//
// Buffer contract: append(n) hands out room for n uninitialised elements; the producer writes all
// of them. The pointer, and every earlier pointer into the block, is valid until the next append or
// release of the same array. A failed growth sets the out-of-memory bit in the status word that the
// array was built with and leaves data, count and capacity as they were.
#pragma once

#include <cstdint>

#include "vantrel/vantrel.h"

namespace vantrel {

constexpr uint32_t kStatusOutOfMemory = VANTREL_STATUS_OUT_OF_MEMORY;

struct ArrayCore {
    void* data;        // the block, or this record's own address while no block is held
    int64_t count;     // elements in use
    int64_t capacity;  // elements the block holds; 0 exactly when no block is held
};

// The capacity an append of n elements grows to: n from empty, else 1.5 x (capacity + n),
// rounded up to a multiple of 16 elements. Answers -1 where that cannot be represented.
int64_t GrownCapacity(int64_t capacity, int64_t n);

void* AppendElements(ArrayCore& array, int64_t n, int64_t elementSize, uint32_t& statusWord);
void ClearElements(ArrayCore& array);
void ReleaseElements(ArrayCore& array);

template <class T>
class OutputArray {
public:
    constexpr explicit OutputArray(uint32_t& statusWord) : core_{&core_, 0, 0}, status_(statusWord) {}
    OutputArray(const OutputArray&) = delete;
    OutputArray& operator=(const OutputArray&) = delete;

    T* append(int64_t n) {
        // Inline where the block already has the room; growth (and n <= 0) take the out-of-line path.
        if (n > 0 && n <= core_.capacity - core_.count) {
            T* at = static_cast<T*>(core_.data) + core_.count;
            core_.count += n;
            return at;
        }
        return static_cast<T*>(AppendElements(core_, n, static_cast<int64_t>(sizeof(T)), status_));
    }
    void clear() { ClearElements(core_); }
    void release() { ReleaseElements(core_); }

    int64_t count() const { return core_.count; }
    // The block's unused room after the count: its elements, and where it starts (null while no
    // block is held). An append of at most roomLeft() elements returns room() and calls no Realloc;
    // a producer may write there first and append what it wrote afterwards.
    int64_t roomLeft() const { return core_.capacity - core_.count; }
    T* room() { return core_.capacity > 0 ? static_cast<T*>(core_.data) + core_.count : nullptr; }
    // For a producer that checked roomLeft() once for all it writes: where the room starts, and the
    // append of n elements, at most roomLeft(), without the checks of room() and append().
    T* roomInPlace() { return static_cast<T*>(core_.data) + core_.count; }
    void appendInRoom(int64_t n) { core_.count += n; }
    int64_t capacity() const { return core_.capacity; }
    // Null for an empty array: the placeholder never leaves the array.
    const T* reported() const { return core_.count > 0 ? static_cast<const T*>(core_.data) : nullptr; }
    const T* begin() const { return static_cast<const T*>(core_.data); }
    const void* placeholder() const { return &core_; }
    const void* rawData() const { return core_.data; }

private:
    ArrayCore core_;
    uint32_t& status_;
};

}  // namespace vantrel
