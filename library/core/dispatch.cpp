#include "core/dispatch.h"

#include <cstdio>
#include <cstdlib>

namespace vantrel {
namespace dispatch {

VectorWidth g_width{};
int g_lineStage = 0;
int64_t g_lineStages = 0;
VectorWidth g_ran[static_cast<int>(KernelFamily::kCount)]{};

namespace {

// The value as it may be shown: at most 40 characters, anything unprintable as '?'.
void PrintValue(const char* value) {
    int n = 0;
    for (; value[n] != '\0' && n < 40; ++n) std::fputc(value[n] >= 0x20 && value[n] < 0x7F ? value[n] : '?', stderr);
    if (value[n] != '\0') std::fputs("...", stderr);
}

// Names the width in use (g_width, what the kernels read) and what the variable did to it.
void NameChoice(const char* asked, bool unknown) {
    if (unknown) {
        std::fprintf(stderr, "vantrel: %s=\"", kVectorWidthVariable);
        PrintValue(asked);
        std::fprintf(stderr, "\" names no vector width (sse2, avx2, avx512) and is ignored; vector width %s\n",
                     VectorWidthName(g_width));
    } else {
        std::fprintf(stderr, "vantrel: vector width %s (%s=%s%s)\n", VectorWidthName(g_width), kVectorWidthVariable,
                     asked, ParseVectorWidth(asked) > g_width ? ", wider than this processor has" : "");
    }
    std::fflush(stderr);
}

// Names whether the line stage is in use and what the variable did to it.
void NameLineStage(const char* asked, bool unknown) {
    const char* state = g_lineStage == 2 ? "on" : "off";
    if (unknown) {
        std::fprintf(stderr, "vantrel: %s=\"", kLineStageVariable);
        PrintValue(asked);
        std::fprintf(stderr, "\" is neither on nor off and is ignored; line stage %s\n", state);
    } else {
        std::fprintf(stderr, "vantrel: line stage %s (%s=%s)\n", state, kLineStageVariable, asked);
    }
    std::fflush(stderr);
}

}  // namespace

// The width first: the line stage's rule depends on it.
VectorWidth PickOnce() {
    if (g_width == VectorWidth{}) {
        const char* asked = std::getenv(kVectorWidthVariable);
        const WidthChoice choice = ChooseVectorWidth(asked);
        g_width = choice.width;
        if (asked != nullptr && asked[0] != '\0') NameChoice(asked, choice.unknown);
    }
    if (g_lineStage == 0) {
        const char* asked = std::getenv(kLineStageVariable);
        const LineStageChoice choice = ChooseLineStage(asked, g_width);
        g_lineStage = choice.staged ? 2 : 1;
        if (asked != nullptr && asked[0] != '\0') NameLineStage(asked, choice.unknown);
    }
    return g_width;
}

}  // namespace dispatch

VectorWidth UseKernelWidth(VectorWidth widest) {
    dispatch::g_width = WidestAvailable(widest);
    return dispatch::g_width;
}

void UseLineStage(bool staged) {
    if (dispatch::g_lineStage == 0) dispatch::PickOnce();  // a variable that is set is still named once
    dispatch::g_lineStage = staged ? 2 : 1;
}

void ForgetKernelRuns() {
    for (VectorWidth& w : dispatch::g_ran) w = VectorWidth{};
    dispatch::g_lineStages = 0;
}

}  // namespace vantrel
