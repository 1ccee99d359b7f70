/*
 * Builds a .glb in memory from a run's arrays and writes the finished bytes to a staged file. For
 * each range, GlbBuilder groups the polygons by material, expands them to one vertex per corner
 * while repairing bad values, welds equal vertices, and appends the results to one shared buffer
 * through accessors. Ranges come first, since AddNodes needs the list of meshes they leave behind,
 * and Bytes comes last, when the model is complete. Corner indices are checked before any of this,
 * because the builder looks up points without testing them again.
 */
#include "gltf_writer.h"

#include "geometry.h"
#include "plain_text.h"

#include <meshoptimizer.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace extract {
namespace {

// Material numbers are read from 16-bit values, so the smallest int can stand for "no materials"
// without clashing with a real number, negative ones included.
constexpr int kNoMaterial = std::numeric_limits<int>::min();

// The polygons of one material number within a range, by their batch-wide numbers, and the
// batch-wide number of each one's first corner.
struct PolygonGroup {
    // The two lists run in parallel: firstCorners[i] belongs to polygons[i].
    std::vector<int64_t> polygons;
    std::vector<int64_t> firstCorners;
};

// Polygons have 3 or 4 corners, so a polygon's first corner cannot be computed from its number; it
// is summed up along the way. With cornerOffset 10 and counts 4, 3, 4 the first corners are 10, 14
// and 17. The sum has to advance for every polygon, whichever group it joins. The map's order
// gives the primitives their ascending material numbers.
std::map<int, PolygonGroup> GroupByMaterial(const Extracted& e, const ObjectRange& range) {
    std::map<int, PolygonGroup> groups;
    int64_t corner = range.cornerOffset;
    for (int64_t p = range.polygonOffset; p < range.polygonOffset + range.polygonCount; ++p) {
        PolygonGroup& group = groups[e.materials ? e.materials[p] : kNoMaterial];
        group.polygons.push_back(p);
        group.firstCorners.push_back(corner);
        corner += e.cornerCounts[p];
    }
    return groups;
}

bool Finite3(const float* v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Squares are taken in doubles, where finite floats neither overflow nor vanish to 0. A NaN
// component makes the first comparison false.
bool HasDirection(const std::array<float, 3>& n) {
    const double x = n[0], y = n[1], z = n[2];
    const double squared = (x * x + y * y) + z * z;
    return squared > 0 && std::isfinite(squared);
}

// One primitive's vertices before welding, one per corner, attribute by attribute.
struct Vertices {
    // Each attribute list is either empty or holds a full row for each of the `count` vertices;
    // welding and the accessors rely on that.
    std::vector<float> positions, normals, uvs, colours;
    std::vector<uint32_t> indices;  // triangles, three corner numbers each
    size_t count = 0;
};

// What was repaired in one range, for its note.
struct Repairs {
    // flatNormals is a part of normals, not an addition to it. Colours are counted per component
    // and texture coordinates per single value, and in polygons once per corner, so one bad point
    // colour shared by six corners counts six times.
    int64_t droppedPolygons = 0, droppedPoints = 0, normals = 0, flatNormals = 0, colours = 0, uvs = 0;
};

// The object's path is put together only for a note, so that a deep hierarchy costs no more.
void NoteRepairs(const PathTable& paths, size_t entry, const Repairs& r, std::vector<Finding>& notes) {
    const std::string flat =
        r.flatNormals > 0 ? ", or by 0, 0, 1 for the " + std::to_string(r.flatNormals) + " on polygons without area"
                          : "";
    // One row per kind of repair, in the order the notes appear. Rows with a count of 0 give no
    // note, and a count of 1 takes the singular form.
    const struct {
        int64_t count;
        const char *one, *many;
        std::string what;
    } repairs[] = {
        {r.droppedPolygons, "polygon", "polygons", " with a NaN or infinite corner position left out of the .glb"},
        {r.droppedPoints, "point", "points", " with a NaN or infinite position left out of the .glb"},
        {r.normals, "corner normal", "corner normals",
         " without a direction (zero, NaN or infinite) replaced in the .glb by the polygon's normal" + flat},
        {r.colours, "colour component", "colour components", " outside 0..1 or NaN clamped to 0..1 in the .glb"},
        {r.uvs, "texture coordinate", "texture coordinates", " that are NaN or infinite written as 0 in the .glb"},
    };
    for (const auto& repair : repairs)
        if (repair.count > 0)
            notes.push_back({paths.Full(entry), std::to_string(repair.count) + " " +
                                                    (repair.count == 1 ? repair.one : repair.many) + repair.what});
}

float ClampColour(float c, Repairs& repairs) {
    // NaN fails both comparisons, so it falls through, is counted and ends as 0.
    if (c >= 0.0f && c <= 1.0f) return c;
    ++repairs.colours;
    return c > 1.0f ? 1.0f : 0.0f;  // NaN and below 0 give 0
}

class GlbBuilder {
public:
    // The builder keeps references to the run, its arrays and the notes, so all of them must
    // outlive it.
    GlbBuilder(const Run& run, std::vector<Finding>& notes) : run_(run), e_(run.arrays), notes_(notes) {
        model_.asset.version = "2.0";
        model_.asset.generator = "vantrel-extract";
        model_.buffers.emplace_back();
        model_.scenes.emplace_back();
        model_.scenes[0].name = "Scene";  // tinygltf writes a scene without name or nodes as null
        model_.defaultScene = 0;
    }

    // The range's mesh, if it has anything to show.
    void AddRange(const ObjectRange& range) {
        Repairs repairs;
        tinygltf::Mesh mesh;
        mesh.name = ValidUtf8(run_.paths.entries[range.path].segment);
        // Points are written only for a range that has no polygons at all. If every polygon is
        // dropped for its positions, the points do not take their place.
        if (range.polygonCount > 0) {
            for (const auto& [number, group] : GroupByMaterial(e_, range)) {
                Vertices v = Corners(group, repairs);
                // A group whose polygons were all dropped has no indices; skipping it avoids a
                // primitive with empty accessors.
                if (v.indices.empty()) continue;
                mesh.primitives.push_back(Triangles(number, Weld(std::move(v))));
            }
        } else if (range.pointCount > 0) {
            Vertices v = Points(range, repairs);
            if (v.count > 0) mesh.primitives.push_back(PointPrimitive(v));
        }
        // Comes before the return for an empty mesh, so that an object left out completely still
        // gets its notes.
        NoteRepairs(run_.paths, range.path, repairs, notes_);
        if (mesh.primitives.empty()) return;
        model_.meshes.push_back(std::move(mesh));
        meshes_.push_back({range.path, static_cast<int>(model_.meshes.size() - 1)});
    }

    // The nodes: one per entry of the path table that has a mesh or a descendant with one, named
    // after its own segment, with its children below it; the entries without a parent are the
    // scene's nodes. The positions are world space already, so no node moves its children. An
    // entry with a second mesh (never so today) gets a node of its own beside the first.
    void AddNodes() {
        const PathTable& paths = run_.paths;
        std::vector<char> shown(paths.entries.size(), 0);
        for (const auto& [entry, mesh] : meshes_) shown[entry] = 1;
        // Going backwards, each entry has received the marks of its children before it passes its
        // own mark on, so one pass reaches the top level however deep the hierarchy is.
        for (size_t e = paths.entries.size(); e-- > 0;)  // parents come before their children
            if (shown[e] && paths.entries[e].parent != PathTable::kTop) shown[paths.entries[e].parent] = 1;
        std::vector<int> nodeOf(paths.entries.size(), -1);
        // The parent's node must exist already, as its index is read from nodeOf. Nodes are
        // addressed by index because push_back may move the whole vector.
        auto add = [&](size_t entry, int mesh) {
            tinygltf::Node node;
            node.name = ValidUtf8(paths.entries[entry].segment);
            node.mesh = mesh;
            model_.nodes.push_back(std::move(node));
            const int index = static_cast<int>(model_.nodes.size() - 1);
            const size_t parent = paths.entries[entry].parent;
            if (parent == PathTable::kTop) model_.scenes[0].nodes.push_back(index);
            else model_.nodes[static_cast<size_t>(nodeOf[parent])].children.push_back(index);
            return index;
        };
        // Creates all shown nodes without a mesh, in table order, so that parents are there before
        // their children. The loop after it hands out the meshes.
        for (size_t e = 0; e < paths.entries.size(); ++e)
            if (shown[e]) nodeOf[e] = add(e, -1);
        for (const auto& [entry, mesh] : meshes_) {
            tinygltf::Node& node = model_.nodes[static_cast<size_t>(nodeOf[entry])];
            if (node.mesh < 0) node.mesh = mesh;
            else add(entry, mesh);
        }
    }

    std::string Bytes() {
        if (model_.meshes.empty()) {
            // glTF allows no buffer of length 0: an empty scene has none, and the file no BIN chunk.
            model_.buffers.clear();
            notes_.push_back({"", "the .glb holds an empty scene: nothing extracted can go into it"});
        }
        std::ostringstream out;
        tinygltf::TinyGLTF gltf;
        // The two flags turn pretty printing off and binary output on.
        gltf.WriteGltfSceneToStream(&model_, out, false, true);
        return out.str();
    }

private:
    // The corners of the group's polygons as vertices, triangles over them. A polygon with a
    // corner at a non-finite position is left out.
    Vertices Corners(const PolygonGroup& group, Repairs& repairs) const {
        Vertices v;
        for (size_t i = 0; i < group.polygons.size(); ++i) {
            const int64_t p = group.polygons[i];
            const int64_t first = group.firstCorners[i];
            const uint32_t size = e_.cornerCounts[p];
            bool finite = true;
            // All corners are tested before anything is appended, so a dropped polygon leaves no
            // partial rows and the attribute lists stay equally long.
            for (uint32_t k = 0; k < size; ++k) finite = finite && Finite3(Position(first + k));
            if (!finite) {
                ++repairs.droppedPolygons;
                continue;
            }
            const bool mirrored = run_.Mirrored(p);
            // Number of the polygon's first vertex within this group. The triangles count from it,
            // so `count` may grow only after all the polygon's attributes are in.
            const uint32_t base = static_cast<uint32_t>(v.count);
            FanTriangles(size, [&](uint32_t a, uint32_t b, uint32_t c) {
                if (mirrored) std::swap(b, c);
                v.indices.insert(v.indices.end(), {base + a, base + b, base + c});
            });
            for (uint32_t k = 0; k < size; ++k) {
                const float* position = Position(first + k);
                v.positions.insert(v.positions.end(), position, position + 3);
            }
            if (e_.normals) AddNormals(first, size, mirrored, v, repairs);
            if (e_.uvs)
                for (int64_t k = first; k < first + size; ++k)
                    for (int c = 0; c < 2; ++c) {
                        float value = e_.uvs[2 * k + c];
                        if (!std::isfinite(value)) {
                            ++repairs.uvs;
                            value = c == 0 ? 0.0f : 1.0f;  // 0 after the flip below
                        }
                        v.uvs.push_back(c == 0 ? value : 1.0f - value);
                    }
            if (e_.colours)
                for (int64_t k = first; k < first + size; ++k) {
                    const float* colour = e_.colours + 4 * static_cast<int64_t>(e_.cornerIndices[k]);
                    for (int c = 0; c < 4; ++c) v.colours.push_back(ClampColour(colour[c], repairs));
                }
            v.count += size;
        }
        // Objects without texture coordinates have zeros for every corner: no TEXCOORD_0 then.
        bool anyUv = false;
        // The stored values are flipped already, so a corner with u = v = 0 appears here as 0, 1.
        // Non-finite pairs were replaced by the same values and do not count as coordinates
        // either.
        for (size_t k = 0; k < v.uvs.size() && !anyUv; k += 2) anyUv = v.uvs[k] != 0.0f || v.uvs[k + 1] != 1.0f;
        if (!anyUv) v.uvs.clear();
        return v;
    }

    const float* Position(int64_t corner) const {
        return e_.positions + 3 * static_cast<int64_t>(e_.cornerIndices[corner]);
    }

    // Unit normals of one polygon's corners, negated for a mirrored one; a normal without a
    // direction gets the polygon's geometric normal in the order its corners are written.
    void AddNormals(int64_t first, uint32_t size, bool mirrored, Vertices& v, Repairs& repairs) const {
        const float sign = mirrored ? -1.0f : 1.0f;
        for (int64_t k = first; k < first + size; ++k) {
            const float* given = e_.normals + 3 * k;
            // Normals are scaled here only when the run brings no unitNormals; otherwise they are
            // taken as they stand. Both kinds still go through the direction test.
            std::array<float, 3> n =
                run_.unitNormals.empty() ? UnitLength(given) : std::array<float, 3>{given[0], given[1], given[2]};
            if (!HasDirection(n)) {
                ++repairs.normals;
                n = PolygonNormal(first, size);
                if (!HasDirection(n)) {
                    ++repairs.flatNormals;
                    // The sign is applied once more when the normal is stored, so a flat polygon
                    // gets 0, 0, 1 whether mirrored or not: -1 times -1 is 1.
                    n = {0.0f, 0.0f, sign};
                }
            }
            // Also negates the fallback from PolygonNormal, which follows the batch's corner
            // order, while a mirrored polygon's triangles are written in reverse.
            for (float c : n) v.normals.push_back(sign * c);
        }
    }

    // Newell's normal of the polygon in its corners' order, at unit length (zero without area).
    std::array<float, 3> PolygonNormal(int64_t first, uint32_t size) const {
        // Each edge adds the product of a difference and a sum of its end points' coordinates,
        // which also works for a quadrangle that is not quite flat. For the square (0,0,0),
        // (1,0,0), (1,1,0), (0,1,0) only the third edge adds to z: (1 - 0) * (1 + 1) = 2, twice
        // the area, which scales to 0, 0, 1.
        double n[3] = {0, 0, 0};
        for (uint32_t i = 0; i < size; ++i) {
            const float* a = Position(first + i);
            const float* b = Position(first + (i + 1) % size);
            n[0] += (double(a[1]) - b[1]) * (double(a[2]) + b[2]);
            n[1] += (double(a[2]) - b[2]) * (double(a[0]) + b[0]);
            n[2] += (double(a[0]) - b[0]) * (double(a[1]) + b[1]);
        }
        const float sum[3] = {static_cast<float>(n[0]), static_cast<float>(n[1]), static_cast<float>(n[2])};
        return UnitLength(sum);
    }

    // Fills positions and colours only, since normals and texture coordinates belong to corners.
    // The vertices get no indices and are not welded.
    Vertices Points(const ObjectRange& range, Repairs& repairs) const {
        Vertices v;
        for (int64_t i = range.pointOffset; i < range.pointOffset + range.pointCount; ++i) {
            const float* p = e_.positions + 3 * i;
            if (!Finite3(p)) {
                ++repairs.droppedPoints;
                continue;
            }
            v.positions.insert(v.positions.end(), p, p + 3);
            if (e_.colours)
                for (int c = 0; c < 4; ++c) v.colours.push_back(ClampColour(e_.colours[4 * i + c], repairs));
            ++v.count;
        }
        return v;
    }

    // Corners whose attributes agree bit for bit become one vertex; then meshoptimizer's orders
    // for the post-transform vertex cache and for vertex fetch.
    static Vertices Weld(Vertices v) {
        // Points into the attribute lists of `v`, so that welding and reordering can treat every
        // attribute alike, whatever its width.
        struct Stream {
            std::vector<float>* values;
            size_t width;
        };
        std::vector<Stream> streams = {{&v.positions, 3}};
        if (!v.normals.empty()) streams.push_back({&v.normals, 3});
        if (!v.uvs.empty()) streams.push_back({&v.uvs, 2});
        if (!v.colours.empty()) streams.push_back({&v.colours, 4});
        std::vector<meshopt_Stream> described;
        // These descriptions hold raw data pointers, good only until apply replaces the lists; the
        // remap table must be generated before that.
        for (const Stream& s : streams)
            described.push_back({s.values->data(), s.width * sizeof(float), s.width * sizeof(float)});

        std::vector<uint32_t> remap(v.count);
        const size_t unique = meshopt_generateVertexRemapMulti(remap.data(), v.indices.data(), v.indices.size(),
                                                               v.count, described.data(), described.size());
        // Moves all attributes and the indices by the same table, so a vertex number keeps its
        // meaning across them. `from` is the old vertex count and `to` the new one, which sizes
        // the replacement lists.
        auto apply = [&](const std::vector<uint32_t>& table, size_t from, size_t to) {
            for (const Stream& s : streams) {
                std::vector<float> moved(to * s.width);
                meshopt_remapVertexBuffer(moved.data(), s.values->data(), from, s.width * sizeof(float), table.data());
                *s.values = std::move(moved);
            }
            meshopt_remapIndexBuffer(v.indices.data(), v.indices.data(), v.indices.size(), table.data());
        };
        apply(remap, v.count, unique);
        v.count = unique;
        // Changes only the order of the triangles. It has to run before the fetch step, which
        // numbers vertices by their first use in the index list and would be out of date after
        // another reordering.
        meshopt_optimizeVertexCache(v.indices.data(), v.indices.data(), v.indices.size(), v.count);
        std::vector<uint32_t> fetch(v.count);
        const size_t used = meshopt_optimizeVertexFetchRemap(fetch.data(), v.indices.data(), v.indices.size(), v.count);
        apply(fetch, v.count, used);
        v.count = used;
        return v;
    }

    tinygltf::Primitive Triangles(int number, const Vertices& v) {
        tinygltf::Primitive primitive;
        primitive.mode = TINYGLTF_MODE_TRIANGLES;
        AddAttributes(primitive, v);
        primitive.indices = AddIndices(v.indices, v.count);
        // Without a material number the primitive keeps tinygltf's default index of -1 and names
        // no material.
        if (number != kNoMaterial) primitive.material = Material(number);
        return primitive;
    }

    tinygltf::Primitive PointPrimitive(const Vertices& v) {
        tinygltf::Primitive primitive;
        primitive.mode = TINYGLTF_MODE_POINTS;
        AddAttributes(primitive, v);
        return primitive;
    }

    void AddAttributes(tinygltf::Primitive& primitive, const Vertices& v) {
        // POSITION is the one attribute glTF requires bounds for, hence the only `true` here.
        primitive.attributes["POSITION"] = AddFloats(v.positions, TINYGLTF_TYPE_VEC3, true);
        if (!v.normals.empty()) primitive.attributes["NORMAL"] = AddFloats(v.normals, TINYGLTF_TYPE_VEC3, false);
        if (!v.uvs.empty()) primitive.attributes["TEXCOORD_0"] = AddFloats(v.uvs, TINYGLTF_TYPE_VEC2, false);
        if (!v.colours.empty()) primitive.attributes["COLOR_0"] = AddFloats(v.colours, TINYGLTF_TYPE_VEC4, false);
    }

    int AddIndices(const std::vector<uint32_t>& indices, size_t vertices) {
        // With 65535 vertices the highest index is 65534, so 65535, which glTF reserves as the
        // primitive restart value, never appears. One vertex more switches to 32-bit indices.
        if (vertices <= std::numeric_limits<uint16_t>::max()) {
            const std::vector<uint16_t> narrow(indices.begin(), indices.end());
            return AddAccessor(narrow.data(), narrow.size() * sizeof(uint16_t), narrow.size(), TINYGLTF_TYPE_SCALAR,
                               TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
        }
        return AddAccessor(indices.data(), indices.size() * sizeof(uint32_t), indices.size(), TINYGLTF_TYPE_SCALAR,
                           TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
    }

    int Material(int number) {
        // One glTF material per number serves all meshes; later primitives reuse its index.
        if (auto known = materials_.find(number); known != materials_.end()) return known->second;
        tinygltf::Material material;
        material.name = ValidUtf8(MaterialLabel(run_, number));
        const std::array<float, 4> colour = MaterialBaseColour(run_, number);
        Repairs ignored;
        // tinygltf starts with a white factor of four components. Without clearing it, the loop
        // would append to them and leave eight.
        material.pbrMetallicRoughness.baseColorFactor.clear();
        for (float c : colour) material.pbrMetallicRoughness.baseColorFactor.push_back(ClampColour(c, ignored));
        material.pbrMetallicRoughness.metallicFactor = 0.0;
        material.doubleSided = true;
        model_.materials.push_back(std::move(material));
        return materials_[number] = static_cast<int>(model_.materials.size() - 1);
    }

    // Float vectors of `type` components, all finite; POSITION needs its bounds.
    int AddFloats(const std::vector<float>& values, int type, bool bounds) {
        const size_t width = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(type));
        const int accessor = AddAccessor(values.data(), values.size() * sizeof(float), values.size() / width, type,
                                         TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TARGET_ARRAY_BUFFER);
        if (bounds) {
            // Starts from reversed infinities so that the first row sets both bounds. They end up
            // finite because callers pass at least one vertex and non-finite positions were
            // dropped earlier.
            std::vector<double> low(width, std::numeric_limits<double>::infinity());
            std::vector<double> high(width, -std::numeric_limits<double>::infinity());
            for (size_t row = 0; row < values.size(); row += width)
                for (size_t c = 0; c < width; ++c) {
                    low[c] = std::min<double>(low[c], values[row + c]);
                    high[c] = std::max<double>(high[c], values[row + c]);
                }
            model_.accessors[accessor].minValues = low;
            model_.accessors[accessor].maxValues = high;
        }
        return accessor;
    }

    // Every accessor has a buffer view of its own, tightly packed, starting on a 4-byte boundary.
    int AddAccessor(const void* data, size_t bytes, size_t count, int type, int componentType, int target) {
        std::vector<unsigned char>& buffer = model_.buffers[0].data;
        // Padding goes in before the offset is taken and belongs to no view: after three 16-bit
        // indices the buffer holds 6 bytes, and (6 + 3) & ~3 moves the next start to 8.
        buffer.resize((buffer.size() + 3) & ~size_t{3}, 0);
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = buffer.size();
        view.byteLength = bytes;
        view.target = target;
        buffer.resize(buffer.size() + bytes);
        // The address is taken after the resize, which may move the buffer. Views store offsets,
        // so earlier ones stay valid.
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

    const Run& run_;
    const Extracted& e_;
    std::vector<Finding>& notes_;
    tinygltf::Model model_;
    // Material number to its index in model_.materials.
    std::map<int, int> materials_;
    std::vector<std::pair<size_t, int>> meshes_;  // each mesh's entry in the path table
};

}  // namespace

bool BuildGlb(const std::string& path, const Run& run, std::vector<Finding>& notes, std::string& bytes,
              std::string& error) {
    // Must pass before the builder runs: Position and the colour lookup use corner indices
    // unchecked.
    if (!CheckCornerPoints(run.arrays, path, error)) return false;
    // Vertex numbers within a group are 32-bit, and a group never has more corners than its range.
    // Testing the whole range keeps them from wrapping.
    for (const ObjectRange& range : run.ranges)
        if (range.cornerCount > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
            error = path + ": \"" + run.paths.Full(range.path) + "\" has more corners than 32-bit indices can address";
            return false;
        }
    GlbBuilder builder(run, notes);
    for (const ObjectRange& range : run.ranges) builder.AddRange(range);
    builder.AddNodes();
    bytes = builder.Bytes();
    return true;
}

bool WriteGlb(const std::string& path, const std::string& bytes, StagedFiles& files, std::string& error) {
    std::ofstream out(files.Stage(path), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so the single test below covers a failed open, a
    // failed write and a disk that fills up at the end.
    out.close();
    if (!out) error = path + ": cannot write the file";
    return static_cast<bool>(out);
}

}  // namespace extract
