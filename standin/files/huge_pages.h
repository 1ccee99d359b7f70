// Large arrays of model import, written whole right after they are made: their memory is advised
// onto transparent huge pages before it is first touched. A fresh 4 KB page costs a page fault
// each, which for the hundreds of MB of a large model takes longer than filling the arrays; a
// huge page costs one fault per 2 MB. The advice changes no byte of the arrays, and where the
// system has no huge pages (or refuses the advice) the memory is used as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>

namespace standin {

// Below this size an array gains too little from huge pages to be worth the system call.
constexpr size_t kHugePageArrayBytes = size_t(4) << 20;

// Advises the whole 2 MB pages inside [begin, begin + bytes).
inline void AdviseHugePages(const void* begin, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    const uintptr_t start = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

// values.reserve(count), a large new block advised onto huge pages before anything is written.
template <class T>
void ReserveOnHugePages(std::vector<T>& values, size_t count) {
    if (count <= values.capacity()) return;
    values.reserve(count);
    if (count * sizeof(T) >= kHugePageArrayBytes) AdviseHugePages(values.data(), count * sizeof(T));
}

// values.resize(count) of an empty vector, likewise.
template <class T>
void ResizeOnHugePages(std::vector<T>& values, size_t count) {
    ReserveOnHugePages(values, count);
    values.resize(count);
}

}  // namespace standin
