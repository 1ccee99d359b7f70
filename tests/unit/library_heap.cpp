// Replaces the global allocation functions of the unit test executable; see library_heap.h.
// Every block carries a small header with its size and whether it was counted, so that its
// freeing takes exactly the counted bytes back.
#include "library_heap.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "standin.h"

namespace library_heap {
namespace {

// Sits directly in front of the memory handed out. The counted flag is fixed at allocation, so a
// block freed after Disarm or inside a host call is still accounted by how it was made.
struct Header {
    std::size_t bytes;
    bool counted;
};
// The offset must be a multiple of the strictest alignment, or the caller's pointer would lose the
// alignment malloc gave. Where Header takes 16 bytes and max_align_t aligns to 16, the strict
// comparison fails and the offset is 32.
constexpr std::size_t kHeaderBytes = alignof(std::max_align_t) > sizeof(Header) ? alignof(std::max_align_t)
                                                                                : 2 * alignof(std::max_align_t);
static_assert(kHeaderBytes >= sizeof(Header) && kHeaderBytes % alignof(std::max_align_t) == 0);

bool g_armed = false;
Watch g_watch;
Counts g_counts;

bool LibraryAllocation(bool nothrow) {
    // With nothrowOnly set, a throwing allocation still succeeds but is neither counted nor
    // charged to the budget.
    return g_armed && !standin::InsideHostCall() && (!g_watch.nothrowOnly || nothrow);
}

// Whether this library allocation is to fail; counts it either way.
bool ShouldFail(std::size_t bytes) {
    // Incremented before the comparison, so the first allocation is number 1 and a failAt of 0
    // matches none.
    const int64_t n = ++g_counts.allocations;
    // Reaching the limit exactly is allowed: with a limit of 100 and 60 bytes live, a request for
    // 40 passes and one for 41 fails. Header bytes are not charged.
    const bool overBudget =
        g_watch.byteLimit > 0 && g_counts.liveBytes + static_cast<int64_t>(bytes) > g_watch.byteLimit;
    if (n != g_watch.failAt && !overBudget) return false;
    ++g_counts.failed;
    return true;
}

void* Allocate(std::size_t bytes, bool nothrow) {
    const bool counted = LibraryAllocation(nothrow);
    if (counted && ShouldFail(bytes)) return nullptr;
    void* raw = std::malloc(kHeaderBytes + bytes);
    // A real malloc failure has raised allocations by now, but neither failed nor liveBytes.
    if (raw == nullptr) return nullptr;
    auto* header = static_cast<Header*>(raw);
    header->bytes = bytes;
    header->counted = counted;
    if (counted) {
        g_counts.liveBytes += static_cast<int64_t>(bytes);
        if (g_counts.liveBytes > g_counts.peakBytes) g_counts.peakBytes = g_counts.liveBytes;
    }
    return static_cast<char*>(raw) + kHeaderBytes;
}

void Deallocate(void* p) {
    if (p == nullptr) return;
    auto* header = reinterpret_cast<Header*>(static_cast<char*>(p) - kHeaderBytes);
    if (header->counted) g_counts.liveBytes -= static_cast<int64_t>(header->bytes);
    std::free(header);
}

}  // namespace

// Clearing the counts makes failAt relative to this call.
void Arm(const Watch& watch) {
    g_watch = watch;
    g_counts = {};
    g_armed = true;
}

void Disarm() { g_armed = false; }

const Counts& Seen() { return g_counts; }

}  // namespace library_heap

// Turns an injected failure into the exception that callers of the throwing form expect.
void* operator new(std::size_t bytes) {
    if (void* p = library_heap::Allocate(bytes, false)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return library_heap::Allocate(bytes, true); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return library_heap::Allocate(bytes, true); }
void operator delete(void* p) noexcept { library_heap::Deallocate(p); }
void operator delete[](void* p) noexcept { library_heap::Deallocate(p); }
// The size argument is not needed, because the header holds the size asked for.
void operator delete(void* p, std::size_t) noexcept { library_heap::Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { library_heap::Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { library_heap::Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { library_heap::Deallocate(p); }
