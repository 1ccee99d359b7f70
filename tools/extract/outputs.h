// What vantrel-extract writes: the summary, result.json, the .npy channel files and an OBJ.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/vantrel.h"

namespace extract {

struct Visit {
    std::string path;
    int32_t code = 0;         // what Vantrel_Visit answered
    int64_t firstPolygon = 0;  // the batch's polygon count before this visit
    int64_t firstPoint = 0;    // the batch's point count before this visit
};

struct Run {
    std::string input;
    int32_t requestFlags = 0;
    bool mapping = false;
    std::vector<Visit> visits;
    VantrelResultRecord record{};
    double milliseconds = 0;  // from Vantrel_Begin to Vantrel_Result
};

std::vector<std::string> StatusNames(uint32_t status);
std::string Summary(const Run& run);

// NumPy's format, version 1.0: a little-endian array of the given type and shape.
bool WriteNpy(const std::string& path, const std::string& descr, const std::vector<int64_t>& shape, const void* data,
              int64_t bytes, std::string& error);

// result.json and the .npy files; answers the files written.
bool WriteOutputs(const std::string& dir, const Run& run, std::vector<std::string>& written, std::string& error);

bool WriteObj(const std::string& path, const Run& run, std::vector<std::string>& written, std::string& error);

}  // namespace extract
