// The script library: its record (size at byte 4, five slots) and the slot functions behind it.
// The slots keep their own counters and are not counted as host calls made under the lock.
#include <cstring>

#include "host_state.h"

namespace standin {
namespace {

Settings& S() { return host().state().s; }

// Handle calls without the lock are counted, not refused, so a test sees the mistake in the
// counters while the call goes on as usual.
void NoteWithoutLock() {
    if (!S().scriptCounters.lockHeld) S().scriptCounters.handleCallsWithoutLock += 1;
}

void* ObtainHandle() {
    const HostCall call;
    ScriptLibraryCounters& c = S().scriptCounters;
    c.obtainCalls += 1;
    NoteWithoutLock();
    if (S().script.handleFails) return nullptr;
    auto handle = std::make_unique<HostHandle>();
    handle->serial = ++S().handleSerial;
    // The address doubles as the handle and as the key in the live map; it is read before the move
    // empties the unique_ptr.
    void* key = handle.get();
    host().state().live.handles.emplace(key, std::move(handle));
    c.handlesObtained += 1;
    c.liveHandles += 1;
    return key;
}

void ReleaseHandle(void** handleVariable) {
    const HostCall call;
    ScriptLibraryCounters& c = S().scriptCounters;
    c.releaseCalls += 1;
    NoteWithoutLock();
    // A null variable or a null handle counts as a call but not as a bad release. A handle that is
    // not live counts as bad, and the variable is still set to null afterwards.
    if (!handleVariable || !*handleVariable) return;
    auto& handles = host().state().live.handles;
    if (handles.erase(*handleVariable) == 1) {
        c.handlesReleased += 1;
        c.liveHandles -= 1;
    } else {
        c.badHandleReleases += 1;
    }
    *handleVariable = nullptr;
}

Bool Convert(void* handle, void* scriptObject, void** hostObject) {
    const HostCall call;
    ScriptLibraryCounters& c = S().scriptCounters;
    c.conversions += 1;
    NoteWithoutLock();
    c.lastConvertHandleLive = handle && host().state().live.handles.count(handle) != 0;
    // A dead or null handle is only counted; the conversion below still runs and can succeed.
    if (!c.lastConvertHandleLive) c.convertsWithDeadHandle += 1;
    if (S().script.convertFails || !scriptObject || !hostObject) return 0;
    // Answers true without writing, so the caller's variable keeps whatever it held before the
    // call.
    if (S().script.convertGivesNull) return 1;
    *hostObject = static_cast<ScriptObject*>(scriptObject)->wrapped;
    return 1;
}

void* TakeLock() {
    const HostCall call;
    ScriptLibraryCounters& c = S().scriptCounters;
    c.takeLockCalls += 1;
    // Taking a held lock is counted as misuse but still succeeds. There is no nesting depth: after
    // two takes, one GiveLock leaves the lock free.
    if (c.lockHeld) c.lockMisuse += 1;
    if (S().script.lockFails) return nullptr;
    c.lockTakes += 1;
    c.lockHeld = true;
    return &host().state().lockToken;
}

void GiveLock(void** tokenVariable) {
    const HostCall call;
    ScriptLibraryCounters& c = S().scriptCounters;
    c.giveLockCalls += 1;
    const bool rightToken = tokenVariable && *tokenVariable == &host().state().lockToken;
    // A wrong token or a free lock counts as one misuse, and the lock ends up free in either case.
    if (!c.lockHeld || !rightToken) c.lockMisuse += 1;
    c.lockGives += 1;
    c.lockHeld = false;
    if (tokenVariable) *tokenVariable = nullptr;
}

// Writes the slot as the record's signature for it has it, or null.
template <class Slot>
void PutSlot(uint8_t* record, int32_t offset, bool present, Slot function) {
    // Slot is named explicitly by the callers, so a function whose signature does not fit the
    // record's type for that slot fails to compile.
    const Slot written = present ? function : nullptr;
    std::memcpy(record + offset, &written, sizeof written);
}

}  // namespace

// Reads the presence flags at the moment of writing; a flag changed later does not reach the
// record until this runs again.
void WriteScriptSlots(Host::State& st) {
    const ScriptLibraryConfig& cfg = st.s.script;
    namespace slot = vantrel::host::script;
    PutSlot<slot::ObtainHandleFn>(st.scriptRecord, slot::kObtainHandle, cfg.obtainPresent, ObtainHandle);
    PutSlot<slot::ReleaseHandleFn>(st.scriptRecord, slot::kReleaseHandle, cfg.releasePresent, ReleaseHandle);
    PutSlot<slot::ConvertFn>(st.scriptRecord, slot::kConvert, cfg.convertPresent, Convert);
    PutSlot<slot::TakeLockFn>(st.scriptRecord, slot::kTakeLock, cfg.takeLockPresent, TakeLock);
    PutSlot<slot::GiveLockFn>(st.scriptRecord, slot::kGiveLock, cfg.giveLockPresent, GiveLock);
}

}  // namespace standin
