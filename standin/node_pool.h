// Storage for the scene's nodes: each kind in chunks that never move, so that a node's address
// (its handle) stays the same for its life, a node costs no allocation of its own, and a million
// of them are a few dozen blocks. Nodes are made at the end and taken away from the end only,
// which is all the scene needs (RollBack, Clear).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_POOL_ASAN 1
#endif
#endif
#ifdef VANTREL_POOL_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

namespace standin {

// Room no node holds is poisoned under AddressSanitizer: a pointer kept to a node that was
// taken away is caught as it would be after a delete.
inline void PoisonNodeRoom([[maybe_unused]] const void* p, [[maybe_unused]] size_t bytes) {
#ifdef VANTREL_POOL_ASAN
    ASAN_POISON_MEMORY_REGION(p, bytes);
#endif
}
inline void UnpoisonNodeRoom([[maybe_unused]] const void* p, [[maybe_unused]] size_t bytes) {
#ifdef VANTREL_POOL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#endif
}

// A chunk's memory. A large one starts on a 2 MiB boundary and asks Linux for huge pages: a
// large scene then takes one page fault per 2 MiB of nodes instead of one per 4 KiB, and the
// kernel's time for a million nodes falls by about a third.
constexpr size_t kHugePage = size_t{1} << 21;
inline void* NewChunkMemory(size_t bytes) {
    if (bytes < kHugePage) return ::operator new(bytes);
    void* memory = ::operator new (bytes, std::align_val_t{kHugePage});
#ifdef __linux__
    ::madvise(memory, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
    return memory;
}
inline void DeleteChunkMemory(void* memory, size_t bytes) {
    if (bytes < kHugePage) ::operator delete(memory);
    else ::operator delete (memory, std::align_val_t{kHugePage});
}

template <class T>
class NodePool {
    static_assert(alignof(T) <= alignof(std::max_align_t));

public:
    // Where a chunk lies, for the scene's index of its memory.
    struct Chunk {
        T* items;
        size_t first;     // index of its first node in the pool
        size_t capacity;  // nodes it has room for
    };

    NodePool() = default;
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() { Release(); }

    size_t Size() const { return size_; }
    const std::vector<Chunk>& Chunks() const { return chunks_; }

    // A new node at the end; answers it, and whether a chunk was added for it.
    template <class... Args>
    std::pair<T*, bool> Make(Args&&... args) {
        const bool added = size_ == capacity_;
        if (added) AddChunk();
        const Chunk& c = chunks_[next_];
        T* slot = c.items + (size_ - c.first);
        UnpoisonNodeRoom(slot, sizeof(T));
        T* node = new (slot) T(std::forward<Args>(args)...);
        if (++size_ == c.first + c.capacity) ++next_;
        return {node, added};
    }

    // The last node; the pool must not be empty.
    T& Back() const {
        const size_t last = size_ - 1;
        size_t c = std::min(next_, chunks_.size() - 1);
        if (last < chunks_[c].first) --c;
        return chunks_[c].items[last - chunks_[c].first];
    }

    // Calls f with every node from index `from` on, in order.
    template <class F>
    void ForEachFrom(size_t from, F f) const {
        for (const Chunk& c : chunks_) {
            if (c.first + c.capacity <= from || c.first >= size_) continue;
            const size_t begin = std::max(from, c.first) - c.first,
                         end = std::min(size_, c.first + c.capacity) - c.first;
            for (size_t i = begin; i < end; ++i) f(c.items + i);
        }
    }

    // Destroys the nodes from index `count` on, the last first; the chunks stay for what comes next.
    void Truncate(size_t count) {
        while (size_ > count) {
            --size_;
            if (next_ == chunks_.size() || size_ < chunks_[next_].first) --next_;
            T* node = chunks_[next_].items + (size_ - chunks_[next_].first);
            std::destroy_at(node);
            PoisonNodeRoom(node, sizeof(T));
        }
    }

    // Every node destroyed and every chunk given back.
    void Release() {
        Truncate(0);
        for (const Chunk& c : chunks_) {
            UnpoisonNodeRoom(c.items, c.capacity * sizeof(T));
            DeleteChunkMemory(c.items, c.capacity * sizeof(T));
        }
        chunks_.clear();
        next_ = 0;
        capacity_ = 0;
    }

    // Whether the byte `offset` of the chunk starting at index `first` is the start of a live node.
    bool LiveAt(size_t first, size_t offset) const {
        return offset % sizeof(T) == 0 && first + offset / sizeof(T) < size_;
    }

private:
    // Chunks double from a small first one (most scenes are small) up to a cap, so that a large
    // scene has few of them and never much room to spare.
    static constexpr size_t kFirstChunk = 16, kLargestChunk = size_t{1} << 16;

    void AddChunk() {
        const size_t capacity = chunks_.empty() ? kFirstChunk : std::min(2 * chunks_.back().capacity, kLargestChunk);
        chunks_.reserve(chunks_.size() + 1);
        T* items = static_cast<T*>(NewChunkMemory(capacity * sizeof(T)));
        PoisonNodeRoom(items, capacity * sizeof(T));
        chunks_.push_back({items, capacity_, capacity});
        capacity_ += capacity;
    }

    std::vector<Chunk> chunks_;
    size_t next_ = 0;  // the chunk that holds node size_ (chunks_.size() when all are full)
    size_t size_ = 0, capacity_ = 0;
};

}  // namespace standin
