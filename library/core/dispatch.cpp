#include "core/dispatch.h"

#include <cstdio>
#include <cstdlib>

namespace vantrel {
namespace {

// The choices, kept in the process state.
KernelChoice& Choice() { return Process().kernels; }

}  // namespace

namespace dispatch {

namespace {

// The value as it may be shown: at most 40 characters, anything unprintable as '?'.
void PrintValue(const char* value) {
    int n = 0;
    for (; value[n] != '\0' && n < 40; ++n) std::fputc(value[n] >= 0x20 && value[n] < 0x7F ? value[n] : '?', stderr);
    if (value[n] != '\0') std::fputs("...", stderr);
}

// Names the width in use (Choice().width, what the kernels read) and what the variable did to it.
void NameChoice(const char* asked, bool unknown) {
    if (unknown) {
        std::fprintf(stderr, "vantrel: %s=\"", kVectorWidthVariable);
        PrintValue(asked);
        std::fprintf(stderr, "\" names no vector width (sse2, avx2, avx512) and is ignored; vector width %s\n",
                     VectorWidthName(Choice().width));
    } else {
        const bool wider = ParseVectorWidth(asked) > Choice().width;
        std::fprintf(stderr, "vantrel: vector width %s (%s=%s%s)\n", VectorWidthName(Choice().width),
                     kVectorWidthVariable, asked, wider ? ", wider than this processor has" : "");
    }
    std::fflush(stderr);
}

// Names whether the line stage is in use and what the variable did to it.
void NameLineStage(const char* asked, bool unknown) {
    const char* state = Choice().lineStage == 2 ? "on" : "off";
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
    if (Choice().width == VectorWidth{}) {
        const char* asked = std::getenv(kVectorWidthVariable);
        const WidthChoice choice = ChooseVectorWidth(asked);
        Choice().width = choice.width;
        if (asked != nullptr && asked[0] != '\0') NameChoice(asked, choice.unknown);
    }
    if (Choice().lineStage == 0) {
        const char* asked = std::getenv(kLineStageVariable);
        const LineStageChoice choice = ChooseLineStage(asked, Choice().width);
        Choice().lineStage = choice.staged ? 2 : 1;
        if (asked != nullptr && asked[0] != '\0') NameLineStage(asked, choice.unknown);
    }
    return Choice().width;
}

}  // namespace dispatch

VectorWidth UseKernelWidth(VectorWidth widest) {
    Choice().width = WidestAvailable(widest);
    return Choice().width;
}

void UseLineStage(bool staged) {
    if (Choice().lineStage == 0) dispatch::PickOnce();  // a variable that is set is still named once
    Choice().lineStage = staged ? 2 : 1;
}

void ForgetKernelRuns() {
    for (VectorWidth& w : Choice().ran) w = VectorWidth{};
    Choice().lineStages = 0;
}

}  // namespace vantrel
