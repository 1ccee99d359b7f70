// Internal state of the stand-in host, shared by its source files. Not for tests: they use standin.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "standin.h"

namespace standin {

using vantrel::host::kTableCount;
using vantrel::host::kTableSizes;
constexpr int kOwnTableCount = vantrel::host::kCalledTableCount;  // tables 0..10 hold real functions
constexpr int kScriptRecordBytes = 512;
constexpr int32_t kDefaultVersion = vantrel::host::kMinimumVersion;

struct HostText {
    std::string bytes;
    int refs = 1;
};

struct HostPath {
    std::string text;
};

struct HostHandle {
    int64_t serial;
};

// What the plug-in can keep across Reset(): blocks, texts, paths and handles it still holds stay
// known, so that a later Free or release of them is still recognised.
struct LiveResources {
    std::map<void*, int64_t> blocks;  // block -> size in bytes
    std::unordered_map<const void*, std::unique_ptr<HostText>> texts;
    std::unordered_map<const void*, std::unique_ptr<HostPath>> paths;
    std::unordered_map<const void*, std::unique_ptr<HostHandle>> handles;
};

// Everything that Reset() returns to its defaults.
struct Settings {
    // allocator
    AllocatorStats alloc;
    int64_t faultBase = 0;  // reallocCalls when the fault was armed
    int64_t failAt = 0;     // 0: no single fault
    int64_t failFrom = 0;   // 0: no fault run
    // texts
    int64_t textsObtained = 0;
    int64_t badTextUses = 0;
    bool getCStringFails = false;
    int extraZeros = 0;
    // script library
    ScriptLibraryConfig script;
    ScriptLibraryCounters scriptCounters;
    std::vector<std::unique_ptr<ScriptObject>> wrapped;
    int64_t handleSerial = 0;
    // paths and resources
    std::string libraryPathText = "/stand-in/plugins/vantrel";
    int64_t badPathUses = 0;
    bool initResourcesResult = true;
    int64_t initResourcesCalls = 0;
    int64_t freeResourcesCalls = 0;
    const void* lastInitHolder = nullptr;
    std::string lastInitPathText;
    // containers and selections handed out, mapped back to their tags
    std::unordered_map<const void*, Tag*> containers;
    std::unordered_map<const void*, Tag*> selections;
    std::unordered_map<const void*, Tag*> tagData;  // raw data addresses handed out -> their tags
    // misc
    std::vector<std::string> debugLines;
    std::array<int64_t, static_cast<size_t>(Fn::Count)> calls{};
    int64_t badHandleUses = 0;
};

using HostState = Host::State;

struct Host::State {
    State();

    // Stable addresses: a loaded plug-in keeps them for its life.
    vantrel::host::InterfaceRecord record{};
    // Tables 0..10 as arrays, so that any one function can be taken away.
    std::array<std::array<void*, vantrel::host::kLongestTable>, kOwnTableCount> tables{};
    std::array<std::array<void*, vantrel::host::kLongestTable>, kOwnTableCount> defaultTables{};
    std::array<void*, 16> otherServices{};  // tables 11..36 share this; never called
    alignas(8) uint8_t scriptRecord[kScriptRecordBytes]{};
    int pluginHandle = 0;  // its address is the script library plug-in
    int lockToken = 0;     // its address is the lock token
    HostPath libraryPath;

    LiveResources live;
    Settings s;

    void RestoreTables();
    void BuildScriptRecord();
};

// Table functions call this first: counts the call and notes calls made under the script lock.
void CountCall(Fn f);

// Marks one of the host's operations as running for the guard's life (InsideHostCall); the one
// taking an Fn also counts the call. Every table function and script slot starts with one.
class HostCall {
public:
    HostCall();
    explicit HostCall(Fn f);
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};

// Block allocation shared by Realloc and GetCString.
void* NewBlock(int64_t bytes);
void ForgetBlock(void* block);

// Texts handed to the plug-in.
void* NewText(const std::string& bytes);

// Fill the default tables (tables.cpp) and the script record slots (script.cpp).
void FillDefaultTables(Host::State& st);
void WriteScriptSlots(Host::State& st);

}  // namespace standin
