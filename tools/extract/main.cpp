// vantrel-extract: plays host and script. Loads the built plug-in through c4d_main, a scene file
// or a model into the stand-in host, runs one batch over the picked objects and writes what a
// script would copy out. See --help.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "gltf_writer.h"
#include "model_import.h"
#include "models.h"
#include "object_paths.h"
#include "options.h"
#include "outputs.h"
#include "preview.h"
#include "scene_file.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;
constexpr int kIncomplete = 3;  // outputs written, but the batch stopped part-way

int Fail(const std::string& message) {
    std::fprintf(stderr, "vantrel-extract: %s\n", message.c_str());
    return kFailed;
}

std::string BuiltPlugin() {
#ifdef VANTREL_PLUGIN_PATH
    return VANTREL_PLUGIN_PATH;
#else
    return standin::DefaultPluginPath();
#endif
}

bool IsSceneFile(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".json";
}

bool LoadInput(const std::string& path, standin::SceneContents& contents, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        error = path + ": no such file";
        return false;
    }
    standin::Scene& scene = standin::host().scene;
    return IsSceneFile(path) ? standin::LoadSceneFile(path, scene, &contents, &error)
                             : standin::ImportModel(path, scene, &contents, &error);
}

bool PickObjects(const extract::Options& options, std::vector<extract::Pick>& picks, std::string& error) {
    const standin::Document* document = standin::host().scene.Active();
    if (document == nullptr) {
        error = options.input + ": the scene has no active document";
        return false;
    }
    if (options.objects.empty()) {
        picks = extract::TopLevelPicks(*document);
        return true;
    }
    for (const std::string& path : options.objects) {
        extract::Pick pick;
        if (!extract::PickByPath(*document, path, pick, error)) return false;
        picks.push_back(std::move(pick));
    }
    return true;
}

std::unique_ptr<standin::Plugin> LoadPlugin(const std::string& path, std::string& error) {
    std::string why;
    std::unique_ptr<standin::Plugin> plugin = standin::Plugin::Open(path, false, &why);
    if (!plugin) {
        error = "cannot open the plug-in: " + why;
        return nullptr;
    }
    if (const int32_t answer = plugin->Load(); answer != 1) {
        error = path + ": the plug-in's load action answered " + std::to_string(answer) + " instead of 1";
        return nullptr;
    }
    plugin->Start();
    return plugin;
}

int32_t RequestFlags(const extract::Options& o) {
    return (o.uvs ? VANTREL_REQUEST_UVS : 0) | (o.normals ? VANTREL_REQUEST_NORMALS : 0) |
           (o.colours ? VANTREL_REQUEST_COLOURS : 0);
}

// A testing aid: VANTREL_EXTRACT_FAIL_REALLOC=K makes the stand-in host's allocator fail the K-th
// Realloc call of the batch, "K+" that call and every later one.
bool ArmAllocatorFault(std::string& error) {
    const char* value = std::getenv("VANTREL_EXTRACT_FAIL_REALLOC");
    if (value == nullptr || *value == 0) return true;
    std::string text = value;
    const bool onwards = text.back() == '+';
    if (onwards) text.pop_back();
    const auto k = extract::ParseInt32(text);
    if (!k || *k < 1 || text.find_first_not_of("0123456789") != std::string::npos) {
        error = std::string("VANTREL_EXTRACT_FAIL_REALLOC: \"") + value + "\" is not K or K+ (K a call number from 1)";
        return false;
    }
    if (onwards)
        standin::host().FailReallocFrom(*k);
    else
        standin::host().FailReallocAt(*k);
    return true;
}

// The status word as a problem of the visit that set it.
void NoteStatusProblem(extract::Run& run, uint32_t status, const std::string& object) {
    std::string what = "the batch stopped with status " + extract::StatusText(status);
    if (status & VANTREL_STATUS_OUT_OF_MEMORY) what += "; the host allocator refused to grow an output array";
    if (status & VANTREL_STATUS_UV_TAG_SHORT) what += "; a texture-coordinate tag holds fewer entries than its object has polygons";
    if (status & VANTREL_STATUS_TOO_MANY_POINTS) what += "; the batch would hold more points than 32-bit corner indices reach";
    run.problems.push_back({object, what});
}

extract::Run RunBatch(standin::Plugin& plugin, const extract::Options& o, const std::vector<extract::Pick>& picks) {
    extract::Run run;
    run.input = o.input;
    run.requestFlags = RequestFlags(o);
    run.mapping = o.mapping;
    const std::string table = extract::MaterialTableString(o.defaultMaterial, o.materials);
    const auto start = std::chrono::steady_clock::now();
    plugin.Begin(run.requestFlags, o.mapping ? table.c_str() : nullptr);
    std::vector<extract::ObjectRange> ranges;
    VantrelResultRecord before{};
    plugin.Result(&before);
    for (const extract::Pick& pick : picks) {
        const int32_t code = plugin.Visit(standin::host().Wrap(pick.object), pick.world.v, o.children ? 1 : 0,
                                          o.assignments ? o.assignments->c_str() : nullptr);
        VantrelResultRecord after{};
        plugin.Result(&after);
        run.visits.push_back({pick.path, code});
        if (after.objectCount != before.objectCount || after.totalPoints != before.totalPoints)
            ranges.push_back(extract::RangeBetween(pick.path, before, after));
        if (after.status != 0 && before.status == 0) NoteStatusProblem(run, after.status, pick.path);
        before = after;
    }
    run.record = before;
    run.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.arrays = extract::ConsistentArrays(run.record);
    run.ranges = extract::ClipRanges(ranges, run.arrays);
    return run;
}

bool WriteFiles(const extract::Options& o, const extract::Run& run, std::string& error) {
    extract::StagedFiles files;
    if (!o.outDir.empty() && !extract::WriteOutputs(o.outDir, run, files, error)) return false;
    if (!o.objFile.empty() && !extract::WriteObj(o.objFile, run, files, error)) return false;
    if (!o.glbFile.empty() && !extract::WriteGlb(o.glbFile, run, files, error)) return false;
    if (!o.previewFile.empty() && !extract::WritePreview(o.previewFile, run, files, error)) return false;
    if (!files.Commit(error)) return false;
    for (const std::string& file : files.Finals()) std::printf("  wrote       %s\n", file.c_str());
    return true;
}

void Report(const std::vector<extract::Finding>& findings, const char* kind) {
    for (const extract::Finding& f : findings)
        std::fprintf(stderr, "vantrel-extract: %s%s%s\n", kind, f.object.empty() ? "" : ("\"" + f.object + "\": ").c_str(),
                     f.what.c_str());
}

int Extract(const extract::Options& options) {
    std::string error;
    standin::SceneContents contents;
    if (!LoadInput(options.input, contents, error)) return Fail(error);
    if (!options.saveScene.empty() && !standin::WriteSceneFile(options.saveScene, contents, &error)) return Fail(error);
    std::vector<extract::Pick> picks;
    if (!PickObjects(options, picks, error)) return Fail(error);
    const std::string pluginPath = options.plugin.empty() ? standin::DefaultPluginPath() : options.plugin;
    std::unique_ptr<standin::Plugin> plugin = LoadPlugin(pluginPath, error);
    if (!plugin) return Fail(error);
    if (!ArmAllocatorFault(error)) return Fail(error);

    const extract::Run run = RunBatch(*plugin, options, picks);
    standin::host().ClearFaults();
    std::fputs(extract::Summary(run).c_str(), stdout);
    int failedVisits = 0;
    for (const extract::Visit& v : run.visits)
        if (v.code != 1) {
            std::fprintf(stderr, "vantrel-extract: visiting \"%s\" answered %d\n", v.path.c_str(), v.code);
            ++failedVisits;
        }
    const bool wrote = failedVisits == 0 && WriteFiles(options, run, error);
    plugin->Release();
    plugin->End();
    if (failedVisits > 0) return Fail(std::to_string(failedVisits) + " of " + std::to_string(run.visits.size()) + " visits failed; nothing written");
    if (!wrote) return Fail(error);
    Report(run.notes, "note: ");
    Report(run.problems, "incomplete: ");
    return run.Complete() ? 0 : kIncomplete;
}

}  // namespace

int main(int argc, char** argv) {
    extract::Options options;
    std::string error;
    if (!extract::ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "vantrel-extract: %s\nTry 'vantrel-extract --help'.\n", error.c_str());
        return kBadCommandLine;
    }
    if (options.help) {
        std::fputs(extract::Usage(BuiltPlugin()).c_str(), stdout);
        return 0;
    }
    if (options.inputs.size() == 1) return Extract(options);
    int code = 0;
    for (const extract::Options& run : extract::ModelRuns(options)) {
        const int answer = Extract(run);
        code = code == kFailed || answer == kFailed ? kFailed : std::max(code, answer);
        std::fputs("\n", stdout);
    }
    return code;
}
