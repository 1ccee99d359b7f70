// What vantrel-extract writes: the summary, result.json, the .npy channel files and an OBJ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extracted.h"
#include "vantrel/vantrel.h"

namespace extract {

struct Visit {
    std::string path;
    int32_t code = 0;  // what Vantrel_Visit answered
};

// Something about one object (its path; empty for the batch as a whole).
struct Finding {
    std::string object;
    std::string what;
};

struct Run {
    std::string input;
    int32_t requestFlags = 0;
    bool mapping = false;
    std::vector<Visit> visits;
    VantrelResultRecord record{};
    Extracted arrays;                  // what the writers use
    std::vector<ObjectRange> ranges;   // one per visit that added something, within arrays
    std::vector<Finding> problems;     // why the outputs are incomplete
    std::vector<Finding> notes;        // what a user would want to know, but no fault
    double milliseconds = 0;  // from Vantrel_Begin to Vantrel_Result

    bool Complete() const { return record.status == 0 && problems.empty() && !arrays.cut; }
};

std::vector<std::string> StatusNames(uint32_t status);
// "0 (ok)", or the word in hex followed by its names.
std::string StatusText(uint32_t status);
std::string Summary(const Run& run);

// NumPy's format, version 1.0: a little-endian array of the given type and shape.
bool WriteNpy(const std::string& path, const std::string& descr, const std::vector<int64_t>& shape, const void* data,
              int64_t bytes, std::string& error);

// result.json and the .npy files; answers the files written.
bool WriteOutputs(const std::string& dir, const Run& run, std::vector<std::string>& written, std::string& error);

bool WriteObj(const std::string& path, const Run& run, std::vector<std::string>& written, std::string& error);

}  // namespace extract
