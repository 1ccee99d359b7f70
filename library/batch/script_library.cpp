#include "batch/script_library.h"

#include <cstring>

#include "core/host_api.h"

namespace vantrel {
namespace {

constexpr int32_t kObtainHandleSlot = 16;
constexpr int32_t kReleaseHandleSlot = 24;
constexpr int32_t kConvertSlot = 216;
constexpr int32_t kTakeLockSlot = 344;
constexpr int32_t kGiveLockSlot = 352;

using ObtainHandleFn = void* (*)();
using ReleaseHandleFn = void (*)(void** handleVariable);
using ConvertFn = HostBool (*)(void* handle, void* scriptObject, void** hostObject);
using TakeLockFn = void* (*)();
using GiveLockFn = void (*)(void** tokenVariable);

const unsigned char* g_record = nullptr;
void* g_handle = nullptr;

const unsigned char* LibraryRecord() {
    if (g_record != nullptr) return g_record;
    void* plugin = host::FindPlugin(host::type::ScriptLibraryId, host::type::ScriptLibraryKind);
    if (plugin == nullptr) return nullptr;
    g_record = static_cast<const unsigned char*>(host::GetLibraryRecord(plugin));
    return g_record;
}

// A slot counts only when all of its 8 bytes lie within the record's declared size.
template <class Fn>
Fn Slot(int32_t offset) {
    const unsigned char* record = LibraryRecord();
    if (record == nullptr) return nullptr;
    int32_t size = 0;
    std::memcpy(&size, record + 4, sizeof size);
    if (int64_t{offset} + 8 > int64_t{size}) return nullptr;
    Fn fn = nullptr;
    std::memcpy(&fn, record + offset, sizeof fn);
    return fn;
}

// The lock is taken only where it can be given back: a record whose give-back slot is unusable
// would otherwise leave the host's interpreter locked for good.
void* TakeLock() {
    auto take = Slot<TakeLockFn>(kTakeLockSlot);
    if (take == nullptr || Slot<GiveLockFn>(kGiveLockSlot) == nullptr) return nullptr;
    return take();
}

void GiveLock(void** token) {
    if (auto fn = Slot<GiveLockFn>(kGiveLockSlot)) fn(token);
}

void* ObtainHandle() {
    auto fn = Slot<ObtainHandleFn>(kObtainHandleSlot);
    return fn != nullptr ? fn() : nullptr;
}

bool Convert(void* handle, void* scriptObject, void** hostObject) {
    auto fn = Slot<ConvertFn>(kConvertSlot);
    return fn != nullptr && fn(handle, scriptObject, hostObject) != 0;
}

}  // namespace

int32_t ConvertScriptObject(void* scriptObject, void** hostObject) {
    void* token = TakeLock();
    if (token == nullptr) return kLockUnavailable;
    if (g_handle == nullptr) g_handle = ObtainHandle();
    if (g_handle == nullptr) {
        GiveLock(&token);
        return kNoInterpreterHandle;
    }
    void* converted = nullptr;
    const bool ok = Convert(g_handle, scriptObject, &converted);
    GiveLock(&token);
    if (!ok || converted == nullptr) return kConversionFailed;
    *hostObject = converted;
    return 1;
}

void ReleaseInterpreterHandle() {
    if (g_handle == nullptr) return;
    void* token = TakeLock();
    if (auto fn = Slot<ReleaseHandleFn>(kReleaseHandleSlot)) fn(&g_handle);
    g_handle = nullptr;
    if (token != nullptr) GiveLock(&token);
}

}  // namespace vantrel
