// What vantrel-extract writes: the summary, result.json, the .npy channel files and an OBJ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extracted.h"
#include "staged_files.h"
#include "vantrel/vantrel.h"

namespace extract {

struct Visit {
    size_t path = 0;   // the picked object's entry in the run's path table
    int32_t code = 0;  // what Vantrel_Visit answered
};

// Something about one object (its path; empty for the batch as a whole). A finding that counts
// those left unlisted ("and 49 more ...") stands for that many.
struct Finding {
    std::string object;
    std::string what;
    size_t count = 1;
    // For a finding that counts unlisted objects: the message of the listed ones, with which the
    // report on stderr counts them.
    std::string sameAs = std::string();
};

// A material number of the batch with the names the caller's table gives it (each name's first
// entry decides, as in the library's lookups; names in table order) and the base colour the scene
// gives the first of them that has one.
struct NamedMaterial {
    int32_t number = 0;
    std::vector<std::string> names;
    std::optional<std::array<float, 4>> colour;
};

struct Run {
    std::string input;
    int32_t requestFlags = 0;
    bool mapping = false;
    PathTable paths;  // the objects that visits and ranges name
    std::vector<Visit> visits;
    VantrelResultRecord record{};
    Extracted arrays;                 // what the writers use
    std::vector<ObjectRange> ranges;  // one per visit that added something, within arrays
    std::vector<Finding> problems;    // why the outputs are incomplete
    std::vector<Finding> notes;       // what a user would want to know, but no fault
    std::vector<float> unitNormals;   // with --unit-normals: what arrays.normals points to
    // One per polygon of arrays: 1 where the polygon's object has a mirroring world matrix, whose
    // polygons file formats want with their winding reversed and their normals negated.
    std::vector<uint8_t> mirroredPolygons;
    std::vector<NamedMaterial> materials;  // with mapping: the numbers the table names, in table order
    int32_t defaultMaterial = 0;
    double milliseconds = 0;  // from Vantrel_Begin to Vantrel_Result
    std::string vectorWidth;  // the plug-in's kernels' width (standin::PluginVectorWidth)

    bool Complete() const { return record.status == 0 && problems.empty() && !arrays.cut; }
    bool Mirrored(int64_t polygon) const {
        return static_cast<size_t>(polygon) < mirroredPolygons.size() && mirroredPolygons[static_cast<size_t>(polygon)];
    }
    // The material of number N: its entry, or null for a number the table does not name.
    const NamedMaterial* MaterialOf(int32_t number) const {
        for (const NamedMaterial& m : materials)
            if (m.number == number) return &m;
        return nullptr;
    }
};

// The name the writers give material number N: the first name the table gives it, else
// "default" for the default number and "material_N" for any other.
std::string MaterialLabel(const Run& run, int32_t number);
// Its base colour from the scene where the scene gives one, else a colour made up from the number
// (r, g, b in [0.25, 0.95], alpha 1), so that groups are told apart.
std::array<float, 4> MaterialBaseColour(const Run& run, int32_t number);

std::vector<std::string> StatusNames(uint32_t status);
// "0 (ok)", or the word in hex followed by its names.
std::string StatusText(uint32_t status);
std::string Summary(const Run& run);
// The summary's last line: the batch's time and that of the whole command (or of one model's run).
std::string TimeLine(double batchMilliseconds, double commandSeconds, const std::string& covered);

// A NumPy file, format version 1.0: a little-endian array of the given type and shape.
std::string NpyFile(const std::string& descr, const std::vector<int64_t>& shape, const void* data, int64_t bytes);

// result.json (the folder's marker) and the .npy files, staged; channel files of an earlier run
// that this run does not write are removed at commit.
bool WriteOutputs(const std::string& dir, const Run& run, StagedFiles& files, std::string& error);

// The OBJ file and, when materials are numbered, its .mtl beside it, staged.
bool WriteObj(const std::string& path, const Run& run, StagedFiles& files, std::string& error);

}  // namespace extract
