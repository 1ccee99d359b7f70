// Everything the library keeps for the whole process, in one record: the host's functions, the
// plug-in's load and message state, the batch, the script library caches and the kernels' choices.
// Nothing else in the library outlives a call, apart from the exported framework record g_maxon
// (plugin/entry.cpp), which the host's framework owns, and the guard that empties the batch at
// unload (batch/batch.cpp).
//
// The record is initialised at compile time (it is ready before any code of the library runs,
// with every member as below) and never destroyed: a host may still call in while the process
// shuts down. A fresh copy of the library in memory starts with a fresh record; nothing survives
// an unload. What the end action (the one that balances the first load) does to each member is
// said beside it.
#pragma once

#include <cstdint>

#include "core/batch_state.h"
#include "core/vector_width.h"
#include "vantrel/host_interface.h"

namespace vantrel {

// What the plug-in boundary keeps between host calls (plugin/).
struct PluginState {
    int32_t LoadCount = 0;        // load actions minus end actions
    void* LibraryPath = nullptr;  // 8-byte host holder of the host path, or null; dropped by the end
    bool ResourcesSetUp = false;  // set by host message 1; its resources are freed by the end
    // The message counters and the addresses the messages remember: never reset, End included.
    uint32_t MessagesReceived = 0;
    uint32_t SnapshotsReceived = 0;
    uint32_t HandshakeQueries = 0;
    uint32_t HandshakesAnswered = 0;
    const void* LastSnapshotData = nullptr;
    const void* SnapshotFirstObject = nullptr;
    const void* LastHandshakeData = nullptr;
};

// The host's script library as the conversions of script objects find it (batch/script_library).
struct ScriptLibraryCache {
    const unsigned char* record = nullptr;  // found at the first use, then kept: End leaves it
    void* handle = nullptr;                 // the interpreter handle: End leaves it; only its host message releases it
};

// The kernel families with forms at several widths (core/dispatch.h).
enum class KernelFamily { kTransform, kTransformShort, kTransformCounting, kNormals, kCompose, kCornerColours, kCount };

// The kernels' choices (core/dispatch.h): picked once, at the first load or the first kernel
// call, and kept; End leaves them.
struct KernelChoice {
    VectorWidth width{};                                        // 0 until picked
    int lineStage = 0;                                          // 0 until picked, then 1 (stop streaming) or 2 (stage)
    int64_t lineStages = 0;                                     // line stages made since ForgetKernelRuns (for tests)
    VectorWidth ran[static_cast<int>(KernelFamily::kCount)]{};  // widest form of each that ran since ForgetKernelRuns
};

struct ProcessState {
    // The host's function pointers, copied from its tables by the first load (all null before it
    // and for a missing table). End leaves them; the next first load copies the tables again.
    host::Tables hostFunctions{};
    PluginState plugin{};
    // The one batch of the exported functions (batch/batch.h). Its memory is given back by the
    // end and when the library's static objects go; the batch itself stays valid and empty.
    Batch batch;
    ScriptLibraryCache scriptLibrary{};
    KernelChoice kernels{};
};

namespace detail {
// Storage that never runs the record's destructor.
union ProcessStorage {
    constexpr ProcessStorage() : state() {}
    ~ProcessStorage() {}
    ProcessState state;
};
extern ProcessStorage g_process;
}  // namespace detail

inline ProcessState& Process() { return detail::g_process.state; }

}  // namespace vantrel
