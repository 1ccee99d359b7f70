// A set of addresses by open addressing with linear probing: no allocation per entry and one or
// two cache lines per lookup, for the scene's index of its nodes (millions of them in a large
// scene, and every handle the plug-in passes is looked up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin {

class PointerSet {
public:
    bool Insert(const void* p) {
        if (2 * (size_ + 1) > slots_.size()) Grow();
        size_t i = Home(p);
        for (; slots_[i]; i = Next(i))
            if (slots_[i] == p) return false;
        slots_[i] = p;
        ++size_;
        return true;
    }
    bool Contains(const void* p) const {
        if (slots_.empty() || !p) return false;
        for (size_t i = Home(p); slots_[i]; i = Next(i))
            if (slots_[i] == p) return true;
        return false;
    }
    // Backward-shift deletion: the entries after the hole that may move into it do, so that no
    // probe sequence is cut short.
    void Erase(const void* p) {
        if (slots_.empty() || !p) return;
        size_t hole = Home(p);
        for (; slots_[hole] != p; hole = Next(hole))
            if (!slots_[hole]) return;
        for (size_t j = Next(hole); slots_[j]; j = Next(j)) {
            const size_t home = Home(slots_[j]);
            const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
            if (stays) continue;
            slots_[hole] = slots_[j];
            hole = j;
        }
        slots_[hole] = nullptr;
        --size_;
    }
    void Clear() {
        slots_.clear();
        size_ = 0;
        shift_ = 64;
    }
    size_t Size() const { return size_; }

private:
    size_t Home(const void* p) const {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }
    void Grow() {
        std::vector<const void*> old;
        old.swap(slots_);
        const size_t capacity = old.empty() ? 64 : 2 * old.size();
        slots_.assign(capacity, nullptr);
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        size_ = 0;
        for (const void* p : old)
            if (p) Insert(p);
    }
    std::vector<const void*> slots_;  // a power of two of them, at most half in use; null: empty
    size_t size_ = 0;
    unsigned shift_ = 64;
};

}  // namespace standin
