// Large arrays of model import, written whole right after they are made, on memory the process
// has not touched before. Each fresh 4 KB page costs a page fault, which for the hundreds of MB
// of a large model takes longer than filling the arrays, so their memory is prepared before the
// first write: advised onto transparent huge pages (a fault per 2 MB), where the arrays are
// written in scattered order or filled again, or filled in by the system in one call. Neither
// changes a byte of the arrays; where the system refuses, the memory is used as it is.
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

// values.resize(count) of an empty vector whose new block, where it is large, has its pages
// filled in by the system in one call before anything is written (MADV_POPULATE_WRITE, Linux
// 5.14 on): cheaper than a page fault per page as the writing goes, and without huge pages, which
// cost more than they save for memory the process has not had before. Elsewhere a plain resize.
template <class T>
void ResizePopulated(std::vector<T>& values, size_t count) {
    if (count > values.capacity() && count * sizeof(T) >= kHugePageArrayBytes) {
        values.reserve(count);
#ifdef MADV_POPULATE_WRITE
        constexpr uintptr_t kPage = 4096;
        const uintptr_t start = reinterpret_cast<uintptr_t>(values.data());
        const uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
        const uintptr_t end = (start + count * sizeof(T)) & ~(kPage - 1);
        if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#endif
    }
    values.resize(count);
}

}  // namespace standin
