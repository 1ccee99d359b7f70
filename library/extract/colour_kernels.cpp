#include "extract/colour_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/dispatch.h"
#include "extract/kernels.h"
#include "extract/simd_layout.h"

namespace vantrel::kernels {
namespace {

constexpr int32_t kRunPolygons = 256;                 // polygons per run between two rounds of averages
constexpr int64_t kMostRingSlots = int64_t{1} << 16;  // 2.5 MB of sums; a mesh that needs more gets a slot per point
constexpr uint32_t kWholeTable = 0x7FFFFFFF;          // the mask that makes a point its own slot

// The corners of a polygon the host does not fill.
alignas(32) constexpr float kPresetCorners[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};

inline bool Names(int32_t point, int32_t pointCount) {
    return static_cast<uint32_t>(point) < static_cast<uint32_t>(pointCount);
}

// ---- the plain form ----

struct PlainSums {
    double channel[4];
    double weight;
};

}  // namespace

bool AverageCornerColoursPlain(CornerColourSource source, const HostPolygon* polygons, int32_t polygonCount,
                               int32_t pointCount, float* out) {
    std::unique_ptr<PlainSums[]> table(new (std::nothrow) PlainSums[static_cast<size_t>(pointCount)]());
    if (table == nullptr) return false;
    for (int32_t j = 0; j < polygonCount; ++j) {
        float corners[16] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
        if (source.fill != nullptr && j < source.covered) source.fill(source.data, j, corners);
        const HostPolygon& p = polygons[j];
        const int32_t named[4] = {p.a, p.b, p.c, p.d};
        for (int k = 0; k < 4; ++k) {
            if (!Names(named[k], pointCount)) continue;
            PlainSums& s = table[static_cast<size_t>(named[k])];
            for (int ch = 0; ch < 4; ++ch) s.channel[ch] += static_cast<double>(corners[4 * k + ch]);
            s.weight += 1.0;
        }
    }
    for (int64_t i = 0; i < pointCount; ++i) {
        const PlainSums& s = table[static_cast<size_t>(i)];
        const double divisor = s.weight != 0.0 ? s.weight : 1.0;
        for (int ch = 0; ch < 4; ++ch) out[4 * i + ch] = static_cast<float>(s.channel[ch] / divisor);
    }
    return true;
}

namespace {

// ---- the fast form ----

// The lowest and the highest point a run of polygons names (pointCount and 0 where it names none),
// and whether every corner of the run names a point.
struct RunBounds {
    int32_t lowest, highest;
    bool allNamed;
};

// The sums of the points that polygons may still add to: point p in slot p & mask, four channels
// at sums + 4 * slot (32-byte aligned) and the weight, as a count, at counts[slot] (the plain
// form's sum of ones is that count, exactly, far below 2^53). In a ring every slot is
// cleared when its point is done, for the point that takes it next.
struct Slots {
    double* sums;
    uint64_t* counts;
    uint32_t mask;
    bool ring;
};

// What a point's sums are divided by: its weight, or 1.0 where no corner touched it. Where the
// weight is a power of two its reciprocal is exact, so the product is the same real number as the
// quotient and rounds alike: `reciprocal` is that reciprocal, made from the exponent without a
// division, or 0 where the weight is no power of two.
struct Divisor {
    double divisor, reciprocal;
};
inline Divisor DivisorOf(uint64_t count) {
    if (count == 0) count = 1;
    Divisor d{static_cast<double>(count), 0.0};
    if ((count & (count - 1)) == 0) {
        const uint64_t bits = static_cast<uint64_t>(1023 - __builtin_ctzll(count)) << 52;  // 2^-k for 2^k
        std::memcpy(&d.reciprocal, &bits, sizeof bits);
    }
    return d;
}

inline bool Aligned16(const float* out) { return (reinterpret_cast<uintptr_t>(out) & 15) == 0; }

// SSE2: both lanes of `v` (invalid lanes already replaced) folded into the lowest or highest.
inline int32_t LowestLane(__m128i v) {
    const __m128i swapped = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128i lo = _mm_or_si128(_mm_and_si128(_mm_cmplt_epi32(v, swapped), v),
                                    _mm_andnot_si128(_mm_cmplt_epi32(v, swapped), swapped));
    const __m128i next = _mm_shuffle_epi32(lo, _MM_SHUFFLE(2, 3, 0, 1));
    return std::min(_mm_cvtsi128_si32(lo), _mm_cvtsi128_si32(next));
}
inline int32_t HighestLane(__m128i v) {
    const __m128i swapped = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
    const __m128i hi = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi32(v, swapped), v),
                                    _mm_andnot_si128(_mm_cmpgt_epi32(v, swapped), swapped));
    const __m128i next = _mm_shuffle_epi32(hi, _MM_SHUFFLE(2, 3, 0, 1));
    return std::max(_mm_cvtsi128_si32(hi), _mm_cvtsi128_si32(next));
}

inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

RunBounds BoundsSse2(const HostPolygon* polygons, int32_t count, int32_t pointCount) {
    const __m128i n = _mm_set1_epi32(pointCount), none = _mm_set1_epi32(-1);
    __m128i lo = n, hi = _mm_setzero_si128(), all = _mm_cmpeq_epi32(n, n);
    for (int32_t j = 0; j < count; ++j) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(polygons + j));
        const __m128i valid = _mm_and_si128(_mm_cmpgt_epi32(v, none), _mm_cmplt_epi32(v, n));
        const __m128i low = Select(valid, v, n), high = _mm_and_si128(valid, v);
        lo = Select(_mm_cmplt_epi32(low, lo), low, lo);
        hi = Select(_mm_cmpgt_epi32(high, hi), high, hi);
        all = _mm_and_si128(all, valid);
    }
    return {LowestLane(lo), HighestLane(hi), _mm_movemask_epi8(all) == 0xFFFF};
}

// Two quadruples of doubles per point, as two pairs each.
template <bool kCheck>
inline void AddSse2(Slots s, int32_t point, int32_t pointCount, const float* rgba) {
    if (kCheck && !Names(point, pointCount)) return;
    const uint32_t slot = static_cast<uint32_t>(point) & s.mask;
    double* sum = s.sums + 4 * slot;
    const __m128 colour = _mm_load_ps(rgba);
    _mm_store_pd(sum, _mm_add_pd(_mm_load_pd(sum), _mm_cvtps_pd(colour)));
    _mm_store_pd(sum + 2, _mm_add_pd(_mm_load_pd(sum + 2), _mm_cvtps_pd(_mm_movehl_ps(colour, colour))));
    ++s.counts[slot];
}

template <bool kCheck>
inline void AddPolygonSse2(Slots s, const HostPolygon& p, int32_t pointCount, const float* corners) {
    AddSse2<kCheck>(s, p.a, pointCount, corners);
    AddSse2<kCheck>(s, p.b, pointCount, corners + 4);
    AddSse2<kCheck>(s, p.c, pointCount, corners + 8);
    AddSse2<kCheck>(s, p.d, pointCount, corners + 12);
}

// The polygons the host fills first, then those that keep the preset corners.
template <bool kCheck>
void AddRunSse2(CornerColourSource source, const HostPolygon* polygons, int32_t from, int32_t to, int32_t pointCount,
                Slots s) {
    alignas(16) float corners[2][16];
    const int32_t filled = std::clamp(source.covered, from, to);
    const __m128 preset = _mm_load_ps(kPresetCorners);
    const auto fill = [&](int32_t j, float* into) {
        for (int k = 0; k < 4; ++k) _mm_store_ps(into + 4 * k, preset);
        source.fill(source.data, j, into);
    };
    if (from < filled) fill(from, corners[0]);
    for (int32_t j = from; j < filled; ++j) {
        // The host fills the next polygon's corners before these are read, so that its stores
        // have left the store queue by then.
        const float* now = corners[(j - from) & 1];
        if (j + 1 < filled) fill(j + 1, corners[(j + 1 - from) & 1]);
        AddPolygonSse2<kCheck>(s, polygons[j], pointCount, now);
    }
    for (int32_t j = filled; j < to; ++j) AddPolygonSse2<kCheck>(s, polygons[j], pointCount, kPresetCorners);
}

template <bool kStream, bool kRing>
void FinishSse2(Slots s, int64_t from, int64_t to, float* out) {
    for (int64_t q = from; q < to; ++q) {
        const uint32_t slot = static_cast<uint32_t>(q) & s.mask;
        double* sum = s.sums + 4 * slot;
        const Divisor d = DivisorOf(s.counts[slot]);
        __m128d rg = _mm_load_pd(sum), ba = _mm_load_pd(sum + 2);
        if (d.reciprocal != 0.0) {
            const __m128d r = _mm_set1_pd(d.reciprocal);
            rg = _mm_mul_pd(rg, r), ba = _mm_mul_pd(ba, r);
        } else {
            const __m128d w = _mm_set1_pd(d.divisor);
            rg = _mm_div_pd(rg, w), ba = _mm_div_pd(ba, w);
        }
        StoreFour<kStream>(out + 4 * q, _mm_movelh_ps(_mm_cvtpd_ps(rg), _mm_cvtpd_ps(ba)));
        if (kRing) {
            _mm_store_pd(sum, _mm_setzero_pd());
            _mm_store_pd(sum + 2, _mm_setzero_pd());
            s.counts[slot] = 0;
        }
    }
}

// Corners outside the points are looked for only in runs that have them.
void AddRangeSse2(CornerColourSource source, const HostPolygon* polygons, int32_t from, int32_t to, int32_t pointCount,
                  Slots s, bool allNamed) {
    allNamed ? AddRunSse2<false>(source, polygons, from, to, pointCount, s)
             : AddRunSse2<true>(source, polygons, from, to, pointCount, s);
}

void FinishRangeSse2(const Slots& s, int64_t from, int64_t to, float* out, bool stream) {
    if (s.ring) {
        stream ? FinishSse2<true, true>(s, from, to, out) : FinishSse2<false, true>(s, from, to, out);
    } else {
        stream ? FinishSse2<true, false>(s, from, to, out) : FinishSse2<false, false>(s, from, to, out);
    }
}

// ---- AVX2: two polygons' corners per bounds step, a point's four channels in one register ----

VANTREL_AVX2 RunBounds BoundsAvx2(const HostPolygon* polygons, int32_t count, int32_t pointCount) {
    const __m256i n = _mm256_set1_epi32(pointCount), none = _mm256_set1_epi32(-1);
    __m256i lo = n, hi = _mm256_setzero_si256(), all = _mm256_cmpeq_epi32(n, n);
    int32_t j = 0;
    for (; j + 2 <= count; j += 2) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(polygons + j));
        const __m256i valid = _mm256_and_si256(_mm256_cmpgt_epi32(v, none), _mm256_cmpgt_epi32(n, v));
        lo = _mm256_min_epi32(lo, _mm256_blendv_epi8(n, v, valid));
        hi = _mm256_max_epi32(hi, _mm256_and_si256(valid, v));
        all = _mm256_and_si256(all, valid);
    }
    __m128i lo4 = _mm_min_epi32(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    __m128i hi4 = _mm_max_epi32(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    __m128i all4 = _mm_and_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
    if (j < count) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(polygons + j));
        const __m128i n4 = _mm256_castsi256_si128(n);
        const __m128i valid = _mm_and_si128(_mm_cmpgt_epi32(v, _mm_set1_epi32(-1)), _mm_cmplt_epi32(v, n4));
        lo4 = _mm_min_epi32(lo4, _mm_blendv_epi8(n4, v, valid));
        hi4 = _mm_max_epi32(hi4, _mm_and_si128(valid, v));
        all4 = _mm_and_si128(all4, valid);
    }
    lo4 = _mm_min_epi32(lo4, _mm_shuffle_epi32(lo4, _MM_SHUFFLE(1, 0, 3, 2)));
    hi4 = _mm_max_epi32(hi4, _mm_shuffle_epi32(hi4, _MM_SHUFFLE(1, 0, 3, 2)));
    lo4 = _mm_min_epi32(lo4, _mm_shuffle_epi32(lo4, _MM_SHUFFLE(2, 3, 0, 1)));
    hi4 = _mm_max_epi32(hi4, _mm_shuffle_epi32(hi4, _MM_SHUFFLE(2, 3, 0, 1)));
    return {_mm_cvtsi128_si32(lo4), _mm_cvtsi128_si32(hi4), _mm_movemask_epi8(all4) == 0xFFFF};
}

template <bool kCheck>
VANTREL_AVX2 inline void AddAvx2(Slots s, int32_t point, int32_t pointCount, const float* rgba) {
    if (kCheck && !Names(point, pointCount)) return;
    const uint32_t slot = static_cast<uint32_t>(point) & s.mask;
    double* sum = s.sums + 4 * slot;
    _mm256_store_pd(sum, _mm256_add_pd(_mm256_load_pd(sum), _mm256_cvtps_pd(_mm_load_ps(rgba))));
    ++s.counts[slot];
}

template <bool kCheck>
VANTREL_AVX2 inline void AddPolygonAvx2(Slots s, const HostPolygon& p, int32_t pointCount, const float* corners) {
    AddAvx2<kCheck>(s, p.a, pointCount, corners);
    AddAvx2<kCheck>(s, p.b, pointCount, corners + 4);
    AddAvx2<kCheck>(s, p.c, pointCount, corners + 8);
    AddAvx2<kCheck>(s, p.d, pointCount, corners + 12);
}

template <bool kCheck>
VANTREL_AVX2 void AddRunAvx2(CornerColourSource source, const HostPolygon* polygons, int32_t from, int32_t to,
                             int32_t pointCount, Slots s) {
    alignas(32) float corners[2][16];
    const int32_t filled = std::clamp(source.covered, from, to);
    const auto fill = [&](int32_t j, float* into) VANTREL_AVX2 {
        const __m256 preset = _mm256_load_ps(kPresetCorners);
        _mm256_store_ps(into, preset);
        _mm256_store_ps(into + 8, preset);
        source.fill(source.data, j, into);
    };
    if (from < filled) fill(from, corners[0]);
    for (int32_t j = from; j < filled; ++j) {
        const float* now = corners[(j - from) & 1];
        if (j + 1 < filled) fill(j + 1, corners[(j + 1 - from) & 1]);
        AddPolygonAvx2<kCheck>(s, polygons[j], pointCount, now);
    }
    for (int32_t j = filled; j < to; ++j) AddPolygonAvx2<kCheck>(s, polygons[j], pointCount, kPresetCorners);
}

template <bool kStream, bool kRing>
VANTREL_AVX2 void FinishAvx2(Slots s, int64_t from, int64_t to, float* out) {
    for (int64_t q = from; q < to; ++q) {
        const uint32_t slot = static_cast<uint32_t>(q) & s.mask;
        double* sum = s.sums + 4 * slot;
        const Divisor d = DivisorOf(s.counts[slot]);
        const __m256d v = _mm256_load_pd(sum);
        const __m256d average = d.reciprocal != 0.0 ? _mm256_mul_pd(v, _mm256_set1_pd(d.reciprocal))
                                                    : _mm256_div_pd(v, _mm256_set1_pd(d.divisor));
        StoreFour<kStream>(out + 4 * q, _mm256_cvtpd_ps(average));
        if (kRing) {
            _mm256_store_pd(sum, _mm256_setzero_pd());
            s.counts[slot] = 0;
        }
    }
}

VANTREL_AVX2 void AddRangeAvx2(CornerColourSource source, const HostPolygon* polygons, int32_t from, int32_t to,
                               int32_t pointCount, Slots s, bool allNamed) {
    allNamed ? AddRunAvx2<false>(source, polygons, from, to, pointCount, s)
             : AddRunAvx2<true>(source, polygons, from, to, pointCount, s);
}

VANTREL_AVX2 void FinishRangeAvx2(const Slots& s, int64_t from, int64_t to, float* out, bool stream) {
    if (s.ring) {
        stream ? FinishAvx2<true, true>(s, from, to, out) : FinishAvx2<false, true>(s, from, to, out);
    } else {
        stream ? FinishAvx2<true, false>(s, from, to, out) : FinishAvx2<false, false>(s, from, to, out);
    }
}

struct Form {
    RunBounds (*bounds)(const HostPolygon*, int32_t, int32_t);
    void (*addRun)(CornerColourSource, const HostPolygon*, int32_t, int32_t, int32_t, Slots, bool);
    void (*finish)(const Slots&, int64_t, int64_t, float*, bool);
    VectorWidth width;
};
constexpr Form kSse2Form = {BoundsSse2, AddRangeSse2, FinishRangeSse2, VectorWidth::kSse2};
constexpr Form kAvx2Form = {BoundsAvx2, AddRangeAvx2, FinishRangeAvx2, VectorWidth::kAvx2};

// runs[r].lowest becomes the lowest point named by run r or any later one (pointCount for none
// and for r = runCount): every point below it is complete once run r - 1 is done. Answers the
// slots the sums need: the most points between that bound and the highest named so far.
int64_t PlanRuns(const Form& form, const HostPolygon* polygons, int32_t polygonCount, int32_t pointCount,
                 RunBounds* runs, int32_t runCount) {
    for (int32_t r = 0; r < runCount; ++r) {
        const int32_t from = r * kRunPolygons;
        runs[r] = form.bounds(polygons + from, std::min(kRunPolygons, polygonCount - from), pointCount);
    }
    runs[runCount] = {pointCount, 0, true};
    for (int32_t r = runCount - 1; r >= 0; --r) runs[r].lowest = std::min(runs[r].lowest, runs[r + 1].lowest);
    int64_t highest = 0, need = 1;
    for (int32_t r = 0; r < runCount; ++r) {
        highest = std::max<int64_t>(highest, runs[r].highest);
        need = std::max(need, highest - runs[r].lowest + 1);
    }
    return need;
}

struct AlignedDelete {
    void operator()(double* p) const { ::operator delete[](p, std::align_val_t{32}); }
};
using AlignedDoubles = std::unique_ptr<double[], AlignedDelete>;

AlignedDoubles ZeroedDoubles(int64_t n) {
    return AlignedDoubles(new (std::align_val_t{32}, std::nothrow) double[static_cast<size_t>(n)]());
}

}  // namespace

bool AverageCornerColours(CornerColourSource source, const HostPolygon* polygons, int32_t polygonCount,
                          int32_t pointCount, float* out, bool streaming) {
    if (source.fill == nullptr) source.covered = 0;
    if (pointCount < kPlainBelow || polygonCount < kPlainBelow)
        return AverageCornerColoursPlain(source, polygons, polygonCount, pointCount, out);
    const Form& form = KernelWidth() >= VectorWidth::kAvx2 ? kAvx2Form : kSse2Form;
    NoteKernelRan(KernelFamily::kCornerColours, form.width);

    const int32_t runCount = (polygonCount + kRunPolygons - 1) / kRunPolygons;
    const std::unique_ptr<RunBounds[]> table(new (std::nothrow) RunBounds[static_cast<size_t>(runCount) + 1]);
    if (table == nullptr) return false;
    RunBounds* runs = table.get();
    const int64_t need = PlanRuns(form, polygons, polygonCount, pointCount, runs, runCount);
    int64_t slots = 1;
    while (slots < need) slots *= 2;
    const bool ring = need <= kMostRingSlots && slots < pointCount;
    if (!ring) slots = pointCount;
    const AlignedDoubles sums = ZeroedDoubles(4 * slots);
    const std::unique_ptr<uint64_t[]> counts(new (std::nothrow) uint64_t[static_cast<size_t>(slots)]());
    if (sums == nullptr || counts == nullptr) return false;
    const Slots s{sums.get(), counts.get(), ring ? static_cast<uint32_t>(slots - 1) : kWholeTable, ring};

    const bool stream = streaming && Aligned16(out);
    int64_t done = runs[0].lowest;
    form.finish(s, 0, done, out, stream);
    for (int32_t r = 0; r < runCount; ++r) {
        const int32_t from = r * kRunPolygons;
        form.addRun(source, polygons, from, std::min(from + kRunPolygons, polygonCount), pointCount, s,
                    runs[r].allNamed);
        const int64_t complete = runs[r + 1].lowest;
        form.finish(s, done, complete, out, stream);
        done = std::max(done, complete);
    }
    if (stream) _mm_sfence();
    return true;
}

}  // namespace vantrel::kernels
