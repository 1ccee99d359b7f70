// pe_exports FILE [EXPECTED_EXPORTS_FILE]
// Lists the exports and imported DLLs of a PE image. With a file of expected export names (one a
// line) it also checks the image as the shipped plug-in and exits 1 on any problem, 2 when the
// image cannot be read.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_image.h"

namespace {

std::optional<std::vector<uint8_t>> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> ReadNames(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

void PrintImage(const pe::Image& image) {
    for (const std::string& name : image.exports) std::cout << "export " << name << "\n";
    for (const std::string& dll : image.imports) std::cout << "import " << dll << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: pe_exports FILE [EXPECTED_EXPORTS_FILE]\n";
        return 2;
    }
    const auto bytes = ReadFile(argv[1]);
    if (!bytes) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    std::string error;
    const auto image = pe::Parse(*bytes, &error);
    if (!image) {
        std::cerr << argv[1] << ": " << error << "\n";
        return 2;
    }
    PrintImage(*image);
    if (argc == 2) return 0;
    const std::vector<std::string> expected = ReadNames(argv[2]);
    if (expected.empty()) {
        std::cerr << "no names in " << argv[2] << "\n";
        return 2;
    }
    const std::vector<std::string> problems = pe::PluginProblems(*image, expected);
    for (const std::string& problem : problems) std::cout << "PROBLEM: " << problem << "\n";
    std::cout << (problems.empty() ? "plug-in exports and imports are as shipped\n" : "FAILED\n");
    return problems.empty() ? 0 : 1;
}
