// Cases that run once per vector width: each a case of its own named after the width (…/sse2,
// …/avx2, …/avx512), skipped where the processor lacks the width (GTEST_SKIP, counted as skipped,
// never as passed). The fixture sets the width, and afterwards checks that every kernel family
// that ran ran its form of that width: the forms give the same bits by design, so a dispatch that
// picks the wrong one shows nowhere else.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/dispatch.h"
#include "processor_width.h"

namespace vantrel {
inline void PrintTo(VectorWidth w, std::ostream* os) { *os << VectorWidthName(w); }
}  // namespace vantrel

namespace widths {

using vantrel::KernelFamily;
using vantrel::VectorWidth;

// The form a family runs at `width`: the matrix composition and the corner colours have one
// 256-bit form, for AVX2 and AVX-512 alike.
inline VectorWidth FormAt(KernelFamily family, VectorWidth width) {
    const bool widest256 = family == KernelFamily::kCompose || family == KernelFamily::kCornerColours;
    if (widest256 && width == VectorWidth::kAvx512) return VectorWidth::kAvx2;
    return width;
}

inline const char* FamilyName(KernelFamily family) {
    switch (family) {
    case KernelFamily::kTransform: return "transform";
    case KernelFamily::kTransformShort: return "short transform";
    case KernelFamily::kTransformCounting: return "transform counting corners";
    case KernelFamily::kNormals: return "normals";
    case KernelFamily::kCompose: return "matrix composition";
    case KernelFamily::kCornerColours: return "corner colours";
    default: return "?";
    }
}

// The processor's widest width, found by the tests on their own.
inline VectorWidth ProcessorWidest() {
    return static_cast<VectorWidth>(testwidths::Rank(testwidths::ProcessorWidest()));
}

class AtEachWidth : public ::testing::TestWithParam<VectorWidth> {
protected:
    void SetUp() override {
        before_ = vantrel::KernelWidth();
        if (GetParam() > ProcessorWidest())
            GTEST_SKIP() << "this processor has no " << vantrel::VectorWidthName(GetParam());
        ASSERT_EQ(vantrel::VectorWidthName(vantrel::UseKernelWidth(GetParam())),
                  std::string(vantrel::VectorWidthName(GetParam())))
            << "the width asked for is not the one in use";
        vantrel::ForgetKernelRuns();
    }
    void TearDown() override {
        if (!IsSkipped()) ExpectRanAtTheWidth(false);
        vantrel::UseKernelWidth(before_);
    }
    // Every family that ran (with `all`: every family) ran its form of the width.
    void ExpectRanAtTheWidth(bool all) {
        for (int f = 0; f < static_cast<int>(KernelFamily::kCount); ++f) {
            const auto family = static_cast<KernelFamily>(f);
            const VectorWidth ran = vantrel::KernelRanAt(family);
            if (ran == VectorWidth{} && !all) continue;
            EXPECT_EQ(ran == VectorWidth{} ? "nothing" : vantrel::VectorWidthName(ran),
                      std::string(vantrel::VectorWidthName(FormAt(family, GetParam()))))
                << FamilyName(family) << " at width " << vantrel::VectorWidthName(GetParam());
        }
    }

private:
    VectorWidth before_{};
};

inline std::string WidthCaseName(const ::testing::TestParamInfo<VectorWidth>& info) {
    return vantrel::VectorWidthName(info.param);
}

}  // namespace widths

#define VANTREL_AT_EACH_WIDTH(Suite)                                                                                \
    INSTANTIATE_TEST_SUITE_P(                                                                                       \
        Widths, Suite,                                                                                              \
        ::testing::Values(vantrel::VectorWidth::kSse2, vantrel::VectorWidth::kAvx2, vantrel::VectorWidth::kAvx512), \
        widths::WidthCaseName)
