// The scene's materials as a script sees them: the names the plug-in looks up, the list of them
// in scene order, numbers for all of them, and the assignment records a script builds from an
// object's texture tags.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "caller_strings.h"
#include "outputs.h"
#include "scene_file.h"
#include "standin.h"

namespace extract {

// The name the plug-in reads for a material: the host's text without the 0 bytes that end it,
// "Material" when that leaves nothing (an unnamed material included).
std::string LibraryMaterialName(const standin::Material& material);

// Every material name of the loaded scene once, in the order the hierarchy first uses it: the
// materials of the texture tags, each object's tags in order, each object before its deformed
// cache, its generated cache and its children (the walk of examples/python); then the materials
// the scene lists but no tag uses, in scene order. A script that sees only the hierarchy numbers
// every used material as the tool does.
std::vector<std::string> SceneMaterialNames(const standin::SceneContents& contents);

// The base colour of each material name that has one (the first material of that name with a
// colour: the listed ones, then those of the hierarchy).
std::map<std::string, std::array<float, 4>> SceneMaterialColours(const standin::SceneContents& contents);

// Numbers 1, 2, ... for the names in order; a name already in `given` keeps its entry there and
// gets none here, so that the given entries (which come first in the table) decide.
std::vector<MaterialEntry> NumberedMaterials(const std::vector<std::string>& names,
                                             const std::vector<MaterialEntry>& given);

// The numbers the table gives names, in the order of their first name: each name's first entry
// decides (a negative number leaves the name unmapped), and a number's colour is that of the first
// of its names with a colour.
std::vector<NamedMaterial> NamedMaterials(const std::vector<MaterialEntry>& table,
                                          const std::map<std::string, std::array<float, 4>>& colours);

// The names as a material file (NAME=NUMBER lines) numbered as NumberedMaterials does; a name
// that such a file cannot hold is written as a comment saying why.
std::string MaterialFileText(const std::string& input, const std::vector<std::string>& names);

// The assignment records of the object's texture tags, as the plug-in's own scan would make them
// from `table`: one record per tag with a material, in tag order, each "NUMBER" or
// "NUMBER<0x1F>RESTRICTION", separated by 0x1E. Every tag whose material has no number (missing,
// or its first entry negative) or whose restriction a caller string cannot carry adds a line to
// `problems`; the records are then not to be used.
std::string TextureTagRecords(const standin::Object& object, const std::vector<MaterialEntry>& table,
                              std::vector<std::string>& problems);

}  // namespace extract
