// Host data through a host of plain arrays into Vantrel_Visit, under AddressSanitizer. The input
// picks what a host may hand over: a root object and up to three children (polygon or null
// objects), their point and polygon counts, corner indices (mostly within the points, sometimes any
// Int32), point and texture-coordinate values, tags of texture coordinates, normals and vertex
// colours whose entry counts and sizes need not match the object (short tags, odd sizes, null
// data), texture and selection tags with their materials, missing operation tables or functions,
// and the visit's options (request flags, material table, assignments, matrix, children).
// Every array the host hands out ends exactly where its allocation ends, so a read past it is
// caught; the result's arrays are read whole, so a count beyond its array is caught as well.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plain_host.h"

namespace {

using namespace plainhost;

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "host_data Fault: %s\n", what.c_str());
    std::abort();
}

// Reads the input front to back; past its end, zeros.
class Source {
public:
    Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return v;
    }
    // 0..limit-1, limit > 0.
    int32_t Below(int32_t limit) { return static_cast<int32_t>(Word() % static_cast<uint32_t>(limit)); }
    // A count: mostly small, sometimes past the kernels' plain-form threshold.
    int32_t Count() {
        const uint8_t kind = Byte();
        if (kind < 160) return kind % 9;
        if (kind < 240) return Below(80);
        return Below(1200);
    }
    double Value() {
        static const double kValues[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 1e300, -1e-310, 0x1p60};
        const uint8_t kind = Byte();
        if (kind < 200) return kValues[kind % 9];
        uint64_t bits = uint64_t{Word()} << 32 | Word();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A block of exactly `bytes` bytes from malloc (16-byte aligned, a live allocation even for 0):
// AddressSanitizer catches a read one byte past it.
struct Block {
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, Free> bytes;
    uint8_t* Allocate(size_t n) {
        bytes.reset(static_cast<uint8_t*>(std::malloc(n)));
        if (bytes == nullptr) bytes.reset(static_cast<uint8_t*>(std::malloc(1)));
        if (bytes == nullptr) Fault("out of memory");
        return bytes.get();
    }
    uint8_t* Fill(Source& in, size_t n) {
        uint8_t* p = Allocate(n);
        for (size_t i = 0; i < n; ++i) p[i] = in.Byte();
        return p;
    }
};

// The operation tables as the plug-in reads them, copied from the plain host so that the input can
// take any table or function away. The plug-in reads them once per load.
constexpr int kKnownTables = vantrel::host::kCalledTableCount;
using vantrel::host::kTableSizes;
using Record = vantrel::host::InterfaceRecord;

struct Host {
    void* functions[kKnownTables][vantrel::host::kLongestTable] = {};
    Record record{};

    // Every table whole, or with what the input takes away. Answers whether every table is whole:
    // only then must the visit succeed.
    bool Build(Source& in) {
        const auto* plain = static_cast<const Record*>(plainhost::InterfaceRecord());
        record = *plain;
        for (int t = 0; t < kKnownTables; ++t) {
            std::memcpy(functions[t], plain->tables[t], sizeof(void*) * kTableSizes[t]);
            record.tables[t] = functions[t];
        }
        const uint8_t faults = in.Byte();
        if (faults < 200) return true;
        for (int i = 0; i < (faults & 3) + 1; ++i) {
            const int t = in.Byte() % kKnownTables;
            const uint8_t which = in.Byte();
            if (which & 0x80) record.tables[t] = nullptr;
            else functions[t][which % kTableSizes[t]] = nullptr;
        }
        // Without Free, every block the plug-in gets (its own, or a text's) would leak by the host's
        // own doing; such a host hands out no blocks either.
        if (record.tables[0] == nullptr || functions[0][1] == nullptr) {
            functions[0][0] = nullptr;
            functions[1][0] = nullptr;
        }
        return false;
    }
};

Host g_host;

struct Exports {
    VantrelMainFn main = nullptr;
    VantrelBeginFn begin = nullptr;
    VantrelResultFn result = nullptr;
    VantrelReleaseFn release = nullptr;
    VantrelVisitFn visit = nullptr;
};

const Exports& ThePlugin() {
    static const Exports exports = [] {
        void* handle = dlopen(VANTREL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) Fault(std::string("cannot open the plug-in: ") + dlerror());
        Exports e;
        e.main = reinterpret_cast<VantrelMainFn>(dlsym(handle, "c4d_main"));
        e.begin = reinterpret_cast<VantrelBeginFn>(dlsym(handle, "Vantrel_Begin"));
        e.result = reinterpret_cast<VantrelResultFn>(dlsym(handle, "Vantrel_Result"));
        e.release = reinterpret_cast<VantrelReleaseFn>(dlsym(handle, "Vantrel_Release"));
        e.visit = reinterpret_cast<VantrelVisitFn>(dlsym(handle, "Vantrel_Visit"));
        if (!e.main || !e.begin || !e.result || !e.release || !e.visit) Fault("the plug-in lacks an export");
        return e;
    }();
    return exports;
}

// One object with everything it owns.
struct SceneObject {
    Object object;
    Block points, polygons, uvs, normals, colours;
    std::vector<uint8_t> selected[2];
    Selection selection[2];
    Text selectionName[2];
    Text restriction[2];
    Tag tags[7];
    Material materials[2];
    bool indicesInRange = true;
};

Matrix ReadMatrix(Source& in) {
    if (in.Byte() < 128) return kIdentity;
    Matrix m;
    for (double& v : m.v) v = in.Value();
    return m;
}

// A tag's entry size: the natural one mostly, else any size a host may report.
int32_t EntrySize(Source& in, int32_t natural) {
    const uint8_t kind = in.Byte();
    return kind < 192 ? natural : kind % 130;
}

void BuildPolygons(Source& in, SceneObject& s, int32_t pointCount) {
    const int32_t polygonCount = in.Count();
    s.object.polygonCount = polygonCount;
    auto* p = reinterpret_cast<Polygon*>(s.polygons.Allocate(sizeof(Polygon) * size_t(polygonCount)));
    for (int32_t i = 0; i < polygonCount; ++i) {
        int32_t corners[4];
        for (int32_t& c : corners) {
            const uint8_t kind = in.Byte();
            if (kind < 250 && pointCount > 0) {
                c = (kind * 7 + in.Byte()) % pointCount;
            } else {
                c = static_cast<int32_t>(in.Word());
                s.indicesInRange = s.indicesInRange && c >= 0 && c < pointCount;
            }
        }
        if (in.Byte() & 1) corners[3] = corners[2];  // a triangle
        p[i] = {corners[0], corners[1], corners[2], corners[3]};
    }
    s.object.polygons = in.Byte() < 8 ? nullptr : p;
}

void BuildDataTags(Source& in, SceneObject& s) {
    const int32_t polygonCount = s.object.polygonCount;
    const int32_t pointCount = s.object.pointCount;
    const uint8_t present = in.Byte();
    if (present & 1) {  // texture coordinates: 96-byte entries, possibly fewer than the polygons
        const int32_t count = in.Byte() < 200 ? polygonCount : in.Count();
        auto* uvw = reinterpret_cast<PolygonUvw*>(s.uvs.Allocate(sizeof(PolygonUvw) * size_t(count)));
        for (int32_t i = 0; i < count; ++i)
            for (double& v : uvw[i].v) v = in.Value();
        Tag& t = s.tags[0];
        t.type = type::UvwTag;
        t.data = uvw;
        t.entryCount = count;
        t.entrySize = sizeof(PolygonUvw);
        AddTag(s.object, t);
    }
    if (present & 2) {  // normals: one 24-byte block per polygon when they fit
        Tag& t = s.tags[1];
        t.type = type::NormalTag;
        t.entryCount = in.Byte() < 200 ? polygonCount : in.Count();
        t.entrySize = EntrySize(in, 24);
        const uint8_t* normals = s.normals.Fill(in, size_t(t.entryCount) * size_t(t.entrySize));
        t.data = in.Byte() < 8 ? nullptr : normals;
        AddTag(s.object, t);
    }
    if (present & 4) {  // vertex colours, per point (16 bytes) or per corner (64 bytes)
        Tag& t = s.tags[2];
        t.type = type::VertexColourTag;
        t.perPoint = in.Byte() & 1;
        const int32_t natural = t.perPoint ? pointCount : polygonCount;
        t.entryCount = in.Byte() < 200 ? natural : in.Count();
        t.entrySize = EntrySize(in, t.perPoint ? 16 : 64);
        const size_t bytes = size_t(t.entryCount) * size_t(t.entrySize);
        uint8_t* colours = s.colours.Allocate(bytes);
        for (size_t i = 0; i + 4 <= bytes; i += 4) {
            const float f = static_cast<float>(in.Byte()) / 255.0f;
            std::memcpy(colours + i, &f, 4);
        }
        t.data = in.Byte() < 8 ? nullptr : colours;
        AddTag(s.object, t);
    }
}

// Up to two selection tags (named "s0", "s1") and two texture tags, each with a material
// ("m0", "m1") and possibly restricted to a selection.
void BuildMaterialTags(Source& in, SceneObject& s) {
    const uint8_t present = in.Byte();
    for (int i = 0; i < 2; ++i) {
        if (!(present & (1 << i))) continue;
        s.selected[i].resize(size_t(s.object.polygonCount));
        for (uint8_t& v : s.selected[i]) v = in.Byte() & 1;
        s.selection[i] = {s.selected[i].data(), static_cast<int32_t>(s.selected[i].size())};
        s.selectionName[i].bytes = "s" + std::to_string(i);
        Tag& t = s.tags[3 + i];
        t.type = type::PolygonSelectionTag;
        t.name = &s.selectionName[i];
        t.selection = in.Byte() < 16 ? nullptr : &s.selection[i];
        AddTag(s.object, t);
    }
    for (int i = 0; i < 2; ++i) {
        if (!(present & (4 << i))) continue;
        s.materials[i].name.bytes = "m" + std::to_string(i);
        const uint8_t restricted = in.Byte();
        s.restriction[i].bytes = restricted < 128 ? "" : "s" + std::to_string(restricted & 1);
        Tag& t = s.tags[5 + i];
        t.type = type::TextureTag;
        t.material = restricted % 16 == 3 ? nullptr : &s.materials[i];
        t.restriction = restricted % 16 == 5 ? nullptr : &s.restriction[i];
        AddTag(s.object, t);
    }
}

void BuildObject(Source& in, SceneObject& s) {
    s.object.local = ReadMatrix(in);
    if (in.Byte() < 24) return;  // a null object
    s.object.type = type::PolygonObject;
    const int32_t pointCount = in.Count();
    s.object.pointCount = pointCount;
    auto* points = reinterpret_cast<Point*>(s.points.Allocate(sizeof(Point) * size_t(pointCount)));
    for (int32_t i = 0; i < pointCount; ++i) points[i] = {in.Value(), in.Value(), in.Value()};
    s.object.points = in.Byte() < 8 ? nullptr : points;
    BuildPolygons(in, s, pointCount);
    BuildDataTags(in, s);
    BuildMaterialTags(in, s);
}

// The material table and assignments: each absent, empty, or built from records the input picks.
std::string Records(Source& in, bool table) {
    std::string out = table ? std::to_string(in.Byte() % 4) : "";
    const int records = in.Byte() % 4;
    for (int i = 0; i < records; ++i) {
        if (!out.empty()) out += '\x1e';
        out += std::to_string(static_cast<int>(in.Byte()) - 2);
        const uint8_t name = in.Byte();
        if (name & 1) out += '\x1f' + std::string(1, table ? 'm' : 's') + std::to_string((name >> 1) % 3);
        if (name & 2)
            out += "\x1f"
                   "s" +
                   std::to_string((name >> 2) % 2);
    }
    return out;
}

// Reads every array the result reports, whole, and checks the corners it describes.
void CheckResult(const VantrelResultRecord& r, bool indicesInRange) {
    auto touch = [](const void* data, int64_t count, size_t size, const char* what) {
        if (count < 0) Fault(std::string("a negative count of ") + what);
        if (count == 0) return;
        if (data == nullptr) Fault(std::string("a null array with entries: ") + what);
        volatile uint8_t sink = 0;
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (int64_t i = 0; i < count * int64_t(size); ++i) sink = sink ^ bytes[i];
    };
    touch(r.positionData, 3 * r.totalPoints, sizeof(float), "positions");
    touch(r.cornerCountData, r.totalPolygons, 1, "corner counts");
    touch(r.cornerPointIndexData, r.totalCorners, sizeof(uint32_t), "corner indices");
    touch(r.uvData, 2 * r.uvCorners, sizeof(float), "texture coordinates");
    touch(r.normalData, 3 * r.normalCorners, sizeof(float), "normals");
    touch(r.colourData, 4 * r.colourPoints, sizeof(float), "colours");
    touch(r.materialData, r.materialPolygons, sizeof(int16_t), "material numbers");
    if (r.status != 0) return;  // a stopped batch may hold an object's points without its corners
    int64_t corners = 0;
    for (int64_t i = 0; i < r.totalPolygons; ++i) {
        if (r.cornerCountData[i] != 3 && r.cornerCountData[i] != 4) Fault("a polygon of neither 3 nor 4 corners");
        corners += r.cornerCountData[i];
    }
    if (corners != r.totalCorners) Fault("the corner counts do not add up to the corners");
    if (indicesInRange)
        for (int64_t i = 0; i < r.totalCorners; ++i)
            if (r.cornerPointIndexData[i] >= r.totalPoints) Fault("a corner index past the points");
    if (r.uvCorners != 0 && r.uvCorners != r.totalCorners) Fault("texture coordinates for some corners only");
    if (r.normalCorners != 0 && r.normalCorners != r.totalCorners) Fault("normals for some corners only");
    if (r.colourPoints != 0 && r.colourPoints != r.totalPoints) Fault("colours for some points only");
    if (r.materialPolygons != 0 && r.materialPolygons != r.totalPolygons)
        Fault("material numbers for some polygons only");
}

int g_pathSource;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Exports& plugin = ThePlugin();
    Source in(data, size);
    const bool hostIntact = g_host.Build(in);

    const int children = in.Byte() % 4;
    std::vector<std::unique_ptr<SceneObject>> scene;
    for (int i = 0; i <= children; ++i) {
        scene.push_back(std::make_unique<SceneObject>());
        BuildObject(in, *scene.back());
    }
    for (int i = children; i >= 1; --i) AddChild(scene[0]->object, scene[i]->object);
    bool indicesInRange = true;
    for (const auto& s : scene) indicesInRange = indicesInRange && s->indicesInRange;

    const int32_t flags = in.Byte();
    const uint8_t strings = in.Byte();
    const std::string table = Records(in, true);
    const std::string assignments = Records(in, false);
    const Matrix world = ReadMatrix(in);
    const int32_t includeChildren = in.Byte() & 1;

    plugin.main(1, &g_host.record, nullptr, &g_pathSource);
    plugin.main(2, nullptr, nullptr, nullptr);
    plugin.begin(flags, strings & 1 ? nullptr : strings & 2 ? "" : table.c_str());
    const int32_t visited =
        plugin.visit(&scene[0]->object, world.v, includeChildren, strings & 4 ? nullptr : assignments.c_str());
    if (hostIntact && visited != 1)
        Fault("a visit through an intact script library failed: " + std::to_string(visited));
    VantrelResultRecord result;
    if (plugin.result(&result) != 1) Fault("the result record was refused");
    CheckResult(result, indicesInRange);
    plugin.release();
    plugin.main(3, nullptr, nullptr, nullptr);
    return 0;
}
