// The host entry: load, start, end, messages; and the data record of the host's core framework.
#include <cstdint>

#include "batch/batch.h"
#include "core/dispatch.h"
#include "core/host_api.h"
#include "plugin/messages.h"
#include "plugin/plugin_state.h"
#include "vantrel/vantrel.h"

namespace vantrel {
namespace {

enum Action : int32_t { kLoad = 1, kStart = 2, kEnd = 3, kQuery = 4, kMessage = 6 };
constexpr int32_t kLoadRefused = -3;
constexpr int32_t kQueryAnswer = 5;

const AllocSite kPathSite = {"vantrel/plugin", 1, 0};

void KeepLibraryPath(const void* sourcePath) {
    void* holder = host::Realloc(nullptr, 8, &kPathSite);
    if (holder == nullptr) return;
    host::PathInit(holder);
    host::PathCopy(holder, sourcePath);
    ThePluginState().LibraryPath = holder;
}

void DropLibraryPath() {
    PluginState& s = ThePluginState();
    if (s.LibraryPath == nullptr) return;
    host::PathFree(s.LibraryPath);
    host::Free(s.LibraryPath);
    s.LibraryPath = nullptr;
}

int32_t Load(const void* record, const void* path) {
    PluginState& s = ThePluginState();
    if (++s.LoadCount != 1) return 1;
    KernelWidth();  // picked, and named where asked for, before the first batch
    if (record == nullptr) return kLoadRefused;
    const int32_t version = host::Setup(static_cast<const host::InterfaceRecord*>(record));
    if (version < host::kMinimumVersion || path == nullptr) return kLoadRefused;
    KeepLibraryPath(path);
    return 1;
}

int32_t End() {
    PluginState& s = ThePluginState();
    if (--s.LoadCount != 0) return 1;
    ResetBatch(TheBatch(), true);
    if (s.ResourcesSetUp) host::FreeResources();
    s.ResourcesSetUp = false;
    DropLibraryPath();
    return 1;
}

}  // namespace
}  // namespace vantrel

using namespace vantrel;

// The framework fills and reads this record; it starts with the two framework version numbers.
struct FrameworkRecord {
    int32_t framework;
    int32_t interfaceVersion;
    uint8_t reserved[56];
};
extern "C" {
VANTREL_API FrameworkRecord g_maxon = {2026000, 2026100, {}};
}

static_assert(sizeof(g_maxon) == 64);

VANTREL_API int32_t c4d_main(int32_t action, void* p1, void* p2, void* p3) {
    switch (action) {
    case kLoad: return Load(p1, p3);
    case kStart: return 1;
    case kEnd: return End();
    case kQuery: return kQueryAnswer;
    case kMessage:
        return OnLibraryMessage(static_cast<int32_t>(reinterpret_cast<uintptr_t>(p1) & 0xFFFFFFFFu), p2) ? 1 : -1;
    default: return -1;
    }
}
