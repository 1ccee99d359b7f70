// Reading back the NumPy files vantrel-extract writes, for the fuzz target of its whole run and
// the stand-in preview renderer it runs: the shape of a file whose header and size agree.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fuzzcheck {

// Loads a whole array file into memory and accepts it only when its preamble, header length,
// element type and dimensions fit the bytes that follow. ReadNpy drives the work: ReadFile
// supplies the bytes, and ItemSize turns the type text into a width for the final size test. On
// refusal the result is empty and the reason, prefixed with the path, is in `why`; on success
// `why` is left untouched.
struct Npy {
    std::string descr;
    std::vector<int64_t> shape;
    std::string data;
};

inline std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Zero marks an unsupported type, which ReadNpy refuses, so a new channel type needs its width
// here.
inline int64_t ItemSize(const std::string& descr) {
    if (descr == "<f4" || descr == "<u4") return 4;
    if (descr == "<i2") return 2;
    if (descr == "|u1") return 1;
    return 0;
}

// The file, or a message saying what is wrong with it.
inline std::optional<Npy> ReadNpy(const std::string& path, std::string& why) {
    const std::optional<std::string> file = ReadFile(path);
    if (!file) {
        why = path + ": cannot read";
        return std::nullopt;
    }
    // The size test guarantees that bytes 8 and 9 exist for the length below. The explicit count
    // of 8 keeps the trailing NUL in the compared string.
    if (file->size() < 10 || file->compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)) != 0) {
        why = path + ": no NumPy 1.0 header";
        return std::nullopt;
    }
    // Little-endian; the unsigned casts prevent sign extension. Bytes 0x76 0x00 give 118, so the
    // data starts at 128, a multiple of 64.
    const size_t length =
        static_cast<unsigned char>((*file)[8]) | static_cast<size_t>(static_cast<unsigned char>((*file)[9])) << 8;
    // The bounds test must come first, as it keeps the index 9 + length inside the file.
    if (10 + length > file->size() || (10 + length) % 64 != 0 || (*file)[9 + length] != '\n') {
        why = path + ": a header of the wrong length";
        return std::nullopt;
    }
    const std::string header = file->substr(10, length);
    Npy npy;
    const size_t descr = header.find("'descr': '"), shape = header.find("'shape': (");
    if (descr == std::string::npos || shape == std::string::npos) {
        why = path + ": no descr or shape";
        return std::nullopt;
    }
    npy.descr = header.substr(descr + 10, 3);
    int64_t items = 1;
    // Separators are skipped singly, so "(4, 3)" yields 4 then 3 with items 12, and "(4,)" yields
    // just 4.
    for (size_t i = shape + 10; i < header.size() && header[i] != ')';) {
        if (header[i] == ',' || header[i] == ' ') {
            ++i;
            continue;
        }
        size_t used = 0;
        const int64_t d = std::stoll(header.substr(i), &used);
        if (used == 0 || d < 0) {
            why = path + ": a bad dimension";
            return std::nullopt;
        }
        npy.shape.push_back(d);
        items *= d;
        i += used;
    }
    npy.data = file->substr(10 + length);
    // Shape (2, 3) of "<f4" needs exactly 24 bytes; a zero dimension needs none. Refusing an empty
    // shape lets callers read shape[0] unchecked.
    if (npy.shape.empty() || ItemSize(npy.descr) == 0 ||
        static_cast<int64_t>(npy.data.size()) != items * ItemSize(npy.descr)) {
        why = path + ": the data does not fill the shape";
        return std::nullopt;
    }
    return npy;
}

}  // namespace fuzzcheck
