// Extraction speed through a host of plain arrays, each library benchmark beside its bare-stream
// limit (the same bytes read and written, plus the unavoidable host calls) timed in the same
// iterations, so that the ratio holds on a busy machine. Counters:
//   lib_ms, bare_ms   the fastest batch and the fastest bare stream of the run (min of N)
//   ratio             lib_ms / bare_ms: below 1 beats the plain stream
//   ratio_med         the median of each batch's time over the bare stream timed right after it:
//                     steadier than ratio where other work comes and goes on the machine
//   tight_ms, ratio_tight, ratio_tight_med   the same against the tight stream (the widest vectors,
//                     the faster of ordinary and non-temporal stores in each iteration);
//                     tight_ordinary_ms, tight_streaming_ms the fastest of each store kind, and
//                     tight_streaming_wins the iterations in which non-temporal stores were faster
//   lib_bits, bare_bits, tight_bits   the vector width of the plug-in, the plain and the tight stream
//   bare_module_ms, ratio_module, ratio_module_med (warm batches with host calls per polygon: UVs,
//                     material numbers, corner colours) the same against a bare stream whose
//                     host-call loops run from a loaded module, as the plug-in's do
//                     (bare_calls_module.cpp); the other bytes are streamed as before
//   ns_point, ns_object, reallocs (Realloc calls in the timed batches; warm batches need none)
//   BM_PartialRoom: corners into room that ends before them (one growth per batch), lib_ms only
//   out_MB, alloc_MB, slack_pct, rss_MB (scaling: outputs, the plug-in's peak host allocation and
//                     the resident growth of the first batch)
//
//   cmake --preset release && cmake --build --preset release
//   build/release/benchmarks/extract_bench
// Environment: VANTREL_BENCH_PLUGIN (the plug-in, default the one built beside), VANTREL_BENCH_PLUGIN_B
// (a second build, for an A/B run of the small objects in one process), VANTREL_BENCH_TIGHT_BITS=128
// (the tight stream at 16 bytes where the processor has AVX2), VANTREL_VECTOR_WIDTH (as the plug-in
// reads it: recorded as lib_bits), VANTREL_LINE_STAGE (likewise: recorded as line_stage), VANTREL_BENCH_ITERATIONS
// (batches per grid benchmark, default 9), VANTREL_BENCH_MAX_POINTS (largest scaling grid, default
// 10 M; every channel stops at 10 M), VANTREL_BENCH_SIDE (the main grid's side, default 2000: 4 M points).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bare_stream.h"
#include "core/vector_width.h"
#include "plain_host.h"
#include "scenes.h"

namespace {

using plainhost::Plugin;

int64_t EnvInt(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? std::atoll(v) : fallback;
}

Plugin& OpenOrDie(const char* path) {
    std::string error;
    static std::unique_ptr<Plugin> keep[2];
    std::unique_ptr<Plugin>& slot = keep[0] ? keep[1] : keep[0];
    slot = Plugin::Open(path, &error);
    if (!slot) {
        std::fprintf(stderr, "extract_bench: %s\n", error.c_str());
        std::exit(2);
    }
    return *slot;
}

Plugin& PluginA() {
    static Plugin& p =
        OpenOrDie(std::getenv("VANTREL_BENCH_PLUGIN") ? std::getenv("VANTREL_BENCH_PLUGIN") : VANTREL_PLUGIN_PATH);
    return p;
}

Plugin* PluginB() {
    static Plugin* p =
        std::getenv("VANTREL_BENCH_PLUGIN_B") ? &OpenOrDie(std::getenv("VANTREL_BENCH_PLUGIN_B")) : nullptr;
    return p;
}

// What a batch asks for beside positions and corners, as bits. "All" is every channel: texture
// coordinates, normals, colours and material numbers, one assignment restricted to the selection "Top".
// Corner colours: the colours from a per-corner tag, averaged into the points (not part of "all").
using Channels = unsigned;
constexpr Channels kPositions = 0, kUvs = 1, kNormals = 2, kColours = 4, kMaterials = 8, kAll = 15;
constexpr Channels kCornerColours = 16;

std::string ChannelName(Channels c) {
    switch (c) {
    case kPositions: return "positions";
    case kUvs: return "uvs";
    case kNormals: return "normals";
    case kColours: return "colours";
    case kMaterials: return "materials";
    case kCornerColours: return "corner-colours";
    default: return "all";
    }
}

struct Request {
    int32_t flags;
    const char* materialTable;
    const char* assignments;
};

Request RequestFor(Channels c) {
    const int32_t flags = ((c & kUvs) ? VANTREL_REQUEST_UVS : 0) | ((c & kNormals) ? VANTREL_REQUEST_NORMALS : 0) |
                          ((c & (kColours | kCornerColours)) ? VANTREL_REQUEST_COLOURS : 0);
    if (!(c & kMaterials)) return {flags, nullptr, nullptr};
    // clang-format off
    return {flags, "0\x1e" "1\x1f" "Red\x1e" "2\x1f" "Blue", "2\x1f" "Top"};
    // clang-format on
}

template <class F>
double Seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

VantrelResultRecord RunBatch(Plugin& p, void* object, const Request& q, const plainhost::Matrix& m, int children) {
    p.Begin(q.flags, q.materialTable);
    p.Visit(object, m.v, children, q.assignments);
    VantrelResultRecord r;
    p.Result(&r);
    return r;
}

struct Expected {
    int64_t objects, points, polygons, corners;
    Channels channels;
};

// Fails the benchmark unless the batch is complete and every asked channel is reported whole.
bool Check(benchmark::State& state, const VantrelResultRecord& r, const Expected& e) {
    char why[256] = "";
    if (r.status != 0) {
        std::snprintf(why, sizeof why, "status 0x%x", r.status);
    } else if (r.objectCount != e.objects || r.totalPoints != e.points || r.totalPolygons != e.polygons ||
               r.totalCorners != e.corners) {
        std::snprintf(why, sizeof why, "counts %u %lld %lld %lld", r.objectCount, static_cast<long long>(r.totalPoints),
                      static_cast<long long>(r.totalPolygons), static_cast<long long>(r.totalCorners));
    } else if (r.uvCorners != ((e.channels & kUvs) ? e.corners : 0) ||
               r.normalCorners != ((e.channels & kNormals) ? e.corners : 0) ||
               r.colourPoints != ((e.channels & (kColours | kCornerColours)) ? e.points : 0) ||
               ((e.channels & kMaterials) && (r.materialPolygons != e.polygons || r.defaultUsed != 1))) {
        std::snprintf(why, sizeof why, "channels uv %lld normals %lld colours %lld materials %lld",
                      static_cast<long long>(r.uvCorners), static_cast<long long>(r.normalCorners),
                      static_cast<long long>(r.colourPoints), static_cast<long long>(r.materialPolygons));
    } else {
        return true;
    }
    state.SkipWithError(why);
    return false;
}

// Where a bare stream writes: the library's own blocks (warm) or fresh ones (cold).
struct Outputs {
    float* positions;
    uint8_t* counts;
    uint32_t* indices;
    float* uvs;
    float* normals;
    float* colours;
    int16_t* materials;
};

Outputs FromResult(const VantrelResultRecord& r) {
    return {const_cast<float*>(r.positionData),
            const_cast<uint8_t*>(r.cornerCountData),
            const_cast<uint32_t*>(r.cornerPointIndexData),
            const_cast<float*>(r.uvData),
            const_cast<float*>(r.normalData),
            const_cast<float*>(r.colourData),
            const_cast<int16_t*>(r.materialData)};
}

struct FreshOutputs {
    FreshOutputs(const scenes::Grid& g, Channels c) {
        const auto P = static_cast<size_t>(g.points()), F = static_cast<size_t>(g.polygons());
        const auto C = static_cast<size_t>(g.corners());
        o = {Alloc<float>(3 * P),
             Alloc<uint8_t>(F),
             Alloc<uint32_t>(C),
             (c & kUvs) ? Alloc<float>(2 * C) : nullptr,
             (c & kNormals) ? Alloc<float>(3 * C) : nullptr,
             (c & (kColours | kCornerColours)) ? Alloc<float>(4 * P) : nullptr,
             (c & kMaterials) ? Alloc<int16_t>(F) : nullptr};
    }
    ~FreshOutputs() {
        for (void* b : {static_cast<void*>(o.positions), static_cast<void*>(o.counts), static_cast<void*>(o.indices),
                        static_cast<void*>(o.uvs), static_cast<void*>(o.normals), static_cast<void*>(o.colours),
                        static_cast<void*>(o.materials)})
            std::free(b);
    }
    template <class T>
    static T* Alloc(size_t n) {
        return static_cast<T*>(std::malloc(n * sizeof(T)));
    }
    Outputs o;
};

// The bare streams' per-polygon host-call loops: those of this program, or those of the module
// loaded beside the plug-in.
struct BareCalls {
    void (*uv)(plainhost::GetPolygonUvwFn, void*, int32_t, int, float*);
    void (*selection)(plainhost::IsSelectedFn, void*, int32_t, int16_t*);
    void (*cornerColours)(plainhost::GetPolygonCornerColoursFn, const void*, int32_t, int64_t, float*);
    void (*tightUv)(plainhost::GetPolygonUvwFn, void*, int32_t, int, float*, bare::Store);
    void (*tightSelection)(plainhost::IsSelectedFn, void*, int32_t, int16_t*, bare::Store);
    void (*tightCornerColours)(plainhost::GetPolygonCornerColoursFn, const void*, int32_t, int64_t, float*,
                               bare::Store);
};

const BareCalls kProgramCalls = {bare::UvCalls,      bare::SelectionCalls,      bare::CornerColourCalls,
                                 bare::TightUvCalls, bare::TightSelectionCalls, bare::TightCornerColourCalls};

template <class F>
bool Find(void* module, const char* name, F* fn) {
    *fn = reinterpret_cast<F>(dlsym(module, name));
    return *fn != nullptr;
}

// Null when the module cannot be loaded.
const BareCalls* ModuleCalls() {
    static const BareCalls* calls = []() -> const BareCalls* {
        void* module = dlopen(VANTREL_BARE_CALLS_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) return nullptr;
        static BareCalls c;
        const bool all = Find(module, "BareUvCalls", &c.uv) && Find(module, "BareSelectionCalls", &c.selection) &&
                         Find(module, "BareCornerColourCalls", &c.cornerColours) &&
                         Find(module, "BareTightUvCalls", &c.tightUv) &&
                         Find(module, "BareTightSelectionCalls", &c.tightSelection) &&
                         Find(module, "BareTightCornerColourCalls", &c.tightCornerColours);
        return all ? &c : nullptr;
    }();
    return calls;
}

// The plain stream of one batch of the grid.
void BareBatch(scenes::Grid& g, Channels c, const Outputs& o, const BareCalls& calls = kProgramCalls) {
    const int64_t P = g.points(), F = g.polygons(), C = g.corners();
    const auto polygons = static_cast<int32_t>(F);
    bare::Stream(g.pointData.data(), 24 * P, o.positions, 12 * P);
    if (g.triangleEvery > 0) {
        bare::MixedCorners(g.polygonData.data(), polygons, C, o.counts, o.indices);
    } else {
        bare::Corners(g.polygonData.data(), polygons, o.counts, o.indices);
    }
    if (c & kColours) bare::Stream(g.colourData.data(), 16 * P, o.colours, 16 * P);
    if (c & kCornerColours)
        calls.cornerColours(plainhost::CornerColoursFunction(), g.cornerColourData.data(), polygons, P, o.colours);
    if (c & kMaterials) calls.selection(plainhost::IsSelectedFunction(), &g.selection, polygons, o.materials);
    if (c & kNormals) bare::Stream(g.normalData.data(), 24 * F, o.normals, 12 * C);
    if (c & kUvs) calls.uv(plainhost::PolygonUvwFunction(), &g.uvTag, polygons, g.triangleEvery, o.uvs);
    benchmark::ClobberMemory();
}

// The tight stream of the same batch, with one kind of store throughout.
void TightBatch(scenes::Grid& g, Channels c, const Outputs& o, bare::Store store, const BareCalls& calls) {
    const int64_t P = g.points(), F = g.polygons(), C = g.corners();
    const auto polygons = static_cast<int32_t>(F);
    bare::TightStream(g.pointData.data(), 24 * P, o.positions, 12 * P, store);
    bare::TightCorners(g.polygonData.data(), polygons, C, o.counts, o.indices, store);
    if (c & kColours) bare::TightStream(g.colourData.data(), 16 * P, o.colours, 16 * P, store);
    if (c & kCornerColours)
        calls.tightCornerColours(plainhost::CornerColoursFunction(), g.cornerColourData.data(), polygons, P, o.colours,
                                 store);
    if (c & kMaterials)
        calls.tightSelection(plainhost::IsSelectedFunction(), &g.selection, polygons, o.materials, store);
    if (c & kNormals) bare::TightStream(g.normalData.data(), 24 * F, o.normals, 12 * C, store);
    if (c & kUvs) calls.tightUv(plainhost::PolygonUvwFunction(), &g.uvTag, polygons, g.triangleEvery, o.uvs, store);
    benchmark::ClobberMemory();
}

// The vector width the plug-in runs at: the widest this processor has, narrowed by
// VANTREL_VECTOR_WIDTH as the plug-in narrows it.
int LibraryBits() {
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    int bits = avx512 ? 512 : __builtin_cpu_supports("avx2") ? 256 : 128;
    const char* asked = std::getenv("VANTREL_VECTOR_WIDTH");
    const std::string a = asked != nullptr ? asked : "";
    if (a == "sse2") bits = 128;
    if (a == "avx2") bits = std::min(bits, 256);
    return bits;
}

int64_t OutputBytes(const VantrelResultRecord& r) {
    return 12 * r.totalPoints + r.totalPolygons + 4 * r.totalCorners + 8 * r.uvCorners + 12 * r.normalCorners +
           16 * r.colourPoints + 2 * r.materialPolygons;
}

// One grid at a time stays built: the scaling runs go from small to large.
scenes::Grid& GridOfSide(int side, Channels c, int triangleEvery = 0) {
    static std::unique_ptr<scenes::Grid> grid;
    const bool channels = c != kPositions;
    if (!grid || grid->polygons() != int64_t{side} * side || (channels && !grid->hasChannels()) ||
        grid->triangleEvery != triangleEvery) {
        grid.reset();
        grid = std::make_unique<scenes::Grid>(side, channels, triangleEvery);
    }
    if (channels) grid->UseCornerColours((c & kCornerColours) != 0);
    return *grid;
}

Expected ExpectedFor(const scenes::Grid& g, Channels c) { return {1, g.points(), g.polygons(), g.corners(), c}; }

struct Minimum {
    double value = std::numeric_limits<double>::infinity();
    void Add(double v) { value = std::min(value, v); }
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One stream's times beside the batch's: the fastest, and each batch's time over the stream timed
// right after it.
struct Paired {
    Minimum fastest;
    std::vector<double> ratios;
    void Add(double libSeconds, double streamSeconds) {
        fastest.Add(streamSeconds);
        ratios.push_back(libSeconds / streamSeconds);
    }
};

// Times one bare stream into the batch's own blocks (warm) or into fresh ones (cold; the freeing is
// not timed).
template <class F>
double TimeStream(scenes::Grid& g, Channels c, const VantrelResultRecord& r, bool warm, F&& stream) {
    if (warm) return Seconds([&] { stream(FromResult(r)); });
    std::unique_ptr<FreshOutputs> fresh;
    return Seconds([&] {
        fresh = std::make_unique<FreshOutputs>(g, c);
        stream(fresh->o);
    });
}

// A grid batch against its bare streams. Warm: Begin reuses the arrays of the batch before, and the
// streams write into those same blocks. Cold: every batch and every stream starts from fresh memory
// (the release and the freeing are not timed). The tight stream is timed with both kinds of store
// each iteration and counts at the faster of the two.
void GridBenchmark(benchmark::State& state, int side, Channels c, bool warm, const plainhost::Matrix* m,
                   int triangleEvery = 0) {
    Plugin& p = PluginA();
    scenes::Grid& g = GridOfSide(side, c, triangleEvery);
    const Request q = RequestFor(c);
    const Expected e = ExpectedFor(g, c);
    p.Release();
    if (warm && !Check(state, RunBatch(p, &g.object, q, *m, 0), e)) return;
    Minimum lib, tightOrdinary, tightStreaming;
    Paired plain, plainModule, tight;
    int64_t streamingWins = 0;
    uint64_t reallocs = 0;
    const bool hostCalls = (c & (kUvs | kMaterials | kCornerColours)) != 0;
    const BareCalls* module = ModuleCalls();
    const BareCalls& tightCalls = module != nullptr ? *module : kProgramCalls;
    for (auto _ : state) {
        if (!warm) p.Release();
        const uint64_t callsBefore = plainhost::Allocator().reallocCalls;
        VantrelResultRecord r;
        const double t = Seconds([&] { r = RunBatch(p, &g.object, q, *m, 0); });
        reallocs += plainhost::Allocator().reallocCalls - callsBefore;
        if (!Check(state, r, e)) break;
        if (!warm) p.Release();
        plain.Add(t, TimeStream(g, c, r, warm, [&](const Outputs& o) { BareBatch(g, c, o); }));
        if (warm && hostCalls && module != nullptr)
            plainModule.Add(t, TimeStream(g, c, r, warm, [&](const Outputs& o) { BareBatch(g, c, o, *module); }));
        const double ordinary = TimeStream(
            g, c, r, warm, [&](const Outputs& o) { TightBatch(g, c, o, bare::Store::kOrdinary, tightCalls); });
        const double streaming = TimeStream(
            g, c, r, warm, [&](const Outputs& o) { TightBatch(g, c, o, bare::Store::kStreaming, tightCalls); });
        tightOrdinary.Add(ordinary);
        tightStreaming.Add(streaming);
        streamingWins += streaming < ordinary;
        tight.Add(t, std::min(ordinary, streaming));
        lib.Add(t);
        state.SetIterationTime(t);
    }
    if (warm && reallocs != 0) state.SkipWithError("a repeated batch called Realloc");
    state.counters["lib_ms"] = lib.value * 1e3;
    state.counters["bare_ms"] = plain.fastest.value * 1e3;
    state.counters["ratio"] = lib.value / plain.fastest.value;
    state.counters["ratio_med"] = Median(plain.ratios);
    state.counters["tight_ms"] = tight.fastest.value * 1e3;
    state.counters["ratio_tight"] = lib.value / tight.fastest.value;
    state.counters["ratio_tight_med"] = Median(tight.ratios);
    state.counters["tight_ordinary_ms"] = tightOrdinary.value * 1e3;
    state.counters["tight_streaming_ms"] = tightStreaming.value * 1e3;
    state.counters["tight_streaming_wins"] = static_cast<double>(streamingWins);
    state.counters["lib_bits"] = LibraryBits();
    state.counters["bare_bits"] = 128;
    state.counters["tight_bits"] = bare::TightBits();
    state.counters["ns_point"] = lib.value * 1e9 / static_cast<double>(g.points());
    if (!plainModule.ratios.empty()) {
        state.counters["bare_module_ms"] = plainModule.fastest.value * 1e3;
        state.counters["ratio_module"] = lib.value / plainModule.fastest.value;
        state.counters["ratio_module_med"] = Median(plainModule.ratios);
    }
    state.counters["reallocs"] = static_cast<double>(reallocs);
    p.Release();
}

// Corners into room that ends before them: a batch of the grid's triangles leaves room for three
// corners per polygon, and the next batch takes the grid's quadrangles, three quarters of whose
// corners fit (the release and the batch of triangles are not timed). Each timed batch grows the
// index array once, so this is no warm batch; it has no bare stream beside it, and compares
// builds (VANTREL_BENCH_PLUGIN) by lib_ms.
void PartialRoomBenchmark(benchmark::State& state, int side) {
    Plugin& p = PluginA();
    static std::unique_ptr<scenes::Grid> triangles;
    if (!triangles) triangles = std::make_unique<scenes::Grid>(side, false, 1);
    scenes::Grid& g = GridOfSide(side, kPositions);
    const Request q = RequestFor(kPositions);
    Minimum lib;
    uint64_t reallocs = 0;
    for (auto _ : state) {
        p.Release();
        if (!Check(state, RunBatch(p, &triangles->object, q, scenes::kGeneral, 0), ExpectedFor(*triangles, kPositions)))
            break;
        const uint64_t callsBefore = plainhost::Allocator().reallocCalls;
        VantrelResultRecord r;
        const double t = Seconds([&] { r = RunBatch(p, &g.object, q, scenes::kGeneral, 0); });
        reallocs += plainhost::Allocator().reallocCalls - callsBefore;
        if (!Check(state, r, ExpectedFor(g, kPositions))) break;
        lib.Add(t);
        state.SetIterationTime(t);
    }
    state.counters["lib_ms"] = lib.value * 1e3;
    state.counters["lib_bits"] = LibraryBits();
    state.counters["ns_point"] = lib.value * 1e9 / static_cast<double>(g.points());
    state.counters["reallocs"] = static_cast<double>(reallocs);
    p.Release();
}

int64_t ProcStatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::atoll(line.c_str() + n + 1);
    }
    return -1;
}

// The first batch of a size from fresh memory: its outputs, the plug-in's peak host allocation, and
// the resident set's growth (Linux resets the high-water mark on writing 5 to clear_refs).
void MeasureMemory(benchmark::State& state, Plugin& p, scenes::Grid& g, const Request& q) {
    p.Release();
    plainhost::ResetPeak();
    const int64_t allocBefore = plainhost::Allocator().liveBytes;
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t rssBefore = ProcStatusKb("VmRSS:");
    const VantrelResultRecord r = RunBatch(p, &g.object, q, scenes::kGeneral, 0);
    const int64_t hwm = ProcStatusKb("VmHWM:");
    const double out = static_cast<double>(OutputBytes(r));
    const double alloc = static_cast<double>(plainhost::Allocator().peakBytes - allocBefore);
    state.counters["out_MB"] = out / 1e6;
    state.counters["alloc_MB"] = alloc / 1e6;
    state.counters["slack_pct"] = 100.0 * (alloc - out) / out;
    state.counters["rss_MB"] = static_cast<double>(hwm - rssBefore) / 1e3;
}

void ScalingBenchmark(benchmark::State& state, int side, Channels c) {
    Plugin& p = PluginA();
    scenes::Grid& g = GridOfSide(side, c);
    const Request q = RequestFor(c);
    MeasureMemory(state, p, g, q);
    GridBenchmark(state, side, c, true, &scenes::kGeneral);
    state.counters["points"] = static_cast<double>(g.points());
}

// Many small objects under one parent, visited with its children: the per-object cost.
struct SmallCase {
    const char* name;
    Request request;
    bool mapped;
};
constexpr int kSmallObjects = 10000;

scenes::SmallObjects& Small() {
    static scenes::SmallObjects s(kSmallObjects);
    return s;
}

Expected SmallExpected() {
    return {kSmallObjects, 9 * kSmallObjects, 4 * kSmallObjects, 16 * kSmallObjects, kPositions};
}

bool CheckSmall(benchmark::State& state, const VantrelResultRecord& r, const SmallCase& sc) {
    if (!Check(state, r, SmallExpected())) return false;
    if (sc.mapped && r.materialPolygons != 4 * kSmallObjects) {
        state.SkipWithError("material numbers missing");
        return false;
    }
    return true;
}

void SmallBenchmark(benchmark::State& state, SmallCase sc) {
    Plugin& p = PluginA();
    scenes::SmallObjects& s = Small();
    p.Release();
    if (!CheckSmall(state, RunBatch(p, &s.root, sc.request, plainhost::kIdentity, 1), sc)) return;
    Minimum lib;
    uint64_t reallocs = 0;
    for (auto _ : state) {
        const uint64_t before = plainhost::Allocator().reallocCalls;
        VantrelResultRecord r;
        const double t = Seconds([&] { r = RunBatch(p, &s.root, sc.request, plainhost::kIdentity, 1); });
        reallocs += plainhost::Allocator().reallocCalls - before;
        if (!CheckSmall(state, r, sc)) break;
        lib.Add(t);
        state.SetIterationTime(t);
    }
    if (reallocs != 0) state.SkipWithError("a repeated batch called Realloc");
    state.counters["ns_object"] = lib.value * 1e9 / kSmallObjects;
    state.counters["reallocs"] = static_cast<double>(reallocs);
    p.Release();
}

// The same small-object batch through two builds in one process, alternating which goes first.
// The harness favours the build loaded second by a few per cent (a build against a copy of itself
// reads b_over_a 0.82-0.94 on a busy machine): run it in both orders.
void SmallAbBenchmark(benchmark::State& state, SmallCase sc) {
    Plugin* builds[2] = {&PluginA(), PluginB()};
    scenes::SmallObjects& s = Small();
    Minimum times[2];
    int64_t round = 0;
    for (auto _ : state) {
        double total = 0;
        for (int k = 0; k < 2; ++k) {
            const int which = static_cast<int>((round + k) % 2);
            VantrelResultRecord r;
            const double t =
                Seconds([&] { r = RunBatch(*builds[which], &s.root, sc.request, plainhost::kIdentity, 1); });
            if (!CheckSmall(state, r, sc)) return;
            times[which].Add(t);
            total += t;
        }
        ++round;
        state.SetIterationTime(total);
    }
    state.counters["a_ns_object"] = times[0].value * 1e9 / kSmallObjects;
    state.counters["b_ns_object"] = times[1].value * 1e9 / kSmallObjects;
    state.counters["b_over_a"] = times[1].value / times[0].value;
}

void RegisterAll() {
    const auto iterations = EnvInt("VANTREL_BENCH_ITERATIONS", 9);
    const auto side = static_cast<int>(EnvInt("VANTREL_BENCH_SIDE", 2000));
    const auto grid = [&](const std::string& name, Channels c, bool warm, const plainhost::Matrix* m, int every) {
        benchmark::RegisterBenchmark(name.c_str(),
                                     [=](benchmark::State& s) { GridBenchmark(s, side, c, warm, m, every); })
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMillisecond);
    };
    // Three layouts of the grid, each built once: quadrangles, every eighth polygon a triangle
    // (polygon 0 among them) as in a mesh that mixes both, and triangles only (as every glTF file).
    struct Layout {
        const char* suffix;
        int triangleEvery;
    };
    for (const Layout layout : {Layout{"", 0}, Layout{"/mix8", 8}, Layout{"/triangles", 1}}) {
        const bool quadrangles = layout.triangleEvery == 0;
        for (Channels c : {kAll, kPositions, kUvs, kNormals, kColours, kMaterials}) {
            grid("BM_Grid/warm/" + ChannelName(c) + "/general" + layout.suffix, c, true, &scenes::kGeneral,
                 layout.triangleEvery);
            if (quadrangles && (c == kPositions || c == kAll))
                grid("BM_Grid/warm/" + ChannelName(c) + "/identity", c, true, &plainhost::kIdentity, 0);
        }
        for (Channels c : {kAll, kPositions})
            grid("BM_Grid/cold/" + ChannelName(c) + "/general" + layout.suffix, c, false, &scenes::kGeneral,
                 layout.triangleEvery);
        // Colours from a per-corner tag: one host call per polygon, averaged into the points.
        grid("BM_Grid/warm/corner-colours/general" + std::string(layout.suffix), kCornerColours, true,
             &scenes::kGeneral, layout.triangleEvery);
    }

    benchmark::RegisterBenchmark("BM_PartialRoom/positions/general",
                                 [=](benchmark::State& s) { PartialRoomBenchmark(s, side); })
        ->UseManualTime()
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond);

    // clang-format off
    static const SmallCase smallCases[] = {
        {"positions", {0, nullptr, nullptr}, false},
        {"materials", {0, "0\x1e" "1\x1f" "Red", nullptr}, true},
    };
    // clang-format on
    for (const SmallCase& sc : smallCases) {
        benchmark::RegisterBenchmark((std::string("BM_SmallObjects/") + sc.name).c_str(),
                                     [sc](benchmark::State& s) { SmallBenchmark(s, sc); })
            ->UseManualTime()
            ->Iterations(200)
            ->Unit(benchmark::kMicrosecond);
        if (PluginB() != nullptr)
            benchmark::RegisterBenchmark((std::string("BM_SmallObjectsAB/") + sc.name).c_str(),
                                         [sc](benchmark::State& s) { SmallAbBenchmark(s, sc); })
                ->UseManualTime()
                ->Iterations(400)
                ->Unit(benchmark::kMicrosecond);
    }

    const int64_t maxPoints = EnvInt("VANTREL_BENCH_MAX_POINTS", 10'000'000);
    for (int sideOfSize : {31, 99, 315, 999, 3161, 9999}) {
        const int64_t points = int64_t{sideOfSize + 1} * (sideOfSize + 1);
        for (Channels c : {kPositions, kAll}) {
            if (points > maxPoints * 11 / 10 || (c == kAll && points > 11'000'000)) continue;
            const auto reps = std::clamp<int64_t>(300'000'000 / (points * (c == kAll ? 4 : 1)), 5, 20000);
            const std::string name = std::string("BM_Scaling/") + ChannelName(c) + "/" + std::to_string(points);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { ScalingBenchmark(s, sideOfSize, c); })
                ->UseManualTime()
                ->Iterations(reps)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterAll();
    // The plug-in's kernels' width, by the library's own rule (it has no export for it).
    benchmark::AddCustomContext(
        "vector_width",
        vantrel::VectorWidthName(vantrel::ChooseVectorWidth(std::getenv(vantrel::kVectorWidthVariable)).width));
    // Whether its streaming outputs go through the line stage, by the same rule.
    benchmark::AddCustomContext(
        "line_stage",
        vantrel::ChooseLineStage(std::getenv(vantrel::kLineStageVariable),
                                 vantrel::ChooseVectorWidth(std::getenv(vantrel::kVectorWidthVariable)).width)
                .staged
            ? "on"
            : "off");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
