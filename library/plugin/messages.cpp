// Host messages: resource set-up, the release of the script handle, and the plug-in's own snapshot
// and handshake messages; and the state record that reports them.
#include <cstring>

#include "batch/script_library.h"
#include "core/batch_state.h"
#include "core/host_api.h"
#include "plugin/messages.h"
#include "plugin/plugin_state.h"
#include "vantrel/vantrel.h"

namespace vantrel {
namespace {

constexpr int32_t kResourceSetUp = 1;
constexpr uint64_t kHandshakeTag = VANTREL_HANDSHAKE_TAG;

bool SetUpResources() {
    PluginState& s = ThePluginState();
    // The flag is raised only on success, because End frees the host's resources only where it is
    // set. A later failure does not lower it.
    const bool ok = host::InitResources(s.LibraryPath);
    if (ok) s.ResourcesSetUp = true;
    return ok;
}

// A query is counted and its pointer kept before any check, so refused handshakes show in the
// state record too. Data that is not null must have at least eight readable bytes for the tag.
bool AnswerHandshake(void* data) {
    PluginState& s = ThePluginState();
    ++s.HandshakeQueries;
    s.LastHandshakeData = data;
    if (data == nullptr) return false;
    uint64_t tag = 0;
    std::memcpy(&tag, data, sizeof tag);
    // The tag is compared before anything is written, so a record with another tag stays
    // untouched.
    if (tag != kHandshakeTag) return false;
    ++s.HandshakesAnswered;
    auto* record = static_cast<unsigned char*>(data);
    const uint32_t version = kInterfaceVersion;
    std::memcpy(record + offsetof(VantrelHandshakeRecord, snapshotData), &s.LastSnapshotData, 8);
    std::memcpy(record + offsetof(VantrelHandshakeRecord, firstObject), &s.SnapshotFirstObject, 8);
    std::memcpy(record + offsetof(VantrelHandshakeRecord, snapshotCount), &s.SnapshotsReceived, 4);
    std::memcpy(record + offsetof(VantrelHandshakeRecord, version), &version, 4);
    return true;
}

bool TakeSnapshot(void* data) {
    PluginState& s = ThePluginState();
    s.LastSnapshotData = data;
    // Cleared first, so that without an active document the snapshot reports no object instead of
    // one from an earlier snapshot.
    s.SnapshotFirstObject = nullptr;
    if (void* document = host::GetActiveDocument()) s.SnapshotFirstObject = host::GetFirstObject(document);
    ++s.SnapshotsReceived;
    return true;
}

}  // namespace

bool OnLibraryMessage(int32_t id, void* data) {
    ++ThePluginState().MessagesReceived;
    switch (id) {
    case kResourceSetUp: return SetUpResources();
    case VANTREL_HANDSHAKE_MESSAGE: return AnswerHandshake(data);
    case VANTREL_SNAPSHOT_MESSAGE: return TakeSnapshot(data);
    // The handle is released, yet the answer is false, which c4d_main passes to the host as -1.
    case VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE: ReleaseInterpreterHandle(); return false;
    default: return false;
    }
}

}  // namespace vantrel

using namespace vantrel;

// A null record gets 0 and nothing is written. Otherwise the counters and the last pointers are
// copied out, and the interface version is the answer.
VANTREL_API int32_t Vantrel_State(VantrelStateRecord* record) {
    if (record == nullptr) return 0;
    const PluginState& s = ThePluginState();
    record->version = kInterfaceVersion;
    record->snapshots = s.SnapshotsReceived;
    record->handshakeQueries = s.HandshakeQueries;
    record->handshakesAnswered = s.HandshakesAnswered;
    record->messages = s.MessagesReceived;
    record->reserved = 0;
    record->lastSnapshotData = s.LastSnapshotData;
    record->lastHandshakeData = s.LastHandshakeData;
    record->snapshotFirstObject = s.SnapshotFirstObject;
    return static_cast<int32_t>(kInterfaceVersion);
}
