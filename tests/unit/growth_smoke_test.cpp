// The growth rule of the output arrays, checked against its formula at the boundaries.
#include <gtest/gtest.h>

#include "core/output_array.h"

namespace {

TEST(GrownCapacity, FollowsTheRuleAndRefusesOverflow) {
    struct Case { int64_t capacity, n, expected; };
    const Case cases[] = {{0, 1, 16}, {0, 17, 32}, {16, 3, 32}, {16, 10, 48}, {32, 12, 80}, {48, 100, 224},
                          {0, 16, 16}, {INT64_MAX - 4, 8, -1}, {INT64_MAX / 2, INT64_MAX / 2, -1}};
    for (const Case& c : cases) EXPECT_EQ(vantrel::GrownCapacity(c.capacity, c.n), c.expected) << c.capacity << " " << c.n;
}

}  // namespace
