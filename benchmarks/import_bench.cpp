// What model import costs beside assimp's read of the file: the polygons taken from the read
// scene (assimp's triangulation of faces of five or more corners included, where a model has
// them), the scene built from it with and without welding, and a second read, which is what
// taking the triangulation from a second import would cost instead of the in-place step.
//   build/release/benchmarks/import_bench   (models from $VANTREL_MODELS, else Debian's
//   assimp-testmodels in /usr/share/assimp/models; a model that is missing is skipped)
#include <benchmark/benchmark.h>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "model_build.h"
#include "standin.h"

namespace {

const char* const kModels[] = {
    "IFC/AC14-FZK-Haus.ifc",                                  // 352 large faces, up to 113 corners
    "OBJ/box_longline.obj",                                   // one face of 936 corners
    "Collada/duck.dae",                                       // 8 pentagons among quadrangles
    "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb",  // triangles alone: no triangulation
};

std::string ModelPath(const char* model) {
    const char* folder = std::getenv("VANTREL_MODELS");
    return std::string(folder && *folder ? folder : "/usr/share/assimp/models") + "/" + model;
}

// The file read and validated as the import reads it.
const aiScene* Read(Assimp::Importer& importer, const std::string& path) {
    importer.ReadFile(path, 0);
    return importer.ApplyPostProcessing(aiProcess_ValidateDataStructure);
}

bool Skip(benchmark::State& state, const std::string& path) {
    if (std::filesystem::exists(path)) return false;
    state.SkipWithError((path + " is missing").c_str());
    return true;
}

void BM_Read(benchmark::State& state, const char* model) {
    const std::string path = ModelPath(model);
    if (Skip(state, path)) return;
    for (auto _ : state) {
        Assimp::Importer importer;
        benchmark::DoNotOptimize(Read(importer, path));
    }
}

void BM_Polygons(benchmark::State& state, const char* model) {
    const std::string path = ModelPath(model);
    if (Skip(state, path)) return;
    for (auto _ : state) {
        state.PauseTiming();
        Assimp::Importer importer;
        const aiScene* file = Read(importer, path);
        std::vector<standin::MeshPolygons> polygons;
        std::string why;
        state.ResumeTiming();
        benchmark::DoNotOptimize(standin::TakePolygons(importer, file, polygons, why));
    }
}

void BM_Build(benchmark::State& state, const char* model, bool weld) {
    const std::string path = ModelPath(model);
    if (Skip(state, path)) return;
    Assimp::Importer importer;
    const aiScene* file = Read(importer, path);
    std::vector<standin::MeshPolygons> polygons;
    std::string why;
    standin::TakePolygons(importer, file, polygons, why);
    for (auto _ : state) {
        standin::Scene scene;
        standin::SceneContents contents;
        standin::BuildModel(scene, *file, polygons, standin::ImportSettings{.weld = weld}, contents);
        benchmark::DoNotOptimize(contents.documents.data());
    }
}

void Register() {
    for (const char* model : kModels) {
        const std::string name = std::filesystem::path(model).filename().string();
        benchmark::RegisterBenchmark(("Read/" + name).c_str(), BM_Read, model)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Polygons/" + name).c_str(), BM_Polygons, model)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BuildWelded/" + name).c_str(), BM_Build, model, true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BuildUnwelded/" + name).c_str(), BM_Build, model, false)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
