// The copy around the cache against memcpy: every length up to a few loops and a few large ones,
// at every alignment of source and destination, with guard bytes on both sides of the destination.
// The source is allocated at exactly its length, so under AddressSanitizer a read past it (a
// prefetch included) is caught.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "extract/stream_copy.h"

namespace {

constexpr int kGuard = 32;
constexpr unsigned char kGuardByte = 0xA5;

void ExpectCopied(int64_t bytes, int sourceOffset, int destinationOffset) {
    SCOPED_TRACE(testing::Message() << bytes << " bytes, source +" << sourceOffset << ", destination +"
                                    << destinationOffset);
    // The source block holds the offset's bytes and then exactly `bytes` bytes.
    std::unique_ptr<unsigned char[]> source(new unsigned char[static_cast<size_t>(sourceOffset + bytes)]);
    for (int64_t i = 0; i < sourceOffset + bytes; ++i)
        source[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 3);
    std::vector<unsigned char> destination(static_cast<size_t>(bytes + destinationOffset + 2 * kGuard + 16),
                                           kGuardByte);
    // 16-aligned start, then the offset: every alignment of the destination is met.
    const auto base = reinterpret_cast<uintptr_t>(destination.data()) + kGuard;
    unsigned char* to = reinterpret_cast<unsigned char*>((base + 15) / 16 * 16) + destinationOffset;
    const unsigned char* from = source.get() + sourceOffset;

    vantrel::StreamCopy(from, to, bytes);

    ASSERT_EQ(std::memcmp(to, from, static_cast<size_t>(bytes)), 0);
    for (unsigned char* p = destination.data(); p < to; ++p) ASSERT_EQ(*p, kGuardByte) << "before, at " << (to - p);
    for (unsigned char* p = to + bytes; p < destination.data() + destination.size(); ++p)
        ASSERT_EQ(*p, kGuardByte) << "after, at " << (p - to - bytes);
}

TEST(StreamCopy, EqualsMemcpyAtEveryLengthAndAlignment) {
    for (int64_t bytes = 0; bytes <= 200; ++bytes)
        for (int sourceOffset : {0, 1, 8, 15})
            for (int destinationOffset = 0; destinationOffset < 16; ++destinationOffset)
                ExpectCopied(bytes, sourceOffset, destinationOffset);
}

TEST(StreamCopy, EqualsMemcpyOverLongRuns) {
    // Around the prefetch distance and well beyond it, with a tail of every size mod 64.
    for (int64_t bytes : {1023, 1024, 1025, 1087, 1088, 2047, 2048, 2049, 4096 + 63, 100000, 1 << 20})
        for (int sourceOffset : {0, 4})
            for (int destinationOffset : {0, 4, 12}) ExpectCopied(bytes, sourceOffset, destinationOffset);
}

}  // namespace
