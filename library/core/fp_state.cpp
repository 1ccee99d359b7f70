#include "core/fp_state.h"

#include <xmmintrin.h>

namespace vantrel {
namespace {
constexpr uint32_t kStandardCsr = 0x1F80;  // all exceptions masked, nearest, no FTZ/DAZ, no flags
}

StandardFloatingPoint::StandardFloatingPoint() : saved_(), savedCsr_(_mm_getcsr()) {
    std::fegetenv(&saved_);
    std::fesetround(FE_TONEAREST);
    _mm_setcsr(kStandardCsr);
}

StandardFloatingPoint::~StandardFloatingPoint() {
    std::fesetenv(&saved_);
    _mm_setcsr(savedCsr_);
}

}  // namespace vantrel
