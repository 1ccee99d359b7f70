// Streaming stores for outputs that grow by an uneven number of bytes per step (the corners,
// normals and texture coordinates of a mesh that mixes triangles and quadrangles): each step's
// pieces are stored plainly into a small ring in L1, and every 64-byte line of the output goes out
// from there, once it is whole, as four non-temporal 16-byte stores. No output line is written by
// both kinds of store: the bytes of the first line before the output's start are never touched,
// and that line and the last, partial one are copied out plainly.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/dispatch.h"

namespace vantrel::kernels {

class LineStage {
public:
    // A step may write up to this many bytes from Slot() and keep any number up to it.
    static constexpr int64_t kSlotBytes = 64;

    explicit LineStage(void* out)
        : line_(static_cast<unsigned char*>(out) - (reinterpret_cast<uintptr_t>(out) & 63)),
          first_(static_cast<int64_t>(reinterpret_cast<uintptr_t>(out) & 63)),
          pos_(first_) {
        NoteLineStageRan();
    }
    LineStage(const LineStage&) = delete;
    LineStage& operator=(const LineStage&) = delete;

    // Where the next step's bytes go: kSlotBytes of room.
    template <class T>
    T* Slot() {
        return reinterpret_cast<T*>(ring_ + (pos_ & kRingMask));
    }

    // Keeps `bytes` of what the step wrote at Slot(), and sends the line they complete.
    void Advance(int64_t bytes) {
        // A slot that ran past the ring's end wrote on into the spare line: that is the ring's start.
        if ((pos_ & kRingMask) > kRingBytes - kSlotBytes) CopyLine(ring_ + kRingBytes, ring_);
        pos_ += bytes;
        if (pos_ - sent_ >= 64) Send();
    }

    // Copies out the bytes kept since the last whole line and fences the streaming stores; answers
    // where the output ends.
    template <class T>
    T* Finish() {
        const int64_t from = sent_ == 0 ? first_ : sent_;
        std::memcpy(line_ + from, ring_ + (from & kRingMask), static_cast<size_t>(pos_ - from));
        _mm_sfence();
        return reinterpret_cast<T*>(line_ + pos_);
    }

private:
    static constexpr int64_t kRingBytes = 256;
    static constexpr int64_t kRingMask = kRingBytes - 1;

    static void CopyLine(const unsigned char* from, unsigned char* to) {
        for (int k = 0; k < 64; k += 16)
            _mm_store_si128(reinterpret_cast<__m128i*>(to + k),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(from + k)));
    }

    void Send() {
        const unsigned char* from = ring_ + (sent_ & kRingMask);
        if (sent_ == 0 && first_ != 0) {
            std::memcpy(line_ + first_, from + first_, static_cast<size_t>(64 - first_));
        } else {
            for (int k = 0; k < 64; k += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(line_ + sent_ + k),
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(from + k)));
        }
        sent_ += 64;
    }

    unsigned char* line_;  // the output's first line (which may start before the output)
    int64_t first_;        // the output's first byte within it
    int64_t pos_;          // bytes kept, counted from line_
    int64_t sent_ = 0;     // bytes of whole lines sent, counted from line_
    alignas(16) unsigned char ring_[kRingBytes + kSlotBytes];  // 16-byte moves only
};

}  // namespace vantrel::kernels
