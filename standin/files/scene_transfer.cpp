// The scene stream: a header, the materials, the objects (each with its tags), the documents, the
// notes.
// Objects and materials are numbered in the order they are written; links between them (next,
// down, cache, deformed cache, a tag's material, a document's first object) are those numbers,
// kNone for a null link. Arrays are a 64-bit count and the elements as they lie in memory.
#include "scene_transfer.h"

#include "fresh_pages.h"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace standin {
namespace {

// Values are written in the machine's own byte order, so a reader with another order sees a
// different number here and refuses the stream.
constexpr uint32_t kMagic = 0x43535456;  // "VTSC"
constexpr uint32_t kVersion = 1;
// Stands for a null link, so no record may ever get this number; ReadSceneStream refuses object
// counts that reach it.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Every field of these records is carried below; a new field must be carried too, and these
// sizes are there to say so when one comes.
static_assert(sizeof(Object) == 264 && sizeof(Tag) == 208 && sizeof(Material) == 80 && sizeof(Document) == 8 &&
                  sizeof(SceneContents) == 80 && sizeof(ImportNote) == 64,
              "a scene record changed: carry its new fields in the scene stream, then update these sizes");
// Arrays of these types and single matrices travel as raw bytes, which is only valid for trivially
// copyable types.
static_assert(std::is_trivially_copyable_v<Vec3> && std::is_trivially_copyable_v<Polygon> &&
              std::is_trivially_copyable_v<PolygonUvw> && std::is_trivially_copyable_v<Matrix>);

// The objects an object links to: next, down, cache, deformed cache.
std::array<const Object*, 4> LinksOf(const Object& o) {
    // The order is part of the stream format: WriteObject writes the links as they come from here,
    // and ReadObject reads next, down, cache and deformCache in the same order.
    return {static_cast<const Object*>(o.next), o.down, o.cache, o.deformCache};
}

// ---- writing

class Writer {
public:
    // sizing: the sink only counts, and made arrays count their bytes without being made.
    Writer(const ByteSink& sink, const MadeArrays* made, bool sizing) : sink_(sink), made_(made), sizing_(sizing) {}

    void Bytes(const void* bytes, size_t size) {
        // The first refusal by the sink sticks: every later write does nothing, so callers need to
        // look at ok() only once at the end. Empty writes never reach the sink.
        if (ok_ && size > 0) ok_ = sink_(bytes, size);
    }
    template <class T>
    void Value(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        Bytes(&value, sizeof value);
    }
    void Flag(bool value) { Value<uint8_t>(value ? 1 : 0); }
    template <class T>
    void Array(const std::vector<T>& values) {
        if (made_) {
            // Made arrays are found by the address of the vector field itself, not by its
            // contents. Callers must therefore pass the field by reference; a copy would miss the
            // entry and write whatever the vector holds.
            if (const auto it = made_->byField.find(&values); it != made_->byField.end()) return Made<T>(it->second);
        }
        Value<uint64_t>(values.size());
        Bytes(values.data(), values.size() * sizeof(T));
    }
    void Text(const std::string& text) {
        Value<uint64_t>(text.size());
        Bytes(text.data(), text.size());
    }
    template <class T>
    void Optional(const std::optional<T>& value) {
        // One flag byte, then the value if there is one. A vector inside the optional goes through
        // Array and so can be a made array too.
        Flag(value.has_value());
        if (!value) return;
        if constexpr (std::is_same_v<T, std::string>) Text(*value);
        else if constexpr (std::is_trivially_copyable_v<T>) Value(*value);
        else Array(*value);
    }
    bool ok() const { return ok_; }

private:
    template <class T>
    void Made(const MadeArray& array) {
        // The layout is the same as in Array, a count and then the elements, so the reader cannot
        // tell a made array from a stored one.
        Value<uint64_t>(array.count);
        const uint64_t bytes = array.count * sizeof(T);
        if (!ok_ || bytes == 0) return;
        if (sizing_) {
            // While sizing, the whole array is reported in one call with a null pointer, so the
            // sink must use only the size.
            ok_ = sink_(nullptr, bytes);
            return;
        }
        uint64_t given = 0;
        // Counts what the array's writer hands over and stops it once it exceeds the announced
        // size. For 10 elements of 4 bytes, 40 in all, a piece of 24 followed by another 24 is
        // refused at 48.
        const ByteSink counted = [&](const void* piece, size_t size) {
            given += size;
            return given <= bytes && size <= kMadePieceBytes && sink_(piece, size);
        };
        // Too few bytes fail as well: the count is already in the stream, and a short array would
        // make the reader take the next field for elements.
        ok_ = array.elementBytes == sizeof(T) && array.write(counted) && given == bytes;
    }

    // Held by reference, so the sink must outlive the writer.
    const ByteSink& sink_;
    const MadeArrays* made_;
    bool sizing_;
    bool ok_ = true;
};

// Numbers the objects and materials the contents reach, each once, in the order they are met.
struct Numbering {
    std::vector<const Object*> objects;
    std::unordered_map<const Object*, uint32_t> objectNumbers;
    std::vector<const Material*> materials;
    std::unordered_map<const Material*, uint32_t> materialNumbers;

    // A number is the object's index in `objects`. The lookup throws for an object that Number did
    // not reach, so both must work from the same unchanged scene.
    uint32_t Of(const Object* object) const { return object ? objectNumbers.at(object) : kNone; }
    uint32_t Of(const Material* material) const { return material ? materialNumbers.at(material) : kNone; }

    void AddMaterial(const Material* material) {
        // The number is the size of the list before the material is appended, which keeps number
        // and index equal. A repeated material fails to insert and keeps its first number.
        if (material && materialNumbers.emplace(material, static_cast<uint32_t>(materials.size())).second)
            materials.push_back(material);
    }
    void AddObject(const Object* object, std::vector<const Object*>& pending) {
        // An object is marked when it is queued, not when it is visited, so one reached by several
        // links is numbered and written once, and a cycle of links comes to an end.
        if (object && objectNumbers.emplace(object, static_cast<uint32_t>(objects.size())).second) {
            objects.push_back(object);
            pending.push_back(object);
        }
    }
};

Numbering Number(const SceneContents& contents) {
    Numbering n;
    // Listed materials come first so that the reader can take them back as the front of the list;
    // those met only through tags follow. This needs a list without nulls or repeats.
    for (const Material* m : contents.materials) n.AddMaterial(m);
    std::vector<const Object*> pending;
    for (const Document* d : contents.documents) n.AddObject(d->first, pending);
    // A stack of its own replaces recursion, so deep hierarchies do not use up the call stack. If
    // A links to B by next and to C by down, they get 0, 1 and 2, and C is visited before B, so a
    // child of C gets 3.
    while (!pending.empty()) {
        const Object* o = pending.back();
        pending.pop_back();
        for (const Object* link : LinksOf(*o)) n.AddObject(link, pending);
        for (const Node* t = o->firstTag; t; t = t->next) n.AddMaterial(static_cast<const Tag*>(t)->material);
    }
    return n;
}

// The stream carries no field names, so order and types must match ReadTag exactly. A new field
// belongs in both, and in MoveTagFields.
void WriteTag(Writer& w, const Tag& t, const Numbering& n) {
    w.Value(t.type);
    w.Optional(t.name);
    w.Array(t.uvw);
    w.Array(t.raw);
    w.Flag(t.hasData);
    w.Optional(t.entryCountOverride);
    w.Value(t.entrySize);
    w.Value(t.entryCount);
    w.Flag(t.perPoint);
    w.Value(n.Of(t.material));
    w.Flag(t.hasSettings);
    w.Optional(t.restriction);
    w.Optional(t.selection);
}

void WriteObject(Writer& w, const Object& o, const Numbering& n) {
    w.Value(o.type);
    w.Optional(o.name);
    w.Value(o.local);
    w.Optional(o.points);
    w.Optional(o.polygons);
    w.Optional(o.pointCountOverride);
    w.Optional(o.polygonCountOverride);
    for (const Object* link : LinksOf(o)) w.Value(n.Of(link));
    // The tags form a linked list without a stored length, and the reader needs the count before
    // the first tag, hence two passes.
    uint64_t tags = 0;
    for (const Node* t = o.firstTag; t; t = t->next) ++tags;
    w.Value(tags);
    for (const Node* t = o.firstTag; t; t = t->next) WriteTag(w, *static_cast<const Tag*>(t), n);
}

// ---- reading

class Reader {
public:
    // The size is the length of the whole stream; what is left of it bounds every read and every
    // count.
    Reader(const ByteSource& source, uint64_t size) : source_(source), left_(size) {}

    void Bytes(void* bytes, size_t size) {
        if (!ok()) return;
        // Checked before the source is called, so it is never asked for more than the announced
        // size. After a failure reads do nothing, which lets callers go on without testing each
        // one.
        if (size > left_) return Fail("the scene stream ends early");
        left_ -= size;
        if (size > 0 && !source_(bytes, size)) Fail("the scene stream ends early");
    }
    template <class T>
    T Value() {
        // Zeroed first, so a failed read yields 0 and not leftover memory.
        T value{};
        Bytes(&value, sizeof value);
        return value;
    }
    bool Flag() {
        const uint8_t value = Value<uint8_t>();
        if (value > 1) Fail("a flag of the scene stream is neither 0 nor 1");
        return value == 1;
    }
    // A count of elements of `size` bytes each that the rest of the stream can hold.
    size_t Count(size_t size) {
        const uint64_t count = Value<uint64_t>();
        // Dividing what is left avoids the overflow that multiplying the count could cause. With
        // 100 bytes left and elements of 12, up to 8 pass and 9 is refused.
        if (ok() && count > left_ / std::max<size_t>(size, 1)) Fail("a count of the scene stream is beyond its length");
        // Zero after a failure makes the callers' loops and allocations empty.
        return ok() ? static_cast<size_t>(count) : 0;
    }
    template <class T>
    std::vector<T> Array() {
        std::vector<T> values;
        // Count has already held the length against the rest of the stream, so a damaged count
        // cannot ask for memory out of proportion to it.
        ResizePopulated(values, Count(sizeof(T)));
        Bytes(values.data(), values.size() * sizeof(T));
        return values;
    }
    std::string Text() {
        std::string text(Count(1), '\0');
        Bytes(text.data(), text.size());
        return text;
    }
    template <class T>
    std::optional<T> Optional() {
        if (!Flag()) return std::nullopt;
        if constexpr (std::is_same_v<T, std::string>) return Text();
        else if constexpr (std::is_trivially_copyable_v<T>) return Value<T>();
        else return Array<typename T::value_type>();
    }
    // A number below `count`, or kNone.
    uint32_t Link(size_t count) {
        const uint32_t number = Value<uint32_t>();
        // The number is returned even when it is out of range, so it may be used as an index only
        // after ok() has been checked.
        if (number != kNone && number >= count) Fail("the scene stream refers to a record it does not hold");
        return number;
    }

    void Fail(std::string why) {
        // Keeps the first reason, since later ones usually follow from it. A non-empty reason is
        // also the failed state itself, so the message must not be empty.
        if (why_.empty()) why_ = std::move(why);
    }
    bool ok() const { return why_.empty(); }
    uint64_t left() const { return left_; }
    const std::string& why() const { return why_; }

private:
    const ByteSource& source_;
    uint64_t left_;
    std::string why_;
};

// An object as read, before it joins the scene: its fields in an Object of its own, its links
// as numbers and its tags beside it.
struct Staged {
    std::unique_ptr<Object> object;
    // Numbers stay numbers here because a link may point to an object further on in the stream.
    uint32_t next = kNone, down = kNone, cache = kNone, deformCache = kNone;
    std::vector<std::unique_ptr<Tag>> tags;
    // Runs parallel to tags: entry i is the material number of tag i, or kNone.
    std::vector<uint32_t> tagMaterials;
};

// Records hold at least this many bytes of the stream each, which bounds their counts.
constexpr size_t kMinMaterialBytes = sizeof(int32_t) + 2;
// The smallest object: type, name flag, matrix, four flags for the absent optionals, four links
// and the tag count. A value above the true minimum would refuse valid streams, so it must be kept
// in step with WriteObject.
constexpr size_t kMinObjectBytes = sizeof(int32_t) + 1 + sizeof(Matrix) + 4 + 4 * sizeof(uint32_t) + sizeof(uint64_t);
// A loose lower bound is enough here: a tag with nothing optional and empty arrays takes 39 bytes,
// and this asks for 9.
constexpr size_t kMinTagBytes = 2 * sizeof(int32_t) + 1;

// Reads the fields in the order WriteTag puts them. The material comes back as a number through
// the last parameter, because the scene's materials are not made until the whole stream has been
// read.
std::unique_ptr<Tag> ReadTag(Reader& r, size_t materials, uint32_t& material) {
    auto t = std::make_unique<Tag>(r.Value<int32_t>());
    t->name = r.Optional<std::string>();
    t->uvw = r.Array<PolygonUvw>();
    t->raw = r.Array<uint8_t>();
    t->hasData = r.Flag();
    t->entryCountOverride = r.Optional<int32_t>();
    t->entrySize = r.Value<int32_t>();
    t->entryCount = r.Value<int32_t>();
    t->perPoint = r.Flag();
    material = r.Link(materials);
    t->hasSettings = r.Flag();
    t->restriction = r.Optional<std::string>();
    t->selection = r.Optional<std::vector<int32_t>>();
    return t;
}

Staged ReadObject(Reader& r, size_t objects, size_t materials) {
    Staged s;
    s.object = std::make_unique<Object>(r.Value<int32_t>());
    Object& o = *s.object;
    o.name = r.Optional<std::string>();
    o.local = r.Value<Matrix>();
    o.points = r.Optional<std::vector<Vec3>>();
    o.polygons = r.Optional<std::vector<Polygon>>();
    o.pointCountOverride = r.Optional<int32_t>();
    o.polygonCountOverride = r.Optional<int32_t>();
    // Checked against the count of all objects, not just those read so far, since links may point
    // forward.
    for (uint32_t* link : {&s.next, &s.down, &s.cache, &s.deformCache}) *link = r.Link(objects);
    const size_t tags = r.Count(kMinTagBytes);
    // Stopping at the first failure avoids piling up empty tags for the rest of the count.
    for (size_t i = 0; i < tags && r.ok(); ++i) {
        uint32_t material = kNone;
        s.tags.push_back(ReadTag(r, materials, material));
        s.tagMaterials.push_back(material);
    }
    return s;
}

// Leaves out type, which AddTag is given, and material, which BuildObject looks up. The link to
// the next tag is not touched either, as the new tag already has its place in the scene's list.
void MoveTagFields(Tag& to, Tag& from) {
    to.name = std::move(from.name);
    to.uvw = std::move(from.uvw);
    to.raw = std::move(from.raw);
    to.hasData = from.hasData;
    to.entryCountOverride = from.entryCountOverride;
    to.entrySize = from.entrySize;
    to.entryCount = from.entryCount;
    to.perPoint = from.perPoint;
    to.hasSettings = from.hasSettings;
    to.restriction = std::move(from.restriction);
    to.selection = std::move(from.selection);
}

// Moves the staged fields into an object made by the scene, which leaves the staged one emptied.
// The links to other objects are left to the caller, because their targets may not exist yet.
Object* BuildObject(Scene& scene, Staged& s, const std::vector<Material*>& materials) {
    Object& from = *s.object;
    Object* o = scene.NewObject(from.type, std::move(from.name));
    o->local = from.local;
    o->points = std::move(from.points);
    o->polygons = std::move(from.polygons);
    o->pointCountOverride = from.pointCountOverride;
    o->polygonCountOverride = from.polygonCountOverride;
    for (size_t i = 0; i < s.tags.size(); ++i) {
        Tag* t = scene.AddTag(o, s.tags[i]->type);
        MoveTagFields(*t, *s.tags[i]);
        // The index needs no check here: Reader::Link has already held it below the material
        // count.
        t->material = s.tagMaterials[i] == kNone ? nullptr : materials[s.tagMaterials[i]];
    }
    return o;
}

}  // namespace

namespace {

// Both the real writing and the sizing run through here, so the computed size cannot drift from
// what is written.
bool WriteStream(const SceneContents& contents, Writer& w) {
    const Numbering n = Number(contents);
    w.Value(kMagic);
    w.Value(kVersion);
    w.Value<uint64_t>(n.materials.size());
    // The second count says how many of the materials were listed; the rest are there only because
    // tags use them.
    w.Value<uint64_t>(contents.materials.size());
    for (const Material* m : n.materials) {
        w.Value(m->type);
        w.Optional(m->name);
        w.Optional(m->colour);
    }
    w.Value<uint64_t>(n.objects.size());
    for (const Object* o : n.objects) WriteObject(w, *o, n);
    w.Value<uint64_t>(contents.documents.size());
    // Stays kNone when no document is active or the active one is not among the documents written.
    uint32_t active = kNone;
    for (size_t d = 0; d < contents.documents.size(); ++d) {
        w.Value(n.Of(contents.documents[d]->first));
        if (contents.documents[d] == contents.active) active = static_cast<uint32_t>(d);
    }
    w.Value(active);
    w.Value<uint64_t>(contents.notes.size());
    for (const ImportNote& note : contents.notes) {
        w.Text(note.object);
        w.Text(note.what);
    }
    return w.ok();
}

}  // namespace

// Answers false once the sink refuses or a made array does not deliver its exact size. The sink
// may by then have taken the first part of the stream.
bool WriteSceneStream(const SceneContents& contents, const ByteSink& sink, const MadeArrays* made) {
    Writer w(sink, made, false);
    return WriteStream(contents, w);
}

// Gives the size that ReadSceneStream expects, as long as the same contents and made arrays are
// then written. Made arrays are counted without being produced.
uint64_t SceneStreamBytes(const SceneContents& contents, const MadeArrays* made) {
    uint64_t size = 0;
    const ByteSink count = [&size](const void*, size_t n) {
        size += n;
        return true;
    };
    Writer w(count, made, true);
    WriteStream(contents, w);
    return size;
}

// Works in two phases: the whole stream is first read and checked into staged records, and only
// then is the scene touched. A stream that is refused therefore leaves the scene as it was.
bool ReadSceneStream(const ByteSource& source, uint64_t size, Scene& scene, SceneContents* contents,
                     std::string* error) {
    Reader r(source, size);
    // If the stream is too short for the header, the earlier message about its early end is kept,
    // as Fail does not replace it.
    if (r.Value<uint32_t>() != kMagic || r.Value<uint32_t>() != kVersion)
        r.Fail("this is no scene stream of this build");
    const size_t materialCount = r.Count(kMinMaterialBytes);
    const uint64_t listed = r.Value<uint64_t>();
    if (listed > materialCount) r.Fail("the scene stream lists more materials than it holds");
    std::vector<Material> materials(materialCount);
    // Needs no test of ok(): after a failure the remaining rounds read nothing.
    for (Material& m : materials) {
        m.type = r.Value<int32_t>();
        m.name = r.Optional<std::string>();
        m.colour = r.Optional<std::array<float, 4>>();
    }
    const size_t objectCount = r.Count(kMinObjectBytes);
    if (objectCount >= kNone) r.Fail("the scene stream holds more objects than it can number");
    std::vector<Staged> objects;
    for (size_t o = 0; o < objectCount && r.ok(); ++o) objects.push_back(ReadObject(r, objectCount, materialCount));
    const size_t documentCount = r.Count(sizeof(uint32_t));
    std::vector<uint32_t> firsts;
    for (size_t d = 0; d < documentCount && r.ok(); ++d) firsts.push_back(r.Link(objectCount));
    const uint32_t active = r.Link(documentCount);
    // An empty note still takes two 64-bit text lengths, which bounds the count.
    std::vector<ImportNote> notes(r.Count(2 * sizeof(uint64_t)));
    for (ImportNote& note : notes) {
        note.object = r.Text();
        note.what = r.Text();
    }
    // Leftover bytes mean that the size and the content do not agree, so the stream is refused
    // even though every record was read.
    if (r.ok() && r.left() != 0) r.Fail("the scene stream goes on after its end");
    if (!r.ok()) {
        if (error) *error = r.why();
        return false;
    }

    SceneContents built;
    std::vector<Material*> allMaterials;
    for (Material& from : materials) {
        Material* m = scene.NewMaterial(std::move(from.name));
        m->type = from.type;
        m->colour = from.colour;
        allMaterials.push_back(m);
    }
    // Of 3 materials with 2 listed, the contents name the first 2; the third is in the scene and
    // reached only through its tags.
    built.materials.assign(allMaterials.begin(), allMaterials.begin() + static_cast<ptrdiff_t>(listed));
    std::vector<Object*> made;
    made.reserve(objects.size());
    // All objects are made before any link is set, so that in the loop below every number already
    // has its object, forward links included.
    for (Staged& s : objects) made.push_back(BuildObject(scene, s, allMaterials));
    const auto at = [&](uint32_t number) { return number == kNone ? nullptr : made[number]; };
    for (size_t o = 0; o < objects.size(); ++o) {
        made[o]->next = at(objects[o].next);
        made[o]->down = at(objects[o].down);
        made[o]->cache = at(objects[o].cache);
        made[o]->deformCache = at(objects[o].deformCache);
    }
    for (uint32_t first : firsts) {
        Document* d = scene.AddDocument(false);
        d->first = at(first);
        built.documents.push_back(d);
    }
    if (!built.documents.empty()) {
        built.active = active == kNone ? nullptr : built.documents[active];
        // A null active document is passed on as well. A stream without documents leaves the
        // scene's active document alone.
        scene.SetActive(built.active);
    }
    built.notes = std::move(notes);
    if (contents) *contents = std::move(built);
    return true;
}

}  // namespace standin
