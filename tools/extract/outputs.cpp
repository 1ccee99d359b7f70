#include "outputs.h"

#include "mesh_ranges.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace extract {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // result.json keeps the record's field order

json RecordJson(const VantrelResultRecord& r) {
    return {{"version", r.version},
            {"status", r.status},
            {"normalsOk", r.normalsOk},
            {"objectCount", r.objectCount},
            {"totalPoints", r.totalPoints},
            {"totalPolygons", r.totalPolygons},
            {"totalCorners", r.totalCorners},
            {"uvCorners", r.uvCorners},
            {"normalCorners", r.normalCorners},
            {"colourPoints", r.colourPoints},
            {"materialPolygons", r.materialPolygons},
            {"defaultUsed", r.defaultUsed},
            {"reserved", r.reserved}};
}

// A channel's name is its .npy file's name, its key in result.json and the Python client's
// attribute.
struct Channel {
    const char* file;
    const char* descr;
    const char* dtype;
    std::vector<int64_t> shape;
    const void* data;
    int64_t bytes;
};

// The geometry always; the optional channels where the record reports them (count non-zero).
std::vector<Channel> Channels(const VantrelResultRecord& r) {
    std::vector<Channel> c = {
        {"positions", "<f4", "float32", {r.totalPoints, 3}, r.positionData, 12 * r.totalPoints},
        {"corner_point_indices", "<u4", "uint32", {r.totalCorners}, r.cornerPointIndexData, 4 * r.totalCorners},
        {"corner_counts", "|u1", "uint8", {r.totalPolygons}, r.cornerCountData, r.totalPolygons},
    };
    if (r.uvCorners > 0) c.push_back({"uvs", "<f4", "float32", {r.uvCorners, 2}, r.uvData, 8 * r.uvCorners});
    if (r.normalCorners > 0)
        c.push_back({"normals", "<f4", "float32", {r.normalCorners, 3}, r.normalData, 12 * r.normalCorners});
    if (r.colourPoints > 0)
        c.push_back({"colours", "<f4", "float32", {r.colourPoints, 4}, r.colourData, 16 * r.colourPoints});
    if (r.materialPolygons > 0)
        c.push_back({"material_numbers", "<i2", "int16", {r.materialPolygons}, r.materialData, 2 * r.materialPolygons});
    return c;
}

const char* const kChannelFiles[] = {"positions", "corner_point_indices", "corner_counts", "uvs",
                                     "normals", "colours", "material_numbers"};

std::string ChannelList(const VantrelResultRecord& r) {
    std::string list;
    for (const Channel& c : Channels(r)) list += (list.empty() ? "" : ", ") + std::string(c.file);
    return list;
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) error = path + ": cannot write the file";
    return static_cast<bool>(out);
}

std::string Float(float f) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
    return text;
}

std::string Diffuse(int number) {
    const Rgb colour = MaterialColour(number);
    return Float(colour.r) + " " + Float(colour.g) + " " + Float(colour.b);
}

}  // namespace

std::vector<std::string> StatusNames(uint32_t status) {
    const std::pair<uint32_t, const char*> names[] = {{VANTREL_STATUS_UV_TAG_SHORT, "UVTagShort"},
                                                      {VANTREL_STATUS_OUT_OF_MEMORY, "OutOfMemory"},
                                                      {VANTREL_STATUS_TOO_MANY_POINTS, "TooManyPoints"},
                                                      {VANTREL_STATUS_MATERIAL_UNMAPPED, "MaterialUnmapped"}};
    std::vector<std::string> list;
    for (const auto& [bit, name] : names)
        if (status & bit) list.push_back(name);
    for (uint32_t bit = 1; bit != 0; bit <<= 1)
        if ((status & bit) && bit != VANTREL_STATUS_UV_TAG_SHORT && bit != VANTREL_STATUS_OUT_OF_MEMORY &&
            bit != VANTREL_STATUS_TOO_MANY_POINTS && bit != VANTREL_STATUS_MATERIAL_UNMAPPED) {
            char text[16];
            std::snprintf(text, sizeof text, "0x%x", bit);
            list.push_back(text);
        }
    return list;
}

std::string Summary(const Run& run) {
    const VantrelResultRecord& r = run.record;
    std::string picked;
    for (const Visit& v : run.visits) picked += (picked.empty() ? "" : ", ") + v.path;
    std::string status = "0 (ok)";
    if (r.status != 0) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", r.status);
        status = hex;
        for (const std::string& name : StatusNames(r.status)) status += " " + name;
    }
    char time[32];
    std::snprintf(time, sizeof time, "%.3f ms", run.milliseconds);
    std::string text = run.input + "\n";
    text += "  visited     " + std::to_string(run.visits.size()) + " object" + (run.visits.size() == 1 ? "" : "s") + ": " +
            (picked.empty() ? "none" : picked) + "\n";
    text += "  extracted   " + std::to_string(r.objectCount) + " polygon object" + (r.objectCount == 1 ? "" : "s") + "\n";
    text += "  points      " + std::to_string(r.totalPoints) + "\n";
    text += "  polygons    " + std::to_string(r.totalPolygons) + "\n";
    text += "  corners     " + std::to_string(r.totalCorners) + "\n";
    text += "  channels    " + ChannelList(r) + "\n";
    if (run.mapping) text += std::string("  default     ") + (r.defaultUsed ? "used" : "not used") + "\n";
    text += "  status      " + status + "\n";
    text += "  time        " + std::string(time) + " (begin to result)\n";
    return text;
}

bool WriteNpy(const std::string& path, const std::string& descr, const std::vector<int64_t>& shape, const void* data,
              int64_t bytes, std::string& error) {
    std::string dims;
    for (int64_t d : shape) dims += std::to_string(d) + ", ";
    if (shape.size() > 1) dims.resize(dims.size() - 2);
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    const size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ').append("\n");
    std::string file = std::string("\x93NUMPY\x01\x00", 8);
    file += static_cast<char>(header.size() & 0xff);
    file += static_cast<char>(header.size() >> 8);
    file += header;
    if (bytes > 0 && data != nullptr) file.append(static_cast<const char*>(data), static_cast<size_t>(bytes));
    return WriteText(path, file, error);
}

bool WriteOutputs(const std::string& dir, const Run& run, std::vector<std::string>& written, std::string& error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = dir + ": cannot make the folder: " + ec.message();
        return false;
    }
    json result = RecordJson(run.record);
    result["statusNames"] = StatusNames(run.record.status);
    json visits = json::array();
    for (const Visit& v : run.visits) visits.push_back({{"object", v.path}, {"result", v.code}});
    result["visits"] = visits;
    result["input"] = run.input;
    result["requestFlags"] = run.requestFlags;
    json files = json::object();
    for (const Channel& c : Channels(run.record))
        files[c.file] = {{"file", std::string(c.file) + ".npy"}, {"dtype", c.dtype}, {"shape", c.shape}};
    result["channels"] = files;
    const std::string resultPath = (fs::path(dir) / "result.json").string();
    if (!WriteText(resultPath, result.dump(2) + "\n", error)) return false;
    written.push_back(resultPath);

    const std::vector<Channel> channels = Channels(run.record);
    for (const char* name : kChannelFiles) {
        const fs::path file = fs::path(dir) / (std::string(name) + ".npy");
        const Channel* channel = nullptr;
        for (const Channel& c : channels)
            if (std::string(c.file) == name) channel = &c;
        if (!channel) {
            fs::remove(file, ec);
            continue;
        }
        if (!WriteNpy(file.string(), channel->descr, channel->shape, channel->data, channel->bytes, error)) return false;
        written.push_back(file.string());
    }
    return true;
}

bool WriteObj(const std::string& path, const Run& run, std::vector<std::string>& written, std::string& error) {
    const VantrelResultRecord& r = run.record;
    const bool uvs = r.uvCorners > 0, normals = r.normalCorners > 0, colours = r.colourPoints > 0;
    const bool materials = r.materialPolygons > 0;
    const fs::path mtlPath = fs::path(path).replace_extension(".mtl");
    std::string text = "# vantrel-extract: " + run.input + "\n";
    text += "# " + std::to_string(r.totalPoints) + " points, " + std::to_string(r.totalPolygons) + " polygons, " +
            std::to_string(r.totalCorners) + " corners\n";
    if (materials) text += "mtllib " + mtlPath.filename().string() + "\n";
    for (int64_t i = 0; i < r.totalPoints; ++i) {
        const float* p = r.positionData + 3 * i;
        text += "v " + Float(p[0]) + " " + Float(p[1]) + " " + Float(p[2]);
        if (colours) text += " " + Float(r.colourData[4 * i]) + " " + Float(r.colourData[4 * i + 1]) + " " + Float(r.colourData[4 * i + 2]);
        text += "\n";
    }
    for (int64_t k = 0; uvs && k < r.totalCorners; ++k) text += "vt " + Float(r.uvData[2 * k]) + " " + Float(r.uvData[2 * k + 1]) + "\n";
    for (int64_t k = 0; normals && k < r.totalCorners; ++k)
        text += "vn " + Float(r.normalData[3 * k]) + " " + Float(r.normalData[3 * k + 1]) + " " + Float(r.normalData[3 * k + 2]) + "\n";

    std::map<int, bool> used;
    size_t visit = 0;
    int64_t corner = 0;
    bool haveMaterial = false;
    int current = 0;
    for (int64_t p = 0; p < r.totalPolygons; ++p) {
        for (; visit < run.visits.size() && run.visits[visit].firstPolygon <= p; ++visit) text += "o " + run.visits[visit].path + "\n";
        if (materials && (!haveMaterial || r.materialData[p] != current)) {
            current = r.materialData[p];
            haveMaterial = used[current] = true;
            text += "usemtl material_" + std::to_string(current) + "\n";
        }
        text += "f";
        for (int k = 0; k < r.cornerCountData[p]; ++k, ++corner) {
            const std::string v = std::to_string(static_cast<uint64_t>(r.cornerPointIndexData[corner]) + 1);
            const std::string c = std::to_string(corner + 1);
            text += " " + v;
            if (uvs || normals) text += "/" + (uvs ? c : "") + (normals ? "/" + c : "");
        }
        text += "\n";
    }
    if (!WriteText(path, text, error)) return false;
    written.push_back(path);
    if (!materials) return true;
    std::string mtl = "# material numbers of " + fs::path(path).filename().string() + "\n";
    for (const auto& [number, _] : used)
        mtl += "newmtl material_" + std::to_string(number) + "\nKd " + Diffuse(number) + "\n";
    if (!WriteText(mtlPath.string(), mtl, error)) return false;
    written.push_back(mtlPath.string());
    return true;
}

}  // namespace extract
