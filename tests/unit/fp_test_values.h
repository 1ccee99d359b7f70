// Inputs for the tests that compare fast floating-point forms with their plain forms bit for bit:
// special values, cancelling terms and the caller's floating-point state.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <limits>
#include <random>

namespace fptest {

constexpr double kB = 1152921504606846976.0;  // 2^60: B + 1 rounds back to B

// NaN of both signs, infinities, signed zeros, subnormals, values beyond the 32-bit range in
// both directions, huge and tiny magnitudes, +-B and 1.
inline double Special(std::mt19937_64& rng) {
    static const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    -0.0,
                                    0.0,
                                    std::numeric_limits<double>::denorm_min(),
                                    -4.9e-310,
                                    1e-300,
                                    1.0e-45,                // below the smallest 32-bit subnormal
                                    3.4028235677973366e38,  // rounds to the 32-bit infinity
                                    1e300,
                                    -kB,
                                    kB,
                                    1.0,
                                    -1.0};
    return values[rng() % (sizeof values / sizeof values[0])];
}

// A random caller state: one of the four rounding modes, and flush-to-zero / denormals-are-zero
// on or off; restored afterwards.
struct CallerState {
    explicit CallerState(std::mt19937_64& rng) : saved_(_mm_getcsr()) {
        const unsigned rounding = static_cast<unsigned>(rng() % 4) << 13;
        const unsigned flush = (rng() % 2 ? 0x8000u : 0u) | (rng() % 2 ? 0x0040u : 0u);
        _mm_setcsr(0x1F80u | rounding | flush);
    }
    ~CallerState() { _mm_setcsr(saved_); }
    CallerState(const CallerState&) = delete;
    CallerState& operator=(const CallerState&) = delete;
    unsigned saved_;
};

}  // namespace fptest
