// The first scene file reader, kept for the tests and the fuzz target only: it parses the whole
// text into nlohmann's tree and checks it from there, breadth first. The reader of
// scene_file.cpp must take and refuse the same files and build the same scenes.
#include "dom_scene_reader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

#include "scene_text.h"

namespace standin {
namespace {

using json = nlohmann::json;
using namespace scenetext;

std::string Kind(const json& v);

// A value for a message: numbers, booleans and null as written, a text quoted and cut, an array
// or object only by its kind (they may be nested arbitrarily deep).
std::string Brief(const json& v) {
    if (v.is_string()) return Quoted(v.get_ref<const std::string&>());
    if (v.is_structured() || v.is_binary()) return Kind(v);
    // dump would print this value as plain 0 because the stored integer has no sign, so the
    // message spells out the -0 that stands in the file.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) return "-0";
    return v.dump();
}

// ---- syntax

// nlohmann's messages start with "[json.exception.…] " and may repeat the position.
std::string SyntaxMessage(std::string what) {
    if (what.starts_with("[")) {
        const size_t end = what.find("] ");
        if (end != std::string::npos) what.erase(0, end + 2);
    }
    // Not each message has this second prefix: a number too large for a double is reported as
    // "number overflow parsing …", which passes through here whole.
    if (what.starts_with("parse error at line")) {
        const size_t colon = what.find(": ");
        if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    // The parser quotes the token it read last, which can be as long as a string in the file, so
    // the message is cut at a fixed number of bytes.
    if (what.size() > 4 * kQuoteLimit) what = what.substr(0, 4 * kQuoteLimit) + "…";
    return what;
}

// Reads the text into a DOM without recursion, reporting instead of throwing. The integer -0
// stays a signed integer 0 (every other zero is unsigned), which keeps its sign for fields of
// floating-point numbers. Containers nested deeper than kMaxNesting end the parse.
class DomBuilder {
public:
    explicit DomBuilder(json& root) : root_(root) {}

    bool null() { return Add(nullptr); }
    bool boolean(bool value) { return Add(value); }
    bool number_integer(json::number_integer_t value) { return Add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return Add(value); }
    bool number_float(json::number_float_t value, const std::string& /*text*/) { return Add(value); }
    bool string(std::string& value) { return Add(std::move(value)); }
    bool binary(json::binary_t& value) { return Add(json::binary(std::move(value))); }
    // A key arrives before its value and waits in key_ until Place or Open uses it. A nested
    // object may overwrite key_ in between, which does no harm: the slot of the outer value is
    // already taken by then, and the next member brings its own key.
    bool key(std::string& value) {
        key_ = std::move(value);
        return true;
    }
    bool start_object(std::size_t /*size*/) { return Open(json::object()); }
    bool start_array(std::size_t /*size*/) { return Open(json::array()); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    // The parser reports a syntax error here instead of throwing. Answering false ends sax_parse
    // with false, and ParseJson then builds the error from position and message.
    bool parse_error(std::size_t position, const std::string& /*lastToken*/, const json::exception& e) {
        this->position = position;
        message = SyntaxMessage(e.what());
        return false;
    }

    size_t position = 0;  // of a syntax error: one past the last character read
    std::string message;  // empty: the text nests too deep (or no error)
    bool tooDeep = false;

private:
    // One entry per container still open, innermost last. value points into the tree under
    // construction. It stays valid because only the innermost container grows: an array that might
    // move its elements gets a new one only after the previous element has been closed and popped.
    struct Open_ {
        json* value;
        uint32_t nesting;
    };

    // Puts a value where the parser stands and answers its address in the tree: the root when
    // nothing is open, the end of an open array, or the slot of key_ in an open object. A key
    // given twice finds its old slot again, so the later value replaces the earlier one.
    json* Place(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool Add(json&& value) {
        Place(std::move(value));
        return true;
    }
    bool Open(json&& container) {
        uint32_t nesting = 1;
        if (!stack_.empty()) {
            const Open_& parent = stack_.back();
            // A list of objects directly in an object restarts the count at 0. The root object has
            // nesting 1, its object list 0, an object in that list 1 again, so chains of objects
            // may go as deep as they like. Any other container counts one more than its parent: a
            // list of points in an object has 2 and each point in it 3.
            nesting = parent.value->is_object() && container.is_array() && IsObjectList(key_) ? 0 : parent.nesting + 1;
        }
        // The check comes before Place, so the container that is too deep is not added to the
        // tree. No message is set on this way out; tooDeep tells ParseJson to write its own.
        if (nesting > kMaxNesting) {
            tooDeep = true;
            return false;
        }
        // Place runs before the push and so still sees the parent on top of the stack. The address
        // it answers becomes the new innermost container.
        stack_.push_back({Place(std::move(container)), nesting});
        return true;
    }
    bool Close() {
        stack_.pop_back();
        return true;
    }

    json& root_;
    std::vector<Open_> stack_;
    std::string key_;
};

// An input iterator over the text that remembers how far the parser has read, so that an error
// the parser does not position (nesting too deep) can still name its line and column.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // The count lives outside the iterator, because the parser takes its iterators by value and
    // ParseJson could not read a member of the parser's copy. The counter must outlive the parse.
    CountingIterator(const char* at, size_t* read) : at_(at), read_(read) {}
    reference operator*() const { return *at_; }
    CountingIterator& operator++() {
        ++at_;
        ++*read_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
    bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

private:
    const char* at_;
    size_t* read_;
};

// Turns the text into a tree or ends in Fail, which does not return. The parser runs in its strict
// mode, so text left over after the first value is a syntax error too.
json ParseJson(std::string_view text) {
    json root;
    DomBuilder builder(root);
    size_t read = 0;
    const bool ok = json::sax_parse(CountingIterator(text.data(), &read),
                                    CountingIterator(text.data() + text.size(), &read), &builder);
    // This has to be asked before ok, since a parse stopped for its depth also answers false but
    // leaves position and message unset.
    if (builder.tooDeep) {
        const size_t at = read > 0 ? read - 1 : 0;  // the bracket that opened one level too many
        Fail(LineColumn(text, at), "values nested more than " + std::to_string(kMaxNesting) +
                                       " levels deep (only lists of objects may nest deeper)");
    }
    if (!ok) {
        const size_t at = builder.position > 0 ? builder.position - 1 : 0;  // the last character read
        Fail(LineColumn(text, at), builder.message.empty() ? "not a JSON text" : builder.message);
    }
    return root;
}

// ---- values

std::string Kind(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: return "nothing";
    // Signed and unsigned integers both end here as "an integer". A number written as 2.0 or 1e3
    // is stored as floating point, so it is called fractional although its value is whole.
    default: return v.is_number_float() ? "a fractional number" : "an integer";
    }
}

// The Expect functions hand back their argument, so a caller can check a value and bind or use it
// in one expression.
const json& ExpectObject(const json& v, const Path& path) {
    if (!v.is_object()) Fail(path, "expected an object, found " + Kind(v));
    return v;
}

const json& ExpectArray(const json& v, const Path& path) {
    if (!v.is_array()) Fail(path, "expected an array, found " + Kind(v));
    return v;
}

// Checks the count of the elements and not their kind; the ReadDouble call for each element
// refuses one that is no number, with the element's own path.
const json& ExpectArrayOf(const json& v, const Path& path, size_t size) {
    ExpectArray(v, path);
    if (v.size() != size)
        Fail(path, "expected an array of " + std::to_string(size) + " numbers, found " + std::to_string(v.size()) +
                       " elements");
    return v;
}

// Ends at the first unknown key. The tree keeps its keys sorted, so with several unknown keys the
// alphabetically first is named, not the one that comes first in the file.
void CheckKeys(const json& object, const Path& path, std::initializer_list<const char*> known) {
    for (const auto& [key, value] : object.items()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (found) continue;
        std::string list;
        for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
        Fail(path.Key(key), "unknown key " + Quoted(key) + " here (known keys: " + list + ")");
    }
}

// Null means that the key is absent; a key with the JSON value null gives a pointer to that value.
// Callers rely on the difference, for example for "active". The pointer leads into the tree and is
// good as long as the tree is.
const json* Find(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A number's nearest double; the integer -0 (the only signed integer zero) is -0.0.
double NumberValue(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) return -0.0;
    return v.get<double>();  // integers convert to the nearest double
}

double ReadDouble(const json& v, const Path& path) {
    if (v.is_number()) return NumberValue(v);
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (auto special = SpecialValue(text)) return *special;
        // The hexadecimal form gives the bit pattern itself: "0x3ff0000000000000" is 1.0. It can
        // carry values that decimal JSON has no way to write, such as one particular NaN.
        if (auto bits = HexBits(text, 16)) return std::bit_cast<double>(*bits);
        Fail(path, "the string " + Quoted(text) +
                       " is no number (write \"nan\", \"inf\", \"-inf\" or \"0x\" and 16 hex digits)");
    }
    Fail(path, "expected a number, found " + Kind(v));
}

// A 32-bit field takes the number's nearest 64-bit value, then that value's nearest 32-bit value.
float ReadFloat(const json& v, const Path& path) {
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (auto special = SpecialValue(text)) return static_cast<float>(*special);
        // Here the pattern is the 32-bit one, so "0x3f800000" is 1.0. The 16-digit form of a
        // double is refused for such a field.
        if (auto bits = HexBits(text, 8)) return std::bit_cast<float>(static_cast<uint32_t>(*bits));
        Fail(path, "the string " + Quoted(text) +
                       " is no number (write \"nan\", \"inf\", \"-inf\" or \"0x\" and 8 hex digits)");
    }
    if (!v.is_number()) Fail(path, "expected a number, found " + Kind(v));
    return NearestFloat(NumberValue(v));
}

// Accepts numbers written as integers; 2.0 is refused, and so is an integer too large for 64 bits,
// which the parser stores as floating point. Non-negative numbers arrive unsigned and are compared
// with hi alone, so a caller must pass lo no greater than 0 and hi no less than 0.
int64_t ReadInteger(const json& v, const Path& path, int64_t lo, int64_t hi) {
    bool inRange = false;
    int64_t value = 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // Compared before the conversion to a signed type: 18446744073709551615 would turn into -1
        // there and could slip into a range that allows negative numbers.
        inRange = u <= static_cast<uint64_t>(hi);
        value = inRange ? static_cast<int64_t>(u) : 0;
    } else if (v.is_number_integer()) {
        value = v.get<int64_t>();
        inRange = value >= lo && value <= hi;
    } else {
        Fail(path, "expected an integer, found " + Kind(v));
    }
    if (!inRange)
        Fail(path,
             "the integer " + Brief(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
    return value;
}

int32_t ReadInt32(const json& v, const Path& path) {
    return static_cast<int32_t>(ReadInteger(v, path, INT32_MIN, INT32_MAX));
}

// An absent key and an explicit null both mean no text. An empty string is a text, so an object
// named "" stays distinct from one without a name.
std::optional<std::string> ReadOptionalText(const json* v, const Path& path) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) Fail(path, "expected a string or null, found " + Kind(*v));
    return v->get<std::string>();
}

bool ReadBool(const json& v, const Path& path) {
    if (!v.is_boolean()) Fail(path, "expected true or false, found " + Kind(v));
    return v.get<bool>();
}

// ---- the description

enum class Link { Top, Child, Cache, DeformCache };

// One record serves every tag type, and a reader fills just the fields of its own type. The
// optionals keep "no data" apart from "empty data", which BuildTag passes on to the scene.
// material is an index into the file's materials, since no Material exists while the file is being
// read.
struct TagDesc {
    int32_t type = 0;
    std::optional<std::string> name;
    std::vector<PolygonUvw> uvw;
    std::optional<std::vector<int16_t>> normalValues;
    int32_t entryCount = 0, entrySize = 0;
    bool perPoint = true;
    std::optional<std::vector<float>> colourValues;
    std::optional<size_t> material;
    std::optional<std::string> restriction;
    bool settings = true;
    std::optional<std::vector<int32_t>> selection;
};

// A flat record without pointers to other objects: the hierarchy is held in link and owner alone.
// points and polygons left empty as optionals mean that the object has no such data, which is not
// the same as a list of length 0.
struct ObjectDesc {
    int32_t type = 0;
    std::optional<std::string> name;
    Matrix local = Matrix::Identity();
    std::optional<std::vector<Vec3>> points;
    std::optional<std::vector<Polygon>> polygons;
    std::vector<TagDesc> tags;
    Link link = Link::Top;
    size_t owner = 0;  // document index for Top, else the index of the owning object
};

// The id serves references inside the file and is not handed to the scene; Build passes on the
// name and the colour.
struct MaterialDesc {
    std::optional<std::string> id, name;
    std::optional<std::array<float, 4>> colour;
};

// The whole content of a file, checked but not yet built. active unset while there are documents
// means that none of them is active.
struct FileDesc {
    std::vector<MaterialDesc> materials;
    size_t documents = 0;
    std::optional<size_t> active;
    std::vector<ObjectDesc> objects;  // every owner comes before what it owns
};

struct NamedType {
    const char* name;
    int32_t type;
};
constexpr NamedType kObjectTypes[] = {{"polygon", type::PolygonObject}, {"null", type::NullObject}};
constexpr NamedType kTagTypes[] = {{"uvw", type::UvwTag},
                                   {"normal", type::NormalTag},
                                   {"colour", type::VertexColourTag},
                                   {"texture", type::TextureTag},
                                   {"selection", type::PolygonSelectionTag}};

// A name from the table and its number give the same result, so later code looks at the number
// alone. A number that is not in the table is accepted as it is, provided that it fits 32 bits.
template <size_t N>
int32_t ReadType(const json& v, const Path& path, const NamedType (&names)[N]) {
    if (v.is_string()) {
        for (const NamedType& n : names)
            if (v.get_ref<const std::string&>() == n.name) return n.type;
        std::string list;
        for (const NamedType& n : names) list += (list.empty() ? "" : ", ") + Quoted(n.name);
        Fail(path, "unknown type " + Brief(v) + " (known names: " + list + "; or give the type number)");
    }
    if (!v.is_number_integer()) Fail(path, "expected a type name or number, found " + Kind(v));
    return ReadInt32(v, path);
}

template <size_t N>
std::optional<const char*> TypeName(int32_t type, const NamedType (&names)[N]) {
    for (const NamedType& n : names)
        if (n.type == type) return n.name;
    return std::nullopt;
}

// Good for one Read: the description is moved out at the end, while ids_ and paths_ keep what they
// gathered. The tree given to Read must stay alive until it returns, because the pending lists
// point into it.
class FileReader {
public:
    FileDesc Read(const json& root);

private:
    void ReadMaterials(const json& list, const Path& path);
    void ReadObjects(const json& list, const Path& path, Link link, size_t owner);
    void ReadObject(const json& v, const Path& path, ObjectDesc& object);
    void ReadTag(const json& v, const Path& path, TagDesc& tag);
    void ReadUvwTag(const json& v, const Path& path, TagDesc& tag);
    void ReadNormalTag(const json& v, const Path& path, TagDesc& tag);
    void ReadColourTag(const json& v, const Path& path, TagDesc& tag);
    void ReadTextureTag(const json& v, const Path& path, TagDesc& tag);
    void ReadSelectionTag(const json& v, const Path& path, TagDesc& tag);
    size_t ReadMaterialReference(const json& v, const Path& path);

    // Lists of objects still to read, breadth first; their paths live in paths_.
    struct Pending {
        const json* list;
        const Path* path;
        Link link;
        size_t owner;
    };
    void Later(const json& list, const Path& path, Link link, size_t owner);

    FileDesc desc_;
    std::unordered_map<std::string, size_t> ids_;  // material ids and their indices
    std::deque<Pending> pending_;
    std::deque<Path> paths_;  // a deque keeps the addresses the later paths point to
};

// The path is often a temporary of the caller, so it is copied into paths_ before anything takes
// its address. The kind of the list is checked at once, while its contents wait for their turn; a
// wrong kind is therefore reported before faults inside lists queued earlier.
void FileReader::Later(const json& list, const Path& path, Link link, size_t owner) {
    paths_.push_back(path);
    ExpectArray(list, paths_.back());
    pending_.push_back({&list, &paths_.back(), link, owner});
}

FileDesc FileReader::Read(const json& root) {
    const Path top;
    ExpectObject(root, top);
    CheckKeys(root, top, {"version", "materials", "documents", "active", "objects"});
    // A file without a version is read as version 1. Any other number is refused, 0 included.
    if (const json* version = Find(root, "version");
        version && ReadInteger(*version, top.Key("version"), 0, INT32_MAX) != 1)
        Fail(top.Key("version"), "this reader knows version 1 only, found " + Brief(*version));
    // Materials are read before any object, whatever the order of the keys in the file, so that
    // ids_ and the material count are complete when a texture tag refers to them.
    if (const json* materials = Find(root, "materials")) ReadMaterials(*materials, top.Key("materials"));

    const json* documents = Find(root, "documents");
    const json* objects = Find(root, "objects");
    const json* active = Find(root, "active");
    if (documents && objects)
        Fail(top.Key("objects"), "give either \"documents\" or \"objects\" (one active document), not both");
    // The paths of queued lists hang on this stored copy of the root path. Adding to the end of a
    // deque leaves references to its elements valid, so root_ and the references taken below
    // survive the later additions.
    paths_.push_back(top);
    const Path& root_ = paths_.back();
    if (objects) {
        if (active)
            Fail(top.Key("active"), "\"active\" goes with \"documents\"; \"objects\" makes one active document");
        desc_.documents = 1;
        desc_.active = 0;
        Later(*objects, root_.Key("objects"), Link::Top, 0);
    } else if (documents) {
        const Path list = top.Key("documents");
        ExpectArray(*documents, list);
        desc_.documents = documents->size();
        paths_.push_back(root_.Key("documents"));
        const Path& stored = paths_.back();
        for (size_t d = 0; d < documents->size(); ++d) {
            paths_.push_back(stored.At(d));
            const Path& at = paths_.back();
            const json& document = ExpectObject((*documents)[d], at);
            CheckKeys(document, at, {"objects"});
            // A document without "objects" is an empty document. Its number d is kept as the owner
            // of the list, so that Build can find the document again.
            if (const json* chain = Find(document, "objects")) Later(*chain, at.Key("objects"), Link::Top, d);
        }
        // With "documents", an index picks the active one, an explicit null leaves active unset,
        // and an absent key picks document 0 if there is one. For a file of two documents, 0 and 1
        // are accepted and 2 is refused.
        if (active && !active->is_null()) {
            desc_.active = static_cast<size_t>(ReadInteger(*active, top.Key("active"), 0, INT32_MAX));
            if (*desc_.active >= desc_.documents)
                Fail(top.Key("active"), "there is no document " + Brief(*active) + " (the file has " +
                                            std::to_string(desc_.documents) + ")");
        } else if (!active && desc_.documents > 0) {
            desc_.active = 0;
        }
    } else if (active) {
        // This refuses "active" even when its value is null, because the test is for the key and
        // not for its value.
        Fail(top.Key("active"), "there are no documents");
    }
    // ReadObjects queues the lists that its objects own, so the loop runs until the deepest level
    // has been read. A queue instead of recursion keeps the depth of the hierarchy off the call
    // stack. The entry is copied because pop_front destroys it.
    while (!pending_.empty()) {
        const Pending next = pending_.front();
        pending_.pop_front();
        ReadObjects(*next.list, *next.path, next.link, next.owner);
    }
    return std::move(desc_);
}

void FileReader::ReadMaterials(const json& list, const Path& path) {
    ExpectArray(list, path);
    for (size_t i = 0; i < list.size(); ++i) {
        const Path at = path.At(i);
        const json& m = ExpectObject(list[i], at);
        CheckKeys(m, at, {"id", "name", "colour"});
        MaterialDesc material;
        material.id = ReadOptionalText(Find(m, "id"), at.Key("id"));
        material.name = ReadOptionalText(Find(m, "name"), at.Key("name"));
        if (const json* colour = Find(m, "colour"); colour && !colour->is_null()) {
            const Path c = at.Key("colour");
            // Counted here and not through ExpectArrayOf so that the message can say what the four
            // numbers are.
            if (ExpectArray(*colour, c).size() != 4)
                Fail(c, "expected 4 numbers (r, g, b, a), found " + std::to_string(colour->size()));
            material.colour.emplace();
            for (size_t k = 0; k < 4; ++k) (*material.colour)[k] = ReadFloat((*colour)[k], c.At(k));
        }
        // The index stored for the id is the current length of the list, which is where this
        // material lands two lines further down. A second use of an id is refused because a
        // reference to it would be ambiguous; a material without an id can be referred to by its
        // index.
        if (material.id && !ids_.emplace(*material.id, desc_.materials.size()).second)
            Fail(at.Key("id"), "the id " + Quoted(*material.id) + " is used twice");
        desc_.materials.push_back(std::move(material));
    }
}

// Appends one record per object and queues what it owns. For a top level of A and B where A has a
// cache C, the records come out as A, B, C with the indices 0, 1, 2, and C names owner 0.
void FileReader::ReadObjects(const json& list, const Path& path, Link link, size_t owner) {
    for (size_t i = 0; i < list.size(); ++i) {
        ObjectDesc object;
        object.link = link;
        object.owner = owner;
        // Stored and not local, because the paths of the lists queued below refer to it long after
        // this call has returned.
        paths_.push_back(path.At(i));
        const Path& at = paths_.back();
        ReadObject(list[i], at, object);
        desc_.objects.push_back(std::move(object));
        // The index is taken after the append and before the owned lists are queued, which is what
        // guarantees that an owner precedes everything it owns.
        const size_t self = desc_.objects.size() - 1;
        const json& v = list[i];
        // This order decides which list is queued first and so which fault is met first when
        // several lists have one; the order of the keys in the file plays no part.
        const std::pair<const char*, Link> owned[] = {
            {"cache", Link::Cache}, {"deformCache", Link::DeformCache}, {"children", Link::Child}};
        for (const auto& [key, kind] : owned)
            if (const json* chain = Find(v, key)) Later(*chain, at.Key(key), kind, self);
    }
}

// Reads everything that belongs to the object itself. "children", "cache" and "deformCache" are
// only let through as known keys; ReadObjects queues them after the record has its index.
void FileReader::ReadObject(const json& v, const Path& path, ObjectDesc& object) {
    ExpectObject(v, path);
    CheckKeys(v, path, {"type", "name", "matrix", "points", "polygons", "tags", "children", "cache", "deformCache"});
    const json* type = Find(v, "type");
    if (!type) Fail(path, "an object needs a \"type\" (\"polygon\", \"null\" or a type number)");
    object.type = ReadType(*type, path.Key("type"), kObjectTypes);
    object.name = ReadOptionalText(Find(v, "name"), path.Key("name"));
    if (const json* m = Find(v, "matrix")) {
        const Path at = path.Key("matrix");
        ExpectArrayOf(*m, at, 12);
        // The twelve numbers go into the matrix in file order. Without the key the identity from
        // ObjectDesc remains.
        for (size_t i = 0; i < 12; ++i) object.local.v[i] = ReadDouble((*m)[i], at.At(i));
    }
    if (const json* points = Find(v, "points")) {
        const Path at = path.Key("points");
        ExpectArray(*points, at);
        if (points->size() > static_cast<size_t>(INT32_MAX)) Fail(at, "too many points");
        // Made as soon as the key is there, so an empty list gives an object with zero points and
        // an absent key one without point data. The same holds for polygons below.
        object.points.emplace();
        for (size_t i = 0; i < points->size(); ++i) {
            const Path p = at.At(i);
            const json& xyz = ExpectArrayOf((*points)[i], p, 3);
            // A braced list is evaluated from left to right, so the first bad coordinate of a
            // point is the one reported.
            object.points->push_back(
                {ReadDouble(xyz[0], p.At(0)), ReadDouble(xyz[1], p.At(1)), ReadDouble(xyz[2], p.At(2))});
        }
    }
    if (const json* polygons = Find(v, "polygons")) {
        const Path at = path.Key("polygons");
        ExpectArray(*polygons, at);
        object.polygons.emplace();
        for (size_t i = 0; i < polygons->size(); ++i) {
            const Path p = at.At(i);
            const json& corners = ExpectArray((*polygons)[i], p);
            if (corners.size() != 3 && corners.size() != 4)
                Fail(p, "a polygon is 3 point indices (a triangle) or 4, found " + std::to_string(corners.size()));
            int32_t c[4];
            for (size_t k = 0; k < corners.size(); ++k) c[k] = ReadInt32(corners[k], p.At(k));
            // A triangle is stored as four corners with the last one repeated: [5, 6, 7] becomes
            // 5, 6, 7, 7.
            if (corners.size() == 3) c[3] = c[2];
            object.polygons->push_back({c[0], c[1], c[2], c[3]});
        }
    }
    if (const json* tags = Find(v, "tags")) {
        const Path at = path.Key("tags");
        ExpectArray(*tags, at);
        for (size_t i = 0; i < tags->size(); ++i) {
            TagDesc tag;
            ReadTag((*tags)[i], at.At(i), tag);
            object.tags.push_back(std::move(tag));
        }
    }
}

// The type has to be known first, because it decides which other keys are allowed; each
// specialised reader checks the keys against its own list. A type without a reader here may carry
// a name and nothing else.
void FileReader::ReadTag(const json& v, const Path& path, TagDesc& tag) {
    ExpectObject(v, path);
    const json* type = Find(v, "type");
    if (!type)
        Fail(path,
             "a tag needs a \"type\" (\"uvw\", \"normal\", \"colour\", \"texture\", \"selection\" or a type number)");
    tag.type = ReadType(*type, path.Key("type"), kTagTypes);
    tag.name = ReadOptionalText(Find(v, "name"), path.Key("name"));
    switch (tag.type) {
    case type::UvwTag: return ReadUvwTag(v, path, tag);
    case type::NormalTag: return ReadNormalTag(v, path, tag);
    case type::VertexColourTag: return ReadColourTag(v, path, tag);
    case type::TextureTag: return ReadTextureTag(v, path, tag);
    case type::PolygonSelectionTag: return ReadSelectionTag(v, path, tag);
    default: CheckKeys(v, path, {"type", "name"});
    }
}

void FileReader::ReadUvwTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "entries"});
    const json* entries = Find(v, "entries");
    // Leaving "entries" out and giving an empty list have the same result, since uvw is a plain
    // list and not an optional one.
    if (!entries) return;
    const Path at = path.Key("entries");
    ExpectArray(*entries, at);
    for (size_t i = 0; i < entries->size(); ++i) {
        const Path e = at.At(i);
        const json& values = ExpectArrayOf((*entries)[i], e, 12);
        PolygonUvw uvw;
        for (size_t k = 0; k < 12; ++k) uvw.v[k] = ReadDouble(values[k], e.At(k));
        tag.uvw.push_back(uvw);
    }
}

// The plug-in may read entryCount × entrySize bytes of the data, so with data the values must
// cover that many (a host's block holds exactly that); without data the two can be anything.
void FileReader::ReadNormalTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "values", "entryCount", "entrySize"});
    const json* values = Find(v, "values");
    const json* count = Find(v, "entryCount");
    const json* size = Find(v, "entrySize");
    // Read before the values because the entry count may be derived from it. The default of 24
    // bytes is twelve 16-bit values per entry.
    tag.entrySize = size ? ReadInt32(*size, path.Key("entrySize")) : 24;
    if (values) {
        const Path at = path.Key("values");
        ExpectArray(*values, at);
        tag.normalValues.emplace();
        for (size_t i = 0; i < values->size(); ++i)
            tag.normalValues->push_back(
                static_cast<int16_t>(ReadInteger((*values)[i], at.At(i), INT16_MIN, INT16_MAX)));
    }
    // Two bytes per value, in 64 bits. A tag without values has 0 bytes, and neither check below
    // applies to it.
    const int64_t bytes = values ? 2 * static_cast<int64_t>(values->size()) : 0;
    if (count) {
        tag.entryCount = ReadInt32(*count, path.Key("entryCount"));
    } else if (values) {
        // Without a count the values must divide evenly: 24 values are 48 bytes, which makes 2
        // entries of 24 bytes, while 13 values are 26 bytes and are refused. The test for a size
        // of 0 or less comes first, since the remainder by 0 is undefined.
        if (tag.entrySize <= 0 || bytes % tag.entrySize != 0)
            Fail(path.Key("values"), "the " + std::to_string(bytes) + " bytes of values are no whole number of " +
                                         std::to_string(tag.entrySize) + "-byte entries; give \"entryCount\"");
        tag.entryCount = static_cast<int32_t>(bytes / tag.entrySize);
    }
    // The product is formed in 64 bits because two 32-bit factors can exceed 32: 100000 × 100000
    // is 10000000000. With 12 values (24 bytes) and the default size, a count of 1 passes and a
    // count of 2, needing 48 bytes, is refused.
    if (values && static_cast<int64_t>(tag.entryCount) * tag.entrySize > bytes)
        Fail(path.Key("values"), "the values hold " + std::to_string(bytes) +
                                     " bytes, fewer than entryCount × entrySize = " + std::to_string(tag.entryCount) +
                                     " × " + std::to_string(tag.entrySize) +
                                     " (leave \"values\" out for a tag without data)");
}

void FileReader::ReadColourTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "mode", "values"});
    const json* mode = Find(v, "mode");
    if (!mode) Fail(path, "a colour tag needs a \"mode\": \"point\" or \"corner\"");
    // A mode that is not a string at all equals neither word and is refused here as well, so no
    // separate check of its kind is needed.
    if (*mode != "point" && *mode != "corner")
        Fail(path.Key("mode"), "expected \"point\" or \"corner\", found " + Brief(*mode));
    tag.perPoint = *mode == "point";
    const json* values = Find(v, "values");
    if (!values) return;
    const Path at = path.Key("values");
    ExpectArray(*values, at);
    tag.colourValues.emplace();
    for (size_t i = 0; i < values->size(); ++i) tag.colourValues->push_back(ReadFloat((*values)[i], at.At(i)));
    // The length is tested after the values have been read, so a bad number is reported before a
    // wrong count. Eight values are two points and pass, six are refused; an empty list passes and
    // gives a tag that has data of length 0.
    if (tag.perPoint && values->size() % 4 != 0)
        Fail(at, "a per-point colour tag holds 4 values (RGBA) per point; found " + std::to_string(values->size()) +
                     ", no multiple of 4");
    if (!tag.perPoint && values->size() % 16 != 0)
        Fail(at, "a per-corner colour tag holds 16 values (RGBA of corners a, b, c, d) per polygon; found " +
                     std::to_string(values->size()) + ", no multiple of 16");
}

// A string is looked up as an id and nothing else, so "0" does not mean the first material; the
// number 0 does. Both ways give an index that is valid in desc_.materials and, after Build, in the
// built materials.
size_t FileReader::ReadMaterialReference(const json& v, const Path& path) {
    const size_t count = desc_.materials.size();
    if (v.is_string()) {
        if (auto it = ids_.find(v.get_ref<const std::string&>()); it != ids_.end()) return it->second;
        Fail(path, "no material has the id " + Brief(v));
    }
    if (!v.is_number_integer()) Fail(path, "expected a material id, a material index or null, found " + Kind(v));
    const int64_t index = ReadInteger(v, path, 0, INT32_MAX);
    if (static_cast<size_t>(index) >= count)
        Fail(path, "there is no material " + Brief(v) + " (the file has " + std::to_string(count) + ")");
    return static_cast<size_t>(index);
}

void FileReader::ReadTextureTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "material", "restriction", "settings"});
    // An absent material and null both leave the tag without one.
    if (const json* m = Find(v, "material"); m && !m->is_null())
        tag.material = ReadMaterialReference(*m, path.Key("material"));
    tag.restriction = ReadOptionalText(Find(v, "restriction"), path.Key("restriction"));
    if (const json* s = Find(v, "settings")) tag.settings = ReadBool(*s, path.Key("settings"));
}

void FileReader::ReadSelectionTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "selection"});
    const json* s = Find(v, "selection");
    // Absent or null means a tag without any selection, while an empty list is a selection that
    // holds nothing. Indices keep their order and repeats as far as the description goes.
    if (!s || s->is_null()) return;
    const Path at = path.Key("selection");
    ExpectArray(*s, at);
    tag.selection.emplace();
    for (size_t i = 0; i < s->size(); ++i) tag.selection->push_back(ReadInt32((*s)[i], at.At(i)));
}

// ---- building

template <class T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Makes the tag through the scene's function for its type and then sets what that call does not
// carry. materials must be in file order, since d.material indexes it.
void BuildTag(Scene& scene, Object* object, const TagDesc& d, const std::vector<Material*>& materials) {
    Tag* tag = nullptr;
    switch (d.type) {
    case type::UvwTag: tag = scene.AddUvwTag(object, d.uvw); break;
    case type::NormalTag:
        tag = scene.AddNormalTag(object, d.normalValues.value_or(std::vector<int16_t>{}), d.entryCount, d.entrySize);
        // The call above gets an empty list both for absent and for empty values, so the
        // difference has to be restored here. The colour tag needs the same step.
        tag->hasData = d.normalValues.has_value();
        break;
    case type::VertexColourTag:
        tag = scene.AddColourTag(object, d.perPoint, d.colourValues.value_or(std::vector<float>{}));
        tag->hasData = d.colourValues.has_value();
        break;
    case type::TextureTag:
        tag = scene.AddTextureTag(object, d.material ? materials[*d.material] : nullptr, d.restriction);
        tag->hasSettings = d.settings;
        break;
    case type::PolygonSelectionTag: tag = scene.AddSelectionTag(object, d.name, d.selection); break;
    default: tag = scene.AddTag(object, d.type);
    }
    tag->name = d.name;
}

// The first object becomes the head of the owner's chain, which is why the pointer is taken by
// reference; later ones are hung on that head as siblings.
void AppendTo(Object*& first, Scene& scene, Object* object) {
    if (first == nullptr) first = object;
    else scene.AddSibling(first, object);
}

// Builds in the order the references need: materials for the texture tags, documents for the
// top-level objects, then the objects. Indices of the description are used directly in contents,
// so contents must be empty on entry.
void Build(const FileDesc& desc, Scene& scene, SceneContents& contents) {
    for (const MaterialDesc& m : desc.materials) {
        contents.materials.push_back(scene.NewMaterial(m.name));
        contents.materials.back()->colour = m.colour;
    }
    for (size_t d = 0; d < desc.documents; ++d) contents.documents.push_back(scene.AddDocument(false));
    if (desc.documents > 0) {
        // An unset active sets the scene's active document to null. A file without documents skips
        // this block and leaves the scene's active document alone.
        contents.active = desc.active ? contents.documents[*desc.active] : nullptr;
        scene.SetActive(contents.active);
    }
    std::vector<Object*> built;
    built.reserve(desc.objects.size());
    // One pass is enough because each owner comes before what it owns: built[d.owner] is already
    // filled when it is needed, and siblings are added in file order.
    for (const ObjectDesc& d : desc.objects) {
        Object* object = scene.NewObject(d.type, d.name);
        object->local = d.local;
        object->points = d.points;
        object->polygons = d.polygons;
        for (const TagDesc& t : d.tags) BuildTag(scene, object, t, contents.materials);
        switch (d.link) {
        case Link::Top: scene.AddTop(contents.documents[d.owner], object); break;
        case Link::Child: scene.AddChild(built[d.owner], object); break;
        case Link::Cache: AppendTo(built[d.owner]->cache, scene, object); break;
        case Link::DeformCache: AppendTo(built[d.owner]->deformCache, scene, object); break;
        }
        built.push_back(object);
    }
}

std::string Message(const std::string& fileName, const FileError& e) {
    return fileName + ": " + (e.where.empty() ? "" : e.where + ": ") + e.what;
}

}  // namespace

bool LoadSceneTextThroughDom(std::string_view text, const std::string& fileName, Scene& scene, SceneContents* contents,
                             std::string* error) {
    FileDesc desc;
    try {
        // The tree is a temporary that lives to the end of this statement, long enough for the
        // pointers FileReader keeps into it. The scene is not touched before the whole description
        // has been read, so a refused file leaves it as it was.
        desc = FileReader().Read(ParseJson(text));
    } catch (const FileError& e) {
        if (error) *error = Message(fileName, e);
        return false;
    } catch (const std::exception& e) {  // out of memory, or a JSON accessor this reader did not guard
        if (error) *error = fileName + ": cannot read the scene: " + e.what();
        return false;
    }
    SceneContents built;
    Build(desc, scene, built);
    // Handed over on success only; after a refusal the caller's contents are unchanged.
    if (contents) *contents = std::move(built);
    return true;
}

namespace {

// "line L" of a message whose place is a line and column, or empty. The column is left out: one
// parser names the start of the token at fault, the other the last character it read of it.
std::string TextPlace(const std::string& message) {
    const size_t start = message.find(": ");
    if (start == std::string::npos || message.compare(start + 2, 5, "line ") != 0) return {};
    const size_t end = message.find(", column", start + 2);
    return message.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
}

bool AboutAString(const std::string& message) {
    // A plain search for the words, so "expected a number, found a string" counts as well as a
    // fault inside a string.
    return message.find("string") != std::string::npos || message.find("UTF-8") != std::string::npos;
}

// Whether some object of the JSON text gives a key twice. The tree reader keeps only the last
// value of such a key, so it may never meet a fault the stream reader meets in an earlier one.
bool HasKeyTwice(std::string_view text) {
    struct Keys : nlohmann::json_sax<nlohmann::json> {
        // Arrays get an entry too, which stays empty, so that every closing bracket can pop one. A
        // key is compared with the keys of its own object alone: {"a": {"a": 1}} has no key twice.
        std::vector<std::vector<std::string>> open;  // per open container: the keys of an object
        bool twice = false;
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t&) override { return true; }
        bool string(string_t&) override { return true; }
        bool binary(binary_t&) override { return true; }
        bool start_object(std::size_t) override {
            open.emplace_back();
            return true;
        }
        bool key(string_t& key) override {
            std::vector<std::string>& keys = open.back();
            twice = std::find(keys.begin(), keys.end(), key) != keys.end();
            keys.push_back(key);
            return !twice;  // stops the parse at the first key given twice
        }
        bool end_object() override {
            open.pop_back();
            return true;
        }
        bool start_array(std::size_t) override {
            open.emplace_back();
            return true;
        }
        bool end_array() override {
            open.pop_back();
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    } keys;
    // The last argument turns strict mode off, so the parse ends after the first value and ignores
    // what follows. A syntax error ends it as well, and the answer then covers the part read so
    // far.
    nlohmann::json::sax_parse(text.begin(), text.end(), &keys, nlohmann::json::input_format_t::json, false);
    return keys.twice;
}

}  // namespace

std::optional<std::string> ReadersDisagree(std::string_view text) {
    host().Reset();
    SceneContents stream, tree;
    std::string streamError, treeError;
    const bool streamTakes = LoadSceneText(text, "file.json", host().scene, &stream, &streamError);
    // Written out before the reset below, since the contents refer to objects of the scene that
    // the reset empties.
    const std::string streamWritten = streamTakes ? WriteSceneText(stream) : "";
    host().Reset();
    const bool treeTakes = LoadSceneTextThroughDom(text, "file.json", host().scene, &tree, &treeError);
    const std::string treeWritten = treeTakes ? WriteSceneText(tree) : "";
    host().Reset();
    // Refused by LoadSceneText only: a key given twice (the tree reader lets the last one win, so
    // that it may also miss a fault of the earlier value, which the stream reader meets first),
    // a NUL byte after the value (the tree reader stops reading there).
    if (!streamTakes && (streamError.find("is given twice") != std::string::npos ||
                         streamError.find("a NUL byte") != std::string::npos || (treeTakes && HasKeyTwice(text))))
        return std::nullopt;
    if (streamTakes != treeTakes)
        return streamTakes ? "only the stream reader takes it; the tree reader: " + treeError
                           : "only the tree reader takes it; the stream reader: " + streamError;
    if (streamTakes) {
        // Two accepted files are compared through their written form, so a difference counts as
        // far as WriteSceneText shows it.
        if (streamWritten == treeWritten) return std::nullopt;
        return "the scenes differ:\n" + streamWritten + "\n----\n" + treeWritten;
    }
    const std::string place = TextPlace(streamError), treePlace = TextPlace(treeError);
    // Both faults must be placed in the text, or neither. Two faults placed by a path both give an
    // empty place and count as equal; their paths and wording are not compared.
    const bool sameKind = place.empty() == treePlace.empty();
    const bool samePlace = place == treePlace || AboutAString(streamError) || AboutAString(treeError);
    if (sameKind && samePlace) return std::nullopt;
    return "different faults:\n" + streamError + "\n" + treeError;
}

}  // namespace standin
