// Model import against assimp's own reading of the same file: a generated OBJ grid of N
// triangles with texture coordinates and normals, read by assimp (Importer::ReadFile, nothing
// else) and imported into the stand-in host's scene (ImportModel: the child process, its
// conversion, the hand-over and the scene built here), one after the other in each iteration.
//   build/release/benchmarks/import_child_bench
//   build/release/benchmarks/import_child_bench --benchmark_filter=/980000
// Counters: x_assimp, the import's time over assimp's; x_fresh_assimp, over assimp's read and
// validation in a freshly forked process, as the import child runs them; arrays_MB, the bytes of
// the scene's arrays (points, polygons, tag data); x_arrays, the peak resident memory that a
// fresh process gains during one import, over those bytes; child_MB, the peak resident memory of
// its import child.
#include <benchmark/benchmark.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "model_import.h"
#include "standin.h"

namespace {

using Clock = std::chrono::steady_clock;

// A grid of side × side quadrangles, each two triangles, every corner with its vt and vn.
std::string GridObj(int64_t triangles) {
    int64_t side = 1;
    while (2 * side * side < triangles) ++side;
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("vantrel-import-bench-" + std::to_string(::getpid()) + "-" + std::to_string(side) + ".obj"))
            .string();
    std::ofstream out(path);
    char line[96];
    const int64_t n = side + 1;
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "v %.6f %.6f %.6f\n", double(i) / side, double(j) / side,
                          double((i * 7 + j * 3) % 11) / 11);
            out << line;
        }
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "vt %.6f %.6f\n", double(i) / side, double(j) / side);
            out << line;
        }
    for (int64_t k = 0; k < n * n; ++k) out << "vn 0 0.6 0.8\n";
    for (int64_t j = 0; j < side; ++j)
        for (int64_t i = 0; i < side; ++i) {
            const int64_t a = j * n + i + 1, b = a + 1, c = a + n + 1, d = a + n;
            std::snprintf(line, sizeof line, "f %lld/%lld/%lld %lld/%lld/%lld %lld/%lld/%lld\n", (long long)a,
                          (long long)a, (long long)a, (long long)b, (long long)b, (long long)b, (long long)c,
                          (long long)c, (long long)c);
            out << line;
            std::snprintf(line, sizeof line, "f %lld/%lld/%lld %lld/%lld/%lld %lld/%lld/%lld\n", (long long)a,
                          (long long)a, (long long)a, (long long)c, (long long)c, (long long)c, (long long)d,
                          (long long)d, (long long)d);
            out << line;
        }
    return path;
}

std::map<int64_t, std::string>& GridFiles() {
    static std::map<int64_t, std::string> files;
    return files;
}

const std::string& GridFile(int64_t triangles) {
    std::string& path = GridFiles()[triangles];
    if (path.empty()) path = GridObj(triangles);
    return path;
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
double StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) * 1024;
    return 0;
}

double ArrayBytes(const standin::SceneContents& contents) {
    double bytes = 0;
    std::vector<const standin::Object*> pending;
    for (const standin::Document* d : contents.documents)
        if (d->first) pending.push_back(d->first);
    while (!pending.empty()) {
        const standin::Object* o = pending.back();
        pending.pop_back();
        if (o->points) bytes += double(o->points->size() * sizeof(standin::Vec3));
        if (o->polygons) bytes += double(o->polygons->size() * sizeof(standin::Polygon));
        for (const standin::Node* t = o->firstTag; t; t = t->next) {
            const auto* tag = static_cast<const standin::Tag*>(t);
            bytes += double(tag->uvw.size() * sizeof(standin::PolygonUvw) + tag->raw.size());
            if (tag->selection) bytes += double(tag->selection->size() * sizeof(int32_t));
        }
        for (const standin::Object* link : std::initializer_list<const standin::Object*>{
                 static_cast<const standin::Object*>(o->next), o->down, o->cache, o->deformCache})
            if (link) pending.push_back(link);
    }
    return bytes;
}

struct Peaks {
    double gained = 0;  // by the importing process
    double child = 0;   // of the import child
    double arrays = 0;  // of the scene imported
};

// One import in a process of its own (this program, run again with --peak-of FILE): memory that
// an earlier import here freed but kept would hide what this one takes.
Peaks PeaksOfImport(const std::string& path) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::execl("/proc/self/exe", "import_child_bench", "--peak-of", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    char text[256] = {};
    size_t used = 0;
    for (ssize_t n; used + 1 < sizeof text && (n = ::read(out[0], text + used, sizeof text - 1 - used)) > 0;)
        used += static_cast<size_t>(n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Peaks p;
    if (std::sscanf(text, "%lf %lf %lf", &p.gained, &p.child, &p.arrays) != 3) return {};
    return p;
}

int PrintPeaksOfImport(const char* path) {
    const double before = StatusBytes("VmRSS:");
    standin::SceneContents contents;
    std::string error;
    if (!standin::ImportModel(path, standin::host().scene, &contents, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The import child, killed once it has handed its scene over, is waited for in the
    // background: its peak counts here once it has ended.
    rusage children{};
    for (int wait = 0; ::getrusage(RUSAGE_CHILDREN, &children) == 0 && children.ru_maxrss == 0 && wait < 10000; ++wait)
        ::usleep(1000);
    std::printf("%.0f %.0f %.0f\n", StatusBytes("VmHWM:") - before, double(children.ru_maxrss) * 1024,
                ArrayBytes(contents));
    return 0;
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// assimp's read of the file as the import child reads it: in a process just forked, whose memory
// is all fresh, with the validation the import applies. The read here, in this process, reuses
// memory that earlier reads freed, which a fresh process has not got. 0 when it failed.
double FreshAssimpSeconds(const std::string& path) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        Assimp::Importer importer;
        const Clock::time_point start = Clock::now();
        const bool read = importer.ReadFile(path, 0) && importer.ApplyPostProcessing(aiProcess_ValidateDataStructure);
        const double seconds = read ? Seconds(start) : 0;
        _exit(::write(out[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 1);
    }
    ::close(out[1]);
    double seconds = 0;
    if (pid < 0 || ::read(out[0], &seconds, sizeof seconds) != sizeof seconds) seconds = 0;
    ::close(out[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return seconds;
}

void BM_ImportAgainstAssimp(benchmark::State& state) {
    const std::string& path = GridFile(state.range(0));
    double assimpSeconds = 0, freshSeconds = 0, importSeconds = 0;
    for (auto _ : state) {
        freshSeconds += FreshAssimpSeconds(path);
        {
            Assimp::Importer importer;
            const Clock::time_point start = Clock::now();
            const aiScene* scene = importer.ReadFile(path, 0);
            assimpSeconds += Seconds(start);
            if (!scene) return state.SkipWithError(importer.GetErrorString());
        }
        standin::host().Reset();
        standin::SceneContents contents;
        std::string error;
        const Clock::time_point start = Clock::now();
        const bool imported = standin::ImportModel(path, standin::host().scene, &contents, &error);
        const double seconds = Seconds(start);
        if (!imported) return state.SkipWithError(error.c_str());
        importSeconds += seconds;
        state.SetIterationTime(seconds);
    }
    standin::host().Reset();
    const Peaks peaks = PeaksOfImport(path);
    state.counters["x_assimp"] = importSeconds / assimpSeconds;
    state.counters["assimp_s"] = assimpSeconds / double(state.iterations());
    state.counters["x_fresh_assimp"] = freshSeconds > 0 ? importSeconds / freshSeconds : 0;
    state.counters["arrays_MB"] = peaks.arrays / 1e6;
    state.counters["x_arrays"] = peaks.arrays > 0 ? peaks.gained / peaks.arrays : 0;
    state.counters["child_MB"] = peaks.child / 1e6;
}
BENCHMARK(BM_ImportAgainstAssimp)
    ->Arg(100000)
    ->Arg(980000)
    ->Arg(2000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak-of") return PrintPeaksOfImport(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [triangles, path] : GridFiles()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return 0;
}
