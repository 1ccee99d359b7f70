// The dispatch unit: how VANTREL_VECTOR_WIDTH's value picks the width, and that at each width
// every kernel family runs its form of that width (the results cannot tell: they are the same
// bits at every width).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/vector_width.h"
#include "extract/colour_kernels.h"
#include "extract/kernels.h"
#include "extract/matrix.h"
#include "extract/normal_kernels.h"
#include "scoped_variable.h"
#include "widths.h"

namespace {

using vantrel::VectorWidth;
namespace kernels = vantrel::kernels;

using widths::ProcessorWidest;

VectorWidth AtMostWidest(VectorWidth w) { return w < ProcessorWidest() ? w : ProcessorWidest(); }

TEST(VectorWidthChoice, NamesNarrowUnknownValuesAreIgnored) {
    const struct {
        const char* value;
        VectorWidth width;
        bool unknown;
    } cases[] = {
        {nullptr, ProcessorWidest(), false},  {"", ProcessorWidest(), false},
        {"sse2", VectorWidth::kSse2, false},  {"avx2", AtMostWidest(VectorWidth::kAvx2), false},
        {"avx512", ProcessorWidest(), false}, {"SSE2", ProcessorWidest(), true},
        {"avx", ProcessorWidest(), true},     {"avx2 ", ProcessorWidest(), true},
        {" sse2", ProcessorWidest(), true},   {"sse2\n", ProcessorWidest(), true},
        {"avx512f", ProcessorWidest(), true}, {"1", ProcessorWidest(), true},
    };
    for (const auto& c : cases) {
        const vantrel::WidthChoice choice = vantrel::ChooseVectorWidth(c.value);
        const std::string shown = c.value ? std::string("\"") + c.value + "\"" : "unset";
        EXPECT_EQ(vantrel::VectorWidthName(choice.width), std::string(vantrel::VectorWidthName(c.width))) << shown;
        EXPECT_EQ(choice.unknown, c.unknown) << shown;
    }
    EXPECT_EQ(vantrel::ProcessorWidest(), ProcessorWidest());
}

class EveryFamilyAtWidth : public widths::AtEachWidth {};
VANTREL_AT_EACH_WIDTH(EveryFamilyAtWidth);

// One call of each family, sized to reach its fast form.
TEST_P(EveryFamilyAtWidth, RunsItsFormOfTheWidth) {
    vantrel::Matrix m{{1, 2, 3, 1, 0, 0, 0, 1, 0, 0, 0, 1}};
    std::vector<vantrel::HostPoint> points(100);
    for (size_t i = 0; i < points.size(); ++i) points[i] = {static_cast<double>(i), 1.5, -2.0};
    std::vector<vantrel::HostPolygon> polygons(100, vantrel::HostPolygon{0, 1, 2, 3});
    std::vector<float> out(4 * 3 * points.size());

    kernels::TransformPoints(points.data(), 100, m, false, out.data(), false);
    kernels::TransformPoints(points.data(), 7, m, false, out.data(), false);
    kernels::TransformPointsCountingCorners(points.data(), 100, m, false, out.data(), polygons.data(), 100);

    std::vector<int16_t> blocks(12 * 100, 100);
    std::vector<uint8_t> counts(100, 4);
    kernels::WriteNormals(reinterpret_cast<const unsigned char*>(blocks.data()), counts.data(), 100, false,
                          kernels::ScaledCofactors(m), out.data());

    vantrel::Matrix world;
    vantrel::Compose(m, m, world);

    const kernels::CornerColourSource white{nullptr, nullptr, 0};
    kernels::AverageCornerColours(white, polygons.data(), 100, 100, out.data(), false);

    ExpectRanAtTheWidth(true);
}

// The width the run asks for (ctest -L width-<w> sets VANTREL_VECTOR_WIDTH) is the one the library
// picks from the environment.
TEST(VectorWidthChoice, TheWidthTheRunAsksForIsTheOneInUse) {
    const char* asked = std::getenv(vantrel::kVectorWidthVariable);
    const VectorWidth named = vantrel::ParseVectorWidth(asked);
    if (named != VectorWidth{} && named > ProcessorWidest()) GTEST_SKIP() << "this processor has no " << asked;
    vantrel::Process().kernels.width = VectorWidth{};  // as before the first pick
    const VectorWidth picked = vantrel::KernelWidth();
    EXPECT_EQ(vantrel::VectorWidthName(picked),
              std::string(vantrel::VectorWidthName(named == VectorWidth{} ? ProcessorWidest() : named)))
        << "asked for " << (asked ? asked : "nothing");
}

// VANTREL_LINE_STAGE's value against the processor's rule: on and off decide, anything else is
// named as ignored and leaves the rule.
TEST(LineStageChoice, OnAndOffDecideOtherValuesLeaveTheRule) {
    const bool rule = vantrel::LineStagePays(vantrel::ThisProcessor(), VectorWidth::kAvx2);
    const struct {
        const char* value;
        bool staged;
        bool unknown;
    } cases[] = {
        {nullptr, rule, false}, {"", rule, false}, {"on", true, false}, {"off", false, false},
        {"ON", rule, true},     {"1", rule, true}, {"on ", rule, true}, {"of", rule, true},
    };
    for (const auto& c : cases) {
        const vantrel::LineStageChoice choice = vantrel::ChooseLineStage(c.value, VectorWidth::kAvx2);
        const std::string shown = c.value ? std::string("\"") + c.value + "\"" : "unset";
        EXPECT_EQ(choice.staged, c.staged) << shown;
        EXPECT_EQ(choice.unknown, c.unknown) << shown;
    }
}

// The processors measured so far keep plain stores after the first triangle at every width they
// were measured at; one not measured keeps them too.
TEST(LineStageChoice, TheRuleHoldsWhatWasMeasured) {
    for (const vantrel::LineStageMeasurement& m : vantrel::kLineStageMeasurements)
        EXPECT_EQ(vantrel::LineStagePays(m.processor, m.width), m.pays) << m.processor.family;
    EXPECT_FALSE(vantrel::LineStagePays({true, 0x19}, VectorWidth::kAvx512)) << "a width not measured";
    EXPECT_FALSE(vantrel::LineStagePays({false, 6}, VectorWidth::kAvx2)) << "a processor not measured";
}

// The dispatch unit picks the line stage with the width, from the environment, and names a value
// that is set once on stderr.
TEST(LineStageChoice, TheVariablePicksItAndIsNamed) {
    const bool before = vantrel::StagesMixedStreams();
    const struct {
        const char* value;
        bool staged;
        const char* message;
    } cases[] = {
        {"on", true, "vantrel: line stage on (VANTREL_LINE_STAGE=on)\n"},
        {"off", false, "vantrel: line stage off (VANTREL_LINE_STAGE=off)\n"},
        {"yes\x01", vantrel::ChooseLineStage(nullptr, vantrel::KernelWidth()).staged, nullptr},
    };
    for (const auto& c : cases) {
        const ScopedVariable variable(vantrel::kLineStageVariable, c.value);
        vantrel::Process().kernels.lineStage = 0;  // as before the first pick
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(vantrel::StagesMixedStreams(), c.staged) << c.value;
        EXPECT_EQ(vantrel::StagesMixedStreams(), c.staged) << c.value;
        const std::string shown = ::testing::internal::GetCapturedStderr();
        const std::string expected =
            c.message ? c.message
                      : std::string(
                            "vantrel: VANTREL_LINE_STAGE=\"yes?\" is neither on nor off and is ignored; line stage ") +
                            (c.staged ? "on" : "off") + "\n";
        EXPECT_EQ(shown, expected) << "named once";
    }
    vantrel::UseLineStage(before);
}

}  // namespace
