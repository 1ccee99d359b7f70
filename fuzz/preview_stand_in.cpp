// Stands in for the preview's Python renderer in the fuzz build: run as the tool runs Python
// (`-I -c SCRIPT DIR PNG WIDTH HEIGHT`), it checks the renderer's input files and writes "ok", or
// what is wrong with them, as the picture.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "npy_check.h"

namespace {

// What is wrong with a float32 file of rows of rowShape, or "" with its rows.
std::string Check(const std::string& folder, const char* name, std::vector<int64_t> rowShape, int64_t& rows) {
    std::string why;
    const auto npy = fuzzcheck::ReadNpy(folder + "/" + name, why);
    if (!npy) return why;
    if (npy->descr != "<f4") return std::string(name) + ": not float32";
    rows = npy->shape[0];
    rowShape.insert(rowShape.begin(), rows);
    if (npy->shape != rowShape) return std::string(name) + ": the wrong shape";
    return {};
}

std::string CheckPair(const std::string& folder, const char* values, std::vector<int64_t> shape, const char* colours) {
    int64_t rows = 0, colourRows = 0;
    std::string why = Check(folder, values, shape, rows);
    if (why.empty()) why = Check(folder, colours, {3}, colourRows);
    if (why.empty() && rows != colourRows) why = std::string(colours) + ": not a colour per row of " + values;
    return why;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 || std::string(argv[1]) != "-I" || std::string(argv[2]) != "-c") return 2;
    const std::string folder = argv[4];
    std::string why = CheckPair(folder, "triangles.npy", {3, 3}, "triangle_colours.npy");
    if (why.empty()) why = CheckPair(folder, "points.npy", {3}, "point_colours.npy");
    std::ofstream out(argv[5], std::ios::binary);
    out << (why.empty() ? "ok" : why);
    return out ? 0 : 1;
}
