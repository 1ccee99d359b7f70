// The vector kernels against their plain forms, bit for bit, at every vector width this processor
// has: the point transform (and the one that counts corners beside it), the corner counts and
// indices, the corner normals, the per-corner colours and the matrix composition. The input picks
// the kernel, the length, the output's alignment, the identity, streaming and line-stage choices
// (for the corners, whether triangles come in alike fours), and the values: raw doubles (every
// special value the bits can spell), or terms drawn from +-2^60, +-1 and signed zeros, whose sums
// cancel or absorb one another depending on the order they are added in. Outputs end exactly where their allocation ends, so a
// write past them is caught by AddressSanitizer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/dispatch.h"
#include "extract/colour_kernels.h"
#include "extract/kernels.h"
#include "extract/matrix.h"
#include "extract/normal_kernels.h"

namespace {

using vantrel::HostPoint;
using vantrel::HostPolygon;
using vantrel::Matrix;
using vantrel::VectorWidth;
namespace kernels = vantrel::kernels;

// Reads the input front to back; past its end, a generator seeded by what was read.
class Source {
public:
    Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() {
        if (at_ < size_) {
            seed_ = seed_ * 31 + data_[at_];
            return data_[at_++];
        }
        seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint8_t>(seed_ >> 56);
    }
    uint64_t Bits() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | Byte();
        return v;
    }
    // With `cancelling`, one of the terms that cancel or absorb; else raw bits.
    double Double(bool cancelling) {
        if (cancelling) {
            static const double kTerms[] = {0x1p60, -0x1p60, 1.0, -1.0, 0.0, -0.0, 0x1p-1074, 3.0};
            return kTerms[Byte() % 8];
        }
        const uint64_t bits = Bits();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    uint64_t seed_ = 1;
};

// Room for n floats that ends exactly where its allocation ends, `shift` floats past a 64-byte
// aligned start.
struct Room {
    Room(size_t n, int shift)
        : block(new (std::align_val_t{64}) float[n + static_cast<size_t>(shift)]), at(block + shift), n(n) {
        std::memset(at, 0xCD, n * sizeof(float));
    }
    ~Room() { ::operator delete[](block, std::align_val_t{64}); }
    float* block;
    float* at;
    size_t n;
};

// The same bits; where both are NaN, any NaN (which operand's payload survives where two NaNs
// meet follows the compiler's register order, in the plain form too).
bool SameFloats(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}
bool SameDoubles(const double* a, const double* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

[[noreturn]] void Mismatch(const char* kernel, VectorWidth width, int64_t count, int shift) {
    std::fprintf(stderr, "%s at width %s differs from the plain form: %lld elements, output shifted by %d\n", kernel,
                 vantrel::VectorWidthName(width), static_cast<long long>(count), shift);
    std::abort();
}

Matrix MatrixFrom(Source& in, bool cancelling) {
    Matrix m;
    for (double& v : m.v) v = in.Double(cancelling);
    return m;
}

std::vector<HostPolygon> PolygonsFrom(Source& in, int64_t count) {
    std::vector<HostPolygon> polygons(static_cast<size_t>(count));
    for (HostPolygon& p : polygons) {
        const auto a = static_cast<uint32_t>(in.Bits());
        const auto at = [a](uint32_t k) { return static_cast<int32_t>(a + k); };  // wraps, as indices may
        p = {at(0), at(1), at(2), (in.Byte() & 1) ? at(2) : at(3)};               // a triangle or a quadrangle
        if (in.Byte() == 0) p.d = static_cast<int32_t>(in.Bits());
    }
    return polygons;
}

void CheckTransform(Source& in, VectorWidth width, int64_t count, int shift, bool identity, bool streaming,
                    bool cancelling) {
    std::vector<HostPoint> points(static_cast<size_t>(count));
    for (HostPoint& p : points) p = {in.Double(cancelling), in.Double(cancelling), in.Double(cancelling)};
    const Matrix m = MatrixFrom(in, cancelling);
    const size_t n = 3 * static_cast<size_t>(count);
    std::vector<float> plain(n);
    kernels::TransformPointsPlain(points.data(), count, m, identity, plain.data());
    Room fast(n, shift);
    kernels::TransformPoints(points.data(), count, m, identity, fast.at, streaming);
    if (!SameFloats(plain.data(), fast.at, n)) Mismatch("TransformPoints", width, count, shift);
    if (count >= kernels::kPlainBelow) {
        const std::vector<HostPolygon> polygons = PolygonsFrom(in, in.Byte() % (count + 1));
        const auto polygonCount = static_cast<int32_t>(polygons.size());
        Room counting(n, shift);
        const int64_t corners = kernels::TransformPointsCountingCorners(points.data(), count, m, identity, counting.at,
                                                                        polygons.data(), polygonCount);
        if (corners != kernels::CountCorners(polygons.data(), polygonCount) ||
            !SameFloats(plain.data(), counting.at, n))
            Mismatch("TransformPointsCountingCorners", width, count, shift);
    }
}

// Corner counts and indices into room of exactly their total (and of one entry less, which must
// be refused), the polygons' triangles drawn per polygon or, with `alike`, per four.
void CheckCorners(Source& in, VectorWidth width, int32_t count, int shift, bool streaming, bool alike) {
    std::vector<HostPolygon> polygons = PolygonsFrom(in, count);
    if (alike)
        for (size_t four = 0; four < polygons.size(); four += 4) {
            const bool triangles = in.Byte() & 1;
            for (size_t k = four; k < std::min(four + 4, polygons.size()); ++k)
                polygons[k].d = triangles ? polygons[k].c : polygons[k].c ^ 1;
        }
    const auto base = static_cast<uint32_t>(in.Bits());
    const int64_t total = kernels::CountCorners(polygons.data(), count);
    std::vector<uint8_t> plainCounts(static_cast<size_t>(count));
    std::vector<uint32_t> plain(static_cast<size_t>(total));
    kernels::WriteCornersPlain(polygons.data(), count, base, plainCounts.data(), plain.data());
    for (const int64_t room : {total, total - 1}) {
        if (room < 0) continue;
        std::vector<uint8_t> counts(static_cast<size_t>(count));
        // As the floats' room: `room` entries that end where the allocation ends.
        Room block(static_cast<size_t>(room), shift);
        auto* indices = reinterpret_cast<uint32_t*>(block.at);
        const int64_t got =
            kernels::WriteCornersInRoom(polygons.data(), count, base, counts.data(), indices, room, streaming);
        if (room < total ? got != -1
                         : got != total || counts != plainCounts ||
                               (total > 0 && std::memcmp(indices, plain.data(), plain.size() * sizeof(uint32_t)) != 0))
            Mismatch("WriteCornersInRoom", width, count, shift);
    }
}

void CheckNormals(Source& in, VectorWidth width, int32_t count, int shift, bool identity, bool streaming,
                  bool cancelling) {
    std::vector<int16_t> blocks(12 * static_cast<size_t>(count));
    for (int16_t& v : blocks) v = static_cast<int16_t>(in.Byte() << 8 | in.Byte());
    std::vector<uint8_t> counts(static_cast<size_t>(count));
    size_t corners = 0;
    for (uint8_t& c : counts) corners += c = (in.Byte() & 1) ? 3 : 4;
    kernels::Cofactors c{};
    if (in.Byte() & 1) {
        c = kernels::ScaledCofactors(MatrixFrom(in, cancelling));
    } else {
        for (double* row : {c.c1, c.c2, c.c3})
            for (int k = 0; k < 3; ++k) row[k] = in.Double(cancelling);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(blocks.data());
    std::vector<float> plain(3 * corners);
    kernels::WriteNormalsPlain(data, counts.data(), count, identity, c, plain.data());
    Room fast(3 * corners, shift);
    kernels::WriteNormals(data, counts.data(), count, identity, c, fast.at, streaming);
    if (!SameFloats(plain.data(), fast.at, 3 * corners)) Mismatch("WriteNormals", width, count, shift);
}

// The host's corner colours of the fuzzed polygons: 16 floats each.
void FillCorners(const void* data, int32_t polygon, float* out16) {
    std::memcpy(out16, static_cast<const float*>(data) + 16 * static_cast<size_t>(polygon), 16 * sizeof(float));
}

// Per-corner colours averaged per point, the polygons' corners near one another (within -2 to 5
// of a base that grows by 0 to 2 per polygon, so that the sums go through a ring of slots where
// the points are many enough) or anywhere (a slot per point), some outside the points, the host's
// data covering all polygons or fewer.
void CheckCornerColours(Source& in, VectorWidth width, int32_t count, int shift, bool streaming, bool cancelling) {
    const int32_t points = 1 + (in.Byte() | (in.Byte() & 3) << 8);
    const bool near = in.Byte() & 1;
    std::vector<HostPolygon> polygons(static_cast<size_t>(count));
    int32_t base = 0;
    for (HostPolygon& p : polygons) {
        int32_t named[4];
        base += in.Byte() % 3;
        for (int32_t& n : named)
            n = near ? base + in.Byte() % 8 - 2 : static_cast<int32_t>(in.Byte() | in.Byte() << 8) % (points + 8) - 4;
        p = {named[0], named[1], named[2], (in.Byte() & 1) ? named[2] : named[3]};
    }
    std::vector<float> colours(16 * static_cast<size_t>(count));
    for (float& c : colours) c = static_cast<float>(in.Double(cancelling));
    const int32_t covered = count - in.Byte() % (count + 1);
    const kernels::CornerColourSource source{FillCorners, colours.data(), covered};
    const size_t n = 4 * static_cast<size_t>(points);
    std::vector<float> plain(n);
    if (!kernels::AverageCornerColoursPlain(source, polygons.data(), count, points, plain.data())) return;
    Room fast(n, shift);
    if (!kernels::AverageCornerColours(source, polygons.data(), count, points, fast.at, streaming)) return;
    if (!SameFloats(plain.data(), fast.at, n)) Mismatch("AverageCornerColours", width, count, shift);
}

void CheckCompose(Source& in, VectorWidth width, bool cancelling) {
    const Matrix parent = MatrixFrom(in, cancelling), local = MatrixFrom(in, cancelling);
    Matrix plain, fast, overParent = parent, overLocal = local;
    vantrel::ComposePlain(parent, local, plain);
    vantrel::Compose(parent, local, fast);
    vantrel::Compose(overParent, local, overParent);
    vantrel::Compose(parent, overLocal, overLocal);
    if (!SameDoubles(plain.v, fast.v, 12) || !SameDoubles(plain.v, overParent.v, 12) ||
        !SameDoubles(plain.v, overLocal.v, 12))
        Mismatch("Compose", width, 12, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source in(data, size);
    const uint8_t kind = in.Byte();
    const uint8_t flags = in.Byte();
    const int64_t count = in.Byte() | (in.Byte() & 1) << 8;  // 0 to 511: every length around each step
    const int shift = in.Byte() % 16;                        // every float alignment within 64 bytes
    const bool identity = flags & 1, streaming = flags & 2, cancelling = flags & 4;
    vantrel::UseLineStage(flags & 8);
    const VectorWidth before = vantrel::KernelWidth();
    for (VectorWidth w : {VectorWidth::kSse2, VectorWidth::kAvx2, VectorWidth::kAvx512}) {
        if (vantrel::UseKernelWidth(w) != w) continue;  // the processor lacks it
        Source values = in;                             // the same values at every width
        switch (kind % 5) {
        case 0: CheckTransform(values, w, count, shift, identity, streaming, cancelling); break;
        case 1: CheckNormals(values, w, static_cast<int32_t>(count), shift, identity, streaming, cancelling); break;
        case 2: CheckCompose(values, w, cancelling); break;
        case 3: CheckCornerColours(values, w, static_cast<int32_t>(count), shift, streaming, cancelling); break;
        default: CheckCorners(values, w, static_cast<int32_t>(count), shift, streaming, cancelling);  // alike fours
        }
    }
    vantrel::UseKernelWidth(before);
    return 0;
}
