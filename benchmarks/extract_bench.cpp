// Extraction throughput: a grid of quads with normals and texture coordinates, visited with the
// identity and with a general matrix, beside a memcpy of the host bytes the visit reads.
//   cmake --preset release && cmake --build --preset release   (the release preset builds it)
//   build/release/benchmarks/extract_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "standin.h"

namespace {

struct Grid {
    standin::Object* object = nullptr;
    int64_t hostBytes = 0;
};

Grid MakeGrid(int side) {
    std::vector<standin::Vec3> points;
    std::vector<standin::Polygon> polygons;
    for (int y = 0; y <= side; ++y)
        for (int x = 0; x <= side; ++x) points.push_back({x * 0.5, y * 0.25, (x ^ y) * 0.125});
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const int a = y * (side + 1) + x;
            polygons.push_back({a, a + 1, a + side + 2, a + side + 1});
        }
    standin::Scene& scene = standin::host().scene;
    Grid grid;
    const size_t polygonCount = polygons.size();
    grid.hostBytes = static_cast<int64_t>(points.size() * 24 + polygonCount * (16 + 24 + 96));
    grid.object = scene.NewPolygonObject(std::move(points), std::move(polygons));
    scene.AddNormalTag(grid.object, std::vector<int16_t>(polygonCount * 12, 9000), static_cast<int32_t>(polygonCount), 24);
    scene.AddUvwTag(grid.object, std::vector<standin::PolygonUvw>(polygonCount, standin::PolygonUvw{{0.5, 0.5, 0}}));
    return grid;
}

struct Loaded {
    std::unique_ptr<standin::Plugin> plugin;
    Grid grid;
};

Loaded& Setup() {
    static Loaded loaded = [] {
        Loaded l;
        std::string error;
        l.plugin = standin::Plugin::Open(standin::DefaultPluginPath(), false, &error);
        if (l.plugin == nullptr || l.plugin->Load() != 1) std::abort();
        l.grid = MakeGrid(1000);
        return l;
    }();
    return loaded;
}

void RunBatch(benchmark::State& state, int32_t flags, const standin::Matrix& world) {
    Loaded& l = Setup();
    void* script = standin::host().Wrap(l.grid.object);
    for (auto _ : state) {
        l.plugin->Begin(flags, nullptr);
        l.plugin->Visit(script, world.v, 0, nullptr);
        VantrelResultRecord r;
        l.plugin->Result(&r);
        benchmark::DoNotOptimize(r.positionData);
    }
    state.SetBytesProcessed(state.iterations() * l.grid.hostBytes);
}

void BM_PositionsIdentity(benchmark::State& state) { RunBatch(state, 0, standin::Matrix::Identity()); }
void BM_AllChannelsIdentity(benchmark::State& state) { RunBatch(state, 3, standin::Matrix::Identity()); }
void BM_AllChannelsGeneral(benchmark::State& state) {
    standin::Matrix m{{1, 2, 3, 0, 1, 0, -1, 0, 0, 0, 0, 2}};
    RunBatch(state, 3, m);
}

void BM_CopyBaseline(benchmark::State& state) {
    const int64_t bytes = Setup().grid.hostBytes;
    std::vector<char> from(static_cast<size_t>(bytes), 1), to(static_cast<size_t>(bytes));
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_PositionsIdentity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllChannelsIdentity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllChannelsGeneral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
