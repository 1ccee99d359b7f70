/*
 * Links the materials of a scene to the numbers a batch uses. One group of functions collects
 * names and colours from the object hierarchy and the material list; another turns a
 * name-to-number table into a material file, into the assignment string of an object, or into the
 * per-number entries used for output. All of them identify a material by its name as
 * LibraryMaterialName gives it, so two materials with the same name count as one, and the first
 * table entry for a name decides.
 */
#include "scene_materials.h"

#include <algorithm>
#include <unordered_set>

#include "plain_text.h"
#include "vantrel/vantrel.h"

namespace extract {
namespace {

constexpr char kRecord = VANTREL_RECORD_SEPARATOR;
constexpr char kField = VANTREL_FIELD_SEPARATOR;

// Answers a pointer into the table itself, valid only while the table is unchanged; NamedMaterials
// compares that address to spot repeated names.
const MaterialEntry* FirstEntryNamed(const std::vector<MaterialEntry>& table, const std::string& name) {
    for (const MaterialEntry& e : table)
        if (e.name == name) return &e;
    return nullptr;
}

// The restriction text of a texture tag as the plug-in reads it: empty without settings or
// without the parameter, and without the 0 bytes that end a host text.
std::string RestrictionText(const standin::Tag& tag) {
    std::string text = tag.hasSettings && tag.restriction ? *tag.restriction : std::string();
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Every object of the documents, caches included: each object, then its deformed cache, its
// generated cache and its children, then its next sibling (an explicit stack, as hierarchies may
// be very deep).
template <class Visit>
void ForEachObject(const standin::SceneContents& contents, Visit visit) {
    std::vector<const standin::Object*> stack;
    // Pushed from last to first, so that the first document comes off the stack first.
    for (auto d = contents.documents.rbegin(); d != contents.documents.rend(); ++d) stack.push_back((*d)->first);
    while (!stack.empty()) {
        const standin::Object* o = stack.back();
        stack.pop_back();
        if (o == nullptr) continue;
        visit(*o);
        // Pushed in the reverse of the visiting order: the sibling goes in first and so waits
        // until the caches and children, with everything below them, are done. Null links are
        // pushed too and dropped when popped.
        stack.push_back(static_cast<const standin::Object*>(o->next));
        stack.push_back(o->down);
        stack.push_back(o->cache);
        stack.push_back(o->deformCache);
    }
}

// Why a name cannot stand in a material file as NAME=NUMBER, or "".
std::string NotForMaterialFile(const std::string& name) {
    // The length is given because the set itself contains a 0 byte, at which a plain C string
    // would end.
    if (name.find_first_of(std::string("\n\0", 2)) != std::string::npos) return "it holds a line break or a 0 byte";
    if (name.find(kRecord) != std::string::npos || name.find(kField) != std::string::npos)
        return "it holds a separator byte of the library's strings";
    if (name.starts_with("#")) return "a line starting with '#' is a comment";
    if (name.starts_with("\xEF\xBB\xBF")) return "it starts with a byte order mark";
    if (name.find_first_not_of(" \t\r\f\v") == std::string::npos) return "it is only white space";
    return {};
}

}  // namespace

// A missing name, an empty one and one made only of 0 bytes all come out as "Material", so such
// materials share one table entry.
std::string LibraryMaterialName(const standin::Material& material) {
    std::string name = material.name.value_or(std::string());
    while (!name.empty() && name.back() == '\0') name.pop_back();
    return name.empty() ? "Material" : name;
}

// Names in order of first use by a texture tag in the hierarchy, followed by those that only the
// scene's material list has. The order matters, because NumberedMaterials derives the numbers from
// it.
std::vector<std::string> SceneMaterialNames(const standin::SceneContents& contents) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    auto add = [&](const standin::Material& m) {
        std::string name = LibraryMaterialName(m);
        if (seen.insert(name).second) names.push_back(std::move(name));
    };
    ForEachObject(contents, [&](const standin::Object& o) {
        for (const standin::Node* t = o.firstTag; t; t = t->next) {
            const auto* tag = static_cast<const standin::Tag*>(t);
            if (tag->type == standin::type::TextureTag && tag->material) add(*tag->material);
        }
    });
    for (const standin::Material* m : contents.materials)
        if (m) add(*m);
    return names;
}

// Gives each name its position in the list, counted from 1, and leaves out names the given table
// already has. Skipped names still use up their position: A, B, C with B given yields A=1 and C=3,
// so a name keeps its number whatever else is given.
std::vector<MaterialEntry> NumberedMaterials(const std::vector<std::string>& names,
                                             const std::vector<MaterialEntry>& given) {
    std::vector<MaterialEntry> entries;
    for (size_t i = 0; i < names.size(); ++i)
        if (!FirstEntryNamed(given, names[i])) entries.push_back({names[i], static_cast<int32_t>(i + 1)});
    return entries;
}

std::string MaterialFileText(const std::string& input, const std::vector<std::string>& names) {
    std::string text = "# The materials of " + OneLine(input) +
                       " in the order the hierarchy uses them, numbered as --auto-materials does.\n";
    text += "# Names as the plug-in reads them (an unnamed material reads as \"Material\").\n";
    // With no given table every name is numbered. One that cannot be written keeps its number in a
    // comment line, so the names after it do not shift.
    for (const MaterialEntry& e : NumberedMaterials(names, {})) {
        if (const std::string why = NotForMaterialFile(e.name); !why.empty()) {
            text += "# material " + std::to_string(e.number) + " cannot be written here: " + why + "\n";
            continue;
        }
        text += e.name + "=" + std::to_string(e.number) + "\n";
    }
    return text;
}

// Builds one record per usable texture tag, in tag order: the number, then, if the tag has a
// restriction, the field separator and its text. Number 5 restricted to "Top" followed by an
// unrestricted 7 gives 5, field separator, Top, record separator, 7. A tag that cannot be
// expressed adds a problem and no record, while the others still go in.
std::string TextureTagRecords(const standin::Object& object, const std::vector<MaterialEntry>& table,
                              std::vector<std::string>& problems) {
    std::string records;
    int index = 0;
    // The index counts tags of every type, not just texture tags, so the messages give the
    // position in the object's whole tag list.
    for (const standin::Node* t = object.firstTag; t; t = t->next, ++index) {
        const auto* tag = static_cast<const standin::Tag*>(t);
        if (tag->type != standin::type::TextureTag || tag->material == nullptr) continue;
        const std::string name = LibraryMaterialName(*tag->material);
        const std::string where = "the material \"" + name + "\" of tag " + std::to_string(index);
        const MaterialEntry* entry = FirstEntryNamed(table, name);
        if (entry == nullptr) {
            problems.push_back(where + " has no number in the material table");
            continue;
        }
        if (entry->number < 0) {
            problems.push_back(where + " has the negative number " + std::to_string(entry->number) +
                               ", which the plug-in takes as unmapped");
            continue;
        }
        const std::string restriction = RestrictionText(*tag);
        // The restriction is copied in unescaped, so such a byte would be read as part of the
        // string's structure. Trailing 0 bytes are gone already; this finds those further in.
        if (restriction.find_first_of(std::string("\0\x1E", 2)) != std::string::npos) {
            problems.push_back("the selection restriction of tag " + std::to_string(index) +
                               " holds a 0 byte or the byte 0x1E, which an assignment string cannot carry");
            continue;
        }
        if (!records.empty()) records += kRecord;
        records += std::to_string(entry->number);
        if (!restriction.empty()) records.append(1, kField).append(restriction);
    }
    return records;
}

// Turns the table round, from name to number into number to names. A=1, B=2, C=1 gives 1 with A
// and C, then 2 with B. Numbers appear in the order the table first uses them.
std::vector<NamedMaterial> NamedMaterials(const std::vector<MaterialEntry>& table,
                                          const std::map<std::string, std::array<float, 4>>& colours) {
    std::vector<NamedMaterial> named;
    for (const MaterialEntry& e : table) {
        // An entry that is not the first of its name is skipped, since lookups never reach it; for
        // A=1, A=2 only 1 is listed. Negative numbers mean unmapped and are left out.
        if (FirstEntryNamed(table, e.name) != &e || e.number < 0) continue;
        auto same =
            std::find_if(named.begin(), named.end(), [&](const NamedMaterial& m) { return m.number == e.number; });
        // Inserting may move the vector's contents, so the iterator is taken afresh from insert.
        if (same == named.end()) same = named.insert(named.end(), {e.number, {}, std::nullopt});
        same->names.push_back(e.name);
        // The first name with a colour settles it for the number; later names add only themselves.
        if (const auto colour = colours.find(e.name); colour != colours.end() && !same->colour)
            same->colour = colour->second;
    }
    return named;
}

// emplace keeps an entry that is already there, so for materials of the same name the first
// coloured one wins. The material list is read before the tags and thus takes precedence; the tags
// fill in materials that are reachable only through objects and their caches.
std::map<std::string, std::array<float, 4>> SceneMaterialColours(const standin::SceneContents& contents) {
    std::map<std::string, std::array<float, 4>> colours;
    for (const standin::Material* m : contents.materials)
        if (m && m->colour) colours.emplace(LibraryMaterialName(*m), *m->colour);
    ForEachObject(contents, [&](const standin::Object& o) {
        for (const standin::Node* t = o.firstTag; t; t = t->next) {
            const auto* tag = static_cast<const standin::Tag*>(t);
            if (tag->type == standin::type::TextureTag && tag->material && tag->material->colour)
                colours.emplace(LibraryMaterialName(*tag->material), *tag->material->colour);
        }
    });
    return colours;
}

}  // namespace extract
