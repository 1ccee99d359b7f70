// The host singleton: settings, counters, the block map behind the allocator and the live texts.
#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace standin {

// The default tables must be filled before RestoreTables copies them. Nothing called from here may
// go through host().state(), because the static there is still being initialised and entering it
// again is undefined.
Host::State::State() {
    FillDefaultTables(*this);
    RestoreTables();
    libraryPath.text = s.libraryPathText;
}

void Host::State::RestoreTables() {
    tables = defaultTables;
    record.version = kDefaultVersion;
    record.reserved = 0;
    // The tables from kOwnTableCount on all share one array, otherServices, so their record
    // entries are not null but lead to the same functions.
    for (int i = 0; i < kTableCount; ++i)
        record.tables[i] = i < kOwnTableCount ? static_cast<const void*>(tables[i].data())
                                              : static_cast<const void*>(otherServices.data());
}

void Host::State::BuildScriptRecord() {
    // Clearing first leaves zeros in each byte that is neither the size nor one of the slots.
    std::memset(scriptRecord, 0, sizeof scriptRecord);
    std::memcpy(scriptRecord + vantrel::host::script::kSizeOffset, &s.script.recordSize, sizeof(int32_t));
    WriteScriptSlots(*this);
}

Host& host() {
    static Host instance;
    return instance;
}

namespace {
// Lets the const methods of Host reach the state, as state() itself is not const.
Host::State& St() { return host().state(); }
}  // namespace

Host::State& Host::state() {
    // Never destroyed: a plug-in may still call the tables while the process shuts down.
    static State* st = new State;
    return *st;
}

void Host::Reset() {
    Host::State& st = state();
    scene.Clear();
    // Fresh settings come before the steps below, because the script record and the library path
    // are built from them.
    st.s = Settings{};
    st.RestoreTables();
    st.BuildScriptRecord();  // at its address, which a plug-in may have kept from an earlier case
    st.libraryPath.text = st.s.libraryPathText;
    // The new settings start with zero counts, so what the plug-in still holds is added back from
    // the ledger: two blocks of 16 and 32 bytes give liveBlocks 2 and liveBytes 48, with
    // reallocCalls at 0.
    for (const auto& [block, bytes] : st.live.blocks) {
        st.s.alloc.liveBlocks += 1;
        st.s.alloc.liveBytes += bytes;
    }
    st.s.scriptCounters.liveHandles = static_cast<int64_t>(st.live.handles.size());
}

void Host::ResetWithFreshLedger() {
    LiveResources& live = state().live;
    // The ledger holds plain addresses from malloc, so replacing the map would not free them. It
    // is emptied before Reset, which would otherwise count the freed blocks as live.
    for (const auto& [block, bytes] : live.blocks) std::free(block);
    live = LiveResources{};
    Reset();
}

void* Host::InterfaceRecord() { return &state().record; }
void Host::SetVersion(int32_t version) { state().record.version = version; }

void Host::SetTableMissing(int table, bool missing) {
    Host::State& st = state();
    if (table < 0 || table >= kTableCount) return;
    const void* present = table < kOwnTableCount ? static_cast<const void*>(st.tables[table].data())
                                                 : static_cast<const void*>(st.otherServices.data());
    st.record.tables[table] = missing ? nullptr : present;
}

void Host::SetFunctionMissing(int table, int index, bool missing) {
    Host::State& st = state();
    if (table < 0 || table >= kOwnTableCount || index < 0 || index >= kTableSizes[table]) return;
    // Putting a function back copies it from defaultTables, which SetFunctionMissing leaves
    // untouched. An index outside the table is ignored without a message.
    st.tables[table][index] = missing ? nullptr : st.defaultTables[table][index];
}

void* Host::LibraryPath() { return &state().libraryPath; }
const std::string& Host::LibraryPathText() const { return St().libraryPath.text; }
void Host::SetLibraryPathText(std::string text) {
    // The settings get a copy first, because the next line moves the text away.
    state().s.libraryPathText = text;
    state().libraryPath.text = std::move(text);
}
int64_t Host::LivePaths() const { return static_cast<int64_t>(St().live.paths.size()); }
int64_t Host::BadPathUses() const { return St().s.badPathUses; }
void Host::SetInitResourcesResult(bool ok) { state().s.initResourcesResult = ok; }
int64_t Host::InitResourcesCalls() const { return St().s.initResourcesCalls; }
int64_t Host::FreeResourcesCalls() const { return St().s.freeResourcesCalls; }
const void* Host::LastInitResourcesHolder() const { return St().s.lastInitHolder; }
const std::string& Host::LastInitResourcesPathText() const { return St().s.lastInitPathText; }

void Host::FailReallocAt(int64_t k) {
    Settings& s = state().s;
    // Remembers how many calls were made so far, so that k counts from now: after 3 calls, k = 2
    // means the fifth. Setting one kind of fault switches the other off.
    s.faultBase = s.alloc.reallocCalls;
    s.failAt = k;
    s.failFrom = 0;
}

void Host::FailReallocFrom(int64_t k) {
    Settings& s = state().s;
    s.faultBase = s.alloc.reallocCalls;
    s.failAt = 0;
    s.failFrom = k;
}

void Host::ClearFaults() {
    Settings& s = state().s;
    s.failAt = 0;
    s.failFrom = 0;
}

const AllocatorStats& Host::Alloc() const { return St().s.alloc; }

int64_t Host::LiveTexts() const { return static_cast<int64_t>(St().live.texts.size()); }
int64_t Host::TextsObtained() const { return St().s.textsObtained; }
void Host::SetGetCStringFails(bool fails) { state().s.getCStringFails = fails; }
void Host::SetGetCStringExtraZeros(int zeros) { state().s.extraZeros = zeros < 0 ? 0 : zeros; }
int64_t Host::BadTextUses() const { return St().s.badTextUses; }

ScriptLibraryConfig& Host::Script() { return state().s.script; }
const ScriptLibraryCounters& Host::ScriptCounters() const { return St().s.scriptCounters; }

ScriptObject* Host::Wrap(void* hostObject) {
    auto& wrapped = state().s.wrapped;
    // Each object is allocated on its own, so its address stays valid when the vector grows; it
    // ends when Reset replaces the settings.
    wrapped.push_back(std::make_unique<ScriptObject>());
    wrapped.back()->wrapped = hostObject;
    return wrapped.back().get();
}

const std::vector<std::string>& Host::DebugLines() const { return St().s.debugLines; }

int64_t Host::Calls(Fn f) const {
    const auto i = static_cast<size_t>(f);
    return i < static_cast<size_t>(Fn::Count) ? St().s.calls[i] : 0;
}

void Host::ResetCallCounts() { state().s.calls.fill(0); }
int64_t Host::BadHandleUses() const { return St().s.badHandleUses; }

namespace {
int g_hostCallDepth = 0;  // the plug-in calls one operation at a time, on one thread
}  // namespace

// A depth rather than a flag, so that an inner HostCall ending does not make the outer one look
// finished. The form without Fn marks the call as running but counts nothing.
HostCall::HostCall() { ++g_hostCallDepth; }
HostCall::HostCall(Fn f) : HostCall() { CountCall(f); }
HostCall::~HostCall() { --g_hostCallDepth; }
bool InsideHostCall() { return g_hostCallDepth > 0; }

void CountCall(Fn f) {
    Settings& s = St().s;
    s.calls[static_cast<size_t>(f)] += 1;
    if (s.scriptCounters.lockHeld) s.scriptCounters.hostCallsUnderLock += 1;
}

void* NewBlock(int64_t bytes) {
    // malloc(0) may answer null, which would look like a failure, so at least one byte is asked
    // for; the ledger still records the size requested.
    void* block = std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1);
    if (!block) return nullptr;
    Host::State& st = St();
    try {
        st.live.blocks[block] = bytes;
    } catch (...) {  // the bookkeeping itself ran out of memory: hand out nothing
        std::free(block);
        return nullptr;
    }
    st.s.alloc.liveBlocks += 1;
    st.s.alloc.liveBytes += bytes;
    return block;
}

void ForgetBlock(void* block) {
    Host::State& st = St();
    auto it = st.live.blocks.find(block);
    st.s.alloc.liveBlocks -= 1;
    // The block must be in the ledger, as the lookup is not checked here. Its size is read before
    // erase makes the iterator invalid.
    st.s.alloc.liveBytes -= it->second;
    st.live.blocks.erase(it);
    std::free(block);
}

void* NewText(const std::string& bytes) {
    Host::State& st = St();
    auto text = std::make_unique<HostText>();
    text->bytes = bytes;
    // The text's address is its handle and its key in the live map, taken before the move. Equal
    // bytes still give a new text on each call.
    const void* key = text.get();
    st.live.texts.emplace(key, std::move(text));
    st.s.textsObtained += 1;
    return const_cast<void*>(key);
}

}  // namespace standin
