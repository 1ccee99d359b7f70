// The host's operation tables 0..10 over the stand-in scene. Every function counts its call and
// checks the handles it is given: an unknown handle or one of the wrong kind answers "none".
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "host_state.h"

namespace standin {
namespace {

// Plays the host for a plug-in: functions over an in-memory scene and the shared state behind
// St(), gathered into tables by FillDefaultTables. Node, object and tag handles go through AsNode
// before they are dereferenced, while blocks, texts and paths are looked up in the live maps. Some
// calls rely on earlier ones: GetSettings and GetSelection record the addresses that
// ContainerGetText and IsSelected later accept, and TagGetDataR does the same for
// GetPolygonCornerColours. Misused handles, blocks, texts and paths are tallied in St().s instead
// of stopping the run.
Host::State& St() { return host().state(); }

void NoteBadHandle() { St().s.badHandleUses += 1; }

// Asks the scene about the address before casting it, so a stale or foreign pointer is counted
// without being read.
Node* AsNode(const void* handle) {
    if (!host().scene.Owns(handle)) {
        NoteBadHandle();
        return nullptr;
    }
    return static_cast<Node*>(const_cast<void*>(handle));
}

// An unknown handle is counted once, by AsNode: the null node then skips the kind test. A known
// node of another kind is counted here instead.
Object* AsObject(const void* handle) {
    Node* node = AsNode(handle);
    if (node && node->kind != Node::Kind::Object) {
        NoteBadHandle();
        return nullptr;
    }
    return static_cast<Object*>(node);
}

Tag* AsTag(const void* handle) {
    Node* node = AsNode(handle);
    if (node && node->kind != Node::Kind::Tag) {
        NoteBadHandle();
        return nullptr;
    }
    return static_cast<Tag*>(node);
}

// Taking a Node* makes a derived pointer convert to its base before it becomes void*. AsNode casts
// the void* straight back to Node*, so both directions must use that same type.
void* Handle(Node* node) { return node; }

// ---- table 0: system

bool ReallocShouldFail() {
    // Counts calls relative to faultBase. With faultBase 10, failAt 3 fails the 13th call alone,
    // while failFrom 3 fails the 13th and all later ones. Zero switches either setting off.
    Settings& s = St().s;
    const int64_t n = s.alloc.reallocCalls - s.faultBase;
    return (s.failAt > 0 && n == s.failAt) || (s.failFrom > 0 && n >= s.failFrom);
}

// The call and its size are recorded before any check, so failed requests show up in the tallies
// too. A null block is a plain allocation; an unknown block is counted in badFrees and refused.
void* Realloc(void* block, int64_t bytes, const AllocSite* /*site*/) {
    const HostCall call(Fn::Realloc);
    Host::State& st = St();
    st.s.alloc.reallocCalls += 1;
    st.s.alloc.requestBytes.push_back(bytes);
    auto old = block ? st.live.blocks.find(block) : st.live.blocks.end();
    if (block && old == st.live.blocks.end()) {
        st.s.alloc.badFrees += 1;
        return nullptr;
    }
    // This comes after the count was raised, since ReallocShouldFail includes the current call. On
    // failure the old block stays live with its contents, as with the C realloc, and the caller
    // still owns it.
    if (bytes < 0 || ReallocShouldFail()) return nullptr;
    const int64_t oldBytes = block ? old->second : 0;
    void* fresh = NewBlock(bytes);
    if (!fresh) return nullptr;
    // A fresh address on every growth, so that a stale pointer to the old block is caught.
    if (block) {
        // Copies the smaller of the two sizes: going from 100 bytes to 40 copies 40, and going
        // from 40 to 100 leaves the last 60 unset by this copy. The old block must be forgotten
        // only after it has been read.
        std::memcpy(fresh, block, static_cast<size_t>(std::min(oldBytes, bytes)));
        ForgetBlock(block);
    }
    return fresh;
}

void Free(void* block) {
    const HostCall call(Fn::Free);
    // Freeing null is allowed and returns before freeCalls is raised, so that tally holds non-null
    // frees, including bad ones.
    if (!block) return;
    Host::State& st = St();
    st.s.alloc.freeCalls += 1;
    if (st.live.blocks.count(block) == 0) {
        st.s.alloc.badFrees += 1;
        return;
    }
    ForgetBlock(block);
}

void DebugOutput(const char* line) {
    const HostCall call(Fn::DebugOutput);
    St().s.debugLines.emplace_back(line ? line : "");
}

// ---- table 1: text

Bool GetCString(const void* text, int32_t encoding, char** block, int64_t* length) {
    // The outputs are written only on success; on a zero return the caller's block and length are
    // untouched. A null text is valid and yields an empty string, while an unknown one is counted
    // in badTextUses.
    const HostCall call(Fn::GetCString);
    Host::State& st = St();
    if (!block || !length || encoding != 1 || st.s.getCStringFails) return 0;
    std::string bytes;
    if (text) {
        auto it = st.live.texts.find(text);
        if (it == st.live.texts.end()) {
            st.s.badTextUses += 1;
            return 0;
        }
        bytes = it->second->bytes;
    }
    // The length includes the terminator and any extraZeros: three bytes of text give 4, or 6 with
    // extraZeros at 2. A caller therefore can't take length - 1 as the text's size.
    const int64_t total = static_cast<int64_t>(bytes.size()) + 1 + st.s.extraZeros;
    char* out = static_cast<char*>(NewBlock(total));
    if (!out) return 0;
    std::memset(out, 0, static_cast<size_t>(total));
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *block = out;
    *length = total;
    return 1;
}

void ReleaseText(void* text) {
    const HostCall call(Fn::ReleaseText);
    if (!text) return;
    auto& texts = St().live.texts;
    auto it = texts.find(text);
    if (it == texts.end()) {
        St().s.badTextUses += 1;
        return;
    }
    // Each release drops one reference, and the text leaves the live map at zero. A further
    // release of it is then counted as a bad use.
    if (--it->second->refs == 0) texts.erase(it);
}

// ---- table 2: document

void* GetActiveDocument() {
    const HostCall call(Fn::GetActiveDocument);
    return host().scene.Active();
}

void* GetFirstObject(void* document) {
    const HostCall call(Fn::GetFirstObject);
    if (!host().scene.OwnsDocument(document)) {
        NoteBadHandle();
        return nullptr;
    }
    return Handle(static_cast<Document*>(document)->first);
}

// ---- table 3: node

void* GetNext(void* node) {
    const HostCall call(Fn::GetNext);
    Node* n = AsNode(node);
    return n ? Handle(n->next) : nullptr;
}

int32_t GetType(void* node) {
    const HostCall call(Fn::GetType);
    Node* n = AsNode(node);
    return n ? n->type : 0;
}

Bool IsInstanceOf(void* node, int32_t type) {
    const HostCall call(Fn::IsInstanceOf);
    Node* n = AsNode(node);
    if (!n) return 0;
    // An object answers to the general SceneObject type as well as to its own; other kinds match
    // only their exact type.
    if (n->kind == Node::Kind::Object && type == type::SceneObject) return 1;
    return n->type == type ? 1 : 0;
}

void* GetName(void* node) {
    const HostCall call(Fn::GetName);
    Node* n = AsNode(node);
    // Null means either a rejected handle or a node without a name; only the first is counted as
    // bad.
    return n && n->name ? NewText(*n->name) : nullptr;
}

// ---- table 4: object

void* GetDown(void* object) {
    const HostCall call(Fn::GetDown);
    Object* o = AsObject(object);
    return o ? Handle(o->down) : nullptr;
}

const Matrix* GetMl(void* object) {
    const HostCall call(Fn::GetMl);
    Object* o = AsObject(object);
    // Hands out the address of the object's own matrix, not a copy, so the pointer is good only
    // while the object exists.
    return o ? &o->local : nullptr;
}

void* GetCache(void* object) {
    const HostCall call(Fn::GetCache);
    Object* o = AsObject(object);
    return o ? Handle(o->cache) : nullptr;
}

void* GetDeformCache(void* object) {
    const HostCall call(Fn::GetDeformCache);
    Object* o = AsObject(object);
    return o ? Handle(o->deformCache) : nullptr;
}

void* GetFirstTag(void* object) {
    const HostCall call(Fn::GetFirstTag);
    Object* o = AsObject(object);
    return o ? Handle(o->firstTag) : nullptr;
}

void* GetTag(void* object, int32_t type, int32_t index) {
    const HostCall call(Fn::GetTag);
    Object* o = AsObject(object);
    if (!o || index < 0) return nullptr;
    // The index counts only tags of the wanted type, because it is decremented only after the type
    // matches. With types A, B, A, asking for A at index 1 passes the first A, skips B and returns
    // the last tag.
    for (Node* t = o->firstTag; t; t = t->next)
        if (t->type == type && index-- == 0) return Handle(t);
    return nullptr;
}

template <class T>
int32_t CountOf(const std::optional<int32_t>& override, const std::optional<std::vector<T>>& data) {
    // An override wins even when there is no data, so a test can make the count disagree with the
    // array: an override of 5 over 4 points reports 5, while ObjectGetDataR still returns the 4.
    if (override) return *override;
    return data ? static_cast<int32_t>(data->size()) : 0;
}

int32_t GetDataCount(void* object, int32_t type) {
    const HostCall call(Fn::GetDataCount);
    Object* o = AsObject(object);
    if (!o) return 0;
    if (type == type::PointData) return CountOf(o->pointCountOverride, o->points);
    if (type == type::PolygonData) return CountOf(o->polygonCountOverride, o->polygons);
    return 0;
}

const void* ObjectGetDataR(void* object, int32_t type, int32_t /*index*/) {
    const HostCall call(Fn::ObjectGetDataR);
    Object* o = AsObject(object);
    if (!o) return nullptr;
    if (type == type::PointData) return o->points ? o->points->data() : nullptr;
    if (type == type::PolygonData) return o->polygons ? o->polygons->data() : nullptr;
    return nullptr;
}

// ---- table 5: tag

int32_t GetEntryCount(void* tag) {
    const HostCall call(Fn::GetEntryCount);
    Tag* t = AsTag(tag);
    if (!t) return 0;
    // The override comes first, then the real number of UVW entries for a UVW tag; other tags
    // report their stored entryCount.
    if (t->entryCountOverride) return *t->entryCountOverride;
    if (t->type == type::UvwTag) return static_cast<int32_t>(t->uvw.size());
    return t->entryCount;
}

int32_t GetEntrySize(void* tag) {
    const HostCall call(Fn::GetEntrySize);
    Tag* t = AsTag(tag);
    return t ? t->entrySize : 0;
}

const void* TagGetDataR(void* tag) {
    const HostCall call(Fn::TagGetDataR);
    Tag* t = AsTag(tag);
    if (!t || !t->hasData || t->raw.empty()) return nullptr;
    // Remembers the address handed out, which GetPolygonCornerColours looks for when it decides
    // whether to count a bad handle.
    St().s.tagData[t->raw.data()] = t;
    return t->raw.data();
}

void GetPolygonUvw(void* tag, int32_t polygon, PolygonUvw* out) {
    const HostCall call(Fn::GetPolygonUvw);
    Tag* t = AsTag(tag);
    if (t == nullptr) return;
    // As the host does: no check of the polygon against the tag's entries.
    *out = t->uvw.data()[polygon];
}

Bool IsPerPointMode(void* tag) {
    const HostCall call(Fn::IsPerPointMode);
    Tag* t = AsTag(tag);
    return t && t->perPoint ? 1 : 0;
}

// Like the host, this reads polygon j's 64 bytes at data + 64 j without looking at the tag's size:
// the plug-in must not ask for a polygon beyond what the tag holds. An address that TagGetDataR
// never handed out is counted as a bad handle, and read all the same.
void GetPolygonCornerColours(const void* tagData, int32_t polygon, float* out16) {
    const HostCall call(Fn::GetPolygonCornerColours);
    constexpr int64_t kPolygonBytes = 16 * sizeof(float);
    if (St().s.tagData.count(tagData) == 0) NoteBadHandle();
    std::memcpy(out16, static_cast<const uint8_t*>(tagData) + kPolygonBytes * int64_t{polygon}, kPolygonBytes);
}

void* GetMaterial(void* tag, Bool /*second*/) {
    const HostCall call(Fn::GetMaterial);
    Tag* t = AsTag(tag);
    return t ? Handle(t->material) : nullptr;
}

void* GetSettings(void* tag) {
    const HostCall call(Fn::GetSettings);
    Tag* t = AsTag(tag);
    if (!t || !t->hasSettings) return nullptr;
    // The container handle is the address of the tag's restriction field, which exists even when
    // no restriction is set. ContainerGetText maps it back to the tag through this entry and never
    // dereferences the handle itself.
    void* container = &t->restriction;
    St().s.containers[container] = t;
    return container;
}

void* GetSelection(void* tag) {
    const HostCall call(Fn::GetSelection);
    Tag* t = AsTag(tag);
    // A tag without a selection gives null, which is not a bad handle. Otherwise the field's
    // address is the handle, recorded for IsSelected.
    if (!t || !t->selection) return nullptr;
    void* selection = &t->selection;
    St().s.selections[selection] = t;
    return selection;
}

// ---- table 6: container

void* ContainerGetText(void* container, int32_t id) {
    const HostCall call(Fn::ContainerGetText);
    auto& containers = St().s.containers;
    auto it = containers.find(container);
    // The recorded tag is checked against the scene again, because the entry may outlive the tag.
    // The test for end() must come first, as it->second is read after it.
    if (it == containers.end() || !host().scene.Owns(it->second)) {
        NoteBadHandle();
        return nullptr;
    }
    const Tag* t = it->second;
    if (id != type::TextureRestriction || !t->restriction) return nullptr;
    return NewText(*t->restriction);
}

// ---- table 7: selection

Bool IsSelected(void* selection, int32_t index) {
    const HostCall call(Fn::IsSelected);
    auto& selections = St().s.selections;
    auto it = selections.find(selection);
    if (it == selections.end() || !host().scene.Owns(it->second)) {
        NoteBadHandle();
        return 0;
    }
    const auto& members = it->second->selection;
    // The selection is a list of indices searched from the front, so order and duplicates don't
    // matter.
    return members && std::find(members->begin(), members->end(), index) != members->end() ? 1 : 0;
}

// ---- table 8: plug-ins

void* FindPlugin(int32_t id, int32_t kind) {
    const HostCall call(Fn::FindPlugin);
    Host::State& st = St();
    if (!st.s.script.pluginPresent || id != type::ScriptLibraryId || kind != type::ScriptLibraryKind) return nullptr;
    return &st.pluginHandle;
}

const void* GetLibraryRecord(void* plugin) {
    const HostCall call(Fn::GetLibraryRecord);
    Host::State& st = St();
    if (plugin != &st.pluginHandle || !st.s.script.recordPresent) return nullptr;
    // Runs on each successful lookup, before the record's address is read from the state.
    st.BuildScriptRecord();
    return st.scriptRecord;
}

// ---- table 9: path

HostPath* PathIn(const void* holder8) {
    if (!holder8) return nullptr;
    void* path = nullptr;
    std::memcpy(&path, holder8, sizeof path);
    auto& paths = St().live.paths;
    auto it = paths.find(path);
    return it == paths.end() ? nullptr : it->second.get();
}

void PathInit(void* holder8) {
    const HostCall call(Fn::PathInit);
    if (!holder8) {
        St().s.badPathUses += 1;
        return;
    }
    auto path = std::make_unique<HostPath>();
    // The key is taken before the move, which leaves path empty.
    void* key = path.get();
    St().live.paths.emplace(key, std::move(path));
    std::memcpy(holder8, &key, sizeof key);
}

void PathCopy(void* holder8, const void* sourcePath) {
    const HostCall call(Fn::PathCopy);
    Host::State& st = St();
    HostPath* target = PathIn(holder8);
    const HostPath* source = nullptr;
    // The source is a path's own address, not a holder. The library path is not in live.paths, so
    // it needs its own test.
    if (sourcePath == &st.libraryPath) source = &st.libraryPath;
    else if (auto it = st.live.paths.find(sourcePath); it != st.live.paths.end()) source = it->second.get();
    if (!target || !source) {
        st.s.badPathUses += 1;
        return;
    }
    target->text = source->text;
}

void PathFree(void* holder8) {
    const HostCall call(Fn::PathFree);
    HostPath* path = PathIn(holder8);
    if (!path) {
        St().s.badPathUses += 1;
        return;
    }
    St().live.paths.erase(path);
    // Clearing the holder makes a second PathFree find no path and count a bad use.
    std::memset(holder8, 0, sizeof(void*));
}

// ---- table 10: resources

Bool InitResources(const void* pathHolder8) {
    const HostCall call(Fn::InitResources);
    Settings& s = St().s;
    s.initResourcesCalls += 1;
    s.lastInitHolder = pathHolder8;
    // An unknown path is recorded as empty text and doesn't change the result, which comes from
    // initResourcesResult alone.
    const HostPath* path = PathIn(pathHolder8);
    s.lastInitPathText = path ? path->text : std::string();
    return s.initResourcesResult ? 1 : 0;
}

void FreeResources() {
    const HostCall call(Fn::FreeResources);
    St().s.freeResourcesCalls += 1;
}

}  // namespace

void FillDefaultTables(Host::State& st) {
    // The functions are matched to table slots by position, so the order within each row must
    // follow the declaration of Tables. Two functions of the same signature could be swapped
    // without a compile error.
    const vantrel::host::Tables functions = {
        {Realloc, Free, DebugOutput},
        {GetCString, ReleaseText},
        {GetActiveDocument, GetFirstObject},
        {GetNext, GetType, IsInstanceOf, GetName},
        {GetDown, GetMl, GetCache, GetDeformCache, GetFirstTag, GetTag, GetDataCount, ObjectGetDataR},
        {GetEntryCount, GetEntrySize, TagGetDataR, GetPolygonUvw, IsPerPointMode, GetPolygonCornerColours, GetMaterial,
         GetSettings, GetSelection},
        {ContainerGetText},
        {IsSelected},
        {FindPlugin, GetLibraryRecord},
        {PathInit, PathCopy, PathFree},
        {InitResources, FreeResources},
    };
    vantrel::host::ForEachTable(functions, [&st](int i, const auto& table) {
        // Copies the table's bytes, so the destination must hold at least sizeof table.
        std::memcpy(st.defaultTables[static_cast<size_t>(i)].data(), &table, sizeof table);
    });
}

}  // namespace standin
