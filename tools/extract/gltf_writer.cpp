#include "gltf_writer.h"

#include "geometry.h"
#include "plain_text.h"

#include <tiny_gltf.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

namespace extract {
namespace {

constexpr int kNoMaterial = std::numeric_limits<int>::min();

// The polygons of one material number within a range: their corners in order, and how many
// each polygon has.
struct PolygonGroup {
    std::vector<int64_t> corners;
    std::vector<uint8_t> sizes;
};

std::map<int, PolygonGroup> GroupByMaterial(const Extracted& e, const ObjectRange& range) {
    std::map<int, PolygonGroup> groups;
    int64_t corner = range.cornerOffset;
    for (int64_t p = range.polygonOffset; p < range.polygonOffset + range.polygonCount; ++p) {
        PolygonGroup& group = groups[e.materials ? e.materials[p] : kNoMaterial];
        const uint8_t size = e.cornerCounts[p];
        for (uint8_t k = 0; k < size; ++k) group.corners.push_back(corner++);
        group.sizes.push_back(size);
    }
    return groups;
}

std::vector<uint32_t> TriangleIndices(const PolygonGroup& group) {
    std::vector<uint32_t> indices;
    uint32_t first = 0;
    for (uint8_t size : group.sizes) {
        FanTriangles(size, [&](uint32_t a, uint32_t b, uint32_t c) {
            indices.insert(indices.end(), {first + a, first + b, first + c});
        });
        first += size;
    }
    return indices;
}

class GlbBuilder {
public:
    // unitNormals: the arrays' normals have unit length already and are taken as they are.
    GlbBuilder(const Extracted& arrays, bool unitNormals) : e_(arrays), unitNormals_(unitNormals) {
        model_.asset.version = "2.0";
        model_.asset.generator = "vantrel-extract";
        model_.buffers.emplace_back();
        // Room for every attribute and index, so that the buffer is not copied while it grows.
        const size_t perCorner = 12 + (arrays.normals ? 12 : 0) + (arrays.uvs ? 8 : 0) + (arrays.colours ? 16 : 0);
        model_.buffers[0].data.reserve(static_cast<size_t>(arrays.corners) * perCorner +
                                       static_cast<size_t>(arrays.polygons) * 24 +
                                       static_cast<size_t>(arrays.points) * (12 + (arrays.colours ? 16 : 0)));
        model_.scenes.emplace_back();
        model_.defaultScene = 0;
    }

    // name: valid UTF-8, as the glTF JSON needs.
    void AddRange(const ObjectRange& range, const std::string& name) {
        tinygltf::Mesh mesh;
        mesh.name = name;
        if (range.polygonCount > 0) {
            for (const auto& [number, group] : GroupByMaterial(e_, range))
                mesh.primitives.push_back(Triangles(number, group));
        } else if (range.pointCount > 0) {
            mesh.primitives.push_back(Points(range));
        }
        if (mesh.primitives.empty()) return;
        model_.meshes.push_back(std::move(mesh));
        tinygltf::Node node;
        node.name = name;
        node.mesh = static_cast<int>(model_.meshes.size() - 1);
        model_.nodes.push_back(std::move(node));
        model_.scenes[0].nodes.push_back(static_cast<int>(model_.nodes.size() - 1));
    }

    bool Write(const std::string& path, StagedFiles& files, std::string& error) {
        std::ofstream out(files.Stage(path), std::ios::binary);
        tinygltf::TinyGLTF gltf;
        const bool written = out && gltf.WriteGltfSceneToStream(&model_, out, false, true);
        out.close();
        if (!written || !out) error = path + ": cannot write the file";
        return written && out;
    }

private:
    tinygltf::Primitive Triangles(int number, const PolygonGroup& group) {
        tinygltf::Primitive primitive;
        primitive.mode = TINYGLTF_MODE_TRIANGLES;
        std::vector<float> positions, uvs, colours;
        positions.reserve(3 * group.corners.size());
        for (int64_t k : group.corners) {
            const float* p = e_.positions + 3 * static_cast<int64_t>(e_.cornerIndices[k]);
            positions.insert(positions.end(), p, p + 3);
        }
        primitive.attributes["POSITION"] = AddFloats(positions, TINYGLTF_TYPE_VEC3, true);
        if (e_.normals) primitive.attributes["NORMAL"] = AddFloats(Normals(group), TINYGLTF_TYPE_VEC3, false);
        if (e_.uvs) {
            for (int64_t k : group.corners) uvs.insert(uvs.end(), e_.uvs + 2 * k, e_.uvs + 2 * k + 2);
            primitive.attributes["TEXCOORD_0"] = AddFloats(uvs, TINYGLTF_TYPE_VEC2, false);
        }
        if (e_.colours) {
            for (int64_t k : group.corners) {
                const float* c = e_.colours + 4 * static_cast<int64_t>(e_.cornerIndices[k]);
                colours.insert(colours.end(), c, c + 4);
            }
            primitive.attributes["COLOR_0"] = AddFloats(colours, TINYGLTF_TYPE_VEC4, false);
        }
        const std::vector<uint32_t> indices = TriangleIndices(group);
        primitive.indices = AddAccessor(indices.data(), indices.size() * sizeof(uint32_t), indices.size(),
                                        TINYGLTF_TYPE_SCALAR, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                                        TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
        if (number != kNoMaterial) primitive.material = Material(number);
        return primitive;
    }

    // Unit normals per corner. glTF has no use for a normal without a direction (zero, infinite or
    // NaN): such a corner gets its polygon's normal (Newell's, by the corners' order) instead.
    std::vector<float> Normals(const PolygonGroup& group) const {
        std::vector<float> normals;
        normals.reserve(3 * group.corners.size());
        size_t first = 0;
        for (uint8_t size : group.sizes) {
            for (size_t k = first; k < first + size; ++k) {
                const float* given = e_.normals + 3 * group.corners[k];
                std::array<float, 3> n =
                    unitNormals_ ? std::array<float, 3>{given[0], given[1], given[2]} : UnitLength(given);
                if (!HasDirection(n)) n = PolygonNormal(group, first, size);
                normals.insert(normals.end(), n.begin(), n.end());
            }
            first += size;
        }
        return normals;
    }

    static bool HasDirection(const std::array<float, 3>& n) {
        const double x = n[0], y = n[1], z = n[2];
        const double squared = (x * x + y * y) + z * z;
        return squared > 0 && std::isfinite(squared);
    }

    std::array<float, 3> PolygonNormal(const PolygonGroup& group, size_t first, uint8_t size) const {
        double n[3] = {0, 0, 0};
        for (uint8_t i = 0; i < size; ++i) {
            const float* a = e_.positions + 3 * static_cast<int64_t>(e_.cornerIndices[group.corners[first + i]]);
            const float* b =
                e_.positions + 3 * static_cast<int64_t>(e_.cornerIndices[group.corners[first + (i + 1) % size]]);
            n[0] += (double(a[1]) - b[1]) * (double(a[2]) + b[2]);
            n[1] += (double(a[2]) - b[2]) * (double(a[0]) + b[0]);
            n[2] += (double(a[0]) - b[0]) * (double(a[1]) + b[1]);
        }
        const float sum[3] = {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
        return UnitLength(sum);
    }

    tinygltf::Primitive Points(const ObjectRange& range) {
        tinygltf::Primitive primitive;
        primitive.mode = TINYGLTF_MODE_POINTS;
        const float* p = e_.positions + 3 * range.pointOffset;
        primitive.attributes["POSITION"] = AddFloats({p, p + 3 * range.pointCount}, TINYGLTF_TYPE_VEC3, true);
        if (e_.colours) {
            const float* c = e_.colours + 4 * range.pointOffset;
            primitive.attributes["COLOR_0"] = AddFloats({c, c + 4 * range.pointCount}, TINYGLTF_TYPE_VEC4, false);
        }
        return primitive;
    }

    int Material(int number) {
        if (auto known = materials_.find(number); known != materials_.end()) return known->second;
        tinygltf::Material material;
        material.name = "material_" + std::to_string(number);
        const Rgb colour = MaterialColour(number);
        material.pbrMetallicRoughness.baseColorFactor = {colour.r, colour.g, colour.b, 1.0};
        material.pbrMetallicRoughness.metallicFactor = 0.0;
        material.doubleSided = true;
        model_.materials.push_back(std::move(material));
        return materials_[number] = static_cast<int>(model_.materials.size() - 1);
    }

    // Float vectors of `type` components; POSITION needs its bounds, which skip NaNs.
    int AddFloats(const std::vector<float>& values, int type, bool bounds) {
        const size_t width = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(type));
        const int accessor = AddAccessor(values.data(), values.size() * sizeof(float), values.size() / width, type,
                                         TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (bounds) {
            std::vector<float> low(width, std::numeric_limits<float>::infinity());
            std::vector<float> high(width, -std::numeric_limits<float>::infinity());
            for (size_t row = 0; row < values.size(); row += width)
                for (size_t c = 0; c < width; ++c) {
                    const float v = values[row + c];  // NaN compares false and counts for neither bound
                    if (v < low[c]) low[c] = v;
                    if (v > high[c]) high[c] = v;
                }
            for (size_t c = 0; c < width; ++c)
                if (low[c] > high[c]) low[c] = high[c] = 0;  // nothing but NaNs
            model_.accessors[accessor].minValues.assign(low.begin(), low.end());
            model_.accessors[accessor].maxValues.assign(high.begin(), high.end());
        }
        return accessor;
    }

    // Every accessor has a buffer view of its own, tightly packed, starting on a 4-byte boundary.
    int AddAccessor(const void* data, size_t bytes, size_t count, int type, int componentType, int target) {
        std::vector<unsigned char>& buffer = model_.buffers[0].data;
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = buffer.size();
        view.byteLength = bytes;
        view.target = target;
        buffer.resize(buffer.size() + bytes);
        if (bytes > 0) std::memcpy(buffer.data() + view.byteOffset, data, bytes);
        model_.bufferViews.push_back(view);
        tinygltf::Accessor accessor;
        accessor.bufferView = static_cast<int>(model_.bufferViews.size() - 1);
        accessor.componentType = componentType;
        accessor.type = type;
        accessor.count = count;
        model_.accessors.push_back(std::move(accessor));
        return static_cast<int>(model_.accessors.size() - 1);
    }

    const Extracted& e_;
    bool unitNormals_;
    tinygltf::Model model_;
    std::map<int, int> materials_;
};

}  // namespace

bool WriteGlb(const std::string& path, const Run& run, StagedFiles& files, std::string& error) {
    if (!CheckCornerPoints(run.arrays, path, error)) return false;
    for (const ObjectRange& range : run.ranges)
        if (range.cornerCount > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
            error = path + ": \"" + run.paths.Full(range.path) + "\" has more corners than 32-bit indices can address";
            return false;
        }
    GlbBuilder builder(run.arrays, !run.unitNormals.empty());
    for (const ObjectRange& range : run.ranges) builder.AddRange(range, ValidUtf8(run.paths.Full(range.path)));
    return builder.Write(path, files, error);
}

}  // namespace extract
