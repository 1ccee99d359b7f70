// The floating-point state every computing call runs under: round to nearest even, denormals kept
// (no flush-to-zero, no denormals-are-zero), every exception masked. Hosts often run with other
// settings; results must not depend on them, and the caller gets its own state back on every way out.
#pragma once

#include <cfenv>
#include <cstdint>

namespace vantrel {

class StandardFloatingPoint {
public:
    StandardFloatingPoint();
    ~StandardFloatingPoint();
    StandardFloatingPoint(const StandardFloatingPoint&) = delete;
    StandardFloatingPoint& operator=(const StandardFloatingPoint&) = delete;

private:
    std::fenv_t saved_;
    uint32_t savedCsr_;
};

}  // namespace vantrel
