// The script library: its record (size at byte 4, five slots) and the slot functions behind it.
// The slots keep their own counters and are not counted as host calls made under the lock.
#include <cstring>

#include "host_state.h"

namespace standin {
namespace {

Settings& S() { return host().state().s; }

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
    if (!c.lastConvertHandleLive) c.convertsWithDeadHandle += 1;
    if (S().script.convertFails || !scriptObject || !hostObject) return 0;
    if (S().script.convertGivesNull) return 1;
    *hostObject = static_cast<ScriptObject*>(scriptObject)->wrapped;
    return 1;
}

void* TakeLock() {
    const HostCall call;
    ScriptLibraryCounters& c = S().scriptCounters;
    c.takeLockCalls += 1;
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
    if (!c.lockHeld || !rightToken) c.lockMisuse += 1;
    c.lockGives += 1;
    c.lockHeld = false;
    if (tokenVariable) *tokenVariable = nullptr;
}

template <class F>
void PutSlot(uint8_t* record, int offset, bool present, F* function) {
    void* address = present ? reinterpret_cast<void*>(function) : nullptr;
    std::memcpy(record + offset, &address, sizeof address);
}

}  // namespace

void WriteScriptSlots(Host::State& st) {
    const ScriptLibraryConfig& cfg = st.s.script;
    PutSlot(st.scriptRecord, 16, cfg.obtainPresent, ObtainHandle);
    PutSlot(st.scriptRecord, 24, cfg.releasePresent, ReleaseHandle);
    PutSlot(st.scriptRecord, 216, cfg.convertPresent, Convert);
    PutSlot(st.scriptRecord, 344, cfg.takeLockPresent, TakeLock);
    PutSlot(st.scriptRecord, 352, cfg.giveLockPresent, GiveLock);
}

}  // namespace standin
