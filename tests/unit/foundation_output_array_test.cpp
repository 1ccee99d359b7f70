// The output array against the stand-in allocator: growth sizes as Realloc sees them, reuse after
// clear, the placeholder that never reaches the allocator, and failed growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/host_api.h"
#include "core/output_array.h"
#include "standin.h"

namespace {

using vantrel::OutputArray;

constexpr uint32_t kOutOfMemory = 0x04;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

const standin::AllocatorStats& Alloc() { return standin::host().Alloc(); }

// Reset comes first, so every test starts with fresh counters and no failure still pending from an
// earlier one.
void UseStandInTables() {
    standin::host().Reset();
    vantrel::host::Setup(static_cast<const vantrel::host::InterfaceRecord*>(standin::host().InterfaceRecord()));
}

// The fixture checks for leaks and foreign frees after every typed test, so the tests themselves
// need not release the array.
template <class T>
class OutputArrayTest : public ::testing::Test {
protected:
    void SetUp() override { UseStandInTables(); }
    void TearDown() override {
        // Release comes before Forget, while the host's Free can still be reached; otherwise a
        // block still held would show up as live below.
        array.release();
        vantrel::host::Forget();
        EXPECT_EQ(Alloc().liveBlocks, 0);
        EXPECT_EQ(Alloc().badFrees, 0) << "a block the host never handed out reached Realloc or Free";
    }

    // Brings the array to exactly this capacity and count; capacities are multiples of 16.
    void Prepare(int64_t capacity, int64_t count) {
        // Starting from no block makes the capacity exact: the first growth only rounds n up to a
        // multiple of 16, without the extra half that later growth adds.
        array.release();
        if (capacity > 0) {
            ASSERT_NE(array.append(capacity), nullptr);
            ASSERT_EQ(array.capacity(), capacity);
            array.clear();
        }
        // The count must not exceed the capacity, or this append would grow the block and the
        // capacity check below would fail.
        if (count > 0) ASSERT_NE(array.append(count), nullptr);
        ASSERT_EQ(array.capacity(), capacity);
        ASSERT_EQ(array.count(), count);
    }

    static constexpr int64_t kSize = static_cast<int64_t>(sizeof(T));
    // Declared before the array, which is built on it and adds its failure bit to it.
    uint32_t status = 0;
    OutputArray<T> array{status};
};

using ElementTypes = ::testing::Types<uint8_t, int16_t, uint32_t, float>;
// Element sizes of 1, 2 and 4 bytes tell a capacity in elements from one in bytes: 16 elements are
// 16, 32 or 64 bytes.
TYPED_TEST_SUITE(OutputArrayTest, ElementTypes);

struct GrowthExample {
    int64_t capacity, count, n, grown;
};
// From no block, n is rounded up to a multiple of 16. Otherwise capacity + n is taken times 3/2
// and then rounded up: 32 + 12 = 44, 66, 80. The old capacity counts here, not the count: 30 + 12
// would give 63 and so only 64.
constexpr GrowthExample kGrowthExamples[] = {
    {0, 0, 1, 16}, {0, 0, 17, 32}, {16, 16, 3, 32}, {16, 10, 10, 48}, {32, 30, 12, 80}, {48, 48, 100, 224},
};

TYPED_TEST(OutputArrayTest, GrowsAsTheExamplesSayInElementsNotBytes) {
    for (const GrowthExample& g : kGrowthExamples) {
        SCOPED_TRACE(testing::Message() << "capacity " << g.capacity << ", count " << g.count << ", n " << g.n);
        this->Prepare(g.capacity, g.count);
        // Prepare has already called Realloc for the nonzero capacities, so only the difference
        // from here on counts.
        const int64_t callsBefore = Alloc().reallocCalls;
        ASSERT_NE(this->array.append(g.n), nullptr);
        ASSERT_EQ(Alloc().reallocCalls, callsBefore + 1) << "one reallocation per growing append";
        EXPECT_EQ(Alloc().requestBytes.back(), g.grown * this->kSize);
        EXPECT_EQ(this->array.capacity(), g.grown);
        EXPECT_EQ(this->array.count(), g.count + g.n);
    }
    EXPECT_EQ(this->status, 0u);
}

TYPED_TEST(OutputArrayTest, FirstAppendOfUpToSixteenAsksForSixteen) {
    for (int64_t n : {1, 3, 16}) {
        // Without this the block from the previous n would be reused and no new request made.
        this->array.release();
        ASSERT_NE(this->array.append(n), nullptr);
        EXPECT_EQ(Alloc().requestBytes.back(), 16 * this->kSize) << n;
    }
}

TYPED_TEST(OutputArrayTest, GrowthKeepsTheContentsAndHandsOutTheFirstNewElement) {
    TypeParam* first = this->array.append(10);
    ASSERT_NE(first, nullptr);
    // Values start at 1, so a new block filled with zeros would not pass for a kept one.
    for (int i = 0; i < 10; ++i) first[i] = static_cast<TypeParam>(i + 1);
    const void* before = this->array.rawData();

    TypeParam* more = this->array.append(30);  // 10 + 30 > 16: the block moves
    // From here on the pointer in first is stale, because the block has moved; the contents are
    // read through begin().
    ASSERT_NE(more, nullptr);
    ASSERT_NE(this->array.rawData(), before) << "the stand-in hands out a fresh block on growth";
    EXPECT_EQ(more, this->array.begin() + 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(this->array.begin()[i], static_cast<TypeParam>(i + 1)) << i;
    EXPECT_EQ(Alloc().liveBlocks, 1) << "the old block is not left behind";
}

TYPED_TEST(OutputArrayTest, AppendsThatFitDoNotReallocate) {
    ASSERT_NE(this->array.append(1), nullptr);
    const int64_t calls = Alloc().reallocCalls;
    const void* block = this->array.rawData();
    // 1 + 15 elements fill the sixteen exactly; the last append of this test is the first that
    // must grow again.
    for (int i = 0; i < 15; ++i) ASSERT_NE(this->array.append(1), nullptr);
    EXPECT_EQ(Alloc().reallocCalls, calls);
    EXPECT_EQ(this->array.count(), 16);

    this->array.clear();
    EXPECT_EQ(this->array.count(), 0);
    EXPECT_EQ(this->array.capacity(), 16);
    EXPECT_EQ(this->array.reported(), nullptr) << "an empty array reaches the caller as null, block or not";
    ASSERT_NE(this->array.append(16), nullptr);
    EXPECT_EQ(Alloc().reallocCalls, calls) << "clear keeps the block for reuse";
    EXPECT_EQ(this->array.rawData(), block);
    EXPECT_EQ(this->array.reported(), this->array.begin());

    ASSERT_NE(this->array.append(1), nullptr);
    EXPECT_EQ(Alloc().reallocCalls, calls + 1);
}

// Two views of an empty array: rawData gives a non-null placeholder, while reported gives null.
TYPED_TEST(OutputArrayTest, PlaceholderWhileEmptyIsNeverNullNeverReported) {
    EXPECT_NE(this->array.rawData(), nullptr);
    EXPECT_EQ(this->array.rawData(), this->array.placeholder());
    EXPECT_EQ(this->array.reported(), nullptr);
    EXPECT_EQ(this->array.capacity(), 0);
    EXPECT_EQ(this->array.count(), 0);
}

TYPED_TEST(OutputArrayTest, ReleaseFreesTheBlockAndTheNextAppendStartsAfresh) {
    ASSERT_NE(this->array.append(5), nullptr);
    const int64_t freesBefore = standin::host().Calls(standin::Fn::Free);
    this->array.release();
    EXPECT_EQ(standin::host().Calls(standin::Fn::Free), freesBefore + 1);
    EXPECT_EQ(Alloc().liveBlocks, 0);
    EXPECT_EQ(this->array.count(), 0);
    EXPECT_EQ(this->array.capacity(), 0);
    EXPECT_EQ(this->array.rawData(), this->array.placeholder());

    ASSERT_NE(this->array.append(3), nullptr) << "the placeholder was handed to Realloc";
    EXPECT_EQ(Alloc().badFrees, 0);
    EXPECT_EQ(Alloc().requestBytes.back(), 16 * this->kSize) << "grown from no block: n, rounded up";
    EXPECT_EQ(Alloc().liveBlocks, 1);
}

// The first release meets an array that never had a block, and the last one an array already
// released. Frees are counted around the last; TearDown's badFrees check covers the first.
TYPED_TEST(OutputArrayTest, ReleaseWithoutABlockCallsNoFree) {
    this->array.release();
    ASSERT_NE(this->array.append(1), nullptr);
    this->array.release();
    const int64_t frees = standin::host().Calls(standin::Fn::Free);
    this->array.release();
    EXPECT_EQ(standin::host().Calls(standin::Fn::Free), frees);
    EXPECT_EQ(this->array.rawData(), this->array.placeholder());
}

TYPED_TEST(OutputArrayTest, FailedFirstGrowthLeavesTheArrayEmptyAndAddsTheBit) {
    // Bits set beforehand show that the failure is added and does not replace them: 0x12 becomes
    // 0x16.
    this->status = 0x12;
    standin::host().FailReallocAt(1);
    EXPECT_EQ(this->array.append(3), nullptr);
    EXPECT_EQ(this->status, 0x12u | kOutOfMemory);
    EXPECT_EQ(this->array.count(), 0);
    EXPECT_EQ(this->array.capacity(), 0);
    EXPECT_EQ(this->array.rawData(), this->array.placeholder());
    EXPECT_EQ(Alloc().liveBlocks, 0);
}

TYPED_TEST(OutputArrayTest, FailedLaterGrowthKeepsBlockCountAndCapacity) {
    TypeParam* first = this->array.append(16);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 16; ++i) first[i] = static_cast<TypeParam>(i);
    const void* block = this->array.rawData();
    this->status = 0x02;

    // Counted from this point, so the successful Realloc above does not use it up.
    standin::host().FailReallocAt(1);
    EXPECT_EQ(this->array.append(1), nullptr);
    EXPECT_EQ(this->status, 0x02u | kOutOfMemory);
    EXPECT_EQ(this->array.count(), 16);
    EXPECT_EQ(this->array.capacity(), 16);
    EXPECT_EQ(this->array.rawData(), block);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(this->array.begin()[i], static_cast<TypeParam>(i)) << i;

    ASSERT_NE(this->array.append(1), nullptr) << "only the one call was made to fail";
    // The retry grows from the untouched capacity: 16 + 1 = 17, times 3/2 is 25, rounded up to 32.
    EXPECT_EQ(this->array.capacity(), 32);
    EXPECT_EQ(this->status, 0x02u | kOutOfMemory) << "the array never clears a bit";
}

TYPED_TEST(OutputArrayTest, AppendingNothingChangesNothing) {
    this->array.append(0);
    EXPECT_EQ(this->array.count(), 0);
    EXPECT_EQ(this->array.capacity(), 0);
    ASSERT_NE(this->array.append(16), nullptr);
    const int64_t calls = Alloc().reallocCalls;
    // The array is full now, so even a growth check that is off by one would call Realloc here.
    // What append(0) returns is left open.
    this->array.append(0);
    EXPECT_EQ(this->array.count(), 16);
    EXPECT_EQ(this->array.capacity(), 16);
    EXPECT_EQ(Alloc().reallocCalls, calls);
    EXPECT_EQ(this->status, 0u);
}

TYPED_TEST(OutputArrayTest, UnrepresentableGrowthFailsAsOutOfMemory) {
    ASSERT_NE(this->array.append(5), nullptr);
    const void* block = this->array.rawData();
    // The element count alone overflows, and so does count + n.
    for (int64_t n : {kMax, kMax - 2, kMax / this->kSize}) {
        // For elements wider than one byte the third n passes as an element count and fails only
        // as a byte size: with 2 bytes, about 2^62 elements grow to 3/2 of that, which is over
        // 2^63 bytes.
        this->status = 0x08;
        EXPECT_EQ(this->array.append(n), nullptr) << n;
        EXPECT_EQ(this->status, 0x08u | kOutOfMemory) << n;
        EXPECT_EQ(this->array.count(), 5);
        EXPECT_EQ(this->array.capacity(), 16);
        EXPECT_EQ(this->array.rawData(), block);
    }
    for (int64_t bytes : Alloc().requestBytes) EXPECT_GT(bytes, 0) << "no wrapped size reaches Realloc";
}

// Two arrays with different element types share one status word and one host, yet each request is
// sized by its own type: 16 * 1 and 16 * 4 bytes.
TEST(OutputArraySizes, ThreeElementsAskForSixteenOfTheirOwnSize) {
    UseStandInTables();
    uint32_t status = 0;
    OutputArray<uint8_t> counts(status);
    OutputArray<float> positions(status);
    ASSERT_NE(counts.append(3), nullptr);
    EXPECT_EQ(Alloc().requestBytes.back(), 16);
    ASSERT_NE(positions.append(3), nullptr);
    EXPECT_EQ(Alloc().requestBytes.back(), 64);
    counts.release();
    positions.release();
    vantrel::host::Forget();
    EXPECT_EQ(Alloc().liveBlocks, 0);
}

TEST(OutputArrayWithoutHost, AppendFailsAsOutOfMemoryAndReleaseIsHarmless) {
    standin::host().Reset();
    // With no tables installed, append has no Realloc to call and must report this like a refused
    // allocation, leaving both call counts at 0.
    vantrel::host::Forget();
    uint32_t status = 0;
    OutputArray<float> positions(status);
    EXPECT_EQ(positions.append(3), nullptr);
    EXPECT_EQ(status, kOutOfMemory);
    EXPECT_EQ(positions.capacity(), 0);
    EXPECT_EQ(positions.rawData(), positions.placeholder());
    positions.release();
    EXPECT_EQ(standin::host().Calls(standin::Fn::Realloc), 0);
    EXPECT_EQ(standin::host().Calls(standin::Fn::Free), 0);
}

// The size rule is checked on its own, without an allocator, so bounds near 2^63 can be tried that
// no real block could reach.
TEST(GrownCapacityBounds, RoundsInStepsOfSixteenAndRefusesOverflow) {
    for (const GrowthExample& g : kGrowthExamples)
        EXPECT_EQ(vantrel::GrownCapacity(g.capacity, g.n), g.grown) << g.capacity << " + " << g.n;
    // An expected -1 means the capacity cannot be represented. With {16, kMax - 16} the sum is
    // still kMax, and only the 3/2 overflows; with {kMax - 4, 8} the sum itself does.
    struct Case {
        int64_t capacity, n, expected;
    };
    // clang-format off
    const Case cases[] = {
        {0, 15, 16},           {0, 16, 16},          {0, 32, 32},         {0, 33, 48},
        {16, 10, 48},          {1, 1, 16},           {16, 16, 48},        {32, 1, 64},
        {0, kMax - 15, kMax - 15},  // already a multiple of 16: unchanged
        {0, kMax, -1},         {0, kMax - 14, -1},   // rounding up would overflow
        {kMax - 4, 8, -1},     {16, kMax - 16, -1},  // the sum or its 3/2 would overflow
        {kMax / 2, kMax / 2, -1},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(vantrel::GrownCapacity(c.capacity, c.n), c.expected) << c.capacity << " + " << c.n;
}

}  // namespace
