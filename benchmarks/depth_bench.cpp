// The walk at depth: one batch with material mapping over a chain of objects nested 10 k, 30 k and
// 1 M levels deep, a texture tag on every level and a small polygon object on every 100th, beside
// a bare walk down the same chain (each level's down link, tag and material read and its world
// matrix composed: the least any walk of it costs), timed in the same run. Counters:
//   lib_ms, bare_ms   the fastest batch and the fastest bare walk (min of the iterations)
//   ratio             lib_ms / bare_ms
//   ns_level          lib_ms per level
//   rss_MB            the resident set's growth during the first batch (the walk's working memory
//                     and the output arrays; Linux resets the high-water mark on writing 5 to
//                     /proc/self/clear_refs)
//
//   build/release/benchmarks/depth_bench
//   /usr/bin/time -v build/release/benchmarks/depth_bench --benchmark_filter=Depth/1000000
// VANTREL_BENCH_PLUGIN names another build of the plug-in (default the one built beside).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>

#include "plain_host.h"

namespace {

using plainhost::Plugin;

constexpr int kPolygonEvery = 100;
constexpr const char* kMaterialTable = "0\x1e"
                                       "10\x1fM0\x1e"
                                       "11\x1fM1\x1e"
                                       "12\x1fM2";

Plugin& LoadedPlugin() {
    static std::unique_ptr<Plugin> plugin = [] {
        const char* path = std::getenv("VANTREL_BENCH_PLUGIN");
        std::string error;
        std::unique_ptr<Plugin> p = Plugin::Open(path != nullptr ? path : VANTREL_PLUGIN_PATH, &error);
        if (!p) {
            std::fprintf(stderr, "depth_bench: %s\n", error.c_str());
            std::exit(2);
        }
        return p;
    }();
    return *plugin;
}

// Level k lies one unit above level k - 1 and carries a texture tag of material "M<k mod 3>".
struct Chain {
    explicit Chain(int levels) {
        for (int i = 0; i < 3; ++i) materials[i].name.bytes = "M" + std::to_string(i);
        for (int level = 0; level < levels; ++level) {
            plainhost::Object& o = objects.emplace_back();
            o.local.v[2] = 1;
            if (level % kPolygonEvery == 0) {
                o.type = plainhost::type::PolygonObject;
                o.points = points;
                o.pointCount = 3;
                o.polygons = polygons;
                o.polygonCount = 1;
            }
            plainhost::Tag& t = tags.emplace_back();
            t.type = plainhost::type::TextureTag;
            t.material = &materials[level % 3];
            plainhost::AddTag(o, t);
            if (level > 0) plainhost::AddChild(objects[objects.size() - 2], o);
        }
    }
    plainhost::Object* root() { return &objects.front(); }

    std::deque<plainhost::Object> objects;
    std::deque<plainhost::Tag> tags;
    plainhost::Material materials[3];
    const plainhost::Point points[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const plainhost::Polygon polygons[1] = {{0, 1, 2, 2}};
};

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The world matrix of a child: its local matrix carried through the parent's, parent on the left.
plainhost::Matrix Compose(const plainhost::Matrix& parent, const plainhost::Matrix& local) {
    plainhost::Matrix world;
    for (int row = 0; row < 4; ++row) {
        const double* l = local.v + 3 * row;
        for (int k = 0; k < 3; ++k) {
            const double offset = row == 0 ? parent.v[k] : 0.0;
            world.v[3 * row + k] = offset + l[0] * parent.v[3 + k] + l[1] * parent.v[6 + k] + l[2] * parent.v[9 + k];
        }
    }
    return world;
}

// The bare walk: down the chain, reading each level's tag and material and composing its matrix.
double BareWalk(Chain& chain) {
    const auto start = std::chrono::steady_clock::now();
    plainhost::Matrix world = plainhost::kIdentity;
    uintptr_t seen = 0;
    for (plainhost::Object* o = chain.root()->down; o != nullptr; o = o->down) {
        seen ^= reinterpret_cast<uintptr_t>(o->firstTag->material);
        world = Compose(world, o->local);
    }
    benchmark::DoNotOptimize(seen);
    benchmark::DoNotOptimize(world);
    return Seconds(start);
}

VantrelResultRecord RunBatch(Plugin& p, Chain& chain) {
    p.Begin(0, kMaterialTable);
    p.Visit(chain.root(), plainhost::kIdentity.v, 1, "5");
    VantrelResultRecord r;
    p.Result(&r);
    return r;
}

int64_t StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
    }
    return -1;
}

void Depth(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    Plugin& p = LoadedPlugin();
    Chain chain(levels);
    p.Release();
    std::ofstream("/proc/self/clear_refs") << "5";
    const int64_t rssBefore = StatusKb("VmRSS");
    const VantrelResultRecord first = RunBatch(p, chain);
    state.counters["rss_MB"] = static_cast<double>(StatusKb("VmHWM") - rssBefore) / 1e3;
    if (first.status != 0 || first.objectCount != static_cast<uint32_t>((levels + kPolygonEvery - 1) / kPolygonEvery)) {
        state.SkipWithError(("status " + std::to_string(first.status)).c_str());
        return;
    }
    double lib = 1e300, bare = 1e300;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(RunBatch(p, chain).positionData);
        const double t = Seconds(start);
        state.SetIterationTime(t);
        lib = std::min(lib, t);
        bare = std::min(bare, BareWalk(chain));
    }
    p.Release();
    state.counters["lib_ms"] = lib * 1e3;
    state.counters["bare_ms"] = bare * 1e3;
    state.counters["ratio"] = lib / bare;
    state.counters["ns_level"] = lib * 1e9 / levels;
}

BENCHMARK(Depth)->Arg(10000)->Arg(30000)->Arg(1000000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
