// The batch through its exports: the result record as the caller's raw bytes, the two resets (Begin
// keeps memory, Release gives every block back) and the request flags.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Fn;
using standin::Polygon;
using standin::PolygonUvw;
using standin::Vec3;

// The 136 bytes the caller handed to Vantrel_Result, prefilled so that an unwritten byte shows.
struct ResultBytes {
    // The alignment lets these bytes be passed as a VantrelResultRecord, whose 64-bit counts and
    // addresses are stored at multiples of 8.
    alignas(8) unsigned char raw[136];
    uint32_t u32(size_t offset) const { return At<uint32_t>(raw, offset); }
    int64_t i64(size_t offset) const { return At<int64_t>(raw, offset); }
    // Without a type argument the address comes back as a plain const void pointer, enough for
    // null and identity checks; with one, as in address<float>(64)[14], the array behind it can be
    // read.
    template <class T = void>
    const T* address(size_t offset) const {
        return At<const T*>(raw, offset);
    }
};

class FoundationBatchTest : public PluginTest {
protected:
    standin::Host& h() { return standin::host(); }

    // Goes through the raw export instead of the typed record, so the offsets themselves are under
    // test. A field the plug-in skipped would still hold the fill pattern and fail the comparison
    // with its expected value.
    ResultBytes ReadResult() {
        ResultBytes r;
        std::memset(r.raw, kFill, sizeof r.raw);
        EXPECT_EQ(plugin->Result(reinterpret_cast<VantrelResultRecord*>(r.raw)), 1);
        return r;
    }

    // Five points, a quad and a triangle (7 corners), with texture coordinates, normals and
    // per-point colours for all of them.
    standin::Object* FullObject() {
        // The second polygon repeats its last index (4, 4), which marks it as a triangle, so the
        // object has 4 + 3 = 7 corners and not 8.
        standin::Object* o = scene().NewPolygonObject(
            {{10, 20, 30}, {11, 21, 31}, {12, 22, 32}, {13, 23, 33}, {14, 24, 34}}, {{0, 1, 2, 3}, {1, 2, 4, 4}});
        PolygonUvw uvw{};
        // The twelve values are three components for each of four corners. Multiples of 0.125 are
        // exact in float, so v[1] = 0.25 can be compared with equality after the narrowing.
        for (int i = 0; i < 12; ++i) uvw.v[i] = 0.125 * (i + 1);
        scene().AddUvwTag(o, {uvw, uvw});
        // Two polygons of four corners with three components make 24 numbers, 24 bytes per
        // polygon. The triangle's unused fourth corner has a place here too.
        std::vector<int16_t> normals(24, 0);
        // Only the third component is set; 32000 is the stored value that reads back as 1.0.
        for (int corner = 0; corner < 8; ++corner) normals[3 * corner + 2] = 32000;
        scene().AddNormalTag(o, normals, 2, 24);
        std::vector<float> colours;
        for (int point = 0; point < 5; ++point) colours.insert(colours.end(), {0.5f, 0.25f, 1.0f, 1.0f});
        scene().AddColourTag(o, true, colours);
        return o;
    }

    // An empty record is not all zeros: offset 0 holds the interface version 4, and the normals
    // flag at offset 8 stays 1 until an object without usable normals clears it. The loop covers
    // counts and addresses alike, since a null address also reads as 0.
    void ExpectEmpty(const ResultBytes& r) {
        EXPECT_EQ(r.u32(0), 4u);
        EXPECT_EQ(r.u32(4), 0u);
        EXPECT_EQ(r.u32(8), 1u);
        EXPECT_EQ(r.u32(12), 0u);
        for (size_t offset = 16; offset < 128; offset += 8) EXPECT_EQ(r.i64(offset), 0) << "offset " << offset;
        EXPECT_EQ(r.u32(128), 0u);
        EXPECT_EQ(r.u32(132), 0u);
    }
};

TEST_F(FoundationBatchTest, ResultBeforeBeginIsAValidEmptyRecord) {
    ExpectEmpty(ReadResult());
    EXPECT_EQ(plugin->Result(nullptr), 0);
}

TEST_F(FoundationBatchTest, ResultWritesEveryFieldAtItsOffset) {
    // The table "5" has a default number and no entries, which turns mapping on, so the material
    // array is filled as well.
    ASSERT_EQ(plugin->Begin(kAllChannels, "5"), 4);
    ASSERT_EQ(Visit(FullObject(), Identity()), 1);
    const ResultBytes r = ReadResult();

    EXPECT_EQ(r.u32(0), 4u);
    EXPECT_EQ(r.u32(4), 0u);
    EXPECT_EQ(r.u32(8), 1u);
    EXPECT_EQ(r.u32(12), 1u);
    EXPECT_EQ(r.i64(16), 5);  // points
    EXPECT_EQ(r.i64(24), 2);  // polygons
    EXPECT_EQ(r.i64(32), 7);  // corners
    EXPECT_EQ(r.i64(40), 7);
    EXPECT_EQ(r.i64(48), 7);
    // Colours come one per point, hence 5 here, while texture coordinates and normals come one per
    // corner, hence 7.
    EXPECT_EQ(r.i64(56), 5);
    ASSERT_NE(r.address(64), nullptr);
    // Three floats per point: index 14 is the z of the last point, 34, unchanged under the
    // identity matrix.
    EXPECT_EQ(r.address<float>(64)[3 * 4 + 2], 34.0f);
    ASSERT_NE(r.address(72), nullptr);
    // The quad takes indices 0 to 3, so index 6 is the triangle's third corner, which refers to
    // point 4.
    EXPECT_EQ(r.address<uint32_t>(72)[6], 4u);
    ASSERT_NE(r.address(80), nullptr);
    // One byte per polygon gives its corner count, 4 for the quad and 3 for the triangle; this is
    // how a reader splits the flat index array.
    EXPECT_EQ(r.address<uint8_t>(80)[0], 4);
    EXPECT_EQ(r.address<uint8_t>(80)[1], 3);
    ASSERT_NE(r.address(88), nullptr);
    EXPECT_EQ(r.address<float>(88)[1], 0.25f);
    ASSERT_NE(r.address(96), nullptr);
    EXPECT_EQ(r.address<float>(96)[2], 1.0f);
    ASSERT_NE(r.address(104), nullptr);
    EXPECT_EQ(r.address<float>(104)[1], 0.25f);
    EXPECT_EQ(r.i64(112), 2);
    ASSERT_NE(r.address(120), nullptr);
    // The object carries no texture tag, so both polygons get the default 5, and the flag at
    // offset 128 reports that the default was used.
    EXPECT_EQ(r.address<int16_t>(120)[1], 5);
    EXPECT_EQ(r.u32(128), 1u);
    EXPECT_EQ(r.u32(132), 0u);

    // The comparison takes in all 136 bytes, so the addresses must also stay the same between two
    // reads.
    const ResultBytes again = ReadResult();
    EXPECT_EQ(std::memcmp(r.raw, again.raw, sizeof r.raw), 0) << "reading the result changes nothing";
}

TEST_F(FoundationBatchTest, BeginAnswersTheInterfaceVersionForAnyArguments) {
    // The flags include the 32-bit extremes and 0x100, which has no channel bit set. The tables
    // run from null through bare separators to a number one below the 32-bit minimum.
    const int32_t flags[] = {0, 1, 7, -1, INT32_MIN, INT32_MAX, 0x100};
    // clang-format off
    const char* tables[] = {nullptr, "", "5", "\x1E", "\x1F\x1F\x1E\x1E", "-2147483649\x1E" "x\x1F" "y", "garbage"};
    // clang-format on
    for (int32_t f : flags)
        for (const char* t : tables) EXPECT_EQ(plugin->Begin(f, t), 4) << f << " " << (t ? t : "(null)");
}

TEST_F(FoundationBatchTest, OnlyTheLowThreeRequestBitsChooseChannels) {
    standin::Object* o = FullObject();
    // The inversion sets every bit except the channel bits, so geometry must still arrive while
    // the three optional arrays stay empty with null addresses.
    ASSERT_EQ(plugin->Begin(static_cast<int32_t>(~uint32_t{kAllChannels}), nullptr), 4);
    ASSERT_EQ(Visit(o, Identity()), 1);
    ResultBytes r = ReadResult();
    EXPECT_EQ(r.i64(32), 7);
    EXPECT_EQ(r.i64(40) + r.i64(48) + r.i64(56), 0);
    EXPECT_EQ(r.address(88), nullptr);
    EXPECT_EQ(r.address(96), nullptr);
    EXPECT_EQ(r.address(104), nullptr);

    // With -1 all bits are set, the channel bits among them; the unknown high bits must not
    // suppress the channels.
    ASSERT_EQ(plugin->Begin(-1, nullptr), 4);
    ASSERT_EQ(Visit(o, Identity()), 1);
    r = ReadResult();
    EXPECT_EQ(r.i64(40), 7);
    EXPECT_EQ(r.i64(48), 7);
    EXPECT_EQ(r.i64(56), 5);
}

TEST_F(FoundationBatchTest, ReleaseGivesEveryBlockBackAndIsHarmlessTwice) {
    plugin->Release();  // before any Begin
    // The baseline is taken before the first batch, so the later checks count only the blocks that
    // the batch itself adds.
    const int64_t holderOnly = h().Alloc().liveBlocks;
    // clang-format off
    ASSERT_EQ(plugin->Begin(kAllChannels, "5\x1E" "1\x1F" "Red"), 4);
    // clang-format on
    ASSERT_EQ(Visit(FullObject(), Identity()), 1);
    ASSERT_EQ(ReadResult().i64(112), 2);
    // The seven arrays are those addressed at offsets 64 to 104 and at 120. The parsed table,
    // although it has an entry here, must not show up as a host block.
    EXPECT_EQ(h().Alloc().liveBlocks, holderOnly + 7) << "one block per array";

    const int64_t frees = h().Calls(Fn::Free);
    plugin->Release();
    EXPECT_EQ(h().Alloc().liveBlocks, holderOnly);
    EXPECT_EQ(h().Calls(Fn::Free), frees + 7);
    ExpectEmpty(ReadResult());

    // Nothing is left to free, so the count of Free calls stays where the first Release left it.
    plugin->Release();
    EXPECT_EQ(h().Calls(Fn::Free), frees + 7);
    EXPECT_EQ(h().Alloc().badFrees, 0);
    ExpectEmpty(ReadResult());
}

TEST_F(FoundationBatchTest, BeginAfterReleaseWorksAsTheFirstOne) {
    standin::Object* o = FullObject();
    ASSERT_EQ(plugin->Begin(kAllChannels, "5"), 4);
    ASSERT_EQ(Visit(o, Identity()), 1);
    const ResultBytes first = ReadResult();
    // The 15 floats (5 points of 3) are copied out now because Release frees the block that the
    // record points to.
    const std::vector<float> firstPositions(first.address<float>(64), first.address<float>(64) + 15);
    plugin->Release();

    ASSERT_EQ(plugin->Begin(kAllChannels, "5"), 4);
    ASSERT_EQ(Visit(o, Identity()), 1);
    const ResultBytes second = ReadResult();
    // Offsets 0 to 56 hold the header and the counts. The addresses from 64 on are left out, since
    // new blocks may lie elsewhere.
    for (size_t offset = 0; offset < 64; offset += 8) EXPECT_EQ(second.i64(offset), first.i64(offset)) << offset;
    EXPECT_EQ(second.i64(112), first.i64(112));
    EXPECT_EQ(second.u32(128), first.u32(128));
    const std::vector<float> secondPositions(second.address<float>(64), second.address<float>(64) + 15);
    EXPECT_EQ(secondPositions, firstPositions);
}

TEST_F(FoundationBatchTest, SecondBeginEmptiesEverythingButKeepsTheMemory) {
    // A batch with status, table, default use and invalid normals: an object without normal data,
    // then a child whose material is not in the table.
    standin::Object* plain = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
    // The tagged object has to be a child, because the tags of the visited root itself are not
    // consulted.
    standin::Object* root = scene().NewObject(standin::type::NullObject);
    standin::Object* child = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
    scene().AddChild(root, child);
    scene().AddTextureTag(child, scene().NewMaterial("Red"), std::nullopt);
    // clang-format off
    ASSERT_EQ(plugin->Begin(VANTREL_REQUEST_NORMALS, "5\x1E" "3\x1F" "Blue"), 4);
    // clang-format on
    ASSERT_EQ(Visit(plain, Identity()), 1);
    // Visit still answers 1 when a material is unmapped; the failure is reported through the
    // record's status.
    ASSERT_EQ(Visit(root, Identity(), true), 1);
    ResultBytes r = ReadResult();
    // These three fields must differ from their empty values first, otherwise the check after the
    // next Begin would prove nothing.
    ASSERT_EQ(r.u32(4), static_cast<uint32_t>(VANTREL_STATUS_MATERIAL_UNMAPPED));
    ASSERT_EQ(r.u32(8), 0u);
    ASSERT_EQ(r.u32(128), 1u);

    const int64_t blocks = h().Alloc().liveBlocks;
    const int64_t frees = h().Calls(Fn::Free);
    ASSERT_EQ(plugin->Begin(0, nullptr), 4);
    // The record shows null addresses although the blocks are still held, as the unchanged block
    // and Free counts below confirm.
    ExpectEmpty(ReadResult());
    EXPECT_EQ(h().Alloc().liveBlocks, blocks);
    EXPECT_EQ(h().Calls(Fn::Free), frees);

    // The table of the earlier batch is gone: "Blue" no longer maps.
    standin::Object* blueRoot = scene().NewObject(standin::type::NullObject);
    standin::Object* blueChild = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
    scene().AddChild(blueRoot, blueChild);
    scene().AddTextureTag(blueChild, scene().NewMaterial("Blue"), std::nullopt);
    // Mapping has to be on again for the tag to be looked up. If the old entry for "Blue" had
    // survived, the status would be 0 and the child's polygon would be counted.
    ASSERT_EQ(plugin->Begin(0, "5"), 4);
    ASSERT_EQ(Visit(blueRoot, Identity(), true), 1);
    r = ReadResult();
    EXPECT_EQ(r.u32(4), static_cast<uint32_t>(VANTREL_STATUS_MATERIAL_UNMAPPED));
    EXPECT_EQ(r.i64(24), 0);
}

TEST_F(FoundationBatchTest, ABatchOfTheSameSizeDoesNotReallocate) {
    standin::Object* o = FullObject();
    ASSERT_EQ(plugin->Begin(kAllChannels, "5"), 4);
    ASSERT_EQ(Visit(o, Identity()), 1);
    const ResultBytes first = ReadResult();
    // Taken after the first batch, which had to allocate; from here on the same object must fit in
    // the blocks already held.
    const int64_t reallocs = h().Alloc().reallocCalls;

    for (int batch = 0; batch < 3; ++batch) {
        ASSERT_EQ(plugin->Begin(kAllChannels, "5"), 4);
        ASSERT_EQ(Visit(o, Identity()), 1);
        const ResultBytes again = ReadResult();
        EXPECT_EQ(h().Alloc().reallocCalls, reallocs) << "batch " << batch;
        // Steps over the six addresses from 64 to 104. Offset 112 is a count, so the material
        // address at 120 is compared on its own.
        for (size_t offset = 64; offset < 112; offset += 8)
            EXPECT_EQ(again.address(offset), first.address(offset)) << "the block is reused, offset " << offset;
        EXPECT_EQ(again.address(120), first.address(120));
    }
}

}  // namespace
}  // namespace vantrel_test
