// The message action: resource set-up, the release of the interpreter handle, the snapshot and
// handshake messages, and the state record that reports their counters. Records are read as the
// caller's raw bytes.
#include <cstdint>
#include <cstring>

#include "host/plugin_fixture.h"

namespace vantrel_test {
namespace {

using standin::Fn;

constexpr int32_t kHandshake = VANTREL_HANDSHAKE_MESSAGE;
constexpr int32_t kSnapshot = VANTREL_SNAPSHOT_MESSAGE;
constexpr int32_t kReleaseHandle = VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE;

// The 48 bytes of a state record, as the caller's memory holds them after the call.
struct StateBytes {
    // The member order matters: State() fills this by position. Six 4-byte values take offsets 0
    // to 20, then three 8-byte addresses start at 24, 32 and 40, which ends the record at 48.
    uint32_t version, snapshots, queries, answered, messages, reserved;
    const void *lastSnapshot, *lastHandshake, *firstObject;
};

// A handshake record whose tag is the eight bytes that the contract gives for memory.
struct HandshakeBuffer {
    // The layout is tag at 0, snapshot address at 8, object address at 16, count at 24 and version
    // at 28. The alignment suits a record that holds addresses.
    alignas(8) unsigned char bytes[32];
    HandshakeBuffer() {
        // With the filler, an answer field the library skipped reads as 0xCD bytes, so a test that
        // expects null or 0 cannot pass on untouched memory.
        std::memset(bytes, kFill, sizeof bytes);
        // Copies exactly eight characters, without the literal's terminating zero, which would
        // spill into the snapshot address.
        std::memcpy(bytes, "SHLRTNAV", 8);
    }
    const void* snapshotData() const { return At<const void*>(bytes, 8); }
    const void* firstObject() const { return At<const void*>(bytes, 16); }
    uint32_t snapshotCount() const { return At<uint32_t>(bytes, 24); }
    uint32_t version() const { return At<uint32_t>(bytes, 28); }
};

class PluginMessageTest : public PluginTest {
protected:
    standin::Host& h() { return standin::host(); }

    // Reads the record field by field at fixed offsets, so a layout change in the library shows up
    // here. The call answers 4, the number the version field also holds, and does not itself count
    // as a message, so tests may call it between messages.
    StateBytes State() {
        alignas(8) unsigned char raw[48];
        std::memset(raw, kFill, sizeof raw);
        EXPECT_EQ(plugin->State(reinterpret_cast<VantrelStateRecord*>(raw)), 4);
        return {At<uint32_t>(raw, 0),     At<uint32_t>(raw, 4),     At<uint32_t>(raw, 8),
                At<uint32_t>(raw, 12),    At<uint32_t>(raw, 16),    At<uint32_t>(raw, 20),
                At<const void*>(raw, 24), At<const void*>(raw, 32), At<const void*>(raw, 40)};
    }

    // Answers 1 when the tag matched and the record was filled, and -1 when the tag was wrong or
    // the data null.
    int32_t Handshake(HandshakeBuffer& record) { return plugin->Message(kHandshake, record.bytes); }

    // Obtains and caches the interpreter handle, as any script call does.
    void ResolveOnce() {
        // One triangle, written as a four-index polygon whose last index repeats the third. Each
        // call adds a new object to the scene, but the handle obtained by the first call is reused
        // until it is released.
        auto* quad = scene().NewPolygonObject({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2, 2}});
        void* object = nullptr;
        int32_t type = 0, points = 0, polygons = 0;
        ASSERT_EQ(plugin->Resolve(h().Wrap(quad), &object, &type, &points, &polygons), 1);
    }

    // The end action run by the test itself; the fixture then only unloads.
    void EndNow() {
        EXPECT_EQ(plugin->End(), 1);
        // SetUp has already run, so clearing the flag now only makes TearDown skip Release and
        // End. The leak checks still run after the unload.
        loadOnSetUp = false;
    }
};

TEST_F(PluginMessageTest, StateBeforeAnyMessageReportsZerosAndTheVersion) {
    const StateBytes s = State();
    EXPECT_EQ(s.version, 4u);
    EXPECT_EQ(s.snapshots, 0u);
    EXPECT_EQ(s.queries, 0u);
    EXPECT_EQ(s.answered, 0u);
    EXPECT_EQ(s.messages, 0u);
    EXPECT_EQ(s.reserved, 0u);
    EXPECT_EQ(s.lastSnapshot, nullptr);
    EXPECT_EQ(s.lastHandshake, nullptr);
    EXPECT_EQ(s.firstObject, nullptr);
    // A null record is refused with 0 instead of the 4 of a filled one.
    EXPECT_EQ(plugin->State(nullptr), 0);
}

TEST_F(PluginMessageTest, HandshakeBeforeAnySnapshotAnswersNullsAndTheVersion) {
    HandshakeBuffer record;
    ASSERT_EQ(Handshake(record), 1);
    EXPECT_EQ(std::memcmp(record.bytes, "SHLRTNAV", 8), 0) << "the tag is read, never written";
    EXPECT_EQ(record.snapshotData(), nullptr);
    EXPECT_EQ(record.firstObject(), nullptr);
    EXPECT_EQ(record.snapshotCount(), 0u);
    EXPECT_EQ(record.version(), 4u);
    const StateBytes s = State();
    EXPECT_EQ(s.queries, 1u);
    EXPECT_EQ(s.answered, 1u);
    EXPECT_EQ(s.messages, 1u);
    // The library remembers the address of the caller's record, not a copy, so the tests compare
    // the address only.
    EXPECT_EQ(s.lastHandshake, record.bytes);
}

TEST_F(PluginMessageTest, HandshakeWithAWrongTagLeavesTheRecordUntouched) {
    const uint64_t tag = VANTREL_HANDSHAKE_TAG;
    uint64_t bigEndian = 0;  // the eight characters in reading order: the byte order the library must not take
    std::memcpy(&bigEndian, "VANTRLHS", 8);
    // Besides zero and the reversed bytes, these differ from the right tag in the lowest bit, in
    // the highest bit, or in the upper half alone. A comparison of only 32 of the 64 bits would
    // accept at least one of them.
    const uint64_t wrongTags[] = {0, bigEndian, tag ^ 1, tag ^ (uint64_t{1} << 63), tag + (uint64_t{1} << 32)};
    uint32_t queries = 0;
    for (uint64_t wrong : wrongTags) {
        HandshakeBuffer record;
        std::memcpy(record.bytes, &wrong, 8);
        // The copy is taken after the wrong tag is in place, so the comparison covers all 32
        // bytes, filler included.
        HandshakeBuffer before = record;
        EXPECT_EQ(Handshake(record), -1) << std::hex << wrong;
        EXPECT_EQ(std::memcmp(record.bytes, before.bytes, sizeof record.bytes), 0) << std::hex << wrong;
        const StateBytes s = State();
        EXPECT_EQ(s.queries, ++queries);
        EXPECT_EQ(s.answered, 0u);
        // A refused handshake still counts as a query and still replaces the remembered address;
        // only the answered counter stays behind.
        EXPECT_EQ(s.lastHandshake, record.bytes);
    }
}

TEST_F(PluginMessageTest, HandshakeWithNullDataIsCountedAndRemembered) {
    HandshakeBuffer record;
    // This good handshake first leaves a non-null address behind, so the null seen below proves
    // that it was overwritten.
    ASSERT_EQ(Handshake(record), 1);
    EXPECT_EQ(plugin->Message(kHandshake, nullptr), -1);
    const StateBytes s = State();
    EXPECT_EQ(s.queries, 2u);
    EXPECT_EQ(s.answered, 1u);
    EXPECT_EQ(s.lastHandshake, nullptr) << "the latest data address, null included";
    EXPECT_EQ(s.messages, 2u);
}

TEST_F(PluginMessageTest, SnapshotWithoutActiveDocumentRemembersNoObject) {
    int marker = 0;
    EXPECT_EQ(plugin->Message(kSnapshot, &marker), 1);
    StateBytes s = State();
    EXPECT_EQ(s.snapshots, 1u);
    EXPECT_EQ(s.lastSnapshot, &marker);
    EXPECT_EQ(s.firstObject, nullptr);

    // The two ways to have no first object, no document and a document without objects, both still
    // count as snapshots and answer 1.
    scene().AddDocument();  // active but empty
    EXPECT_EQ(plugin->Message(kSnapshot, &marker), 1);
    s = State();
    EXPECT_EQ(s.snapshots, 2u);
    EXPECT_EQ(s.firstObject, nullptr);
}

TEST_F(PluginMessageTest, HandshakeHandsBackWhatTheLatestSnapshotRemembered) {
    standin::Document* document = scene().AddDocument();
    standin::Object* first = scene().NewObject(standin::type::NullObject);
    scene().AddTop(document, first);
    // A second top object, so that remembering the wrong end of the list would be noticed.
    scene().AddTop(document, scene().NewObject(standin::type::NullObject));
    // The snapshot data is stored, never read through: an address that cannot be read must do.
    void* unreadable = reinterpret_cast<void*>(uintptr_t{0x10});
    ASSERT_EQ(plugin->Message(kSnapshot, unreadable), 1);

    HandshakeBuffer record;
    ASSERT_EQ(Handshake(record), 1);
    EXPECT_EQ(record.snapshotData(), unreadable);
    EXPECT_EQ(record.firstObject(), first);
    EXPECT_EQ(record.snapshotCount(), 1u);
    EXPECT_EQ(record.version(), 4u);

    scene().SetActive(nullptr);  // a later snapshot forgets the earlier object
    ASSERT_EQ(plugin->Message(kSnapshot, nullptr), 1);
    // A fresh record, since the first one already holds answers that could hide a field left
    // unwritten.
    HandshakeBuffer again;
    ASSERT_EQ(Handshake(again), 1);
    EXPECT_EQ(again.snapshotData(), nullptr);
    EXPECT_EQ(again.firstObject(), nullptr);
    EXPECT_EQ(again.snapshotCount(), 2u);

    const StateBytes s = State();
    EXPECT_EQ(s.version, 4u);
    EXPECT_EQ(s.snapshots, 2u);
    EXPECT_EQ(s.queries, 2u);
    EXPECT_EQ(s.answered, 2u);
    // Two snapshots and two handshakes share this one counter.
    EXPECT_EQ(s.messages, 4u);
    EXPECT_EQ(s.reserved, 0u);
    EXPECT_EQ(s.lastSnapshot, nullptr);
    EXPECT_EQ(s.lastHandshake, again.bytes);
    EXPECT_EQ(s.firstObject, nullptr);
}

TEST_F(PluginMessageTest, IdIsTheLowHalfOfTheFirstArgument) {
    int marker = 0;
    // The id goes through uint32_t first, because a negative id widened directly would set the
    // upper half and overwrite the chosen high bits. For example, high 1 with id 5 gives
    // 0x100000005.
    auto withHighBits = [](uint64_t high, int32_t id) {
        return reinterpret_cast<void*>(static_cast<uintptr_t>(high << 32 | static_cast<uint32_t>(id)));
    };
    // Calls the entry point directly with action 6, the message action, to control all 64 bits of
    // the first argument.
    EXPECT_EQ(plugin->Main(6, withHighBits(0xFFFFFFFF, kSnapshot), &marker, nullptr), 1);
    HandshakeBuffer record;
    EXPECT_EQ(plugin->Main(6, withHighBits(0x1, kHandshake), record.bytes, &marker), 1);
    EXPECT_EQ(record.snapshotData(), &marker);
    EXPECT_EQ(record.snapshotCount(), 1u);
    // The snapshot id in the high half alone is id 0: not handled.
    EXPECT_EQ(plugin->Main(6, withHighBits(static_cast<uint32_t>(kSnapshot), 0), &marker, nullptr), -1);
    const StateBytes s = State();
    EXPECT_EQ(s.snapshots, 1u);
    // The unhandled message is counted too, so this is 3 while the snapshots stay at 1.
    EXPECT_EQ(s.messages, 3u);
}

TEST_F(PluginMessageTest, UnknownIdsAnswerFalseButAreCounted) {
    // Takes the neighbours of the handled ids, with 0 and 2 on either side of resource set-up at
    // 1, and the extremes of the range, so a range test in place of exact matches would fail.
    const int32_t ids[] = {0,  2,         kHandshake - 1, kSnapshot + 1, kReleaseHandle - 1, kReleaseHandle + 1,
                           -1, INT32_MIN, INT32_MAX};
    int marker = 0;
    uint32_t messages = 0;
    for (int32_t id : ids) {
        EXPECT_EQ(plugin->Message(id, &marker), -1) << id;
        const StateBytes s = State();
        EXPECT_EQ(s.messages, ++messages) << id;
        EXPECT_EQ(s.snapshots + s.queries + s.answered, 0u) << id;
        EXPECT_EQ(s.lastSnapshot, nullptr);
        EXPECT_EQ(s.lastHandshake, nullptr);
    }
    EXPECT_EQ(h().InitResourcesCalls(), 0);
}

TEST_F(PluginMessageTest, ReleaseHandleWithoutAHandleDoesNothingElse) {
    // The release message answers -1 whether or not it released something, so only the script
    // counters can tell the two cases apart.
    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
    const standin::ScriptLibraryCounters& c = h().ScriptCounters();
    // Not even the lock is asked for when the cache is empty.
    EXPECT_EQ(c.takeLockCalls, 0);
    EXPECT_EQ(c.releaseCalls, 0);
    EXPECT_EQ(c.obtainCalls, 0);
    const StateBytes s = State();
    EXPECT_EQ(s.messages, 1u);
    EXPECT_EQ(s.snapshots + s.queries + s.answered, 0u);
}

TEST_F(PluginMessageTest, ReleaseHandleReleasesTheCachedHandleUnderTheLock) {
    ResolveOnce();
    const standin::ScriptLibraryCounters& c = h().ScriptCounters();
    ASSERT_EQ(c.handlesObtained, 1);
    // Taken as a baseline because only the change by one matters. The counters are held by
    // reference, so later checks read current values.
    const int64_t live = c.liveHandles;

    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
    EXPECT_EQ(c.handlesReleased, 1);
    EXPECT_EQ(c.liveHandles, live - 1);
    // One take for the conversion in ResolveOnce and one for the release.
    EXPECT_EQ(c.lockTakes, 2);
    EXPECT_EQ(c.lockGives, c.lockTakes);
    EXPECT_EQ(c.handleCallsWithoutLock, 0);
    EXPECT_EQ(c.lockMisuse, 0);
    EXPECT_FALSE(c.lockHeld);

    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1) << "the cache is empty now";
    EXPECT_EQ(c.releaseCalls, 1);
    EXPECT_EQ(c.lockTakes, 2);

    ResolveOnce();
    EXPECT_EQ(c.handlesObtained, 2) << "the next conversion obtains a new handle";
    // Had the cache kept the released handle, this conversion would have used it and been counted
    // here.
    EXPECT_EQ(c.convertsWithDeadHandle, 0);
    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
    EXPECT_EQ(c.handlesReleased, 2);
}

TEST_F(PluginMessageTest, ReleaseHandleWithoutTheLockStillReleases) {
    ResolveOnce();
    const standin::ScriptLibraryCounters& c = h().ScriptCounters();
    const int64_t gives = c.lockGives;
    // From here taking the lock fails. The handle is released regardless, so this test does not
    // check for handle calls made without the lock.
    h().Script().lockFails = true;
    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
    EXPECT_EQ(c.handlesReleased, 1);
    EXPECT_EQ(c.lockGives, gives) << "no token, nothing to give back";
    EXPECT_EQ(c.lockMisuse, 0);

    // The lock must work again before the next conversion, which obtains a second handle because
    // the first one left the cache.
    h().Script().lockFails = false;
    ResolveOnce();
    EXPECT_EQ(c.handlesObtained, 2);
    EXPECT_EQ(c.convertsWithDeadHandle, 0);
    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
}

TEST_F(PluginMessageTest, EndLeavesTheCachedHandleAlone) {
    ResolveOnce();
    EndNow();
    EXPECT_EQ(h().ScriptCounters().handlesReleased, 0);
    // The library is ended but still loaded, so the message still reaches it and finds the handle
    // in its cache.
    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
    EXPECT_EQ(h().ScriptCounters().handlesReleased, 1);
}

// The end drops the path and the batch's memory; the counters, the remembered addresses and the
// script library's record and handle stay for the library's life, so that a second load in the
// same process finds them as the first left them.
TEST_F(PluginMessageTest, AnEndKeepsCountersAndScriptCachesForTheNextLoad) {
    int marker = 0;
    ResolveOnce();
    ASSERT_EQ(plugin->Message(kSnapshot, &marker), 1);
    // The baseline is read after the first conversion has looked up the script library, so one
    // more lookup after the second load would raise it.
    const int64_t finds = h().Calls(Fn::FindPlugin);
    EndNow();
    EXPECT_EQ(h().LivePaths(), 0);
    ASSERT_EQ(plugin->Load(), 1);
    EXPECT_EQ(h().LivePaths(), 1) << "the second load keeps its own path";
    ResolveOnce();
    EXPECT_EQ(h().Calls(Fn::FindPlugin), finds) << "the script library was looked up again";
    EXPECT_EQ(h().ScriptCounters().handlesObtained, 1) << "a second interpreter handle was obtained";
    const StateBytes s = State();
    // Checked before the release message below, which would raise the message count to 2. Neither
    // the end nor the second load counts as a message.
    EXPECT_TRUE(s.snapshots == 1 && s.messages == 1 && s.lastSnapshot == &marker);
    EXPECT_EQ(plugin->Message(kReleaseHandle, nullptr), -1);
    // EndNow has switched off the fixture's own end, so the second load must be ended here, or its
    // path would still be live at the leak check.
    EXPECT_EQ(plugin->End(), 1);
}

TEST_F(PluginMessageTest, ResourceSetUpGetsThePathHolderAndIsUndoneAtTheEnd) {
    EXPECT_EQ(plugin->Message(1, nullptr), 1);
    EXPECT_EQ(h().InitResourcesCalls(), 1);
    EXPECT_NE(h().LastInitResourcesHolder(), nullptr);
    // The holder must lead to the library's own path, so the text is compared as well as the
    // address being non-null.
    EXPECT_EQ(h().LastInitResourcesPathText(), h().LibraryPathText());
    EXPECT_EQ(State().messages, 1u);
    EndNow();
    EXPECT_EQ(h().FreeResourcesCalls(), 1);
}

TEST_F(PluginMessageTest, FailedResourceSetUpAnswersFalseAndIsNotUndone) {
    h().SetInitResourcesResult(false);
    EXPECT_EQ(plugin->Message(1, nullptr), -1);
    EXPECT_EQ(h().InitResourcesCalls(), 1);
    EXPECT_EQ(State().messages, 1u);
    EndNow();
    // Only a set-up that succeeded is undone, so the end makes no matching call after a failure.
    EXPECT_EQ(h().FreeResourcesCalls(), 0);
}

}  // namespace
}  // namespace vantrel_test
