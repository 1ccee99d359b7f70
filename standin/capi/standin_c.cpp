// The stand-in host behind a C API: thin wrappers over standin::host() that check every handle
// against the scene, so that a script passing a wrong address gets a refusal, not a crash.
#include "standin_c.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scene_paths.h"
#include "standin.h"
#ifdef VANTREL_HAVE_SCENE_FILES
#include "model_import.h"
#include "scene_file.h"
#endif

namespace {

using standin::host;
using standin::Node;
using standin::Object;
using standin::Tag;

// The plug-in this API loaded, opened by the stand-in's loader. It is never closed at exit, only by
// vantrel_host_end_plugin: the plug-in's own clean-up calls into the host.
standin::Plugin*& Loaded() {
    // Handed out by reference, so that load_plugin and end_plugin can fill and empty the one slot.
    // An owning static would delete the plug-in at exit, so this is a plain pointer.
    static standin::Plugin* plugin = nullptr;
    return plugin;
}

std::string& LastError() {
    static std::string text;
    return text;
}

const char*& CurrentCall() {
    static const char* name = "";
    return name;
}

// Every entry point that can refuse starts here: the last error is emptied, so that it only ever
// tells of the call that just refused, and a refusal names the function that made it.
void Enter(const char* name) {
    // Only the pointer is kept, not a copy, so the name must outlive the call. The callers here
    // pass string literals.
    CurrentCall() = name;
    LastError().clear();
}

// Answers 0 so that an entry point can refuse in one return statement. The text becomes, for
// example, "add_top: not an object of the scene".
int Fail(const std::string& why) {
    LastError() = std::string(CurrentCall()) + ": " + why;
    return 0;
}

// The same refusal for entry points that answer a pointer.
void* FailNull(const std::string& why) {
    Fail(why);
    return nullptr;
}

standin::Scene& TheScene() { return host().scene; }

Node* AsNode(void* handle, Node::Kind kind) {
    // Ownership is asked before the handle is read as a Node, since reading the kind through a
    // wrong address could crash. The kind check then makes the callers' downcasts valid.
    if (!TheScene().Owns(handle)) return nullptr;
    Node* node = static_cast<Node*>(handle);
    return node->kind == kind ? node : nullptr;
}

Object* AsObject(void* handle) { return static_cast<Object*>(AsNode(handle, Node::Kind::Object)); }

standin::Material* AsMaterial(void* handle) {
    return static_cast<standin::Material*>(AsNode(handle, Node::Kind::Material));
}

// Keeps a missing text apart from an empty one: null gives no value, while "" gives a value of
// length zero.
std::optional<std::string> OptionalText(const char* text) {
    if (!text) return std::nullopt;
    return std::string(text);
}

// A null handle stands for the active document, which can itself be missing. Null is therefore the
// answer both for that and for a foreign handle, and the caller words the error.
standin::Document* AsDocument(void* handle) {
    if (!handle) return TheScene().Active();
    return TheScene().OwnsDocument(handle) ? static_cast<standin::Document*>(handle) : nullptr;
}

template <class T>
std::vector<T> Values(const T* values, int32_t count) {
    // A null pointer or a count of zero or less gives an empty list and is no error. Otherwise the
    // values are copied, so the caller's array is not needed afterwards.
    if (!values || count <= 0) return {};
    return std::vector<T>(values, values + count);
}

// Tags may only hang on objects of the scene; every builder of a tag goes through here.
template <class Build>
void* WithObject(void* object, Build build) {
    // The builder runs only with a checked object, so a refused call adds no tag.
    Object* target = AsObject(object);
    if (!target) return FailNull("not an object of the scene");
    return build(target);
}

// Objects made through this API and not yet linked into a document, a parent or a cache. Only
// these may be linked, each once, so that a script cannot build a cycle the walk would never leave.
std::unordered_set<const Object*>& Unlinked() {
    static std::unordered_set<const Object*> objects;
    return objects;
}

// Both entry points that create objects pass through here. An object left out of the set would be
// refused by every later link call.
Object* Made(Object* object) {
    Unlinked().insert(object);
    return object;
}

// What each object linked through this API hangs below: its parent or the owner of its cache (a
// top-level object has no entry). Objects of a loaded file are never linked through the API, so
// the links from an object made here down to anything it holds are all in this table.
std::unordered_map<const Object*, const Object*>& Holders() {
    static std::unordered_map<const Object*, const Object*> holders;
    return holders;
}

// Null means that no holder is recorded, as for a top-level object or one not linked yet.
const Object* HolderOf(const Object* object) {
    const auto found = Holders().find(object);
    return found == Holders().end() ? nullptr : found->second;
}

// Whether `parent` is `root` or lies anywhere below it (children, caches, their siblings).
// `root` is linked nowhere, so this is the same question as whether `root` is an ancestor of
// `parent`. Both ways are walked a step at a time, up from the parent and down through the
// subtree, and the first to end answers: a chain built top-down or bottom-up costs a step per
// link, and no depth grows the stack.
bool Holds(const Object* root, const Object* parent) {
    const Object* up = parent;
    std::vector<const Object*> down{root};
    // With A above B above C, asking whether A holds C: the first turn moves up from C to B and
    // puts B on the downward list, the second moves up to A and lists C, and the third finds A on
    // the upward way.
    while (up && !down.empty()) {
        if (up == root) return true;
        up = HolderOf(up);
        const Object* o = down.back();
        down.pop_back();
        if (o == parent) return true;
        // A sibling of the root does not lie below the root, so only the siblings of lower objects
        // are followed.
        const Object* sibling = o == root ? nullptr : static_cast<const Object*>(o->next);
        for (const Object* next : std::initializer_list<const Object*>{sibling, o->down, o->cache, o->deformCache})
            if (next) down.push_back(next);
    }
    return false;
}

// Whether `object` may be linked below `parent` (null: at a document's top level).
bool Linkable(const Object* object, const Object* parent) {
    // This refuses an object that is linked already as well as one that was never entered in the
    // set, and it comes first because it is cheaper than the walk in Holds.
    if (!Unlinked().count(object)) return false;
    return !parent || !Holds(object, parent);
}

// Callers ask Linkable first. A null holder leaves no entry in the table, which is how a top-level
// object is told from a held one.
void Link(const Object* object, const Object* holder) {
    Unlinked().erase(object);
    if (holder) Holders()[object] = holder;
}

// Makes a displaced cache available for linking again. The entries of the objects below it stay,
// since they still hang where they did.
void Unlink(const Object* object) {
    Unlinked().insert(object);
    Holders().erase(object);
}

using SceneReader = bool (*)(const std::string& path, std::string* why);

int ReadInto(const char* path, SceneReader read, char* error, int errorSize) {
    std::string why;
    if (!path) why = "no file path given";
    else if (read(path, &why)) return 1;
    // The last error gets the reason with the function's name in front, while the caller's buffer
    // below gets the bare reason.
    Fail(why);
    if (error && errorSize > 0) {
        // One byte is kept for the terminator: a buffer of 8 takes at most 7 bytes of the reason,
        // cut without regard to characters. An errorSize of 0 never gets here, so the subtraction
        // cannot go below zero.
        const size_t n = std::min(why.size(), static_cast<size_t>(errorSize - 1));
        std::memcpy(error, why.data(), n);
        error[n] = '\0';
    }
    return 0;
}

#ifdef VANTREL_HAVE_SCENE_FILES
bool ReadSceneFile(const std::string& path, std::string* why) { return standin::LoadSceneFile(path, TheScene(), why); }
bool ReadModel(const std::string& path, std::string* why) {
    return standin::ImportModel(path, TheScene(), nullptr, why);
}
#else
// Has the same signature as the real reader, so load_scene exists in every build and refuses here
// the way it does for a file that cannot be read.
bool ReadSceneFile(const std::string& path, std::string* why) {
    *why = "cannot load " + path + ": this build has no scene file support";
    return false;
}
bool ReadModel(const std::string& path, std::string* why) {
    *why = "cannot import " + path + ": this build has no model import";
    return false;
}
#endif

// Writes up to `capacity` nodes of the chain from `first` to `out` and answers the chain's length.
int32_t ListChain(Node* first, void** out, int32_t capacity) {
    // Counting goes on after the buffer is full. A chain of 5 with a capacity of 3 writes 3 nodes
    // and answers 5, so a caller can ask with a null buffer first and then allocate.
    int32_t count = 0;
    for (Node* node = first; node; node = node->next, ++count)
        if (out && count < capacity) out[count] = node;
    return count;
}

// The objects from the top level starting at `first` down to `target`, each the parent of the
// next; false when `target` is not in that hierarchy. A depth-first walk whose path is its own
// stack, so that any depth fits.
bool PathTo(const Object* first, const Object* target, std::vector<const Object*>& path) {
    // Only children and siblings are followed, not caches, so an object inside a cache is not
    // found. When the walk ends without the target, the path is empty again.
    const Object* object = first;
    while (object) {
        path.push_back(object);
        if (object == target) return true;
        if (object->down) {
            object = object->down;
            continue;
        }
        while (!path.empty() && !path.back()->next) path.pop_back();
        // The path runs empty once the last top-level object and everything below it have been
        // visited.
        if (path.empty()) return false;
        // The sibling replaces the finished object on the path: with B's next being C, the path A,
        // B loses B here and becomes A, C when the loop pushes C.
        object = static_cast<const Object*>(path.back()->next);
        path.pop_back();
    }
    return false;
}

int32_t CallMain(int32_t action, void* p1, void* p2, void* p3) {
    standin::Plugin* plugin = Loaded();
    // The 0 answered here can be told from a plug-in's own 0 by the last error, which the entry
    // points empty before they call.
    if (!plugin) return Fail("no plug-in is loaded");
    return plugin->Main(action, p1, p2, p3);
}
}  // namespace

extern "C" {

void vantrel_host_reset(void) {
    host().Reset();
    // Both tables are keyed by address. An entry that outlived its object could be taken for one
    // of a new object at the same address, so they are emptied together with the scene.
    Unlinked().clear();
    Holders().clear();
    LastError().clear();
}

int vantrel_host_has_scene_files(void) {
#ifdef VANTREL_HAVE_SCENE_FILES
    return 1;
#else
    return 0;
#endif
}

int vantrel_host_load_scene(const char* path, char* error, int errorSize) {
    Enter("load_scene");
    return ReadInto(path, ReadSceneFile, error, errorSize);
}

int vantrel_host_import_model(const char* path, char* error, int errorSize) {
    Enter("import_model");
    return ReadInto(path, ReadModel, error, errorSize);
}

// Has no refusal of its own, so it does not call Enter and the last error stays as it was.
void* vantrel_host_new_document(int makeActive) { return TheScene().AddDocument(makeActive != 0); }

int vantrel_host_set_active_document(void* document) {
    Enter("set_active_document");
    // Null skips the ownership test and goes on to SetActive as it is; any other handle must be a
    // document of the scene.
    if (document && !TheScene().OwnsDocument(document)) return Fail("not a document of the scene");
    TheScene().SetActive(static_cast<standin::Document*>(document));
    return 1;
}

void* vantrel_host_active_document(void) { return TheScene().Active(); }

void* vantrel_host_new_polygon_object(const double* points, int32_t pointCount, const int32_t* polygons,
                                      int32_t polygonCount, const char* name) {
    Enter("new_polygon_object");
    // Null data is refused only for a positive count. A count of zero needs no data, and a
    // negative one has a meaning of its own further down.
    if (pointCount > 0 && !points) return FailNull("no point data for " + std::to_string(pointCount) + " points");
    if (polygonCount > 0 && !polygons)
        return FailNull("no polygon data for " + std::to_string(polygonCount) + " polygons");
    std::vector<standin::Vec3> pointList(pointCount > 0 ? static_cast<size_t>(pointCount) : 0);
    // The numbers are copied as raw bytes, so the caller's array must hold pointCount entries laid
    // out exactly like Vec3. The polygons below follow the same rule with Polygon.
    if (!pointList.empty()) std::memcpy(pointList.data(), points, pointList.size() * sizeof(standin::Vec3));
    std::vector<standin::Polygon> polygonList(polygonCount > 0 ? static_cast<size_t>(polygonCount) : 0);
    if (!polygonList.empty()) std::memcpy(polygonList.data(), polygons, polygonList.size() * sizeof(standin::Polygon));
    Object* object =
        Made(TheScene().NewPolygonObject(std::move(pointList), std::move(polygonList), OptionalText(name)));
    // A negative count takes the array away altogether: 0 gives an object with an empty point
    // list, -1 one with no point list. Polygons are treated alike.
    if (pointCount < 0) object->points.reset();
    if (polygonCount < 0) object->polygons.reset();
    return object;
}

void* vantrel_host_new_object(int32_t type, const char* name) {
    return Made(TheScene().NewObject(type, OptionalText(name)));
}

int vantrel_host_add_top(void* document, void* object) {
    Enter("add_top");
    standin::Document* target = AsDocument(document);
    Object* top = AsObject(object);
    // A null target has two causes, and the handle the caller passed tells them apart: a foreign
    // document, or null with no document active.
    if (!target) return Fail(document ? "not a document of the scene" : "there is no active document");
    if (!top) return Fail("not an object of the scene");
    if (!Linkable(top, nullptr)) return Fail("the object is linked already");
    TheScene().AddTop(target, top);
    Link(top, nullptr);
    return 1;
}

int vantrel_host_add_child(void* parent, void* child) {
    Enter("add_child");
    Object* p = AsObject(parent);
    Object* c = AsObject(child);
    if (!p) return Fail("the parent is not an object of the scene");
    if (!c) return Fail("the child is not an object of the scene");
    // The parent is passed along to keep cycles out: once B hangs below A, an attempt to put A
    // below B is refused, although A itself is still unlinked.
    if (!Linkable(c, p)) return Fail("the child is linked already, or holds the parent");
    TheScene().AddChild(p, c);
    Link(c, p);
    return 1;
}

int vantrel_host_set_local_matrix(void* object, const double* matrix12) {
    Enter("set_local_matrix");
    Object* target = AsObject(object);
    if (!target) return Fail("not an object of the scene");
    if (!matrix12) return Fail("no matrix given");
    // The size comes from the object's own array, so matrix12 must supply that many bytes.
    std::memcpy(target->local.v, matrix12, sizeof target->local.v);
    return 1;
}

int vantrel_host_set_cache(void* owner, void* cache, int deformed) {
    Enter("set_cache");
    Object* o = AsObject(owner);
    // A null cache is a valid request to remove the present one. The check two lines down
    // therefore refuses only a handle that was given but is not an object.
    Object* c = cache ? AsObject(cache) : nullptr;
    if (!o) return Fail("the owner is not an object of the scene");
    if (cache && !c) return Fail("the cache is not an object of the scene");
    if (c && !Linkable(c, o)) return Fail("the cache is linked already, or holds its owner");
    // The old cache is released only after every check has passed, so a refusal changes nothing.
    // Setting the cache that is already in place is refused too, because it still counts as
    // linked.
    if (Object* old = deformed ? o->deformCache : o->cache) Unlink(old);
    if (c) Link(c, o);
    if (deformed) TheScene().SetDeformCache(o, c);
    else TheScene().SetCache(o, c);
    return 1;
}

void* vantrel_host_add_uvw_tag(void* object, const double* uvw, int32_t polygonCount) {
    Enter("add_uvw_tag");
    return WithObject(object, [&](Object* target) -> void* {
        // Missing data or a count of zero or less gives a tag without entries, not a refusal.
        std::vector<standin::PolygonUvw> entries(polygonCount > 0 && uvw ? static_cast<size_t>(polygonCount) : 0);
        if (!entries.empty()) std::memcpy(entries.data(), uvw, entries.size() * sizeof(standin::PolygonUvw));
        return TheScene().AddUvwTag(target, std::move(entries));
    });
}

void* vantrel_host_add_normal_tag(void* object, const int16_t* values, int32_t valueCount, int32_t entryCount,
                                  int32_t entrySize) {
    Enter("add_normal_tag");
    // The plug-in may read entryCount × entrySize bytes of the data, so values must cover them;
    // without values the tag has no data and the two can be anything.
    const int64_t bytes = values ? 2 * static_cast<int64_t>(std::max(valueCount, 0)) : 0;
    // The product is formed in 64 bits, so two large 32-bit factors cannot overflow. Twelve values
    // hold 24 bytes, which covers 2 × 12 but not 2 × 24.
    if (values && static_cast<int64_t>(entryCount) * entrySize > bytes)
        return FailNull("the values hold " + std::to_string(bytes) + " bytes, fewer than entryCount × entrySize = " +
                        std::to_string(entryCount) + " × " + std::to_string(entrySize));
    return WithObject(object, [&](Object* target) -> void* {
        return TheScene().AddNormalTag(target, Values(values, valueCount), entryCount, entrySize);
    });
}

void* vantrel_host_add_colour_tag(void* object, int perPoint, const float* values, int32_t valueCount) {
    Enter("add_colour_tag");
    return WithObject(object, [&](Object* target) -> void* {
        return TheScene().AddColourTag(target, perPoint != 0, Values(values, valueCount));
    });
}

void* vantrel_host_new_material(const char* name) { return TheScene().NewMaterial(OptionalText(name)); }

void* vantrel_host_add_texture_tag(void* object, void* material, const char* restriction) {
    Enter("add_texture_tag");
    standin::Material* m = material ? AsMaterial(material) : nullptr;
    // A null material is allowed and makes a tag without one, the case that ScanTextureTags passes
    // over. A handle that is given but is no material is refused.
    if (material && !m) return FailNull("not a material of the scene");
    return WithObject(object, [&](Object* target) -> void* {
        return TheScene().AddTextureTag(target, m, OptionalText(restriction));
    });
}

void* vantrel_host_add_selection_tag(void* object, const char* name, const int32_t* indices, int32_t indexCount) {
    Enter("add_selection_tag");
    return WithObject(object, [&](Object* target) -> void* {
        std::optional<std::vector<int32_t>> selection;
        // A negative count leaves the tag without any selection, while 0 gives it an empty one.
        // The plug-in's CollectSelections treats a tag without a selection as covering nothing.
        if (indexCount >= 0) selection = Values(indices, indexCount);
        return TheScene().AddSelectionTag(target, OptionalText(name), std::move(selection));
    });
}

void* vantrel_host_add_tag(void* object, int32_t type) {
    Enter("add_tag");
    return WithObject(object, [&](Object* target) -> void* { return TheScene().AddTag(target, type); });
}

void* vantrel_host_find_object(const char* path) {
    Enter("find_object");
    const standin::Document* document = TheScene().Active();
    if (!path) return FailNull("no path given");
    if (!document) return FailNull("there is no active document");
    const std::string text(path);
    std::vector<standin::PathSegment> segments;
    std::string error;
    if (!standin::SplitObjectPath(text, segments, error)) return FailNull(error);
    // Each segment is looked for among the siblings of one level, and the children of the object
    // found form the level for the next segment.
    Object* level = document->first;
    Object* found = nullptr;
    for (const standin::PathSegment& segment : segments) {
        found = standin::FindInLevel(level, segment);
        // The message quotes the path only as far as the segment that failed: if the second of
        // three is missing, the third is left out.
        if (!found) return FailNull("no object \"" + text.substr(0, segment.end) + "\"");
        level = found->down;
    }
    return found;
}

void* vantrel_host_wrap(void* hostObject) { return host().Wrap(hostObject); }

int32_t vantrel_host_children(void* parent, void** out, int32_t capacity) {
    Enter("children");
    if (!parent) {
        const standin::Document* document = TheScene().Active();
        // The answer is -1 because 0 is a valid count, that of an object without children. The
        // comma drops Fail's 0 after the error text is set.
        if (!document) return Fail("there is no active document"), -1;
        return ListChain(document->first, out, capacity);
    }
    const Object* object = AsObject(parent);
    if (!object) return Fail("not an object of the scene"), -1;
    return ListChain(object->down, out, capacity);
}

int32_t vantrel_host_tags(void* object, void** out, int32_t capacity) {
    Enter("tags");
    const Object* target = AsObject(object);
    if (!target) return Fail("not an object of the scene"), -1;
    return ListChain(target->firstTag, out, capacity);
}

void* vantrel_host_cache(void* object, int deformed) {
    Enter("cache");
    const Object* target = AsObject(object);
    if (!target) return FailNull("not an object of the scene");
    // Null is also the plain answer for an object without this cache. Enter has emptied the last
    // error, so a text there marks a refusal.
    return deformed ? target->deformCache : target->cache;
}

int32_t vantrel_host_type(void* node) {
    Enter("type");
    if (!TheScene().Owns(node)) return Fail("not an object, tag or material of the scene");
    return static_cast<const Node*>(node)->type;
}

const char* vantrel_host_name(void* node) {
    Enter("name");
    if (!TheScene().Owns(node)) return Fail("not an object, tag or material of the scene"), nullptr;
    const std::optional<std::string>& name = static_cast<const Node*>(node)->name;
    // The pointer leads into the node's own string, so it is good only while the node and its name
    // stay unchanged. An unnamed node gives null with no error set.
    return name ? name->c_str() : nullptr;
}

int vantrel_host_local_matrix(void* object, double* matrix12) {
    Enter("local_matrix");
    const Object* target = AsObject(object);
    if (!target) return Fail("not an object of the scene");
    if (!matrix12) return Fail("no matrix given");
    std::memcpy(matrix12, target->local.v, sizeof target->local.v);
    return 1;
}

int vantrel_host_world_matrix(void* object, double* matrix12) {
    Enter("world_matrix");
    const Object* target = AsObject(object);
    const standin::Document* document = TheScene().Active();
    if (!target) return Fail("not an object of the scene");
    if (!matrix12) return Fail("no matrix given");
    // Filled by PathTo from the top-level object down to the target, both included, so it holds at
    // least one object when the search succeeds.
    std::vector<const Object*> path;
    if (!document || !PathTo(document->first, target, path))
        return Fail("the object is not in the active document's hierarchy");
    standin::Matrix world = path.front()->local;
    // The parent's matrix is always the left operand: for a path A, B, C the result is
    // Compose(Compose(A, B), C).
    for (size_t i = 1; i < path.size(); ++i) world = standin::Compose(world, path[i]->local);
    std::memcpy(matrix12, world.v, sizeof world.v);
    return 1;
}

void* vantrel_host_texture_material(void* tag) {
    Enter("texture_material");
    // The order matters: the kind may be read only once the scene has confirmed that it owns the
    // handle.
    if (!TheScene().Owns(tag) || static_cast<const Node*>(tag)->kind != Node::Kind::Tag)
        return FailNull("not a tag of the scene");
    const Tag* t = static_cast<const Tag*>(tag);
    if (t->type != standin::type::TextureTag) return FailNull("not a texture tag");
    if (!t->material) return FailNull("the texture tag has no material");
    return t->material;
}

const char* vantrel_host_texture_restriction(void* tag) {
    Enter("texture_restriction");
    if (!TheScene().Owns(tag) || static_cast<const Node*>(tag)->kind != Node::Kind::Tag)
        return Fail("not a tag of the scene"), nullptr;
    const Tag* t = static_cast<const Tag*>(tag);
    if (t->type != standin::type::TextureTag) return Fail("not a texture tag"), nullptr;
    // A tag without a restriction gives null with an empty last error, unlike the refusals above.
    return t->restriction ? t->restriction->c_str() : nullptr;
}

int32_t vantrel_host_load_plugin(const char* pluginPath) {
    Enter("load_plugin");
    standin::Plugin*& plugin = Loaded();
    if (!pluginPath) return Fail("no path given");
    if (plugin) return Fail("a plug-in is already loaded");
    std::string why;
    std::unique_ptr<standin::Plugin> opened = standin::Plugin::Open(pluginPath, false, &why);
    if (!opened) return Fail(why);
    // From here on the slot owns the plug-in, and only end_plugin deletes it.
    plugin = opened.release();
    host().SetLibraryPathText(pluginPath);
    const int32_t answer = plugin->Load();
    // Start follows only an answer of 1. After any other answer the plug-in still fills the slot,
    // so end_plugin must be called before another load is accepted.
    if (answer == 1) plugin->Start();
    else Fail(std::string("the load action of ") + pluginPath + " answered " + std::to_string(answer));
    return answer;
}

int32_t vantrel_host_end_plugin(void) {
    Enter("end_plugin");
    standin::Plugin*& plugin = Loaded();
    if (!plugin) return Fail("no plug-in is loaded");
    // The end action runs before the delete, because the plug-in's clean-up needs its own code and
    // the host.
    const int32_t answer = plugin->End();
    delete plugin;
    plugin = nullptr;
    return answer;
}

int32_t vantrel_host_main(int32_t action, void* p1, void* p2, void* p3) {
    Enter("main");
    return CallMain(action, p1, p2, p3);
}

int32_t vantrel_host_send_message(int32_t id, void* data) {
    Enter("send_message");
    // Action 6 is the one c4d_main treats as a message. It keeps the low 32 bits of the pointer,
    // so a negative id survives the widening: -1 arrives as -1.
    return CallMain(6, reinterpret_cast<void*>(static_cast<intptr_t>(id)), data, nullptr);
}

void* vantrel_host_interface_record(void) { return host().InterfaceRecord(); }
void* vantrel_host_library_path(void) { return host().LibraryPath(); }
// Never null. The text changes with the next call that starts with Enter, so a script should copy
// what it wants to keep.
const char* vantrel_host_last_error(void) { return LastError().c_str(); }

void vantrel_host_fail_realloc_at(int64_t k) {
    // A k of zero or less clears the faults instead of setting one, here and in the next function.
    if (k > 0) host().FailReallocAt(k);
    else host().ClearFaults();
}

void vantrel_host_fail_realloc_from(int64_t k) {
    if (k > 0) host().FailReallocFrom(k);
    else host().ClearFaults();
}

// Each call sets all four switches, so one that should stay on must be passed again; four zeros
// turn all of them off.
void vantrel_host_script_failures(int lockFails, int handleFails, int convertFails, int convertGivesNull) {
    standin::ScriptLibraryConfig& script = host().Script();
    script.lockFails = lockFails != 0;
    script.handleFails = handleFails != 0;
    script.convertFails = convertFails != 0;
    script.convertGivesNull = convertGivesNull != 0;
}

int64_t vantrel_host_live_blocks(void) { return host().Alloc().liveBlocks; }
int64_t vantrel_host_live_bytes(void) { return host().Alloc().liveBytes; }
int64_t vantrel_host_bad_frees(void) { return host().Alloc().badFrees; }
int64_t vantrel_host_live_texts(void) { return host().LiveTexts(); }
int64_t vantrel_host_bad_text_uses(void) { return host().BadTextUses(); }
int64_t vantrel_host_live_paths(void) { return host().LivePaths(); }
int64_t vantrel_host_live_handles(void) { return host().ScriptCounters().liveHandles; }
int vantrel_host_lock_held(void) { return host().ScriptCounters().lockHeld ? 1 : 0; }
int64_t vantrel_host_conversions(void) { return host().ScriptCounters().conversions; }

int32_t vantrel_host_debug_line_count(void) { return static_cast<int32_t>(host().DebugLines().size()); }

const char* vantrel_host_debug_line(int32_t i) {
    const auto& lines = host().DebugLines();
    // The sign is tested before the cast, which would turn -1 into a huge index. With 3 lines, 0
    // to 2 are valid and 3 gives null.
    return i >= 0 && static_cast<size_t>(i) < lines.size() ? lines[static_cast<size_t>(i)].c_str() : nullptr;
}

}  // extern "C"
