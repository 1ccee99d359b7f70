/*
 * Turns a finished run into its output forms: a text summary, a folder with result.json and one
 * .npy file per channel, and an OBJ with an optional MTL. The table of channels built from the
 * run's arrays drives the .npy files, the channel section of result.json and the summary's channel
 * line, so these agree. Each writer builds a file's whole content in memory and then hands it to a
 * StagedFiles object that the caller owns, and leftovers of earlier runs are only marked for
 * removal at its commit. Names and base colours of materials come from shared lookups with
 * fallbacks.
 */
#include "outputs.h"

#include "geometry.h"
#include "plain_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace extract {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // result.json keeps the record's field order

// The two flags become JSON booleans by comparison with zero. ResultText adds its own keys to this
// object, so the record's fields come first in result.json.
json RecordJson(const VantrelResultRecord& r) {
    return {{"version", r.version},
            {"status", r.status},
            {"normalsOk", r.normalsOk != 0},
            {"objectCount", r.objectCount},
            {"totalPoints", r.totalPoints},
            {"totalPolygons", r.totalPolygons},
            {"totalCorners", r.totalCorners},
            {"uvCorners", r.uvCorners},
            {"normalCorners", r.normalCorners},
            {"colourPoints", r.colourPoints},
            {"materialPolygons", r.materialPolygons},
            {"defaultUsed", r.defaultUsed != 0},
            {"reserved", r.reserved}};
}

// A channel's name is its .npy file's name, its key in result.json and the Python client's
// attribute.
struct Channel {
    const char* file;
    // The NumPy type string with its byte order, for the .npy header; dtype is the plain type name
    // for result.json. The two must describe the same element.
    const char* descr;
    const char* dtype;
    std::vector<int64_t> shape;
    // Borrowed from the run's arrays, not copied: a Channel must not outlive them.
    const void* data;
    // The product of the shape times the element size; positions of 8 points are 8 * 3 * 4 = 96
    // bytes.
    int64_t bytes;
};

// The geometry always; the optional channels where the consistent arrays hold them.
std::vector<Channel> Channels(const Extracted& e) {
    std::vector<Channel> c = {
        {"positions", "<f4", "float32", {e.points, 3}, e.positions, 12 * e.points},
        {"corner_point_indices", "<u4", "uint32", {e.corners}, e.cornerIndices, 4 * e.corners},
        {"corner_counts", "|u1", "uint8", {e.polygons}, e.cornerCounts, e.polygons},
    };
    // A null pointer means that the channel is absent. Colours go by point and materials by
    // polygon, while UVs and normals go by corner.
    if (e.uvs) c.push_back({"uvs", "<f4", "float32", {e.corners, 2}, e.uvs, 8 * e.corners});
    if (e.normals) c.push_back({"normals", "<f4", "float32", {e.corners, 3}, e.normals, 12 * e.corners});
    if (e.colours) c.push_back({"colours", "<f4", "float32", {e.points, 4}, e.colours, 16 * e.points});
    if (e.materials) c.push_back({"material_numbers", "<i2", "int16", {e.polygons}, e.materials, 2 * e.polygons});
    return c;
}

// WriteOutputs walks this list, so a channel added to Channels must be added here too, or
// result.json would name a file that is not written.
const char* const kChannelFiles[] = {"positions", "corner_point_indices", "corner_counts", "uvs", "normals",
                                     "colours",   "material_numbers"};

std::string ChannelList(const Extracted& e) {
    std::string list;
    for (const Channel& c : Channels(e)) list += (list.empty() ? "" : ", ") + std::string(c.file);
    return list;
}

// WriteObj begins its .mtl with this text and WrittenByThisTool looks for it; after a change,
// files written with the former text are no longer recognised.
constexpr char kMtlHeader[] = "# material numbers of ";

// A .mtl file an earlier run wrote beside its OBJ (and no one else's).
bool WrittenByThisTool(const fs::path& mtlPath) {
    // A missing, unreadable or empty file gives false, so nothing is removed on its account.
    std::ifstream in(mtlPath, std::ios::binary);
    std::string first;
    return in && std::getline(in, first) && first.starts_with(kMtlHeader);
}

// Writes the text under the staged name of finalPath; a message names the final path.
bool WriteStaged(StagedFiles& files, const std::string& finalPath, const std::string& text, std::string& error,
                 bool marker = false) {
    // The stream is closed before its state is tested, because buffered bytes may fail only when
    // they are flushed. A failed open shows in the same test.
    std::ofstream out(files.Stage(finalPath, marker), std::ios::binary);
    out << text;
    out.close();
    if (!out) error = finalPath + ": cannot write the file";
    return static_cast<bool>(out);
}

// Nine significant digits are enough to read back the identical float: 0.1f becomes 0.100000001.
std::string Float(float f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    return text;
}

// Kd takes three components, so the alpha is dropped.
std::string Diffuse(const std::array<float, 4>& colour) {
    return Float(colour[0]) + " " + Float(colour[1]) + " " + Float(colour[2]);
}

// A material name as one OBJ/MTL word: white space and control bytes become '_'; a name that
// another number took already gets "_N" appended.
std::string ObjMaterialName(const Run& run, int number, std::map<std::string, int>& taken) {
    std::string name = OneLine(MaterialLabel(run, number));
    // The cast matters: where char is signed, the bytes of a UTF-8 name above 0x7f would be
    // negative and all turn into '_'.
    for (char& c : name)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') c = '_';
    // If number 3 holds "Red_paint", number 7 with the same name becomes "Red_paint_7". A number
    // that meets its own entry keeps the name as it is.
    if (auto [it, added] = taken.emplace(name, number); !added && it->second != number) {
        name += "_" + std::to_string(number);
        taken.emplace(name, number);
    }
    return name;
}

// An object's 'o' name: its own name (its entry's segment in the path table, which holds the
// picked path for a pick), as a DCC shows it; a name an earlier 'o' line took gets "_N" appended,
// N being the entry's number in result.json's "paths", until it is unique. Whole paths would make
// the file of a deep hierarchy grow with the square of its depth.
std::string ObjObjectName(const Run& run, size_t path, std::set<std::string>& taken) {
    // With "Cube" taken, entry 5 becomes "Cube_5", and if that is taken too, "Cube_5_5". The name
    // grows at each try, so the loop ends.
    std::string name = OneLine(run.paths.entries[path].segment);
    const std::string suffix = "_" + std::to_string(path);
    while (!taken.insert(name).second) name += suffix;
    return name;
}

}  // namespace

// A material's own first name wins, even for the default number; its list of names must not be
// empty. Without a material, number 4 gives "material_4" unless it is the default.
std::string MaterialLabel(const Run& run, int32_t number) {
    if (const NamedMaterial* m = run.MaterialOf(number)) return m->names.front();
    return number == run.defaultMaterial ? "default" : "material_" + std::to_string(number);
}

// A material that has no colour of its own gets the same generated colour as a number without a
// material, with alpha 1.
std::array<float, 4> MaterialBaseColour(const Run& run, int32_t number) {
    if (const NamedMaterial* m = run.MaterialOf(number); m && m->colour) return *m->colour;
    const Rgb made = MaterialColour(number);
    return {made.r, made.g, made.b, 1.0f};
}

// The names of the bits set, lowest first, spelled as the Python client's Status members; a bit
// without a name as hex.
std::vector<std::string> StatusNames(uint32_t status) {
    const std::pair<uint32_t, const char*> names[] = {{VANTREL_STATUS_UV_TAG_SHORT, "UV_TAG_SHORT"},
                                                      {VANTREL_STATUS_OUT_OF_MEMORY, "OUT_OF_MEMORY"},
                                                      {VANTREL_STATUS_TOO_MANY_POINTS, "TOO_MANY_POINTS"},
                                                      {VANTREL_STATUS_MATERIAL_UNMAPPED, "MATERIAL_UNMAPPED"}};
    std::vector<std::string> list;
    // The unsigned bit becomes 0 once it is shifted past bit 31, which ends the loop.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if (!(status & bit)) continue;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", bit);
        const char* name = hex;
        for (const auto& [known, spelled] : names)
            if (known == bit) name = spelled;
        // The list stores a copy as std::string, so the name may point into hex, which lives for
        // one pass only.
        list.push_back(name);
    }
    return list;
}

// The whole value in hex comes first, then a word for each set bit.
std::string StatusText(uint32_t status) {
    if (status == 0) return "0 (ok)";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", status);
    std::string text = hex;
    for (const std::string& name : StatusNames(status)) text += " " + name;
    return text;
}

std::string Summary(const Run& run) {
    const VantrelResultRecord& r = run.record;
    const Extracted& e = run.arrays;
    // With nine or more visits, the first eight paths are listed and an ellipsis stands for the
    // rest.
    constexpr size_t kListed = 8;
    std::string picked;
    for (size_t i = 0; i < run.visits.size() && i < kListed; ++i)
        picked += (i == 0 ? "" : ", ") + OneLine(run.paths.Full(run.visits[i].path));
    if (run.visits.size() > kListed) picked += ", …";
    // The total comes from the batch's record, the kept count from the consistent arrays. Totals
    // of 100 with 96 kept read "100 (96 whole ones kept)"; equal counts show one number.
    auto kept = [](int64_t total, int64_t kept) {
        return std::to_string(total) + (kept != total ? " (" + std::to_string(kept) + " whole ones kept)" : "");
    };
    std::string text = OneLine(run.input) + "\n";
    text += "  visited     " + std::to_string(run.visits.size()) + " object" + (run.visits.size() == 1 ? "" : "s") +
            ": " + (picked.empty() ? "none" : picked) + "\n";
    text +=
        "  extracted   " + std::to_string(r.objectCount) + " polygon object" + (r.objectCount == 1 ? "" : "s") + "\n";
    text += "  points      " + std::to_string(r.totalPoints) + "\n";
    text += "  polygons    " + kept(r.totalPolygons, e.polygons) + "\n";
    text += "  corners     " + kept(r.totalCorners, e.corners) + "\n";
    text += "  channels    " + ChannelList(e) + "\n";
    if (run.mapping) text += std::string("  default     ") + (r.defaultUsed ? "used" : "not used") + "\n";
    text += "  status      " + StatusText(r.status) + "\n";
    if (!run.Complete()) text += "  incomplete  the outputs hold only what was extracted before the batch stopped\n";
    text += "  vectors     " + run.vectorWidth + "\n";
    return text;
}

// The covered text is appended outside the fixed buffer, so its length is not limited by it.
std::string TimeLine(double batchMilliseconds, double commandSeconds, const std::string& covered) {
    char text[96];
    std::snprintf(text, sizeof text, "  time        %.3f ms batch (begin to result), %.3f s ", batchMilliseconds,
                  commandSeconds);
    return text + covered + "\n";
}

std::string NpyFile(const std::string& descr, const std::vector<int64_t>& shape, const void* data, int64_t bytes) {
    std::string dims;
    for (int64_t d : shape) dims += std::to_string(d) + ", ";
    // One dimension keeps its trailing comma, as "(5, )", since Python reads "(5)" as a plain
    // number. With more, the last ", " is cut: "(8, 3)".
    if (shape.size() > 1) dims.resize(dims.size() - 2);
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    // Counts 8 bytes of magic and version, 2 of header length, the header and its newline. The
    // spaces bring the start of the data to a multiple of 64: for float positions of shape (8, 3)
    // the header has 59 characters, unpadded is 70, and 58 spaces make 128.
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ').append("\n");
    // The explicit length keeps the zero byte of the version, at which a plain C string would end.
    std::string file = std::string("\x93NUMPY\x01\x00", 8);
    // The header length, low byte first, counts the padding and newline: 118 in the example above.
    file += static_cast<char>(header.size() & 0xff);
    file += static_cast<char>(header.size() >> 8);
    file += header;
    if (bytes > 0 && data != nullptr) file.append(static_cast<const char*>(data), static_cast<size_t>(bytes));
    return file;
}

namespace {

// 2: normalsOk and defaultUsed are booleans (numbers before); visits and ranges name their
// object by an entry of the paths table (by its whole path, "object", before).
constexpr int kResultFormatVersion = 2;

// A finding without an object gets null rather than an empty string.
json FindingsJson(const std::vector<Finding>& findings) {
    json list = json::array();
    for (const Finding& f : findings)
        list.push_back({{"object", f.object.empty() ? json(nullptr) : json(f.object)}, {"what", f.what}});
    return list;
}

// An entry's position in this array is the number that visits, ranges and parents refer to, so
// entries must not be skipped or reordered. A whole path is rebuilt by following the parents up to
// null.
json PathsJson(const PathTable& paths) {
    json list = json::array();
    for (const PathTable::Entry& e : paths.entries)
        list.push_back(
            {{"segment", e.segment}, {"parent", e.parent == PathTable::kTop ? json(nullptr) : json(e.parent)}});
    return list;
}

json RangesJson(const std::vector<ObjectRange>& ranges) {
    json list = json::array();
    for (const ObjectRange& r : ranges)
        list.push_back({{"path", r.path},
                        {"pointOffset", r.pointOffset},
                        {"pointCount", r.pointCount},
                        {"polygonOffset", r.polygonOffset},
                        {"polygonCount", r.polygonCount},
                        {"cornerOffset", r.cornerOffset},
                        {"cornerCount", r.cornerCount},
                        {"mirrored", r.mirrored}});
    return list;
}

// Lists all names of a material, whereas MaterialLabel shows the first only.
json MaterialTableJson(const Run& run) {
    json list = json::array();
    for (const NamedMaterial& m : run.materials) list.push_back({{"number", m.number}, {"names", m.names}});
    return list;
}

std::string ResultText(const Run& run) {
    json result = RecordJson(run.record);
    result["statusNames"] = StatusNames(run.record.status);
    result["complete"] = run.Complete();
    result["problems"] = FindingsJson(run.problems);
    result["notes"] = FindingsJson(run.notes);
    json visits = json::array();
    for (const Visit& v : run.visits) visits.push_back({{"path", v.path}, {"result", v.code}});
    result["paths"] = PathsJson(run.paths);
    result["visits"] = visits;
    result["ranges"] = RangesJson(run.ranges);
    // Without a mapping both keys are missing, not null.
    if (run.mapping) {
        result["materialTable"] = MaterialTableJson(run);
        result["defaultMaterial"] = run.defaultMaterial;
    }
    result["input"] = run.input;
    result["requestFlags"] = run.requestFlags;
    result["vectorWidth"] = run.vectorWidth;
    json files = json::object();
    for (const Channel& c : Channels(run.arrays))
        files[c.file] = {{"file", std::string(c.file) + ".npy"}, {"dtype", c.dtype}, {"shape", c.shape}};
    result["channels"] = files;
    result["formatVersion"] = kResultFormatVersion;
    // Names are bytes; the few that are not UTF-8 (a file name, say) are written with U+FFFD.
    return result.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

// Returns at the first failure with the message set; files staged until then stay with the
// caller's StagedFiles.
bool WriteOutputs(const std::string& dir, const Run& run, StagedFiles& files, std::string& error) {
    std::error_code ec;
    // The folder has to exist before anything is staged for it. One that exists already is no
    // error.
    fs::create_directories(dir, ec);
    if (ec) {
        error = dir + ": cannot make the folder: " + ec.message();
        return false;
    }
    const std::string resultPath = (fs::path(dir) / "result.json").string();
    if (!WriteStaged(files, resultPath, ResultText(run), error, true)) return false;

    const std::vector<Channel> channels = Channels(run.arrays);
    // Goes through all known names, not just this run's channels: if an earlier run left uvs.npy
    // and this one has no UVs, the old file is removed at commit and cannot be taken for part of
    // this result.
    for (const char* name : kChannelFiles) {
        const fs::path file = fs::path(dir) / (std::string(name) + ".npy");
        const Channel* channel = nullptr;
        for (const Channel& c : channels)
            if (std::string(c.file) == name) channel = &c;
        if (!channel) {
            if (fs::exists(file, ec)) files.RemoveAtCommit(file.string());
            continue;
        }
        const std::string npy = NpyFile(channel->descr, channel->shape, channel->data, channel->bytes);
        if (!WriteStaged(files, file.string(), npy, error)) return false;
    }
    return true;
}

bool WriteObj(const std::string& path, const Run& run, StagedFiles& files, std::string& error) {
    const Extracted& e = run.arrays;
    const fs::path mtlPath = fs::path(path).replace_extension(".mtl");
    std::string text = "# vantrel-extract: " + OneLine(run.input) + "\n";
    text += "# " + std::to_string(e.points) + " points, " + std::to_string(e.polygons) + " polygons, " +
            std::to_string(e.corners) + " corners\n";
    if (!run.Complete()) text += "# incomplete: the batch stopped part-way (see result.json)\n";
    if (e.materials) text += "mtllib " + OneLine(mtlPath.filename().string()) + "\n";
    for (int64_t i = 0; i < e.points; ++i) {
        const float* p = e.positions + 3 * i;
        text += "v " + Float(p[0]) + " " + Float(p[1]) + " " + Float(p[2]);
        if (e.colours)
            text +=
                " " + Float(e.colours[4 * i]) + " " + Float(e.colours[4 * i + 1]) + " " + Float(e.colours[4 * i + 2]);
        text += "\n";
    }
    // One vt line per corner, in corner order, without merging equal values; the vn lines below
    // follow the same order, so one number serves both in a face.
    for (int64_t k = 0; e.uvs && k < e.corners; ++k)
        text += "vt " + Float(e.uvs[2 * k]) + " " + Float(e.uvs[2 * k + 1]) + "\n";
    // A mirrored object's faces are written the other way round, so its normals turn outwards too.
    for (int64_t p = 0, k = 0; e.normals && p < e.polygons; ++p) {
        const float sign = run.Mirrored(p) ? -1.0f : 1.0f;
        for (int i = 0; i < e.cornerCounts[p]; ++i, ++k)
            text += "vn " + Float(sign * e.normals[3 * k]) + " " + Float(sign * e.normals[3 * k + 1]) + " " +
                    Float(sign * e.normals[3 * k + 2]) + "\n";
    }

    std::map<int, std::string> used;
    std::map<std::string, int> taken;
    std::set<std::string> objectNames;
    size_t range = 0;
    int64_t corner = 0;
    // Needed beside current, whose starting value 0 could also be the first polygon's material
    // number.
    bool haveMaterial = false;
    int current = 0;
    for (int64_t p = 0; p < e.polygons; ++p) {
        // Passes every range that starts at or before this polygon, which relies on ranges sorted
        // by polygonOffset. With offsets 0, 6, 6 and counts 6, 0, 4, polygon 6 skips the empty
        // range and writes one 'o' line for the third.
        for (; range < run.ranges.size() && run.ranges[range].polygonOffset <= p; ++range)
            if (run.ranges[range].polygonCount > 0)
                text += "o " + ObjObjectName(run, run.ranges[range].path, objectNames) + "\n";
        if (e.materials && (!haveMaterial || e.materials[p] != current)) {
            current = e.materials[p];
            haveMaterial = true;
            // Each number is named once, at its first use; the .mtl below is written from the same
            // map, so both files spell it alike.
            if (!used.count(current)) used[current] = ObjMaterialName(run, current, taken);
            text += "usemtl " + used[current] + "\n";
        }
        text += "f";
        const int size = e.cornerCounts[p];
        for (int i = 0; i < size; ++i) {
            // Corners 0 1 2 3 of a mirrored polygon as 0 3 2 1.
            const int64_t k = corner + (run.Mirrored(p) && i > 0 ? size - i : i);
            // OBJ counts from 1. Widening before the addition keeps the largest 32-bit index from
            // wrapping to 0.
            const std::string v = std::to_string(static_cast<uint64_t>(e.cornerIndices[k]) + 1);
            // Taken after the reversal, so that a corner keeps its own UV and normal in a mirrored
            // face.
            const std::string c = std::to_string(k + 1);
            text += " " + v;
            // Vertex 5 at corner number 12 gives "5/12" with UVs, "5//12" with normals and
            // "5/12/12" with both.
            if (e.uvs || e.normals) text += "/" + (e.uvs ? c : "") + (e.normals ? "/" + c : "");
        }
        corner += size;
        text += "\n";
    }
    if (!WriteStaged(files, path, text, error)) return false;
    // No mtllib line was written in this case, so an old .mtl beside the OBJ would be stale; it
    // goes only if its first line shows that this tool wrote it.
    if (!e.materials) {
        if (WrittenByThisTool(mtlPath)) files.RemoveAtCommit(mtlPath.string());
        return true;
    }
    std::string mtl = kMtlHeader + OneLine(fs::path(path).filename().string()) + "\n";
    // Holds just the materials that polygons use, in ascending order of their numbers.
    for (const auto& [number, name] : used)
        mtl += "newmtl " + name + "\nKd " + Diffuse(MaterialBaseColour(run, number)) + "\n";
    return WriteStaged(files, mtlPath.string(), mtl, error);
}

}  // namespace extract
