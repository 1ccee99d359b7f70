/*
 * Moves bytes the way an extraction has to, folding input into output with exclusive or so that
 * the values written depend on the values read. The plain loops work in 16-byte SSE2 blocks, and
 * those that call the host pass one record on the stack to each call and read it back before the
 * next. The Tight functions hold no loop of their own: each picks the 256-bit or 128-bit namespace
 * and forwards its arguments. That choice and the prefetch distance are settled at first use and
 * kept for the life of the process.
 */
#include "bare_stream.h"

#include <emmintrin.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tight_stream.h"

namespace bare {

void Stream(const void* in, int64_t inBytes, void* out, int64_t outBytes) {
    const auto* src = static_cast<const __m128i*>(in);
    auto* dst = static_cast<__m128i*>(out);
    const int64_t inBlocks = inBytes / 16, outBlocks = outBytes / 16;
    // Bresenham: output block j takes the input blocks up to (j + 1) * inBlocks / outBlocks.
    int64_t next = 0, error = 0;
    // The running fold of all input so far. An output block that no new input falls to repeats it,
    // so with 2 blocks in and 3 out the first block written is zero.
    __m128i last = _mm_setzero_si128();
    for (int64_t j = 0; j < outBlocks; ++j) {
        __m128i acc = last;
        error += inBlocks;
        // With 3 blocks in and 2 out, error reaches 3 and one block is taken, leaving 1; then it
        // reaches 4 and two are taken, leaving 0.
        while (error >= outBlocks && next < inBlocks) {
            acc = _mm_xor_si128(acc, _mm_loadu_si128(src + next++));
            error -= outBlocks;
        }
        last = acc;
        _mm_storeu_si128(dst + j, acc);
    }
    while (next < inBlocks) last = _mm_xor_si128(last, _mm_loadu_si128(src + next++));
    // The tails: bytes beyond the last whole block on either side.
    const auto* inTail = reinterpret_cast<const unsigned char*>(src + inBlocks);
    auto* outTail = reinterpret_cast<unsigned char*>(dst + outBlocks);
    // One byte of the fold, mixed with the leftover input bytes, fills the whole output tail, so
    // nothing is written past outBytes.
    unsigned char fold = static_cast<unsigned char>(_mm_cvtsi128_si32(last));
    for (int64_t i = 0; i < inBytes % 16; ++i) fold = static_cast<unsigned char>(fold ^ inTail[i]);
    for (int64_t i = 0; i < outBytes % 16; ++i) outTail[i] = fold;
}

void UvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery, float* out) {
    auto* dst = reinterpret_cast<unsigned char*>(out);
    plainhost::PolygonUvw record;
    for (int32_t i = 0; i < polygons; ++i) {
        fn(tag, i, &record);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(record.v)));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(record.v + 3));
        if (CornersOf(i, triangleEvery) == 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), second);
            dst += 32;
        } else {
            // Stores only the low 8 bytes, so a triangle takes 24 bytes and a last triangle does
            // not write beyond its three corners. Later stores may then be off a 16-byte boundary,
            // hence the unaligned kind.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), second);
            dst += 24;
        }
    }
}

void CornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data, int32_t polygons, int64_t points,
                       float* out) {
    auto* dst = reinterpret_cast<__m128i*>(out);
    // The aligned loads below fault on an address that is not a multiple of 16.
    alignas(16) float record[16];
    __m128i fold = _mm_setzero_si128();
    for (int32_t i = 0; i < polygons; ++i) {
        fn(data, i, record);
        const auto* r = reinterpret_cast<const __m128i*>(record);
        fold = _mm_xor_si128(_mm_xor_si128(_mm_load_si128(r), _mm_load_si128(r + 1)),
                             _mm_xor_si128(_mm_load_si128(r + 2), _mm_load_si128(r + 3)));
        // The host is called for every polygon even when there are fewer points; only the store is
        // skipped.
        if (i < points) _mm_storeu_si128(dst + i, fold);
    }
    // A 2 by 2 grid of quadrangles has 4 polygons and 9 points, so points 4 to 8 get the last
    // fold.
    for (int64_t j = polygons; j < points; ++j) _mm_storeu_si128(dst + j, fold);
}

void SelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons, int16_t* out) {
    for (int32_t i = 0; i < polygons; ++i) out[i] = static_cast<int16_t>(fn(selection, i) ? 2 : 0);
}

void Corners(const plainhost::Polygon* polygons, int32_t count, uint8_t* counts, uint32_t* indices) {
    auto* dst = reinterpret_cast<__m128i*>(indices);
    for (int32_t i = 0; i < count; ++i) {
        // A polygon's 16 bytes are copied unchanged as four indices, so `indices` needs room for 4
        // * count.
        _mm_storeu_si128(dst + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(polygons + i)));
        counts[i] = 4;
    }
}

void MixedCorners(const plainhost::Polygon* polygons, int32_t count, int64_t corners, uint8_t* counts,
                  uint32_t* indices) {
    // Eight polygons with one triangle among them have 31 corners: 128 bytes in, 124 out, which is
    // seven whole blocks and a 12-byte tail. The counts are filled with 4 for triangles too, since
    // only the number of bytes matters here.
    Stream(polygons, 16 * int64_t{count}, indices, 4 * corners);
    std::memset(counts, 4, static_cast<size_t>(count));
}

namespace {
// VANTREL_BENCH_TIGHT_BITS=128 keeps the tight stream at 16 bytes on a processor with AVX2.
bool HasAvx2() {
    // Evaluated once, so changing the variable after the first call has no effect. Only the exact
    // text "128" narrows the width.
    static const bool has = [] {
        __builtin_cpu_init();
        const char* bits = std::getenv("VANTREL_BENCH_TIGHT_BITS");
        return __builtin_cpu_supports("avx2") != 0 && !(bits != nullptr && std::string(bits) == "128");
    }();
    return has;
}
}  // namespace

int TightBits() { return HasAvx2() ? 256 : 128; }

int64_t TightPrefetchBytes() {
    static const int64_t bytes = [] {
        const char* v = std::getenv("VANTREL_BENCH_TIGHT_PREFETCH");
        // Unset, empty or non-numeric text gives 0.
        return v != nullptr && *v != 0 ? std::atoll(v) : int64_t{0};
    }();
    return bytes;
}

void TightStream(const void* in, int64_t inBytes, void* out, int64_t outBytes, Store store) {
    // The width is tested once per call, outside the loops, and keeps the 256-bit code from
    // running on a processor without AVX2.
    HasAvx2() ? tight256::Stream(in, inBytes, out, outBytes, store)
              : tight128::Stream(in, inBytes, out, outBytes, store);
}

void TightUvCalls(plainhost::GetPolygonUvwFn fn, void* tag, int32_t polygons, int triangleEvery, float* out,
                  Store store) {
    HasAvx2() ? tight256::UvCalls(fn, tag, polygons, triangleEvery, out, store)
              : tight128::UvCalls(fn, tag, polygons, triangleEvery, out, store);
}

void TightCornerColourCalls(plainhost::GetPolygonCornerColoursFn fn, const void* data, int32_t polygons, int64_t points,
                            float* out, Store store) {
    HasAvx2() ? tight256::CornerColourCalls(fn, data, polygons, points, out, store)
              : tight128::CornerColourCalls(fn, data, polygons, points, out, store);
}

void TightSelectionCalls(plainhost::IsSelectedFn fn, void* selection, int32_t polygons, int16_t* out, Store store) {
    HasAvx2() ? tight256::SelectionCalls(fn, selection, polygons, out, store)
              : tight128::SelectionCalls(fn, selection, polygons, out, store);
}

void TightCorners(const plainhost::Polygon* polygons, int32_t count, int64_t corners, uint8_t* counts,
                  uint32_t* indices, Store store) {
    HasAvx2() ? tight256::Corners(polygons, count, corners, counts, indices, store)
              : tight128::Corners(polygons, count, corners, counts, indices, store);
}

}  // namespace bare
