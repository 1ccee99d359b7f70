// Scene files, read and written in one streaming pass each (rapidjson's SAX reader and writer).
//
// Reading builds straight into the host's scene as the text goes by, with a stack of its own
// for the hierarchy so that no depth recurses; a refused file is taken out of the scene again
// (Scene::RollBack). Lists of objects and the objects themselves are followed event by event;
// every other value (a matrix, the points, the tags, the materials, ...) is gathered into a
// small flat tree of its own, checked and turned into scene data as soon as it is complete, and
// the tree is emptied for the next one. Only one such value is held at a time.
//
// A syntax error anywhere outranks every other fault, as it did when the whole text was parsed
// first: after the first fault of the scene itself the reader goes on through the text, only
// looking at its syntax, and names that fault only when the text is sound JSON.
#include "scene_file.h"

#include <rapidjson/error/en.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scene_text.h"

namespace standin {
namespace {

using namespace scenetext;

// ---- one value of the file, gathered whole

// A flat tree in file order: a container is followed by its subtree; an object's entries are a
// Key and its value, by turns.
struct Value {
    enum Type : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object, Key };
    Type type = Null;
    bool flag = false;  // Bool: its value
    uint64_t a = 0;     // String, Key: offset in the tree's text; Array, Object: one past its subtree
    uint64_t b = 0;     // String, Key: length; Array, Object: elements or members; numbers: bits
};

class Tree {
public:
    void Clear() {
        values_.clear();
        text_.clear();
        open_.clear();
    }
    size_t Depth() const { return open_.size(); }
    bool Empty() const { return values_.empty(); }

    void Add(Value value) {
        Count();
        values_.push_back(value);
    }
    void AddText(Value::Type type, std::string_view text) {
        if (type != Value::Key) Count();
        values_.push_back({type, false, text_.size(), text.size()});
        text_.append(text);
    }
    void Open(Value::Type type) {
        Count();
        open_.push_back(values_.size());
        values_.push_back({type, false, 0, 0});
    }
    void Close() {
        values_[open_.back()].a = values_.size();
        open_.pop_back();
    }

    const Value& At(size_t i) const { return values_[i]; }
    std::string_view Text(size_t i) const { return std::string_view(text_).substr(values_[i].a, values_[i].b); }
    size_t End(size_t i) const {
        const Value& v = values_[i];
        return v.type == Value::Array || v.type == Value::Object ? v.a : i + 1;
    }

private:
    // A new element of the open array, or a new member of the open object (counted at its value).
    void Count() {
        if (!open_.empty()) ++values_[open_.back()].b;
    }
    std::vector<Value> values_;
    std::string text_;
    std::vector<size_t> open_;
};

// A value of the tree and the ways to look at it.
struct V {
    const Tree* tree;
    size_t i;
    const Value& v() const { return tree->At(i); }
    Value::Type Type() const { return v().type; }
    bool Is(Value::Type t) const { return Type() == t; }
    bool IsNumber() const { return Is(Value::Unsigned) || Is(Value::Signed) || Is(Value::Float); }
    bool IsInteger() const { return Is(Value::Unsigned) || Is(Value::Signed); }
    std::string_view Text() const { return tree->Text(i); }
    size_t Size() const { return static_cast<size_t>(v().b); }
    // The elements of an array, or the values of an object's members, in order.
    struct Iterator {
        const Tree* tree;
        size_t at;
        bool members;
        V operator*() const { return {tree, members ? at + 1 : at}; }
        std::string_view Key() const { return tree->Text(at); }
        Iterator& operator++() {
            at = tree->End(members ? at + 1 : at);
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at != other.at; }
    };
    Iterator begin() const { return {tree, i + 1, Is(Value::Object)}; }
    Iterator end() const { return {tree, tree->End(i), Is(Value::Object)}; }
};

double FloatOf(const V& v) { return std::bit_cast<double>(v.v().b); }
int64_t SignedOf(const V& v) { return std::bit_cast<int64_t>(v.v().b); }
bool IsNegativeZero(const V& v) { return v.Is(Value::Signed) && v.v().b == 0; }

std::string Kind(Value::Type type) {
    switch (type) {
    case Value::Null: return "null";
    case Value::Object: return "an object";
    case Value::Array: return "an array";
    case Value::String: return "a string";
    case Value::Bool: return "a boolean";
    case Value::Float: return "a fractional number";
    default: return "an integer";
    }
}
std::string Kind(const V& v) { return Kind(v.Type()); }

std::string FloatText(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string s(text, end);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

// A value for a message: numbers, booleans and null as they read, a text quoted and cut, an
// array or object only by its kind.
std::string Brief(const V& v) {
    switch (v.Type()) {
    case Value::String: return Quoted(v.Text());
    case Value::Array:
    case Value::Object: return Kind(v);
    case Value::Null: return "null";
    case Value::Bool: return v.v().flag ? "true" : "false";
    case Value::Unsigned: return std::to_string(v.v().b);
    case Value::Signed: return IsNegativeZero(v) ? "-0" : std::to_string(SignedOf(v));
    default: return FloatText(FloatOf(v));
    }
}

const V& ExpectObject(const V& v, const Path& path) {
    if (!v.Is(Value::Object)) Fail(path, "expected an object, found " + Kind(v));
    return v;
}

const V& ExpectArray(const V& v, const Path& path) {
    if (!v.Is(Value::Array)) Fail(path, "expected an array, found " + Kind(v));
    return v;
}

const V& ExpectArrayOf(const V& v, const Path& path, size_t size) {
    ExpectArray(v, path);
    if (v.Size() != size)
        Fail(path, "expected an array of " + std::to_string(size) + " numbers, found " + std::to_string(v.Size()) +
                       " elements");
    return v;
}

std::string KeyList(std::initializer_list<std::string_view> known) {
    std::string list;
    for (const std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    return list;
}

[[noreturn]] void UnknownKey(const Path& path, std::string_view key, const std::string& known) {
    Fail(path.Key(key), "unknown key " + Quoted(key) + " here (known keys: " + known + ")");
}

[[noreturn]] void KeyTwice(const Path& path, std::string_view key) {
    Fail(path.Key(key), "the key " + Quoted(key) + " is given twice");
}

// Every key must be known, and given once: of two values for one key, neither may silently win.
void CheckKeys(const V& object, const Path& path, std::initializer_list<std::string_view> known) {
    uint32_t seen = 0;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string_view key = it.Key();
        uint32_t bit = 1;
        for (const std::string_view k : known) {
            if (key == k) break;
            bit <<= 1;
        }
        if (bit == 1u << known.size()) UnknownKey(path, key, KeyList(known));
        if (seen & bit) KeyTwice(path, key);
        seen |= bit;
    }
}

std::optional<V> Find(const V& object, std::string_view key) {
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.Key() == key) return *it;
    return std::nullopt;
}

// A number's nearest double; the integer -0 (the only signed integer zero) is -0.0.
double NumberValue(const V& v) {
    if (v.Is(Value::Unsigned)) return static_cast<double>(v.v().b);
    if (v.Is(Value::Signed)) return IsNegativeZero(v) ? -0.0 : static_cast<double>(SignedOf(v));
    return FloatOf(v);
}

double ReadDouble(const V& v, const Path& path) {
    if (v.IsNumber()) return NumberValue(v);
    if (v.Is(Value::String)) {
        const std::string_view text = v.Text();
        if (auto special = SpecialValue(text)) return *special;
        if (auto bits = HexBits(text, 16)) return std::bit_cast<double>(*bits);
        Fail(path, "the string " + Quoted(text) +
                       " is no number (write \"nan\", \"inf\", \"-inf\" or \"0x\" and 16 hex digits)");
    }
    Fail(path, "expected a number, found " + Kind(v));
}

// A 32-bit field takes the number's nearest 64-bit value, then that value's nearest 32-bit value.
float ReadFloat(const V& v, const Path& path) {
    if (v.Is(Value::String)) {
        const std::string_view text = v.Text();
        if (auto special = SpecialValue(text)) return static_cast<float>(*special);
        if (auto bits = HexBits(text, 8)) return std::bit_cast<float>(static_cast<uint32_t>(*bits));
        Fail(path, "the string " + Quoted(text) +
                       " is no number (write \"nan\", \"inf\", \"-inf\" or \"0x\" and 8 hex digits)");
    }
    if (!v.IsNumber()) Fail(path, "expected a number, found " + Kind(v));
    return NearestFloat(NumberValue(v));
}

int64_t ReadInteger(const V& v, const Path& path, int64_t lo, int64_t hi) {
    bool inRange = false;
    int64_t value = 0;
    if (v.Is(Value::Unsigned)) {
        inRange = v.v().b <= static_cast<uint64_t>(hi);
        value = inRange ? static_cast<int64_t>(v.v().b) : 0;
    } else if (v.Is(Value::Signed)) {
        value = SignedOf(v);
        inRange = value >= lo && value <= hi;
    } else {
        Fail(path, "expected an integer, found " + Kind(v));
    }
    if (!inRange)
        Fail(path,
             "the integer " + Brief(v) + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
    return value;
}

int32_t ReadInt32(const V& v, const Path& path) {
    return static_cast<int32_t>(ReadInteger(v, path, INT32_MIN, INT32_MAX));
}

std::optional<std::string> ReadOptionalText(const std::optional<V>& v, const Path& path) {
    if (!v || v->Is(Value::Null)) return std::nullopt;
    if (!v->Is(Value::String)) Fail(path, "expected a string or null, found " + Kind(*v));
    return std::string(v->Text());
}

bool ReadBool(const V& v, const Path& path) {
    if (!v.Is(Value::Bool)) Fail(path, "expected true or false, found " + Kind(v));
    return v.v().flag;
}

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
int32_t ReadType(const V& v, const Path& path, const NamedType (&names)[N]) {
    if (v.Is(Value::String)) {
        for (const NamedType& n : names)
            if (v.Text() == n.name) return n.type;
        std::string list;
        for (const NamedType& n : names) list += (list.empty() ? "" : ", ") + Quoted(n.name);
        Fail(path, "unknown type " + Brief(v) + " (known names: " + list + "; or give the type number)");
    }
    if (!v.IsInteger()) Fail(path, "expected a type name or number, found " + Kind(v));
    return ReadInt32(v, path);
}

template <size_t N>
std::optional<const char*> TypeName(int32_t type, const NamedType (&names)[N]) {
    for (const NamedType& n : names)
        if (n.type == type) return n.name;
    return std::nullopt;
}

// ---- numbers as the text writes them

// JSON's number token as the format reads it: a token without fraction or exponent is an
// integer when it fits 64 bits (unsigned without a sign, signed with one; -0 stays apart from 0),
// any other the nearest double. Answers false for a number beyond the doubles.
bool ParseNumber(std::string_view token, Value& out) {
    const char* first = token.data();
    const char* last = first + token.size();
    // The token is JSON's (the parser checked it): its integer digits read to its end exactly
    // when it has no fraction or exponent.
    if (token[0] == '-') {
        int64_t i = 0;
        const auto [end, ec] = std::from_chars(first, last, i);
        if (end == last && ec == std::errc()) {
            out = {Value::Signed, false, 0, std::bit_cast<uint64_t>(i)};
            return true;
        }
    } else {
        uint64_t u = 0;
        const auto [end, ec] = std::from_chars(first, last, u);
        if (end == last && ec == std::errc()) {
            out = {Value::Unsigned, false, 0, u};
            return true;
        }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec != std::errc()) {
        // Out of range: strtod gives the underflowed or overflowed value itself.
        const std::string copy(token);
        d = std::strtod(copy.c_str(), nullptr);
    }
    if (!std::isfinite(d)) return false;
    out = {Value::Float, false, 0, std::bit_cast<uint64_t>(d)};
    return true;
}

// ---- the common forms of the largest values, read straight from the tree

// A number as a double, as NumberValue gives it; false for anything else.
bool PlainNumber(const Value& v, double& out) {
    switch (v.type) {
    case Value::Unsigned: out = static_cast<double>(v.b); return true;
    case Value::Signed: out = v.b == 0 ? -0.0 : static_cast<double>(std::bit_cast<int64_t>(v.b)); return true;
    case Value::Float: out = std::bit_cast<double>(v.b); return true;
    default: return false;
    }
}

// An integer of 32 bits, as ReadInt32 gives it; false for anything else.
bool PlainInt32(const Value& v, int32_t& out) {
    if (v.type == Value::Unsigned && v.b <= static_cast<uint64_t>(INT32_MAX)) {
        out = static_cast<int32_t>(v.b);
        return true;
    }
    const auto i = std::bit_cast<int64_t>(v.b);
    if (v.type == Value::Signed && i >= INT32_MIN && i <= INT32_MAX) {
        out = static_cast<int32_t>(i);
        return true;
    }
    return false;
}

// The tree's value (at 0) as an array of `count` plain numbers; false for any other form.
bool PlainNumbers(const Tree& tree, size_t at, size_t count, double* out) {
    const Value& list = tree.At(at);
    if (list.type != Value::Array || list.b != count) return false;
    for (size_t k = 0; k < count; ++k)
        if (!PlainNumber(tree.At(at + 1 + k), out[k])) return false;
    return true;
}

// Points as arrays of 3 plain numbers.
bool PlainPoints(const Tree& tree, std::vector<Vec3>& points) {
    const Value& list = tree.At(0);
    if (list.type != Value::Array || list.b > static_cast<uint64_t>(INT32_MAX)) return false;
    points.reserve(list.b);
    for (size_t i = 1; points.size() < list.b; i += 4) {
        double c[3];
        if (!PlainNumbers(tree, i, 3, c)) return false;
        points.push_back({c[0], c[1], c[2]});
    }
    return true;
}

// Polygons as arrays of 3 or 4 integers of 32 bits.
bool PlainPolygons(const Tree& tree, std::vector<Polygon>& polygons) {
    const Value& list = tree.At(0);
    if (list.type != Value::Array) return false;
    polygons.reserve(list.b);
    for (size_t i = 1; polygons.size() < list.b;) {
        const Value& corners = tree.At(i);
        if (corners.type != Value::Array || (corners.b != 3 && corners.b != 4)) return false;
        int32_t c[4];
        for (size_t k = 0; k < corners.b; ++k)
            if (!PlainInt32(tree.At(i + 1 + k), c[k])) return false;
        if (corners.b == 3) c[3] = c[2];
        polygons.push_back({c[0], c[1], c[2], c[3]});
        i += 1 + corners.b;
    }
    return true;
}

// ---- what a tag holds, checked before it goes into the scene

struct TagDesc {
    int32_t type = 0;
    std::optional<std::string> name;
    std::vector<PolygonUvw> uvw;
    std::optional<std::vector<int16_t>> normalValues;
    int32_t entryCount = 0, entrySize = 0;
    bool perPoint = true;
    std::optional<std::vector<float>> colourValues;
    std::optional<V> material;  // a reference, looked up once the materials are known
    std::optional<std::string> restriction;
    bool settings = true;
    std::optional<std::vector<int32_t>> selection;
};

void ReadUvwTag(const V& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "entries"});
    const std::optional<V> entries = Find(v, "entries");
    if (!entries) return;
    const Path at = path.Key("entries");
    ExpectArray(*entries, at);
    tag.uvw.reserve(entries->Size());
    size_t i = 0;
    for (const V& entry : *entries) {
        const Path e = at.At(i++);
        ExpectArrayOf(entry, e, 12);
        PolygonUvw uvw;
        size_t k = 0;
        for (const V& value : entry) {
            uvw.v[k] = ReadDouble(value, e.At(k));
            ++k;
        }
        tag.uvw.push_back(uvw);
    }
}

// The plug-in may read entryCount × entrySize bytes of the data, so with data the values must
// cover that many (a host's block holds exactly that); without data the two can be anything.
void ReadNormalTag(const V& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "values", "entryCount", "entrySize"});
    const std::optional<V> values = Find(v, "values");
    const std::optional<V> count = Find(v, "entryCount");
    const std::optional<V> size = Find(v, "entrySize");
    tag.entrySize = size ? ReadInt32(*size, path.Key("entrySize")) : 24;
    if (values) {
        const Path at = path.Key("values");
        ExpectArray(*values, at);
        tag.normalValues.emplace();
        tag.normalValues->reserve(values->Size());
        size_t i = 0;
        for (const V& value : *values)
            tag.normalValues->push_back(static_cast<int16_t>(ReadInteger(value, at.At(i++), INT16_MIN, INT16_MAX)));
    }
    const int64_t bytes = values ? 2 * static_cast<int64_t>(values->Size()) : 0;
    if (count) {
        tag.entryCount = ReadInt32(*count, path.Key("entryCount"));
    } else if (values) {
        if (tag.entrySize <= 0 || bytes % tag.entrySize != 0)
            Fail(path.Key("values"), "the " + std::to_string(bytes) + " bytes of values are no whole number of " +
                                         std::to_string(tag.entrySize) + "-byte entries; give \"entryCount\"");
        tag.entryCount = static_cast<int32_t>(bytes / tag.entrySize);
    }
    if (values && static_cast<int64_t>(tag.entryCount) * tag.entrySize > bytes)
        Fail(path.Key("values"), "the values hold " + std::to_string(bytes) +
                                     " bytes, fewer than entryCount × entrySize = " + std::to_string(tag.entryCount) +
                                     " × " + std::to_string(tag.entrySize) +
                                     " (leave \"values\" out for a tag without data)");
}

void ReadColourTag(const V& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "mode", "values"});
    const std::optional<V> mode = Find(v, "mode");
    if (!mode) Fail(path, "a colour tag needs a \"mode\": \"point\" or \"corner\"");
    const bool point = mode->Is(Value::String) && mode->Text() == "point";
    const bool corner = mode->Is(Value::String) && mode->Text() == "corner";
    if (!point && !corner) Fail(path.Key("mode"), "expected \"point\" or \"corner\", found " + Brief(*mode));
    tag.perPoint = point;
    const std::optional<V> values = Find(v, "values");
    if (!values) return;
    const Path at = path.Key("values");
    ExpectArray(*values, at);
    tag.colourValues.emplace();
    tag.colourValues->reserve(values->Size());
    size_t i = 0;
    for (const V& value : *values) tag.colourValues->push_back(ReadFloat(value, at.At(i++)));
    if (tag.perPoint && values->Size() % 4 != 0)
        Fail(at, "a per-point colour tag holds 4 values (RGBA) per point; found " + std::to_string(values->Size()) +
                     ", no multiple of 4");
    if (!tag.perPoint && values->Size() % 16 != 0)
        Fail(at, "a per-corner colour tag holds 16 values (RGBA of corners a, b, c, d) per polygon; found " +
                     std::to_string(values->Size()) + ", no multiple of 16");
}

void ReadTextureTag(const V& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "material", "restriction", "settings"});
    if (const std::optional<V> m = Find(v, "material"); m && !m->Is(Value::Null)) {
        const Path at = path.Key("material");
        if (!m->Is(Value::String) && !m->IsInteger())
            Fail(at, "expected a material id, a material index or null, found " + Kind(*m));
        if (m->IsInteger()) ReadInteger(*m, at, 0, INT32_MAX);
        tag.material = m;
    }
    tag.restriction = ReadOptionalText(Find(v, "restriction"), path.Key("restriction"));
    if (const std::optional<V> s = Find(v, "settings")) tag.settings = ReadBool(*s, path.Key("settings"));
}

void ReadSelectionTag(const V& v, const Path& path, TagDesc& tag) {
    CheckKeys(v, path, {"type", "name", "selection"});
    const std::optional<V> s = Find(v, "selection");
    if (!s || s->Is(Value::Null)) return;
    const Path at = path.Key("selection");
    ExpectArray(*s, at);
    tag.selection.emplace();
    tag.selection->reserve(s->Size());
    size_t i = 0;
    for (const V& index : *s) tag.selection->push_back(ReadInt32(index, at.At(i++)));
}

void ReadTag(const V& v, const Path& path, TagDesc& tag) {
    ExpectObject(v, path);
    const std::optional<V> type = Find(v, "type");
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

Tag* BuildTag(Scene& scene, Object* object, TagDesc& d) {
    Tag* tag = nullptr;
    switch (d.type) {
    case type::UvwTag: tag = scene.AddUvwTag(object, std::move(d.uvw)); break;
    case type::NormalTag:
        tag = scene.AddNormalTag(object, d.normalValues.value_or(std::vector<int16_t>{}), d.entryCount, d.entrySize);
        tag->hasData = d.normalValues.has_value();
        break;
    case type::VertexColourTag:
        tag = scene.AddColourTag(object, d.perPoint, d.colourValues.value_or(std::vector<float>{}));
        tag->hasData = d.colourValues.has_value();
        break;
    case type::TextureTag:
        tag = scene.AddTextureTag(object, nullptr, std::move(d.restriction));
        tag->hasSettings = d.settings;
        break;
    case type::PolygonSelectionTag: tag = scene.AddSelectionTag(object, d.name, std::move(d.selection)); break;
    default: tag = scene.AddTag(object, d.type);
    }
    tag->name = std::move(d.name);
    return tag;
}

// ---- the reader

// The text as the parser reads it, where it stands and without a copy: past its end the stream
// answers NUL, which the parser takes for the end of the text as it does a NUL byte in it (the
// reader then names that byte). The parser runs in its in-place mode, the fastest: a number is
// handed over as its length at the place where the stream stands (the handler reads it from the
// text), and a string's characters, unescaped, are written through Put, here into a buffer of
// the stream's own. No string unescapes to more bytes than it takes in the text with its quotes,
// so a buffer as long as the text is never full; only as much of it as the longest string is
// ever touched.
class TextStream {
public:
    using Ch = char;
    TextStream(std::string_view text, char* strings)
        : at_(text.data()), end_(text.data() + text.size()), begin_(text.data()), strings_(strings), put_(strings) {}
    Ch Peek() const { return at_ != end_ ? *at_ : '\0'; }
    Ch Take() { return at_ != end_ ? *at_++ : '\0'; }
    size_t Tell() const { return static_cast<size_t>(at_ - begin_); }
    Ch* PutBegin() {
        put_ = strings_;
        return strings_;
    }
    // Each byte put stands for at least one byte taken since PutBegin, the string's closing NUL
    // for its closing quote: the buffer, as long as the text and one more, holds any string.
    void Put(Ch c) { *put_++ = c; }
    void Flush() {}
    size_t PutEnd(Ch* begin) { return static_cast<size_t>(put_ - begin); }

    // JSON's whitespace in one loop over the text.
    void SkipWhitespace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

private:
    const char* at_;
    const char* end_;
    const char* begin_;
    char* strings_;
    char* put_;
};

// The parser's calls to skip whitespace find this (by the stream's type) before its own, which
// goes a character at a time through Peek and Take.
inline void SkipWhitespace(TextStream& in) { in.SkipWhitespace(); }

}  // namespace
}  // namespace standin

// The parser works on a copy of the stream and writes it back after each token: while the
// handler sees a string or a number, the stream it holds still stands at the token's start.
template <>
struct rapidjson::StreamTraits<standin::TextStream> {
    enum { copyOptimization = 1 };
};

namespace standin {
namespace {

enum class Link : uint8_t { Top, Child, Cache, DeformCache };

constexpr std::string_view kTopKeys[] = {"version", "materials", "documents", "active", "objects"};
constexpr std::string_view kDocumentKeys[] = {"objects"};
constexpr std::string_view kObjectKeys[] = {"type", "name",     "matrix", "points",     "polygons",
                                            "tags", "children", "cache",  "deformCache"};
enum TopKey { kVersion, kMaterials, kDocuments, kActive, kObjects };
enum ObjectKey { kType, kName, kMatrix, kPoints, kPolygons, kTags, kChildren, kCache, kDeformCache };

template <size_t N>
std::string KeyList(const std::string_view (&keys)[N]) {
    std::string list;
    for (const std::string_view k : keys) list += (list.empty() ? "" : ", ") + std::string(k);
    return list;
}

// Where a reference to a material stands, to be looked up once the file has named them all.
struct MaterialReference {
    Tag* tag;
    std::optional<std::string> id;
    int64_t index = 0;
    std::string brief, where;
};

// The positional faults that end the reading at once, as the parser's own do.
struct SyntaxFault {
    size_t offset;
    std::string what;
};

class SceneReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SceneReader> {
public:
    // depthLimit: containers may nest at most this deep (0: any depth), else the reading stops
    // (TooDeep), for a parser that recurses.
    SceneReader(std::string_view text, Scene& scene, size_t depthLimit)
        : text_(text), scene_(scene), depthLimit_(depthLimit) {
        Push({Frame::Root, Link::Top, -1, 0, 0, nullptr, nullptr, Path{}});
    }
    // The stream, which stands at the start of each string or number the handler is given.
    void Watch(const TextStream& in) { in_ = &in; }

    bool Null() { return Scalar({Value::Null, false, 0, 0}); }
    bool Bool(bool b) { return Scalar({Value::Bool, b, 0, 0}); }
    // The number's text is where the stream stands.
    bool RawNumber(const char*, rapidjson::SizeType n, bool) {
        const std::string_view token = text_.substr(Offset(), n);
        Value number;
        if (!ParseNumber(token, number))  // named at its last digit
            return Stop(Offset() + n - 1,
                        "number overflow parsing '" + std::string(token.substr(0, 4 * kQuoteLimit)) + "'");
        return Scalar(number);
    }
    bool String(const char* s, rapidjson::SizeType n, bool) {
        if (!CheckString(s, n)) return false;
        if (skipping_) return true;
        if (tree_.Depth() > 0) {
            tree_.AddText(Value::String, std::string_view(s, n));
            return true;
        }
        Value text{Value::String, false, 0, 0};
        return Guard([&] {
            if (!TakesValue()) return Refuse(text);
            tree_.AddText(Value::String, std::string_view(s, n));
            Finish();
        });
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        if (!CheckString(s, n)) return false;
        lastKeyIsList_ = IsObjectList(std::string_view(s, n));
        if (skipping_) return true;
        if (tree_.Depth() > 0) {
            tree_.AddText(Value::Key, std::string_view(s, n));
            return true;
        }
        return Guard([&] { MemberKey(std::string_view(s, n)); });
    }
    bool StartObject() { return Start(Value::Object); }
    bool StartArray() { return Start(Value::Array); }
    bool EndObject(rapidjson::SizeType) { return End(); }
    bool EndArray(rapidjson::SizeType) { return End(); }

    // After the text: the first fault of the scene, or what the file made.
    const std::optional<SyntaxFault>& Syntax() const { return syntax_; }
    const std::optional<FileError>& Fault() const { return fault_; }
    SceneContents Finished() { return std::move(contents_); }

private:
    enum class Frame : uint8_t { Root, Top, Documents, Document, List, Object };
    // Two of these per level of the hierarchy (its object and its list of children): kept small.
    struct Level {
        Frame frame;
        Link link = Link::Top;
        int8_t key = -1;               // Top, Document, Object: the key whose value comes next
        uint32_t seen = 0;             // Top, Document, Object: the keys met, a bit each
        size_t count = 0;              // Documents, List: the elements so far
        Object* object = nullptr;      // Object: itself; List: its owner
        Document* document = nullptr;  // List of a document's top level
        Path path;
    };
    struct Nesting {
        uint32_t depth;
        bool object;
    };

    size_t Offset() { return in_ ? in_->Tell() : 0; }

    bool Stop(size_t offset, std::string what) {
        syntax_ = SyntaxFault{offset, std::move(what)};
        return false;
    }

    // Runs one step of the reading; the first fault it finds is kept and the rest of the text is
    // only followed for its syntax.
    template <class Step>
    bool Guard(Step step) {
        try {
            step();
        } catch (const FileError& e) {
            fault_ = e;
            skipping_ = true;
            tree_.Clear();
        }
        return true;
    }

    // Strings must be UTF-8, as they stand and after their escapes (half of a surrogate pair
    // escaped alone decodes to bytes that are no UTF-8). The place named is the string's end.
    bool CheckString(const char* s, size_t n) {
        if (IsUtf8(std::string_view(s, n))) return true;
        return Stop(Offset() > 0 ? Offset() - 1 : 0,
                    "syntax error - invalid string: ill-formed UTF-8 byte or a lone surrogate");
    }

    bool Start(Value::Type type) {
        if (depthLimit_ > 0 && nesting_.size() >= depthLimit_) return false;
        uint32_t depth = 1;
        if (!nesting_.empty()) {
            const Nesting& parent = nesting_.back();
            depth = parent.object && type == Value::Array && lastKeyIsList_ ? 0 : parent.depth + 1;
        }
        if (depth > kMaxNesting) {
            size_t at = Offset();
            if (at >= text_.size() || (text_[at] != '[' && text_[at] != '{')) at = at > 0 ? at - 1 : 0;
            return Stop(at, NestingMessage());
        }
        nesting_.push_back({depth, type == Value::Object});
        if (skipping_) return true;
        if (tree_.Depth() > 0) {
            tree_.Open(type);
            return true;
        }
        return Guard([&] { StartContainer(type); });
    }

    bool End() {
        nesting_.pop_back();
        if (skipping_) return true;
        if (tree_.Depth() > 0) {
            tree_.Close();
            if (tree_.Depth() == 0) return Guard([&] { Finish(); });
            return true;
        }
        return Guard([&] { EndContainer(); });
    }

    bool Scalar(Value value) {
        if (skipping_) return true;
        if (tree_.Depth() > 0) {
            tree_.Add(value);
            return true;
        }
        return Guard([&] {
            if (!TakesValue()) return Refuse(value);
            tree_.Add(value);
            Finish();
        });
    }

    Level& Top() { return *top_; }

    // Whether the value that starts now is one to gather whole.
    bool TakesValue() {
        const Level& level = Top();
        if (level.frame == Frame::Top) return level.key != kDocuments && level.key != kObjects;
        if (level.frame == Frame::Object) return level.key < kChildren;
        return false;
    }

    // Where the value that starts now stands.
    Path Here() {
        Level& level = Top();
        switch (level.frame) {
        case Frame::Root: return level.path;
        case Frame::Top: return level.path.Key(kTopKeys[level.key]);
        case Frame::Document: return level.path.Key(kDocumentKeys[level.key]);
        case Frame::Object: return level.path.Key(kObjectKeys[level.key]);
        default: return level.path.At(level.count);
        }
    }

    // A value where the frame wants another kind.
    void Refuse(const Value& value) {
        const Level& level = Top();
        const bool element = level.frame == Frame::Documents || level.frame == Frame::List;
        const bool root = level.frame == Frame::Root;
        Fail(Here(),
             std::string(element || root ? "expected an object" : "expected an array") + ", found " + Kind(value.type));
    }

    template <size_t N>
    void NoteKey(Level& level, std::string_view key, const std::string_view (&keys)[N]) {
        int index = -1;
        for (size_t k = 0; k < N && index < 0; ++k)
            if (key == keys[k]) index = static_cast<int>(k);
        if (index < 0) UnknownKey(level.path, key, KeyList(keys));
        if (level.seen & (1u << index)) KeyTwice(level.path, key);
        level.seen |= 1u << index;
        level.key = static_cast<int8_t>(index);
    }

    void MemberKey(std::string_view key) {
        Level& level = Top();
        if (level.frame == Frame::Top) NoteKey(level, key, kTopKeys);
        else if (level.frame == Frame::Document) NoteKey(level, key, kDocumentKeys);
        else NoteKey(level, key, kObjectKeys);
        if (level.frame == Frame::Top && (level.key == kDocuments || level.key == kObjects) &&
            (level.seen & (1u << kDocuments)) && (level.seen & (1u << kObjects)))
            Fail(level.path.Key("objects"), "give either \"documents\" or \"objects\" (one active document), not both");
    }

    void Push(const Level& level) { top_ = levels_.Make(level).first; }
    void Pop() {
        levels_.Truncate(levels_.Size() - 1);
        top_ = levels_.Size() > 0 ? &levels_.Back() : nullptr;
    }

    void StartContainer(Value::Type type) {
        Level& level = Top();
        if (level.frame == Frame::Root) {  // the text's first value
            if (type != Value::Object) Refuse({type});
            level.frame = Frame::Top;
            return;
        }
        if (TakesValue()) {
            tree_.Open(type);
            return;
        }
        const Path here = Here();
        switch (level.frame) {
        case Frame::Top:
            if (type != Value::Array) Refuse({type});
            if (level.key == kObjects) {
                contents_.documents.push_back(scene_.AddDocument(false));
                Push({Frame::List, Link::Top, -1, 0, 0, nullptr, contents_.documents.back(), here});
            } else {
                Push({Frame::Documents, Link::Top, -1, 0, 0, nullptr, nullptr, here});
            }
            return;
        case Frame::Documents:
            if (type != Value::Object) Refuse({type});
            ++level.count;
            contents_.documents.push_back(scene_.AddDocument(false));
            Push({Frame::Document, Link::Top, -1, 0, 0, nullptr, contents_.documents.back(), here});
            return;
        case Frame::Document:
            if (type != Value::Array) Refuse({type});
            Push({Frame::List, Link::Top, -1, 0, 0, nullptr, level.document, here});
            return;
        case Frame::List: {
            if (type != Value::Object) Refuse({type});
            ++level.count;
            Object* object = scene_.NewObject(0);
            switch (level.link) {
            case Link::Top: scene_.AddTop(level.document, object); break;
            case Link::Child: scene_.AddChild(level.object, object); break;
            case Link::Cache: AppendTo(level.object->cache, object); break;
            case Link::DeformCache: AppendTo(level.object->deformCache, object); break;
            }
            Push({Frame::Object, Link::Top, -1, 0, 0, object, nullptr, here});
            return;
        }
        case Frame::Object: {
            if (type != Value::Array) Refuse({type});
            const Link link = level.key == kChildren ? Link::Child
                              : level.key == kCache  ? Link::Cache
                                                     : Link::DeformCache;
            Push({Frame::List, link, -1, 0, 0, level.object, nullptr, here});
            return;
        }
        default: return;
        }
    }

    void AppendTo(Object*& first, Object* object) {
        if (first == nullptr) first = object;
        else scene_.AddSibling(first, object);
    }

    void EndContainer() {
        const Level level = Top();
        Pop();
        if (level.frame == Frame::Object && !(level.seen & (1u << kType)))
            Fail(level.path, "an object needs a \"type\" (\"polygon\", \"null\" or a type number)");
        if (level.frame == Frame::Top) Complete(level);
    }

    // A gathered value is whole: check it and put it where it goes.
    void Finish() {
        const V v{&tree_, 0};
        Level& level = Top();
        const Path at = Here();
        if (level.frame == Frame::Top) {
            switch (level.key) {
            case kVersion:
                if (ReadInteger(v, at, 0, INT32_MAX) != 1)
                    Fail(at, "this reader knows version 1 only, found " + Brief(v));
                break;
            case kMaterials: ReadMaterials(v, at); break;
            case kActive: ReadActive(v, at); break;
            default: break;
            }
        } else {
            ReadMember(*level.object, level.key, v, at);
        }
        tree_.Clear();
    }

    void ReadMaterials(const V& list, const Path& path) {
        ExpectArray(list, path);
        size_t i = 0;
        for (const V& m : list) {
            const Path at = path.At(i++);
            ExpectObject(m, at);
            CheckKeys(m, at, {"id", "name", "colour"});
            const std::optional<std::string> id = ReadOptionalText(Find(m, "id"), at.Key("id"));
            std::optional<std::string> name = ReadOptionalText(Find(m, "name"), at.Key("name"));
            std::optional<std::array<float, 4>> colour;
            if (const std::optional<V> c = Find(m, "colour"); c && !c->Is(Value::Null)) {
                const Path p = at.Key("colour");
                if (ExpectArray(*c, p).Size() != 4)
                    Fail(p, "expected 4 numbers (r, g, b, a), found " + std::to_string(c->Size()));
                colour.emplace();
                size_t k = 0;
                for (const V& value : *c) {
                    (*colour)[k] = ReadFloat(value, p.At(k));
                    ++k;
                }
            }
            if (id && !ids_.emplace(*id, contents_.materials.size()).second)
                Fail(at.Key("id"), "the id " + Quoted(*id) + " is used twice");
            contents_.materials.push_back(scene_.NewMaterial(std::move(name)));
            contents_.materials.back()->colour = colour;
        }
        materialsKnown_ = true;
        for (const MaterialReference& r : pending_) Resolve(r);
        pending_.clear();
    }

    // "active" is checked once the file has said whether it has documents.
    void ReadActive(const V& v, const Path& path) {
        if (v.Is(Value::Null)) {
            active_ = ActiveNull{};
            return;
        }
        try {
            active_ = ActiveIndex{ReadInteger(v, path, 0, INT32_MAX), Brief(v)};
        } catch (const FileError& e) {
            active_ = e;
        }
    }

    void ReadMember(Object& object, int key, const V& v, const Path& path) {
        if (ReadPlainMember(object, key)) return;
        switch (key) {
        case kType: object.type = ReadType(v, path, kObjectTypes); return;
        case kName: object.name = ReadOptionalText(v, path); return;
        case kMatrix: {
            ExpectArrayOf(v, path, 12);
            size_t i = 0;
            for (const V& value : v) {
                object.local.v[i] = ReadDouble(value, path.At(i));
                ++i;
            }
            return;
        }
        case kPoints: {
            ExpectArray(v, path);
            if (v.Size() > static_cast<size_t>(INT32_MAX)) Fail(path, "too many points");
            std::vector<Vec3> points;
            points.reserve(v.Size());
            size_t i = 0;
            for (const V& xyz : v) {
                const Path p = path.At(i++);
                ExpectArrayOf(xyz, p, 3);
                double c[3] = {0, 0, 0};
                size_t k = 0;
                for (const V& value : xyz) {
                    c[k] = ReadDouble(value, p.At(k));
                    ++k;
                }
                points.push_back({c[0], c[1], c[2]});
            }
            object.points = std::move(points);
            return;
        }
        case kPolygons: {
            ExpectArray(v, path);
            std::vector<Polygon> polygons;
            polygons.reserve(v.Size());
            size_t i = 0;
            for (const V& corners : v) {
                const Path p = path.At(i++);
                ExpectArray(corners, p);
                if (corners.Size() != 3 && corners.Size() != 4)
                    Fail(p, "a polygon is 3 point indices (a triangle) or 4, found " + std::to_string(corners.Size()));
                int32_t c[4] = {0, 0, 0, 0};
                size_t k = 0;
                for (const V& index : corners) {
                    c[k] = ReadInt32(index, p.At(k));
                    ++k;
                }
                if (k == 3) c[3] = c[2];
                polygons.push_back({c[0], c[1], c[2], c[3]});
            }
            object.polygons = std::move(polygons);
            return;
        }
        case kTags: {
            ExpectArray(v, path);
            size_t i = 0;
            for (const V& t : v) {
                const Path at = path.At(i++);
                TagDesc desc;
                ReadTag(t, at, desc);
                Tag* tag = BuildTag(scene_, &object, desc);
                if (desc.material) Refer(tag, *desc.material, at.Key("material"));
            }
            return;
        }
        default: return;
        }
    }

    // The matrix, the points and the polygons in their common form, straight from the tree;
    // false for any other form, which the general reading takes (and names what is wrong).
    bool ReadPlainMember(Object& object, int key) {
        switch (key) {
        case kMatrix: {
            Matrix m;
            if (!PlainNumbers(tree_, 0, 12, m.v)) return false;
            object.local = m;
            return true;
        }
        case kPoints: {
            std::vector<Vec3> points;
            if (!PlainPoints(tree_, points)) return false;
            object.points = std::move(points);
            return true;
        }
        case kPolygons: {
            std::vector<Polygon> polygons;
            if (!PlainPolygons(tree_, polygons)) return false;
            object.polygons = std::move(polygons);
            return true;
        }
        default: return false;
        }
    }

    void Refer(Tag* tag, const V& v, const Path& path) {
        MaterialReference r{tag, std::nullopt, 0, {}, {}};
        if (v.Is(Value::String)) r.id = std::string(v.Text());
        else r.index = static_cast<int64_t>(v.v().b);  // checked: 0 to INT32_MAX
        if (materialsKnown_ && Resolved(r)) return;
        r.brief = Brief(v);  // the words of a message, made only where one may come
        if (materialsKnown_) return Resolve(r, &path);
        r.where = path.Render();
        pending_.push_back(std::move(r));
    }

    // Whether the reference names a material of the file; then the tag has it.
    bool Resolved(const MaterialReference& r) {
        size_t index = static_cast<size_t>(r.index);
        if (r.id) {
            const auto it = ids_.find(*r.id);
            if (it == ids_.end()) return false;
            index = it->second;
        }
        if (index >= contents_.materials.size()) return false;
        r.tag->material = contents_.materials[index];
        return true;
    }

    void Resolve(const MaterialReference& r, const Path* path = nullptr) {
        std::string fault;
        size_t index = static_cast<size_t>(r.index);
        if (r.id) {
            const auto it = ids_.find(*r.id);
            if (it == ids_.end()) fault = "no material has the id " + r.brief;
            else index = it->second;
        } else if (index >= contents_.materials.size()) {
            fault = "there is no material " + r.brief + " (the file has " + std::to_string(contents_.materials.size()) +
                    ")";
        }
        if (fault.empty()) r.tag->material = contents_.materials[index];
        else if (path) Fail(*path, fault);
        else Fail(r.where, fault);
    }

    // The end of the file's object: which document is active, and the materials referred to.
    void Complete(const Level& top) {
        const bool documents = top.seen & (1u << kDocuments), objects = top.seen & (1u << kObjects);
        const bool active = top.seen & (1u << kActive);
        const Path at = top.path.Key("active");
        if (objects) {
            if (active) Fail(at, "\"active\" goes with \"documents\"; \"objects\" makes one active document");
            contents_.active = contents_.documents.front();
        } else if (documents) {
            if (const FileError* e = std::get_if<FileError>(&active_)) throw *e;
            if (const ActiveIndex* index = std::get_if<ActiveIndex>(&active_)) {
                if (static_cast<size_t>(index->value) >= contents_.documents.size())
                    Fail(at, "there is no document " + index->brief + " (the file has " +
                                 std::to_string(contents_.documents.size()) + ")");
                contents_.active = contents_.documents[static_cast<size_t>(index->value)];
            } else if (!active && !contents_.documents.empty()) {
                contents_.active = contents_.documents.front();
            }
        } else if (active) {
            Fail(at, "there are no documents");
        }
        for (const MaterialReference& r : pending_) Resolve(r);
        if (!contents_.documents.empty()) scene_.SetActive(contents_.active);
    }

    struct ActiveNull {};
    struct ActiveIndex {
        int64_t value;
        std::string brief;
    };

    std::string_view text_;
    Scene& scene_;
    const TextStream* in_ = nullptr;
    std::vector<Nesting> nesting_;
    bool lastKeyIsList_ = false;
    // A pool keeps the addresses the paths of deeper levels point to, and gives a deep file's
    // levels the memory of the scene's own nodes (large chunks, on huge pages).
    NodePool<Level> levels_;
    Level* top_ = nullptr;
    Tree tree_;
    SceneContents contents_;
    std::unordered_map<std::string, size_t> ids_;
    bool materialsKnown_ = false;
    std::vector<MaterialReference> pending_;
    std::variant<std::monostate, ActiveNull, ActiveIndex, FileError> active_;
    bool skipping_ = false;
    size_t depthLimit_;
    std::optional<SyntaxFault> syntax_;
    std::optional<FileError> fault_;
};

// The parser's fault in the words of this format's messages.
std::string SyntaxMessage(rapidjson::ParseErrorCode code, bool atEnd) {
    using namespace rapidjson;
    if (atEnd && code != kParseErrorDocumentRootNotSingular) return "syntax error - unexpected end of input";
    switch (code) {
    case kParseErrorDocumentEmpty: return "syntax error - unexpected end of input; expected a value";
    case kParseErrorDocumentRootNotSingular:
        return "syntax error - unexpected text after the value; expected end of input";
    case kParseErrorValueInvalid: return "syntax error - invalid literal";
    case kParseErrorObjectMissName: return "syntax error - expected a string as a key";
    case kParseErrorObjectMissColon: return "syntax error - expected ':' after a key";
    case kParseErrorObjectMissCommaOrCurlyBracket: return "syntax error - expected ',' or '}'";
    case kParseErrorArrayMissCommaOrSquareBracket: return "syntax error - expected ',' or ']'";
    case kParseErrorStringUnicodeEscapeInvalidHex:
        return "syntax error - invalid string: '\\u' must be followed by 4 hex digits";
    case kParseErrorStringUnicodeSurrogateInvalid:
        return "syntax error - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    case kParseErrorStringEscapeInvalid: return "syntax error - invalid string: forbidden character after backslash";
    case kParseErrorStringMissQuotationMark: return "syntax error - invalid string: missing closing quote";
    case kParseErrorStringInvalidEncoding:
        return "syntax error - invalid string: ill-formed UTF-8 byte or unescaped control character";
    case kParseErrorNumberMissFraction: return "syntax error - invalid number; expected digit after '.'";
    case kParseErrorNumberMissExponent: return "syntax error - invalid number; expected digit after exponent sign";
    default: return std::string("syntax error - ") + GetParseError_En(code);
    }
}

std::string Message(const std::string& fileName, const FileError& e) {
    return fileName + ": " + (e.where.empty() ? "" : e.where + ": ") + e.what;
}

// In place (through TextStream, which leaves the text as it is), numbers handed over as their
// text (ParseNumber reads them); the handler checks that strings are UTF-8.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
// rapidjson's recursive parser is a third faster than its iterative one, but takes the stack a
// level deeper for each level of the text (some 100 bytes, several times that under the
// sanitizers): a text is first read by it with the nesting capped at this depth, and only one
// that goes deeper, or that it refuses, is read again by the iterative parser (which has the
// last word on every refusal). Both hand the handler the same events for a text they take.
constexpr unsigned kShallowParseFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
constexpr size_t kShallowDepth = 256;

// The place of the exponent's digits of a number token at `at` whose digits before the exponent
// are all zero (0e400, -0.00E+999): a zero, however large its exponent, which the parser
// refuses as too large once the exponent passes 308. None for any other token.
std::optional<std::pair<size_t, size_t>> ZeroWithExponent(std::string_view text, size_t at) {
    size_t i = at + (at < text.size() && text[at] == '-' ? 1 : 0);
    const auto zeros = [&] {
        const size_t from = i;
        while (i < text.size() && text[i] == '0') ++i;
        return i > from;
    };
    if (!zeros()) return std::nullopt;
    if (i < text.size() && text[i] == '.' && (++i, !zeros())) return std::nullopt;
    if (i >= text.size() || (text[i] != 'e' && text[i] != 'E')) return std::nullopt;
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
    return std::pair{digits, i};
}

// The first fault of the file, or none, through a parser with the given flags. The parser reads
// `parsed`, the text itself or a copy of it of the same length with such zeros' exponents made
// 0 (zeroAt: the place of one more to make 0, the text read again); every message and number
// comes from `text`. sound: whether the parser went through the whole text.
template <unsigned Flags>
std::optional<FileError> ReadInto(std::string_view text, std::string_view parsed, char* strings, SceneReader& reader,
                                  bool& sound, std::optional<size_t>& zeroAt) {
    TextStream in(parsed, strings);
    reader.Watch(in);
    rapidjson::Reader parser;
    const rapidjson::ParseResult result = parser.Parse<Flags>(in, reader);
    sound = !result.IsError() && !reader.Syntax();
    zeroAt.reset();
    if (reader.Syntax()) return FileError{LineColumn(text, reader.Syntax()->offset), reader.Syntax()->what};
    if (result.IsError()) {
        size_t at = result.Offset();
        if (result.Code() == rapidjson::kParseErrorNumberTooBig && ZeroWithExponent(text, at)) {
            zeroAt = at;
            return std::nullopt;
        }
        if (result.Code() == rapidjson::kParseErrorNumberTooBig) {  // named at its last digit, as ParseNumber does
            size_t end = at;
            while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) && text[end] != '\0') ++end;
            const std::string token(text.substr(at, std::min(end - at, 4 * kQuoteLimit)));
            return FileError{LineColumn(text, end > at ? end - 1 : at), "number overflow parsing '" + token + "'"};
        }
        return FileError{LineColumn(text, at), SyntaxMessage(result.Code(), at >= text.size())};
    }
    // The parser takes a NUL byte for the end of the text; what follows it must not be ignored.
    if (in.Tell() < text.size())
        return FileError{LineColumn(text, in.Tell()), "syntax error - a NUL byte; expected end of input"};
    return reader.Fault();
}

}  // namespace

bool LoadSceneText(std::string_view text, const std::string& fileName, Scene& scene, SceneContents* contents,
                   std::string* error) {
    const Scene::Checkpoint mark = scene.Mark();
    std::optional<FileError> fault;
    SceneContents built;
    try {
        // Room for the longest string, unescaped: given as long as the text, touched only as used.
        const std::unique_ptr<char[]> strings(new char[text.size() + 1]);
        std::string zeroed;  // made only for a text with a zero of a large exponent
        std::string_view parsed = text;
        for (std::optional<size_t> zeroAt;;) {
            bool sound = false;
            {
                SceneReader reader(text, scene, kShallowDepth);
                fault = ReadInto<kShallowParseFlags>(text, parsed, strings.get(), reader, sound, zeroAt);
                if (sound && !fault) built = reader.Finished();
            }
            if (!sound && !zeroAt) {  // too deep for the recursive parser, or refused by it: the iterative one decides
                scene.RollBack(mark);
                SceneReader reader(text, scene, 0);
                fault = ReadInto<kParseFlags>(text, parsed, strings.get(), reader, sound, zeroAt);
                if (!fault && !zeroAt) built = reader.Finished();
            }
            if (!zeroAt) break;
            scene.RollBack(mark);
            if (zeroed.empty()) zeroed = text;
            const auto [from, to] = *ZeroWithExponent(text, *zeroAt);
            std::fill(zeroed.begin() + static_cast<ptrdiff_t>(from), zeroed.begin() + static_cast<ptrdiff_t>(to), '0');
            parsed = zeroed;
        }
    } catch (const std::exception& e) {  // out of memory
        fault = FileError{"", std::string("cannot read the scene: ") + e.what()};
    }
    if (fault) {
        scene.RollBack(mark);
        if (error) *error = Message(fileName, *fault);
        return false;
    }
    if (contents) *contents = std::move(built);
    return true;
}

bool LoadSceneFile(const std::string& path, Scene& scene, SceneContents* contents, std::string* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        if (error) *error = path + ": is a directory, not a scene file";
        return false;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        if (error) *error = path + ": cannot open the file (" + std::strerror(errno) + ")";
        return false;
    }
    std::string text;
    char block[1 << 16];
    struct stat info {};
    if (::fstat(::fileno(file), &info) == 0 && info.st_size > 0) text.reserve(static_cast<size_t>(info.st_size));
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, n);
    const bool bad = std::ferror(file) != 0;
    std::fclose(file);
    if (bad) {
        if (error) *error = path + ": cannot read the file";
        return false;
    }
    return LoadSceneText(text, path, scene, contents, error);
}

bool LoadSceneFile(const std::string& path, Scene& scene, std::string* error) {
    return LoadSceneFile(path, scene, nullptr, error);
}

namespace {

// ---- writing

// The text as it is written: pieces go into a small block, which is moved into the string in
// large runs. The string is given room for a bound of the whole text first where one is known
// (Expect), so that the text is written once into memory that is touched only as it fills:
// a large text costs its own pages and no second copy. Each piece asks for its room once
// (Room), then is stored without further checks.
class TextOut {
public:
    TextOut() = default;
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    ~TextOut() { std::free(data_); }

    // Room in the string for a text of up to `bytes`; without it (too large to reserve) the
    // string grows as it goes.
    void Expect(size_t bytes) {
        try {
            text_.reserve(bytes);
        } catch (const std::exception&) {}
    }
    // Room for count more bytes; answers where they go. Commit says how many were used.
    char* Room(size_t count) {
        if (capacity_ - used_ < count) MakeRoom(count);
        return data_ + used_;
    }
    void Commit(char* end) { used_ = static_cast<size_t>(end - data_); }
    void Put(char c) { *Room(1) = c, ++used_; }
    std::string Take() {
        Flush();
        return std::move(text_);
    }

private:
    static constexpr size_t kBlock = size_t{1} << 18;
    void Flush() {
        text_.append(data_, used_);
        used_ = 0;
    }
    void MakeRoom(size_t count) {
        Flush();
        if (capacity_ >= count) return;
        const size_t grown = std::max(kBlock, count);
        char* block = static_cast<char*>(std::realloc(data_, grown));
        if (!block) throw std::bad_alloc();
        data_ = block;
        capacity_ = grown;
    }
    std::string text_;
    char* data_ = nullptr;
    size_t used_ = 0, capacity_ = 0;
};

// Indentation grows two spaces a level up to this many levels and then stays, so that a deep
// hierarchy does not make a file mostly spaces.
constexpr size_t kMaxIndentLevels = 8;

// Lists of up to this many points, polygons or texture coordinate entries, and tags whose
// lists of values are no longer, are written on one line: a small object takes a few lines.
constexpr size_t kShortList = 4;
constexpr size_t kShortValues = 16;

// The longest piece other than a string: a separator with a line feed and the deepest
// indentation, then a number (a double's 24 characters at most).
constexpr size_t kPieceRoom = 2 + 1 + 2 * kMaxIndentLevels + 32;

// JSON text laid out as a person would write the file: a member or element per line, except in
// the arrays asked for on one line (lists of numbers). Levels live on the writer's own stack,
// so any depth is written without recursion. Strings are escaped as rapidjson escapes them and
// numbers that are not whole are written by rapidjson's shortest round-trip digits (Grisu2), so
// the text is the same byte for byte as rapidjson's writer gives.
class LayoutWriter {
public:
    explicit LayoutWriter(TextOut& out) : out_(out) {}

    // A key of the format: plain letters, which need no escape.
    void Key(std::string_view key) {
        char* at = Prefix(out_.Room(kPieceRoom + key.size()));
        *at++ = '"';
        std::memcpy(at, key.data(), key.size());
        at += key.size();
        *at++ = '"';
        out_.Commit(at);
    }
    void Text(std::string_view text) {
        if (IsUtf8(text)) return String(text);
        String(ReplaceBadUtf8(text));
    }
    void Integer(int64_t value) {
        char* at = Prefix(out_.Room(kPieceRoom));
        out_.Commit(std::to_chars(at, at + 24, value).ptr);
    }
    void NoValue() { Word("null"); }
    void Boolean(bool value) { Word(value ? "true" : "false"); }
    // Finite numbers in the shortest digits that read back to the same bits; the others as texts.
    void Number(double value) {
        if (std::isfinite(value)) {
            char* at = Prefix(out_.Room(kPieceRoom));
            // Whole numbers, the most common, as their digits and ".0" (-0 is no whole number here:
            // its digits would read back as 0).
            if (std::fabs(value) < 0x1p53) {
                const auto whole = static_cast<int64_t>(value);
                if (static_cast<double>(whole) == value && !(whole == 0 && std::signbit(value))) {
                    char* end = std::to_chars(at, at + 24, whole).ptr;
                    end[0] = '.';
                    end[1] = '0';
                    return out_.Commit(end + 2);
                }
            }
            return out_.Commit(rapidjson::internal::dtoa(value, at));
        }
        char text[24] = "nan";
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        if (std::isinf(value)) std::snprintf(text, sizeof text, "%s", value > 0 ? "inf" : "-inf");
        else if (bits != std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()))
            std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(bits));
        Text(text);
    }
    void Number(float value) {
        if (std::isfinite(value) || std::isinf(value)) return Number(static_cast<double>(value));
        const uint32_t bits = std::bit_cast<uint32_t>(value);
        char text[16] = "nan";
        if (bits != std::bit_cast<uint32_t>(std::numeric_limits<float>::quiet_NaN()))
            std::snprintf(text, sizeof text, "0x%08x", bits);
        Text(text);
    }
    // oneLine: the container and everything in it on one line. Inside such a container every
    // container is on one line too.
    void OpenObject(bool oneLine = false) { Open(false, oneLine, '{'); }
    void CloseObject() { Close('}'); }
    void OpenArray(bool oneLine) { Open(true, oneLine, '['); }
    void CloseArray() { Close(']'); }

private:
    struct Level {
        bool array, oneLine;
        uint64_t count;  // values so far; in an object, its keys and values by turns
    };

    // A line feed and the indentation of the given depth.
    static char* NewLine(char* at, size_t depth) {
        static constexpr char kLine[] = "\n                ";
        static_assert(sizeof kLine == 2 + 2 * kMaxIndentLevels);
        const size_t n = 1 + 2 * std::min(depth, kMaxIndentLevels);
        std::memcpy(at, kLine, n);
        return at + n;
    }
    // What goes before a key or a value: ": " before a member's value; before any other one the
    // comma after the one before, then its own line (unless the container is on one line).
    char* Prefix(char* at) {
        if (levels_.empty()) return at;
        Level& level = levels_.back();
        const uint64_t count = level.count++;
        if (!level.array && (count & 1)) {
            at[0] = ':';
            at[1] = ' ';
            return at + 2;
        }
        if (count > 0) {
            *at++ = ',';
            if (level.oneLine) *at++ = ' ';
        }
        return level.oneLine ? at : NewLine(at, levels_.size());
    }
    void Word(std::string_view word) {
        char* at = Prefix(out_.Room(kPieceRoom));
        std::memcpy(at, word.data(), word.size());
        out_.Commit(at + word.size());
    }
    void Open(bool array, bool oneLine, char bracket) {
        char* at = Prefix(out_.Room(kPieceRoom));
        *at++ = bracket;
        out_.Commit(at);
        levels_.push_back({array, oneLine || (!levels_.empty() && levels_.back().oneLine), 0});
    }
    void Close(char bracket) {
        const Level level = levels_.back();
        levels_.pop_back();
        char* at = out_.Room(kPieceRoom);
        if (level.count > 0 && !level.oneLine) at = NewLine(at, levels_.size());
        *at++ = bracket;
        out_.Commit(at);
    }
    // A JSON string: '"' and '\' escaped, control characters as \b \t \n \f \r or
    // \u00XX, every other byte as it is.
    void String(std::string_view text) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        char* at = Prefix(out_.Room(kPieceRoom + 2 + 6 * text.size()));
        *at++ = '"';
        for (const char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x20 && c != '"' && c != '\\') {
                *at++ = c;
                continue;
            }
            *at++ = '\\';
            switch (c) {
            case '"': *at++ = '"'; break;
            case '\\': *at++ = '\\'; break;
            case '\b': *at++ = 'b'; break;
            case '\t': *at++ = 't'; break;
            case '\n': *at++ = 'n'; break;
            case '\f': *at++ = 'f'; break;
            case '\r': *at++ = 'r'; break;
            default: at[0] = 'u', at[1] = '0', at[2] = '0', at[3] = kHex[u >> 4], at[4] = kHex[u & 15]; at += 5;
            }
        }
        *at++ = '"';
        out_.Commit(at);
    }

    TextOut& out_;
    std::vector<Level> levels_;
};

template <class T>
std::vector<T> FromBytes(const std::vector<uint8_t>& bytes) {
    std::vector<T> values(bytes.size() / sizeof(T));
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Writes the text in one pass over the hierarchy with a stack of its own. The materials come
// first in the text, and with them every material a texture tag uses that the contents do not
// list: a first walk over the tags finds those, in the order the writing meets them.
class SceneWriter {
public:
    explicit SceneWriter(const SceneContents& contents) : contents_(contents) {
        for (Material* m : contents.materials) MaterialIndex(m);
        for (const Document* d : contents.documents)
            Walk(d->first, [&](const Object& o) {
                for (const Node* t = o.firstTag; t; t = t->next) {
                    const Tag& tag = static_cast<const Tag&>(*t);
                    if (tag.type == type::TextureTag && tag.material) MaterialIndex(tag.material);
                }
            });
    }
    std::string Write();

private:
    // Every object from `first` on, each before what it owns: children, cache, deformed cache,
    // then its next sibling. `open` and `close` see each object and each list of owned objects.
    template <class Visit>
    static void Walk(const Object* first, Visit visit) {
        std::vector<const Object*> stack;
        if (first) stack.push_back(first);
        while (!stack.empty()) {
            const Object* o = stack.back();
            stack.pop_back();
            visit(*o);
            for (const Object* next : std::initializer_list<const Object*>{static_cast<const Object*>(o->next),
                                                                           o->deformCache, o->cache, o->down})
                if (next) stack.push_back(next);
        }
    }
    size_t Bound() const;
    void WriteChain(const Object* first);
    void OpenObject(const Object& object);
    void WriteTag(const Tag& tag);
    size_t MaterialIndex(const Material* material) {
        auto [it, added] = index_.emplace(material, materials_.size());
        if (added) materials_.push_back(material);
        return it->second;
    }

    struct Open {
        const Object* object;
        int owned = 0;  // how many of its children, cache and deformed cache have been looked at
    };

    const SceneContents& contents_;
    std::vector<const Material*> materials_;
    std::unordered_map<const Material*, size_t> index_;
    std::vector<Open> open_;
    TextOut out_;
    LayoutWriter w_{out_};
};

// Bounds of the pieces of the text: a container's brackets on lines of their own, a key on its
// line, a string of n bytes after its key (each byte escaped at most to 6), a number or an
// integer after the one before it on its line.
constexpr size_t kBracketsBound = 2 * (2 + 2 * kMaxIndentLevels + 1), kKeyBound = 2 + 2 * kMaxIndentLevels + 13;
constexpr size_t kNumberBound = 2 + 24, kIntegerBound = 2 + 11;
constexpr size_t StringBound(size_t bytes) { return 4 + 6 * bytes; }
size_t StringBound(const std::optional<std::string>& text) { return text ? StringBound(text->size()) : 0; }

size_t TagBound(const Tag& tag) {
    size_t bound = kBracketsBound + 6 * kKeyBound + StringBound(9) + StringBound(tag.name) +
                   StringBound(tag.restriction) + 2 * kIntegerBound + 2 * kBracketsBound;
    bound += tag.uvw.size() * (kBracketsBound + 12 * kNumberBound) + tag.raw.size() / 2 * kNumberBound;
    if (tag.selection) bound += tag.selection->size() * kIntegerBound;
    return bound;
}

size_t ObjectBound(const Object& o) {
    size_t bound =
        kBracketsBound + 9 * kKeyBound + StringBound(9) + StringBound(o.name) + 5 * kBracketsBound + 12 * kNumberBound;
    if (o.points) bound += o.points->size() * (kBracketsBound + 3 * kNumberBound);
    if (o.polygons) bound += o.polygons->size() * (kBracketsBound + 4 * kIntegerBound);
    for (const Node* t = o.firstTag; t; t = t->next) bound += TagBound(static_cast<const Tag&>(*t));
    return bound;
}

// A bound of the text's length, from what the scene holds: the string is given that much room.
size_t SceneWriter::Bound() const {
    size_t bound = 4 * kBracketsBound + 6 * kKeyBound;
    for (const Material* m : materials_)
        bound += kBracketsBound * 2 + 2 * kKeyBound + StringBound(m->name) + 4 * kNumberBound;
    for (const Document* d : contents_.documents) {
        bound += 2 * kBracketsBound + kKeyBound;
        Walk(d->first, [&](const Object& o) { bound += ObjectBound(o); });
    }
    return bound;
}

std::string SceneWriter::Write() {
    out_.Expect(Bound());
    w_.OpenObject();
    w_.Key("version");
    w_.Integer(1);
    w_.Key("materials");
    w_.OpenArray(false);
    for (const Material* m : materials_) {
        w_.OpenObject(true);
        if (m->name) {
            w_.Key("name");
            w_.Text(*m->name);
        }
        if (m->colour) {
            w_.Key("colour");
            w_.OpenArray(true);
            for (float c : *m->colour) w_.Number(c);
            w_.CloseArray();
        }
        w_.CloseObject();
    }
    w_.CloseArray();
    w_.Key("documents");
    w_.OpenArray(false);
    for (const Document* d : contents_.documents) {
        w_.OpenObject();
        w_.Key("objects");
        WriteChain(d->first);
        w_.CloseObject();
    }
    w_.CloseArray();
    w_.Key("active");
    const auto active = std::find(contents_.documents.begin(), contents_.documents.end(), contents_.active);
    if (contents_.active && active != contents_.documents.end()) w_.Integer(active - contents_.documents.begin());
    else w_.NoValue();
    w_.CloseObject();
    out_.Put('\n');
    return out_.Take();
}

// A list of objects with everything below it.
void SceneWriter::WriteChain(const Object* first) {
    w_.OpenArray(false);
    const size_t base = open_.size();
    if (first) OpenObject(*first);
    while (open_.size() > base) {
        Open& top = open_.back();
        const Object* owned[] = {top.object->down, top.object->cache, top.object->deformCache};
        static constexpr const char* kKeys[] = {"children", "cache", "deformCache"};
        while (top.owned < 3 && owned[top.owned] == nullptr) ++top.owned;
        if (top.owned < 3) {
            const Object* chain = owned[top.owned];
            w_.Key(kKeys[top.owned++]);
            w_.OpenArray(false);
            OpenObject(*chain);  // top is not used after this
            continue;
        }
        const Object* next = static_cast<const Object*>(top.object->next);
        open_.pop_back();
        w_.CloseObject();
        if (next) OpenObject(*next);
        else if (open_.size() > base) w_.CloseArray();  // the end of an owned list
    }
    w_.CloseArray();
}

// The object's own values; the lists of objects it owns follow.
void SceneWriter::OpenObject(const Object& object) {
    w_.OpenObject();
    w_.Key("type");
    if (auto name = TypeName(object.type, kObjectTypes)) w_.Text(*name);
    else w_.Integer(object.type);
    if (object.name) {
        w_.Key("name");
        w_.Text(*object.name);
    }
    w_.Key("matrix");
    w_.OpenArray(true);
    for (double v : object.local.v) w_.Number(v);
    w_.CloseArray();
    if (object.points) {
        w_.Key("points");
        w_.OpenArray(object.points->size() <= kShortList);
        for (const Vec3& p : *object.points) {
            w_.OpenArray(true);
            w_.Number(p.x);
            w_.Number(p.y);
            w_.Number(p.z);
            w_.CloseArray();
        }
        w_.CloseArray();
    }
    if (object.polygons) {
        w_.Key("polygons");
        w_.OpenArray(object.polygons->size() <= kShortList);
        for (const Polygon& p : *object.polygons) {
            w_.OpenArray(true);
            for (int32_t i : {p.a, p.b, p.c, p.d}) w_.Integer(i);
            w_.CloseArray();
        }
        w_.CloseArray();
    }
    if (object.firstTag) {
        w_.Key("tags");
        w_.OpenArray(false);
        for (const Node* t = object.firstTag; t; t = t->next) WriteTag(static_cast<const Tag&>(*t));
        w_.CloseArray();
    }
    open_.push_back({&object});
}

void SceneWriter::WriteTag(const Tag& tag) {
    const size_t values = tag.type == type::UvwTag                ? 12 * tag.uvw.size()
                          : tag.type == type::PolygonSelectionTag ? (tag.selection ? tag.selection->size() : 0)
                                                                  : tag.raw.size() / 4;
    w_.OpenObject(values <= kShortValues);
    w_.Key("type");
    if (auto name = TypeName(tag.type, kTagTypes)) w_.Text(*name);
    else w_.Integer(tag.type);
    if (tag.name) {
        w_.Key("name");
        w_.Text(*tag.name);
    }
    switch (tag.type) {
    case type::UvwTag:
        w_.Key("entries");
        w_.OpenArray(tag.uvw.size() <= 1);
        for (const PolygonUvw& e : tag.uvw) {
            w_.OpenArray(true);
            for (double v : e.v) w_.Number(v);
            w_.CloseArray();
        }
        w_.CloseArray();
        break;
    case type::NormalTag:
        if (tag.hasData) {
            w_.Key("values");
            w_.OpenArray(true);
            for (int16_t v : FromBytes<int16_t>(tag.raw)) w_.Integer(v);
            w_.CloseArray();
        }
        w_.Key("entryCount");
        w_.Integer(tag.entryCount);
        w_.Key("entrySize");
        w_.Integer(tag.entrySize);
        break;
    case type::VertexColourTag:
        w_.Key("mode");
        w_.Text(tag.perPoint ? "point" : "corner");
        if (tag.hasData) {
            w_.Key("values");
            w_.OpenArray(true);
            for (float v : FromBytes<float>(tag.raw)) w_.Number(v);
            w_.CloseArray();
        }
        break;
    case type::TextureTag:
        if (tag.material) {
            w_.Key("material");
            w_.Integer(static_cast<int64_t>(MaterialIndex(tag.material)));
        }
        if (tag.restriction) {
            w_.Key("restriction");
            w_.Text(*tag.restriction);
        }
        if (!tag.hasSettings) {
            w_.Key("settings");
            w_.Boolean(false);
        }
        break;
    case type::PolygonSelectionTag:
        if (tag.selection) {
            w_.Key("selection");
            w_.OpenArray(true);
            for (int32_t i : *tag.selection) w_.Integer(i);
            w_.CloseArray();
        }
        break;
    default: break;
    }
    w_.CloseObject();
}

}  // namespace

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
