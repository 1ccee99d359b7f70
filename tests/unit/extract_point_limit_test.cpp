// The point limit, at its boundary: a batch cannot reach 2^32 points in a test's memory, so the
// rule is checked where it is decided.
#include <gtest/gtest.h>

#include <cstdint>

#include "extract/extract.h"

namespace {

TEST(PointLimit, AcceptsExactly4294967295PointsAndNoMore) {
    // clang-format off
    struct Case { int64_t pointBase; int32_t pointCount; bool within; };
    const Case cases[] = {
        {4294967295LL - 10, 10, true},   {4294967295LL - 10, 11, false}, {0, INT32_MAX, true},
        {4294967295LL, 1, false},        {4294967295LL - INT32_MAX, INT32_MAX, true},
        {4294967296LL - INT32_MAX, INT32_MAX, false},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(vantrel::WithinPointLimit(c.pointBase, c.pointCount), c.within)
            << c.pointBase << " + " << c.pointCount;
}

}  // namespace
