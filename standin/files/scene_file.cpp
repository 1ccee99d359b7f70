// Scene files: JSON → a flat description of the scene (every check happens here) → the host's
// scene. The description is built first so that a bad file leaves the scene untouched, and it is
// flat (objects in breadth-first order, each naming its owner) so that neither reading nor
// building recurses along the hierarchy.
#include "scene_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {
namespace {

using json = nlohmann::json;

// ---- errors

struct FileError {
    std::string where;  // JSON path or "line L, column C"
    std::string what;
};

// Where an element sits in the file, e.g. objects[2].tags[0].material: a chain of small values
// (on the stack, or in the reader's list for the objects still to read) that is turned into text
// only for a message, so that reading costs nothing per element and nothing per level of depth.
std::string Quoted(const std::string& text);

// A key as it stands in a path: a plain name as it is, any other (a space, a line feed, a
// quote, nothing at all) quoted in brackets, so that a path stays one readable line.
std::string KeyStep(std::string_view key) {
    bool plain = !key.empty();
    for (char c : key) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    return plain ? std::string(key) : "[" + Quoted(std::string(key)) + "]";
}

struct Path {
    const Path* parent = nullptr;  // null: the top level
    std::string_view key;          // a member's key; no data: an array element
    size_t index = 0;
    Path Key(std::string_view k) const { return {this, k, 0}; }
    Path At(size_t i) const { return {this, {}, i}; }
    bool IsKey() const { return key.data() != nullptr; }
    // Deep places keep their first and last levels: a message stays short at any depth.
    std::string Render() const {
        if (parent == nullptr) return "(top level)";
        std::vector<const Path*> chain;  // from the top down
        for (const Path* p = this; p->parent; p = p->parent) chain.push_back(p);
        std::reverse(chain.begin(), chain.end());
        // Left out: the steps from `from` up to `to`, both at a key, leaving 2 levels in front
        // and about 6 behind.
        size_t from = 4, to = chain.size() > 12 ? chain.size() - 12 : 0;
        while (to < chain.size() && !chain[to]->IsKey()) ++to;
        const bool cut = to > from + 8 && chain[from]->IsKey();
        std::string text;
        for (size_t n = 0; n < chain.size(); ++n) {
            if (cut && n == from) {
                size_t levels = 0;
                for (size_t k = from; k < to; ++k) levels += chain[k]->IsKey();
                text += " … " + std::to_string(levels) + " levels … ";
                n = to - 1;
                continue;
            }
            const Path& step = *chain[n];
            if (!step.IsKey()) {
                text += "[" + std::to_string(step.index) + "]";
                continue;
            }
            const std::string name = KeyStep(step.key);
            const bool dot = !name.starts_with("[") && !text.empty() && !text.ends_with(" ");
            text += (dot ? "." : "") + name;
        }
        return text;
    }
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw FileError{where, what}; }
[[noreturn]] void Fail(const Path& where, const std::string& what) { throw FileError{where.Render(), what}; }

// Messages quote at most this many bytes of a text from the file.
constexpr size_t kQuoteLimit = 60;

// A text as a JSON string, cut after kQuoteLimit bytes (at a character boundary) so that a
// message stays short whatever the file holds.
std::string Quoted(const std::string& text) {
    if (text.size() <= kQuoteLimit) return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    size_t cut = kQuoteLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return json(text.substr(0, cut)).dump(-1, ' ', false, json::error_handler_t::replace) + "…";
}

std::string Kind(const json& v);

// A value for a message: numbers, booleans and null as written, a text quoted and cut, an array
// or object only by its kind (they may be nested arbitrarily deep).
std::string Brief(const json& v) {
    if (v.is_string()) return Quoted(v.get_ref<const std::string&>());
    if (v.is_structured() || v.is_binary()) return Kind(v);
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() == 0) return "-0";
    return v.dump();
}

// ---- syntax

// Values may nest at most this deep, counted from the closest list of objects ("objects",
// "children", "cache", "deformCache"): the hierarchy itself may be as deep as memory allows,
// but no other value has any use for more than a handful of levels.
constexpr uint32_t kMaxNesting = 64;

bool IsObjectList(const std::string& key) {
    return key == "objects" || key == "children" || key == "cache" || key == "deformCache";
}

std::string LineColumn(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// nlohmann's messages start with "[json.exception.…] " and may repeat the position.
std::string SyntaxMessage(std::string what) {
    if (what.starts_with("[")) {
        const size_t end = what.find("] ");
        if (end != std::string::npos) what.erase(0, end + 2);
    }
    if (what.starts_with("parse error at line")) {
        const size_t colon = what.find(": ");
        if (colon != std::string::npos) what.erase(0, colon + 2);
    }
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
    bool key(std::string& value) {
        key_ = std::move(value);
        return true;
    }
    bool start_object(std::size_t /*size*/) { return Open(json::object()); }
    bool start_array(std::size_t /*size*/) { return Open(json::array()); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t position, const std::string& /*lastToken*/, const json::exception& e) {
        this->position = position;
        message = SyntaxMessage(e.what());
        return false;
    }

    size_t position = 0;  // of a syntax error: one past the last character read
    std::string message;  // empty: the text nests too deep (or no error)
    bool tooDeep = false;

private:
    struct Open_ {
        json* value;
        uint32_t nesting;
    };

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
            nesting = parent.value->is_object() && container.is_array() && IsObjectList(key_) ? 0 : parent.nesting + 1;
        }
        if (nesting > kMaxNesting) {
            tooDeep = true;
            return false;
        }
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

json ParseJson(std::string_view text) {
    json root;
    DomBuilder builder(root);
    size_t read = 0;
    const bool ok = json::sax_parse(CountingIterator(text.data(), &read), CountingIterator(text.data() + text.size(), &read),
                                    &builder);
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
    default: return v.is_number_float() ? "a fractional number" : "an integer";
    }
}

const json& ExpectObject(const json& v, const Path& path) {
    if (!v.is_object()) Fail(path, "expected an object, found " + Kind(v));
    return v;
}

const json& ExpectArray(const json& v, const Path& path) {
    if (!v.is_array()) Fail(path, "expected an array, found " + Kind(v));
    return v;
}

const json& ExpectArrayOf(const json& v, const Path& path, size_t size) {
    ExpectArray(v, path);
    if (v.size() != size)
        Fail(path, "expected an array of " + std::to_string(size) + " numbers, found " + std::to_string(v.size()) +
                       " elements");
    return v;
}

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

const json* Find(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// "0x" and exactly `digits` hexadecimal digits: the bits of the value.
std::optional<uint64_t> HexBits(const std::string& text, size_t digits) {
    if (text.size() != 2 + digits || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    uint64_t bits = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return std::nullopt;
        bits = bits << 4 | static_cast<uint64_t>(d);
    }
    return bits;
}

std::optional<double> SpecialValue(const std::string& text) {
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf" || text == "+inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
    return std::nullopt;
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
        if (auto bits = HexBits(text, 16)) return std::bit_cast<double>(*bits);
        Fail(path, "the string " + Quoted(text) + " is no number (write \"nan\", \"inf\", \"-inf\" or \"0x\" and 16 hex digits)");
    }
    Fail(path, "expected a number, found " + Kind(v));
}

// Rounds to nearest, ties to even, as the conversion does for values in range; beyond the largest
// float the cast itself would be undefined.
float NearestFloat(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfUlpAtMax = 0x1p103;
    if (!(std::fabs(value) > kMax)) return static_cast<float>(value);  // NaN included
    const float sign = std::signbit(value) ? -1.0f : 1.0f;
    return std::fabs(value) >= kMax + kHalfUlpAtMax ? sign * std::numeric_limits<float>::infinity()
                                                    : sign * std::numeric_limits<float>::max();
}

// A 32-bit field takes the number's nearest 64-bit value, then that value's nearest 32-bit value.
float ReadFloat(const json& v, const Path& path) {
    if (v.is_string()) {
        const std::string& text = v.get_ref<const std::string&>();
        if (auto special = SpecialValue(text)) return static_cast<float>(*special);
        if (auto bits = HexBits(text, 8)) return std::bit_cast<float>(static_cast<uint32_t>(*bits));
        Fail(path, "the string " + Quoted(text) + " is no number (write \"nan\", \"inf\", \"-inf\" or \"0x\" and 8 hex digits)");
    }
    if (!v.is_number()) Fail(path, "expected a number, found " + Kind(v));
    return NearestFloat(NumberValue(v));
}

int64_t ReadInteger(const json& v, const Path& path, int64_t lo, int64_t hi) {
    bool inRange = false;
    int64_t value = 0;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        inRange = u <= static_cast<uint64_t>(hi);
        value = inRange ? static_cast<int64_t>(u) : 0;
    } else if (v.is_number_integer()) {
        value = v.get<int64_t>();
        inRange = value >= lo && value <= hi;
    } else {
        Fail(path, "expected an integer, found " + Kind(v));
    }
    if (!inRange)
        Fail(path, "the integer " + Brief(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
    return value;
}

int32_t ReadInt32(const json& v, const Path& path) {
    return static_cast<int32_t>(ReadInteger(v, path, INT32_MIN, INT32_MAX));
}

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

struct MaterialDesc {
    std::optional<std::string> id, name;
    std::optional<std::array<float, 4>> colour;
};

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

void FileReader::Later(const json& list, const Path& path, Link link, size_t owner) {
    paths_.push_back(path);
    ExpectArray(list, paths_.back());
    pending_.push_back({&list, &paths_.back(), link, owner});
}

FileDesc FileReader::Read(const json& root) {
    const Path top;
    ExpectObject(root, top);
    CheckKeys(root, top, {"version", "materials", "documents", "active", "objects"});
    if (const json* version = Find(root, "version");
        version && ReadInteger(*version, top.Key("version"), 0, INT32_MAX) != 1)
        Fail(top.Key("version"), "this reader knows version 1 only, found " + Brief(*version));
    if (const json* materials = Find(root, "materials")) ReadMaterials(*materials, top.Key("materials"));

    const json* documents = Find(root, "documents");
    const json* objects = Find(root, "objects");
    const json* active = Find(root, "active");
    if (documents && objects)
        Fail(top.Key("objects"), "give either \"documents\" or \"objects\" (one active document), not both");
    paths_.push_back(top);
    const Path& root_ = paths_.back();
    if (objects) {
        if (active) Fail(top.Key("active"), "\"active\" goes with \"documents\"; \"objects\" makes one active document");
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
            if (const json* chain = Find(document, "objects")) Later(*chain, at.Key("objects"), Link::Top, d);
        }
        if (active && !active->is_null()) {
            desc_.active = static_cast<size_t>(ReadInteger(*active, top.Key("active"), 0, INT32_MAX));
            if (*desc_.active >= desc_.documents)
                Fail(top.Key("active"), "there is no document " + Brief(*active) + " (the file has " +
                                            std::to_string(desc_.documents) + ")");
        } else if (!active && desc_.documents > 0) {
            desc_.active = 0;
        }
    } else if (active) {
        Fail(top.Key("active"), "there are no documents");
    }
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
            if (ExpectArray(*colour, c).size() != 4) Fail(c, "expected 4 numbers (r, g, b, a), found " + std::to_string(colour->size()));
            material.colour.emplace();
            for (size_t k = 0; k < 4; ++k) (*material.colour)[k] = ReadFloat((*colour)[k], c.At(k));
        }
        if (material.id && !ids_.emplace(*material.id, desc_.materials.size()).second)
            Fail(at.Key("id"), "the id " + Quoted(*material.id) + " is used twice");
        desc_.materials.push_back(std::move(material));
    }
}

void FileReader::ReadObjects(const json& list, const Path& path, Link link, size_t owner) {
    for (size_t i = 0; i < list.size(); ++i) {
        ObjectDesc object;
        object.link = link;
        object.owner = owner;
        paths_.push_back(path.At(i));
        const Path& at = paths_.back();
        ReadObject(list[i], at, object);
        desc_.objects.push_back(std::move(object));
        const size_t self = desc_.objects.size() - 1;
        const json& v = list[i];
        const std::pair<const char*, Link> owned[] = {{"cache", Link::Cache}, {"deformCache", Link::DeformCache},
                                                      {"children", Link::Child}};
        for (const auto& [key, kind] : owned)
            if (const json* chain = Find(v, key)) Later(*chain, at.Key(key), kind, self);
    }
}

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
        for (size_t i = 0; i < 12; ++i) object.local.v[i] = ReadDouble((*m)[i], at.At(i));
    }
    if (const json* points = Find(v, "points")) {
        const Path at = path.Key("points");
        ExpectArray(*points, at);
        if (points->size() > static_cast<size_t>(INT32_MAX)) Fail(at, "too many points");
        object.points.emplace();
        for (size_t i = 0; i < points->size(); ++i) {
            const Path p = at.At(i);
            const json& xyz = ExpectArrayOf((*points)[i], p, 3);
            object.points->push_back({ReadDouble(xyz[0], p.At(0)), ReadDouble(xyz[1], p.At(1)),
                                      ReadDouble(xyz[2], p.At(2))});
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

void FileReader::ReadTag(const json& v, const Path& path, TagDesc& tag) {
    ExpectObject(v, path);
    const json* type = Find(v, "type");
    if (!type) Fail(path, "a tag needs a \"type\" (\"uvw\", \"normal\", \"colour\", \"texture\", \"selection\" or a type number)");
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
    tag.entrySize = size ? ReadInt32(*size, path.Key("entrySize")) : 24;
    if (values) {
        const Path at = path.Key("values");
        ExpectArray(*values, at);
        tag.normalValues.emplace();
        for (size_t i = 0; i < values->size(); ++i)
            tag.normalValues->push_back(static_cast<int16_t>(ReadInteger((*values)[i], at.At(i), INT16_MIN, INT16_MAX)));
    }
    const int64_t bytes = values ? 2 * static_cast<int64_t>(values->size()) : 0;
    if (count) {
        tag.entryCount = ReadInt32(*count, path.Key("entryCount"));
    } else if (values) {
        if (tag.entrySize <= 0 || bytes % tag.entrySize != 0)
            Fail(path.Key("values"), "the " + std::to_string(bytes) + " bytes of values are no whole number of " +
                                           std::to_string(tag.entrySize) + "-byte entries; give \"entryCount\"");
        tag.entryCount = static_cast<int32_t>(bytes / tag.entrySize);
    }
    if (values && static_cast<int64_t>(tag.entryCount) * tag.entrySize > bytes)
        Fail(path.Key("values"), "the values hold " + std::to_string(bytes) + " bytes, fewer than entryCount × entrySize = " +
                                       std::to_string(tag.entryCount) + " × " + std::to_string(tag.entrySize) +
                                       " (leave \"values\" out for a tag without data)");
}

void FileReader::ReadColourTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "mode", "values"});
    const json* mode = Find(v, "mode");
    if (!mode) Fail(path, "a colour tag needs a \"mode\": \"point\" or \"corner\"");
    if (*mode != "point" && *mode != "corner") Fail(path.Key("mode"), "expected \"point\" or \"corner\", found " + Brief(*mode));
    tag.perPoint = *mode == "point";
    const json* values = Find(v, "values");
    if (!values) return;
    const Path at = path.Key("values");
    ExpectArray(*values, at);
    tag.colourValues.emplace();
    for (size_t i = 0; i < values->size(); ++i) tag.colourValues->push_back(ReadFloat((*values)[i], at.At(i)));
    if (tag.perPoint && values->size() % 4 != 0)
        Fail(at, "a per-point colour tag holds 4 values (RGBA) per point; found " + std::to_string(values->size()) +
                     ", no multiple of 4");
    if (!tag.perPoint && values->size() % 16 != 0)
        Fail(at, "a per-corner colour tag holds 16 values (RGBA of corners a, b, c, d) per polygon; found " +
                     std::to_string(values->size()) + ", no multiple of 16");
}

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
    if (const json* m = Find(v, "material"); m && !m->is_null()) tag.material = ReadMaterialReference(*m, path.Key("material"));
    tag.restriction = ReadOptionalText(Find(v, "restriction"), path.Key("restriction"));
    if (const json* s = Find(v, "settings")) tag.settings = ReadBool(*s, path.Key("settings"));
}

void FileReader::ReadSelectionTag(const json& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "selection"});
    const json* s = Find(v, "selection");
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

void BuildTag(Scene& scene, Object* object, const TagDesc& d, const std::vector<Material*>& materials) {
    Tag* tag = nullptr;
    switch (d.type) {
    case type::UvwTag: tag = scene.AddUvwTag(object, d.uvw); break;
    case type::NormalTag:
        tag = scene.AddNormalTag(object, d.normalValues.value_or(std::vector<int16_t>{}), d.entryCount, d.entrySize);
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

void AppendTo(Object*& first, Scene& scene, Object* object) {
    if (first == nullptr) first = object;
    else scene.AddSibling(first, object);
}

void Build(const FileDesc& desc, Scene& scene, SceneContents& contents) {
    for (const MaterialDesc& m : desc.materials) {
        contents.materials.push_back(scene.NewMaterial(m.name));
        contents.materials.back()->colour = m.colour;
    }
    for (size_t d = 0; d < desc.documents; ++d) contents.documents.push_back(scene.AddDocument(false));
    if (desc.documents > 0) {
        contents.active = desc.active ? contents.documents[*desc.active] : nullptr;
        scene.SetActive(contents.active);
    }
    std::vector<Object*> built;
    built.reserve(desc.objects.size());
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

// ---- writing

using ojson = nlohmann::ordered_json;  // keys in the order written: type and name first

bool IsScalarList(const ojson& v) {
    if (!v.is_array()) return false;
    for (const ojson& e : v)
        if (e.is_structured()) return false;
    return true;
}

// Indentation grows two spaces a level up to this many levels and then stays, so that a deep
// hierarchy does not make a file mostly spaces.
constexpr int kMaxIndentLevels = 16;

std::string Pad(int level) { return std::string(2 * static_cast<size_t>(std::min(level, kMaxIndentLevels)), ' '); }

// Texts that are not UTF-8 (names from a model file can be anything) are written with U+FFFD for
// each bad byte: JSON has no way to hold them.
std::string Dump(const ojson& v) { return v.dump(-1, ' ', false, ojson::error_handler_t::replace); }

// Indented like a person would write it: a list of numbers stays on one line, a list of such
// lists gets a line per element. Only used for the values inside one object, which nest a few
// levels at most; the hierarchy is written by SceneWriter without recursion.
void Print(const ojson& v, int level, std::string& out) {
    if (IsScalarList(v) || v.empty() || !v.is_structured()) {
        if (!v.is_array()) {
            out += Dump(v);
            return;
        }
        out += "[";  // dump() would run the elements together
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + Dump(v[i]);
        out += "]";
        return;
    }
    out += v.is_object() ? "{\n" : "[\n";
    size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        out += Pad(level + 1);
        if (v.is_object()) out += Dump(it.key()) + ": ";
        Print(*it, level + 1, out);
        out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out += Pad(level) + (v.is_object() ? "}" : "]");
}

ojson DoubleJson(double value) {
    if (std::isfinite(value)) return value;
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    if (bits == std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN())) return "nan";
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(bits));
    return text;
}

ojson FloatJson(float value) {
    if (std::isfinite(value)) return static_cast<double>(value);  // exact; written so that it reads back exactly
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if (bits == std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN())) return "nan";
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", bits);
    return text;
}

template <class T>
std::vector<T> FromBytes(const std::vector<uint8_t>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Writes the text in one pass over the hierarchy with a stack of its own, so any depth can be
// written. The materials come first in the text but are only all known once every texture tag
// has been seen, so the documents are written first and the text put together at the end.
class SceneWriter {
public:
    explicit SceneWriter(const SceneContents& contents) : contents_(contents) {
        for (Material* m : contents.materials) MaterialIndex(m);
    }
    std::string Write();

private:
    void WriteChain(const Object* first, int level, std::string& out);
    void OpenObject(const Object& object, int level, std::string& out);
    ojson ObjectJson(const Object& object);
    ojson TagJson(const Tag& tag);
    size_t MaterialIndex(const Material* material);

    struct Open {
        const Object* object;
        int level;      // of the object's braces
        int owned = 0;  // how many of its children, cache and deformed cache have been looked at
    };

    const SceneContents& contents_;
    std::vector<const Material*> materials_;
    std::map<const Material*, size_t> index_;
    std::vector<Open> open_;
};

size_t SceneWriter::MaterialIndex(const Material* material) {
    auto [it, added] = index_.emplace(material, materials_.size());
    if (added) materials_.push_back(material);
    return it->second;
}

std::string SceneWriter::Write() {
    std::string documents;
    if (contents_.documents.empty()) documents = "[]";
    else documents = "[\n";
    for (size_t d = 0; d < contents_.documents.size(); ++d) {
        documents += Pad(2) + "{\n" + Pad(3) + "\"objects\": ";
        WriteChain(contents_.documents[d]->first, 3, documents);
        documents += '\n';
        documents += Pad(2);
        documents += d + 1 < contents_.documents.size() ? "},\n" : "}\n";
    }
    if (!contents_.documents.empty()) documents += Pad(1) + "]";
    ojson materials = ojson::array();
    for (const Material* m : materials_) {
        ojson material = m->name ? ojson{{"name", *m->name}} : ojson::object();
        if (m->colour) {
            material["colour"] = ojson::array();
            for (float c : *m->colour) material["colour"].push_back(FloatJson(c));
        }
        materials.push_back(std::move(material));
    }
    ojson active = nullptr;
    for (size_t i = 0; i < contents_.documents.size(); ++i)
        if (contents_.documents[i] == contents_.active) active = i;
    std::string text = "{\n" + Pad(1) + "\"version\": 1,\n" + Pad(1) + "\"materials\": ";
    Print(materials, 1, text);
    text.reserve(text.size() + documents.size() + 64);
    text += ",\n" + Pad(1) + "\"documents\": ";
    text += documents;
    text += ",\n" + Pad(1) + "\"active\": " + Dump(active) + "\n}\n";
    return text;
}

// The object's own values, one per line, without the closing brace: the lists of objects it
// owns follow.
void SceneWriter::OpenObject(const Object& object, int level, std::string& out) {
    out += Pad(level) + "{\n";
    const ojson o = ObjectJson(object);
    size_t i = 0;
    for (auto it = o.begin(); it != o.end(); ++it, ++i) {
        out += (i ? ",\n" : "") + Pad(level + 1) + Dump(it.key()) + ": ";
        Print(*it, level + 1, out);
    }
    open_.push_back({&object, level});
}

// A list of objects at `level` (the level of its key), with everything below it.
void SceneWriter::WriteChain(const Object* first, int level, std::string& out) {
    if (first == nullptr) {
        out += "[]";
        return;
    }
    out += "[\n";
    const size_t base = open_.size();
    OpenObject(*first, level + 1, out);
    while (open_.size() > base) {
        Open& top = open_.back();
        const Object* owned[] = {top.object->down, top.object->cache, top.object->deformCache};
        static constexpr const char* kKeys[] = {"children", "cache", "deformCache"};
        while (top.owned < 3 && owned[top.owned] == nullptr) ++top.owned;
        if (top.owned < 3) {
            const Object* chain = owned[top.owned];
            const int level = top.level;
            out += ",\n";
            out += Pad(level + 1);
            out += std::string("\"") + kKeys[top.owned++] + "\": [\n";
            OpenObject(*chain, level + 2, out);  // top is not used after this
            continue;
        }
        const Object* next = static_cast<const Object*>(top.object->next);
        const int level = top.level;
        open_.pop_back();
        out += '\n';
        out += Pad(level);
        out += '}';
        if (next) {
            out += ",\n";
            OpenObject(*next, level, out);
        } else {
            out += '\n';
            out += Pad(level - 1);
            out += ']';
        }
    }
}

ojson SceneWriter::ObjectJson(const Object& object) {
    ojson o;
    if (auto name = TypeName(object.type, kObjectTypes)) o["type"] = *name;
    else o["type"] = object.type;
    if (object.name) o["name"] = *object.name;
    ojson matrix = ojson::array();
    for (double v : object.local.v) matrix.push_back(DoubleJson(v));
    o["matrix"] = matrix;
    if (object.points) {
        ojson points = ojson::array();
        for (const Vec3& p : *object.points) points.push_back({DoubleJson(p.x), DoubleJson(p.y), DoubleJson(p.z)});
        o["points"] = points;
    }
    if (object.polygons) {
        ojson polygons = ojson::array();
        for (const Polygon& p : *object.polygons) polygons.push_back({p.a, p.b, p.c, p.d});
        o["polygons"] = polygons;
    }
    ojson tags = ojson::array();
    for (const Node* t = object.firstTag; t; t = t->next) tags.push_back(TagJson(static_cast<const Tag&>(*t)));
    if (!tags.empty()) o["tags"] = tags;
    return o;
}

ojson SceneWriter::TagJson(const Tag& tag) {
    ojson t;
    if (auto name = TypeName(tag.type, kTagTypes)) t["type"] = *name;
    else t["type"] = tag.type;
    if (tag.name) t["name"] = *tag.name;
    switch (tag.type) {
    case type::UvwTag: {
        ojson entries = ojson::array();
        for (const PolygonUvw& e : tag.uvw) {
            ojson values = ojson::array();
            for (double v : e.v) values.push_back(DoubleJson(v));
            entries.push_back(values);
        }
        t["entries"] = entries;
        break;
    }
    case type::NormalTag:
        if (tag.hasData) t["values"] = FromBytes<int16_t>(tag.raw);
        t["entryCount"] = tag.entryCount;
        t["entrySize"] = tag.entrySize;
        break;
    case type::VertexColourTag:
        t["mode"] = tag.perPoint ? "point" : "corner";
        if (tag.hasData) {
            ojson values = ojson::array();
            for (float v : FromBytes<float>(tag.raw)) values.push_back(FloatJson(v));
            t["values"] = values;
        }
        break;
    case type::TextureTag:
        if (tag.material) t["material"] = MaterialIndex(tag.material);
        if (tag.restriction) t["restriction"] = *tag.restriction;
        if (!tag.hasSettings) t["settings"] = false;
        break;
    case type::PolygonSelectionTag:
        if (tag.selection) t["selection"] = *tag.selection;
        break;
    default: break;
    }
    return t;
}

std::string Message(const std::string& fileName, const FileError& e) {
    return fileName + ": " + (e.where.empty() ? "" : e.where + ": ") + e.what;
}

}  // namespace

bool LoadSceneText(std::string_view text, const std::string& fileName, Scene& scene, SceneContents* contents,
                   std::string* error) {
    FileDesc desc;
    try {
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
    if (contents) *contents = std::move(built);
    return true;
}

bool LoadSceneFile(const std::string& path, Scene& scene, SceneContents* contents, std::string* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        if (error) *error = path + ": is a directory, not a scene file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = path + ": cannot open the file (" + std::strerror(errno) + ")";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        if (error) *error = path + ": cannot read the file";
        return false;
    }
    return LoadSceneText(text.str(), path, scene, contents, error);
}

bool LoadSceneFile(const std::string& path, Scene& scene, std::string* error) {
    return LoadSceneFile(path, scene, nullptr, error);
}

std::string WriteSceneText(const SceneContents& contents) { return SceneWriter(contents).Write(); }

// The text goes to a new file beside the target, which is renamed over it only once all of it
// is written: a failure leaves an earlier file as it was and no partial one.
bool WriteSceneFile(const std::string& path, const SceneContents& contents, std::string* error) {
    const auto fail = [&](const std::string& why, const std::string& temporary) {
        if (!temporary.empty()) std::remove(temporary.c_str());
        if (error) *error = path + ": cannot write the file (" + why + ")";
        return false;
    };
    std::string text;
    try {
        text = WriteSceneText(contents);
    } catch (const std::exception& e) {
        return fail(e.what(), {});
    }
    const std::filesystem::path target(path);
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(temporary.data());
    if (fd < 0) return fail(std::strerror(errno), {});
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            return fail(why, temporary);
        }
        done += static_cast<size_t>(n);
    }
    // A new file gets the permissions an ordinary one would (mkstemp makes it private).
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    if (::close(fd) != 0 || !synced) return fail(std::strerror(synced ? errno : syncError), temporary);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(std::strerror(errno), temporary);
    return true;
}

}  // namespace standin
