#include "extract/stream_copy.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace vantrel {

// Whole 16-byte blocks stored non-temporally once the destination is aligned, four to a loop; the
// source is prefetched a little ahead, never past its end; the bytes before and after by memcpy.
void StreamCopy(const void* from, void* to, int64_t bytes) {
    constexpr int64_t kPrefetchBytes = 1024;
    const auto* src = static_cast<const unsigned char*>(from);
    auto* dst = static_cast<unsigned char*>(to);
    const int64_t head = std::min<int64_t>(bytes, (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16);
    std::memcpy(dst, src, static_cast<size_t>(head));
    int64_t i = head;
    for (; i + 64 <= bytes; i += 64) {
        if (i + kPrefetchBytes < bytes)
            _mm_prefetch(reinterpret_cast<const char*>(src + i + kPrefetchBytes), _MM_HINT_NTA);
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i + 48), d);
    }
    _mm_sfence();
    std::memcpy(dst + i, src + i, static_cast<size_t>(bytes - i));
}

}  // namespace vantrel
