/*
 * Converts script objects to host objects by calling functions whose addresses are read at fixed
 * offsets from the host's script library record. The record and the interpreter handle stay in the
 * process state once found, so later conversions reuse them. A conversion takes the lock, obtains
 * a handle if none is kept, converts, and gives the lock back.
 */
#include "batch/script_library.h"

#include <cstring>

#include "core/host_api.h"
#include "core/process_state.h"

namespace vantrel {
namespace {

using namespace host::script;

ScriptLibraryCache& Cache() { return Process().scriptLibrary; }

const unsigned char* LibraryRecord() {
    ScriptLibraryCache& cache = Cache();
    // Only a found record is remembered; after a failed look-up the next call searches again.
    if (cache.record != nullptr) return cache.record;
    void* plugin = host::FindPlugin(host::type::ScriptLibraryId, host::type::ScriptLibraryKind);
    if (plugin == nullptr) return nullptr;
    cache.record = static_cast<const unsigned char*>(host::GetLibraryRecord(plugin));
    return cache.record;
}

// A slot counts only when all of its 8 bytes lie within the record's declared size.
template <class Fn>
Fn Slot(int32_t offset) {
    const unsigned char* record = LibraryRecord();
    if (record == nullptr) return nullptr;
    int32_t size = 0;
    std::memcpy(&size, record + kSizeOffset, sizeof size);
    // The sum is done in 64 bits so that it cannot overflow. A slot at offset 96 needs a declared
    // size of at least 104.
    if (int64_t{offset} + kSlotBytes > int64_t{size}) return nullptr;
    Fn fn = nullptr;
    std::memcpy(&fn, record + offset, sizeof fn);
    return fn;
}

// The lock is taken only where it can be given back: a record whose give-back slot is unusable
// would otherwise leave the host's interpreter locked for good.
void* TakeLock() {
    auto take = Slot<TakeLockFn>(kTakeLock);
    if (take == nullptr || Slot<GiveLockFn>(kGiveLock) == nullptr) return nullptr;
    return take();
}

void GiveLock(void** token) {
    if (auto fn = Slot<GiveLockFn>(kGiveLock)) fn(token);
}

void* ObtainHandle() {
    auto fn = Slot<ObtainHandleFn>(kObtainHandle);
    return fn != nullptr ? fn() : nullptr;
}

bool Convert(void* handle, void* scriptObject, void** hostObject) {
    auto fn = Slot<ConvertFn>(kConvert);
    return fn != nullptr && fn(handle, scriptObject, hostObject) != 0;
}

}  // namespace

int32_t ConvertScriptObject(void* scriptObject, void** hostObject) {
    void* token = TakeLock();
    if (token == nullptr) return kLockUnavailable;
    // A reference into the cache, so a handle obtained below is kept for later calls.
    void*& handle = Cache().handle;
    if (handle == nullptr) handle = ObtainHandle();
    if (handle == nullptr) {
        GiveLock(&token);
        return kNoInterpreterHandle;
    }
    void* converted = nullptr;
    const bool ok = Convert(handle, scriptObject, &converted);
    // Given back before the outcome is checked, so success and failure both leave the interpreter
    // unlocked.
    GiveLock(&token);
    if (!ok || converted == nullptr) return kConversionFailed;
    *hostObject = converted;
    return 1;
}

void ReleaseInterpreterHandle() {
    void*& handle = Cache().handle;
    if (handle == nullptr) return;
    void* token = TakeLock();
    if (auto fn = Slot<ReleaseHandleFn>(kReleaseHandle)) fn(&handle);
    // With the cached handle forgotten, the next conversion obtains a new one.
    handle = nullptr;
    if (token != nullptr) GiveLock(&token);
}

}  // namespace vantrel
