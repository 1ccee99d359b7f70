// World-matrix composition: the SSE2 and AVX forms against the plain scalar form, bit for bit, on
// random and special values (NaN, infinities, -0.0, subnormals, huge and tiny), on sums whose terms
// cancel (B, -B and 1 with B = 2^60 in every position of every sum), under random caller rounding
// and flush states, and with the result written over either argument.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/vector_width.h"
#include "extract/matrix.h"
#include "fp_test_values.h"

namespace {

using vantrel::Matrix;

using fptest::CallerState;
using fptest::kB;

// Ordinary values one in four times special.
double Value(std::mt19937_64& rng) {
    if (rng() % 4 == 0) return fptest::Special(rng);
    std::uniform_real_distribution<double> d(-1e3, 1e3);
    return d(rng) * (1.0 + static_cast<double>(rng() % 1000) * 1e-9);
}

// The same bits; a NaN may come out as another NaN only where two NaNs meet (which operand's
// payload the hardware keeps follows the compiler's register order, in the plain form too).
::testing::AssertionResult SameMatrix(const Matrix& expected, const Matrix& actual) {
    for (int i = 0; i < 12; ++i) {
        if (std::isnan(expected.v[i]) && std::isnan(actual.v[i])) continue;
        if (std::memcmp(&expected.v[i], &actual.v[i], sizeof(double)) != 0)
            return ::testing::AssertionFailure()
                   << "entry " << i << ": expected " << expected.v[i] << " got " << actual.v[i];
    }
    return ::testing::AssertionSuccess();
}

using ComposeFn = void (*)(const Matrix&, const Matrix&, Matrix&);

// The forms to check: the one the walk uses, SSE2, and AVX where this processor has it.
std::vector<std::pair<const char*, ComposeFn>> FastForms() {
    std::vector<std::pair<const char*, ComposeFn>> forms = {{"chosen", vantrel::Compose},
                                                            {"SSE2", vantrel::ComposeSse2}};
    if (vantrel::ProcessorWidest() >= vantrel::VectorWidth::kAvx2) forms.emplace_back("AVX", vantrel::ComposeAvx);
    return forms;
}

void ExpectComposeMatches(const Matrix& parent, const Matrix& local) {
    Matrix plain;
    vantrel::ComposePlain(parent, local, plain);
    for (const auto& [name, compose] : FastForms()) {
        Matrix fast;
        compose(parent, local, fast);
        EXPECT_TRUE(SameMatrix(plain, fast)) << name;
        Matrix overParent = parent, overLocal = local;
        compose(overParent, local, overParent);
        compose(parent, overLocal, overLocal);
        EXPECT_TRUE(SameMatrix(plain, overParent)) << name << ", written over the parent";
        EXPECT_TRUE(SameMatrix(plain, overLocal)) << name << ", written over the local matrix";
    }
}

TEST(Matrix, ComposeMatchesPlainOnRandomAndSpecialValues) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 4000; ++round) {
        CallerState state(rng);
        Matrix parent, local;
        for (double& v : parent.v) v = Value(rng);
        for (double& v : local.v) v = Value(rng);
        ExpectComposeMatches(parent, local);
    }
}

// Every sum of the composition has three or four terms: P[k] + L0*P[3+k] + L1*P[6+k] + L2*P[9+k]
// for the offset, a0*P[3+k] + a1*P[6+k] + a2*P[9+k] for an axis. With all of one matrix 1, the
// terms are the other matrix's entries; each column (and the local matrix's rows) takes every
// placement of B, -B, 1 and 1.
TEST(Matrix, ComposeKeepsTheOrderOfCancellingTerms) {
    double order[4] = {kB, -kB, 1.0, 1.0};
    std::sort(order, order + 4);
    int placements = 0;
    do {
        Matrix ones;
        for (double& v : ones.v) v = 1.0;
        Matrix columns = ones, rows = ones;
        for (int k = 0; k < 3; ++k)
            for (int t = 0; t < 4; ++t) columns.v[3 * t + k] = order[(t + k) % 4];
        for (int axis = 0; axis < 4; ++axis)
            for (int t = 0; t < 3; ++t) rows.v[3 * axis + t] = order[(t + axis) % 4];
        ExpectComposeMatches(columns, ones);
        ExpectComposeMatches(ones, rows);
        ExpectComposeMatches(columns, rows);
        ++placements;
    } while (std::next_permutation(order, order + 4));
    EXPECT_EQ(placements, 12);

    // The plain form takes the terms left to right: ((B + -B) + 1) + 1 = 2, ((B + 1) + -B) + 1 = 1.
    Matrix ones;
    for (double& v : ones.v) v = 1.0;
    Matrix cancelFirst = ones, absorbFirst = ones;
    cancelFirst.v[0] = kB, cancelFirst.v[3] = -kB;
    absorbFirst.v[0] = kB, absorbFirst.v[3] = 1.0, absorbFirst.v[6] = -kB;
    for (const auto& [name, compose] : FastForms()) {
        Matrix w;
        compose(cancelFirst, ones, w);
        EXPECT_EQ(w.v[0], 2.0) << name;
        compose(absorbFirst, ones, w);
        EXPECT_EQ(w.v[0], 1.0) << name;
    }
}

// The AVX rows are stored with four lanes each: every row's fourth lane is overwritten by the next
// row, and the last row's does not reach past the matrix.
TEST(Matrix, ComposeWritesExactlyTheTwelveNumbers) {
    std::mt19937_64 rng(11);
    for (const auto& [name, compose] : FastForms()) {
        struct Guarded {
            double before;
            Matrix m;
            double after;
        } out{-7.0, {}, -7.0};
        Matrix parent, local, plain;
        for (double& v : parent.v) v = Value(rng);
        for (double& v : local.v) v = Value(rng);
        vantrel::ComposePlain(parent, local, plain);
        compose(parent, local, out.m);
        EXPECT_TRUE(SameMatrix(plain, out.m)) << name;
        EXPECT_EQ(out.before, -7.0) << name;
        EXPECT_EQ(out.after, -7.0) << name;
    }
}

TEST(Matrix, ComposeKeepsNaNPayloadsAndSignedZeros) {
    const double payload = [] {
        const uint64_t bits = 0x7FF4000000000123u;  // a signalling NaN: comes out quiet, payload kept
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }();
    Matrix identity = {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}};
    for (int i = 0; i < 12; ++i) {
        Matrix parent = identity, local = identity;
        parent.v[i] = payload;
        ExpectComposeMatches(parent, identity);
        local.v[i] = payload;
        ExpectComposeMatches(identity, local);
        parent.v[i] = -0.0;
        ExpectComposeMatches(parent, identity);
    }
    Matrix negativeZeros = {{-0.0, -0.0, -0.0, 1, -0.0, -0.0, -0.0, 1, -0.0, -0.0, -0.0, 1}};
    ExpectComposeMatches(negativeZeros, negativeZeros);
}

}  // namespace
