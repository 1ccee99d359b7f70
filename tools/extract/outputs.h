// What vantrel-extract writes: the summary, result.json, the .npy channel files and an OBJ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extracted.h"
#include "staged_files.h"
#include "vantrel/vantrel.h"

namespace extract {

struct Visit {
    size_t path = 0;  // the picked object's entry in the run's path table
    int32_t code = 0;  // what Vantrel_Visit answered
};

// Something about one object (its path; empty for the batch as a whole). A finding that counts
// those left unlisted ("and 49 more ...") stands for that many.
struct Finding {
    std::string object;
    std::string what;
    size_t count = 1;
};

struct Run {
    std::string input;
    int32_t requestFlags = 0;
    bool mapping = false;
    PathTable paths;  // the objects that visits and ranges name
    std::vector<Visit> visits;
    VantrelResultRecord record{};
    Extracted arrays;                  // what the writers use
    std::vector<ObjectRange> ranges;   // one per visit that added something, within arrays
    std::vector<Finding> problems;     // why the outputs are incomplete
    std::vector<Finding> notes;        // what a user would want to know, but no fault
    std::vector<float> unitNormals;    // with --unit-normals: what arrays.normals points to
    double milliseconds = 0;  // from Vantrel_Begin to Vantrel_Result

    bool Complete() const { return record.status == 0 && problems.empty() && !arrays.cut; }
};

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
