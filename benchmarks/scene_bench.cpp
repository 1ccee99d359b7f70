// Scene files and batches at a million objects: a million siblings and a million levels, read
// from text, written back to text, and extracted through the plug-in with a texture tag on every
// object. Each case runs once per process size; for peak memory run one case at a time:
//   /usr/bin/time -v build/release/benchmarks/scene_bench --benchmark_filter=LoadDeep/1000000
// Beside each time stands its ratio to a bare stream of the same text (x_stream): one pass that
// reads every byte of the text and writes it again, measured in the same run. cpu_s is the
// process's CPU time (user and system) of the step alone and sys_s the system part of it (page
// faults, mostly); peak_MB the most memory it took on top of what the process held before
// (Linux: the peak resident size, reset before the step); for a load, scene_MB is what the
// built scene keeps and x_scene the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "scene_file.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

enum class Shape { Wide, Deep };

// Every object a triangle with a texture tag, so that a batch reads, extracts and maps them all.
std::string SceneText(Shape shape, int64_t count) {
    const std::string object =
        R"({"type": "polygon", "points": [[0, 0, 0], [1, 0, 0], [0, 1, 0]], "polygons": [[0, 1, 2]],)"
        R"( "tags": [{"type": "texture", "material": 0}])";
    std::string text = R"({"materials": [{"name": "M"}], "objects": [)";
    text.reserve(static_cast<size_t>(count) * (object.size() + 20) + 64);
    for (int64_t i = 0; i < count; ++i) {
        if (shape == Shape::Wide) text += (i ? ", " : "") + object + "}";
        else text += object + R"(, "children": [)";
    }
    if (shape == Shape::Deep)
        for (int64_t i = 0; i < count; ++i) text += "]}";
    return text + "]}";
}

// Seconds of one pass that reads every byte of text and writes it to another block.
double StreamSeconds(const std::string& text) {
    std::vector<char> copy(text.size());
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The process's CPU time in the kernel so far (page faults, mostly, for these steps).
double SystemSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_stime.tv_usec);
}

// A line of /proc/self/status in MB (VmRSS, VmHWM), 0 where there is none.
double StatusMB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

// The time, CPU time and memory of one step.
struct Step {
    double rssBefore = 0, start = 0, cpuStart = 0, systemStart = 0;
    Step() {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak resident size starts again from here
        rssBefore = StatusMB("VmRSS");
        cpuStart = CpuSeconds();
        systemStart = SystemSeconds();
        start = Seconds();
    }
    static double Seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    double seconds = 0, cpu = 0, system = 0, peakMB = 0, keptMB = 0;
    void End() {
        seconds = Seconds() - start;
        cpu = CpuSeconds() - cpuStart;
        system = SystemSeconds() - systemStart;
        peakMB = StatusMB("VmHWM") - rssBefore;
        keptMB = StatusMB("VmRSS") - rssBefore;
    }
};

void Report(benchmark::State& state, const std::string& text, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["x_stream"] = seconds / StreamSeconds(text);
}

void Report(benchmark::State& state, const std::string& text, const Step& step, bool load) {
    Report(state, text, step.seconds);
    state.counters["cpu_s"] = step.cpu;
    state.counters["sys_s"] = step.system;
    state.counters["peak_MB"] = step.peakMB;
    if (load) {
        state.counters["scene_MB"] = step.keptMB;
        state.counters["x_scene"] = step.keptMB > 0 ? step.peakMB / step.keptMB : 0;
    }
}

standin::SceneContents LoadOrFail(benchmark::State& state, const std::string& text) {
    standin::SceneContents contents;
    std::string error;
    if (!standin::LoadSceneText(text, "bench.json", standin::host().scene, &contents, &error))
        state.SkipWithError(error.c_str());
    return contents;
}

template <Shape S>
void Load(benchmark::State& state) {
    const std::string text = SceneText(S, state.range(0));
    for (auto _ : state) {
        standin::host().Reset();
        Step step;
        LoadOrFail(state, text);
        step.End();
        Report(state, text, step, true);
    }
    standin::host().Reset();
}

template <Shape S>
void Write(benchmark::State& state) {
    standin::host().Reset();
    const standin::SceneContents contents = LoadOrFail(state, SceneText(S, state.range(0)));
    for (auto _ : state) {
        Step step;
        const std::string written = standin::WriteSceneText(contents);
        step.End();
        Report(state, written, step, false);
    }
    standin::host().Reset();
}

// One batch over the scene: every object visited with its children, its material mapped.
template <Shape S>
void Extract(benchmark::State& state) {
    standin::host().Reset();
    std::string error;
    std::unique_ptr<standin::Plugin> plugin = standin::Plugin::Open(standin::DefaultPluginPath(), true, &error);
    if (!plugin || plugin->Load() != 1) {
        state.SkipWithError(("cannot load the plug-in: " + error).c_str());
        return;
    }
    const std::string text = SceneText(S, state.range(0));
    const standin::SceneContents contents = LoadOrFail(state, text);
    const standin::Matrix identity = standin::Matrix::Identity();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // clang-format off
        plugin->Begin(0, "0\x1e" "1\x1fM");
        // clang-format on
        for (const standin::Node* n = contents.documents.at(0)->first; n; n = n->next)
            plugin->Visit(standin::host().Wrap(const_cast<standin::Node*>(n)), identity.v, 1, nullptr);
        VantrelResultRecord result{};
        plugin->Result(&result);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result.status != 0 || result.totalPolygons != state.range(0))
            state.SkipWithError(
                ("status " + std::to_string(result.status) + ", polygons " + std::to_string(result.totalPolygons))
                    .c_str());
        plugin->Release();
        Report(state, text, seconds);
    }
    plugin->End();
    plugin.reset();
    standin::host().Reset();
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(100000)->Arg(1000000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Load<Shape::Wide>)->Name("LoadWide")->Apply(Sizes);
BENCHMARK(Load<Shape::Deep>)->Name("LoadDeep")->Apply(Sizes);
BENCHMARK(Write<Shape::Wide>)->Name("WriteWide")->Apply(Sizes);
BENCHMARK(Write<Shape::Deep>)->Name("WriteDeep")->Apply(Sizes);
BENCHMARK(Extract<Shape::Wide>)->Name("ExtractWide")->Apply(Sizes);
BENCHMARK(Extract<Shape::Deep>)->Name("ExtractDeep")->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
