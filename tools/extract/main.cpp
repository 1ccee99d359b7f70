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

#include <unistd.h>

#include "batch_run.h"
#include "gltf_writer.h"
#include "model_import.h"
#include "models.h"
#include "object_paths.h"
#include "options.h"
#include "outputs.h"
#include "plain_text.h"
#include "preview.h"
#include "processes.h"
#include "progress.h"
#include "scene_file.h"
#include "scene_materials.h"
#include "standin.h"
#include "visit_plan.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kBadCommandLine = 2;
constexpr int kIncomplete = 3;  // outputs written, but the batch stopped part-way

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int Fail(const std::string& message) {
    extract::RunProgress().Clear();
    std::fprintf(stderr, "vantrel-extract: %s\n", extract::OneLine(message).c_str());
    return kFailed;
}

bool IsSceneFile(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".json";
}

bool LoadInput(const std::string& path, bool weld, const standin::ImportLimits& limits,
               standin::SceneContents& contents, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        error = path + ": no such file";
        return false;
    }
    standin::Scene& scene = standin::host().scene;
    extract::RunProgress().Step((IsSceneFile(path) ? "loading " : "importing ") + fs::path(path).filename().string());
    return IsSceneFile(path)
               ? standin::LoadSceneFile(path, scene, &contents, &error)
               : standin::ImportModel(
                     path, scene, &contents, &error, [](float share) { extract::RunProgress().Share(share); }, limits,
                     standin::ImportSettings{.weld = weld});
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

// Testing aids: VANTREL_EXTRACT_FAIL_REALLOC=K makes the stand-in host's allocator fail the K-th
// Realloc call of the batch, "K+" that call and every later one; VANTREL_EXTRACT_FAIL_CONVERSION=1
// makes its script library refuse to convert script objects, so that every visit fails;
// VANTREL_EXTRACT_KILL_AT_COMMIT_STEP=K kills the process right after the K-th step of its commits.
bool ArmTestingFaults(std::string& error) {
    if (const char* convert = std::getenv("VANTREL_EXTRACT_FAIL_CONVERSION"); convert && std::string(convert) == "1")
        standin::host().Script().convertFails = true;
    if (const char* kill = std::getenv("VANTREL_EXTRACT_KILL_AT_COMMIT_STEP"); kill && *kill) {
        const auto k = extract::ParseInt32(kill);
        if (!k || *k < 1 || std::string(kill).find_first_not_of("0123456789") != std::string::npos) {
            error = std::string("VANTREL_EXTRACT_KILL_AT_COMMIT_STEP: \"") + kill + "\" is not a step number from 1";
            return false;
        }
        extract::KillAfterCommitStep(*k);
    }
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
    if (onwards) standin::host().FailReallocFrom(*k);
    else standin::host().FailReallocAt(*k);
    return true;
}

// glb: the .glb's bytes, built before result.json so that its notes are there.
bool WriteFiles(const extract::Options& o, const extract::Run& run, const std::string& glb, std::string& error) {
    extract::StagedFiles files;
    const auto step = [](const char* what, const std::string& path) {
        extract::RunProgress().Step(what + fs::path(path).filename().string());
        return true;
    };
    if (!o.outDir.empty() && step("writing ", o.outDir) && !extract::WriteOutputs(o.outDir, run, files, error))
        return false;
    if (!o.objFile.empty() && step("writing ", o.objFile) && !extract::WriteObj(o.objFile, run, files, error))
        return false;
    if (!o.glbFile.empty() && step("writing ", o.glbFile) && !extract::WriteGlb(o.glbFile, glb, files, error))
        return false;
    if (!o.previewFile.empty() && step("drawing ", o.previewFile) &&
        !extract::WritePreview(o.previewFile, run, files, error))
        return false;
    if (!files.Commit(error)) return false;
    extract::RunProgress().Clear();
    for (const std::string& file : files.Finals()) std::printf("  wrote       %s\n", extract::OneLine(file).c_str());
    return true;
}

// Findings on stderr: the objects that share one message together and at most a few of them, and
// at most a few messages; how many more there are closes the list (result.json lists them).
void Report(const std::vector<extract::Finding>& findings, const char* kind) {
    constexpr size_t kShown = 3, kShownMessages = 10;
    struct Message {
        std::string what;
        std::vector<std::string> objects;
        size_t count = 0;
        size_t unlisted = 0;  // objects that findings of the message only count
    };
    std::vector<Message> byMessage;
    for (const extract::Finding& f : findings) {
        // A count of unlisted objects joins the message of the listed ones.
        const std::string& what = f.sameAs.empty() ? f.what : f.sameAs;
        auto same = std::find_if(byMessage.begin(), byMessage.end(), [&](const Message& m) { return m.what == what; });
        if (same == byMessage.end()) same = byMessage.insert(byMessage.end(), {what, {}, 0, 0});
        if (f.sameAs.empty()) same->objects.push_back(f.object);
        else same->unlisted += f.count;
        same->count += f.count;
    }
    size_t unshown = 0;
    for (size_t m = 0; m < byMessage.size(); ++m) {
        const auto& [what, objects, count, unlisted] = byMessage[m];
        if (m >= kShownMessages) {
            unshown += count;
            continue;
        }
        std::string where;
        for (size_t i = 0; i < objects.size() && i < kShown; ++i)
            if (!objects[i].empty()) where += (where.empty() ? "\"" : ", \"") + objects[i] + "\"";
        const size_t more = objects.size() - std::min(objects.size(), kShown) + unlisted;
        if (more > 0) where += " and " + std::to_string(more) + " more";
        // A shared message counts per object ("27 corner normals ..."), not for them all.
        if (!where.empty() && objects.size() + unlisted > 1) where += ", each";
        const std::string line = kind + (where.empty() ? "" : where + ": ") + what;
        std::fprintf(stderr, "vantrel-extract: %s\n", extract::OneLine(line).c_str());
    }
    if (unshown > 0) std::fprintf(stderr, "vantrel-extract: %sand %zu more (see result.json)\n", kind, unshown);
}

// The material table of the batch: the given entries, then with --auto-materials a number for
// every other material of the scene.
std::vector<extract::MaterialEntry> MaterialTable(const extract::Options& o, const standin::SceneContents& contents) {
    std::vector<extract::MaterialEntry> table = o.materials;
    if (o.autoMaterials)
        for (extract::MaterialEntry& e : extract::NumberedMaterials(extract::SceneMaterialNames(contents), o.materials))
            table.push_back(std::move(e));
    return table;
}

// Each failed visit on its own line; answers how many failed.
size_t ReportFailedVisits(const extract::Run& run) {
    size_t failed = 0;
    for (const extract::Visit& v : run.visits)
        if (v.code != 1) {
            std::fprintf(stderr, "vantrel-extract: visiting \"%s\" answered %d\n",
                         extract::OneLine(run.paths.Full(v.path)).c_str(), v.code);
            ++failed;
        }
    return failed;
}

// The scene as read, written back out; the run's own --out folder is made for it when needed.
bool SaveScene(const extract::Options& options, const standin::SceneContents& contents, std::string& error) {
    std::error_code ec;
    if (!options.outDir.empty() && fs::path(options.saveScene).parent_path() == fs::path(options.outDir) &&
        (fs::create_directories(options.outDir, ec), ec)) {
        error = options.outDir + ": cannot make the folder: " + ec.message();
        return false;
    }
    return standin::WriteSceneFile(options.saveScene, contents, &error);
}

int Extract(const extract::Options& options, const standin::ImportLimits& limits, Clock::time_point start) {
    std::string error;
    standin::SceneContents contents;
    standin::host().Reset();  // nothing of an earlier input's scene stays
    if (!LoadInput(options.input, options.weld, limits, contents, error)) return Fail(error);
    if (!options.saveScene.empty() && !SaveScene(options, contents, error)) return Fail(error);
    if (options.listMaterials) {
        std::fputs(extract::MaterialFileText(options.input, extract::SceneMaterialNames(contents)).c_str(), stdout);
        return 0;
    }
    std::vector<extract::Pick> picks;
    if (!PickObjects(options, picks, error)) return Fail(error);
    const std::vector<extract::MaterialEntry> table = MaterialTable(options, contents);
    const extract::PlanSettings settings{options.children, options.mapping, &table, &options.assignments};
    const extract::Plan plan = extract::PlanVisits(*standin::host().scene.Active(), picks, settings);
    const std::string pluginPath = options.plugin.empty() ? standin::DefaultPluginPath() : options.plugin;
    std::unique_ptr<standin::Plugin> plugin = LoadPlugin(pluginPath, error);
    if (!plugin) return Fail(error);
    if (!ArmTestingFaults(error)) return Fail(error);

    extract::Run run = extract::RunBatch(*plugin, options, table, picks, plan);
    if (options.mapping) run.materials = extract::NamedMaterials(table, extract::SceneMaterialColours(contents));
    run.defaultMaterial = options.defaultMaterial;
    std::vector<extract::Finding> notes;  // the import's notes first
    for (const standin::ImportNote& note : contents.notes) notes.push_back({note.object, note.what});
    run.notes.insert(run.notes.begin(), notes.begin(), notes.end());
    standin::host().ClearFaults();
    if (options.unitNormals) extract::UseUnitNormals(run);
    extract::RunProgress().Clear();
    std::fputs(extract::Summary(run).c_str(), stdout);
    const size_t failedVisits = ReportFailedVisits(run);
    std::string glb;
    const bool built = options.glbFile.empty() || extract::BuildGlb(options.glbFile, run, run.notes, glb, error);
    const bool wrote = failedVisits == 0 && built && WriteFiles(options, run, glb, error);
    plugin->Release();
    plugin->End();
    if (failedVisits > 0)
        return Fail(std::to_string(failedVisits) + " of " + std::to_string(run.visits.size()) +
                    " visits failed; nothing written");
    if (!wrote) return Fail(error);
    std::fputs(extract::TimeLine(run.milliseconds, SecondsSince(start), options.label).c_str(), stdout);
    std::fflush(stdout);
    Report(run.notes, "note: ");
    Report(run.problems, "incomplete: ");
    return run.Complete() ? 0 : kIncomplete;
}

// The import's limits: each from its option, else from its environment variable, else the default.
bool ImportLimitsOf(const extract::Options& o, standin::ImportLimits& limits, std::string& error) {
    const struct {
        const std::optional<std::string>& option;
        const char* flag;
        const char* variable;
        bool (*parse)(const std::string&, double&, std::string*);
        double standin::ImportLimits::*limit;
    } settings[] = {
        {o.importTimeout, "--import-timeout", "VANTREL_IMPORT_TIMEOUT", standin::ParseImportSeconds,
         &standin::ImportLimits::seconds},
        {o.importMemory, "--import-memory", "VANTREL_IMPORT_MEMORY", standin::ParseImportMemoryGb,
         &standin::ImportLimits::memoryGb},
    };
    for (const auto& s : settings) {
        const char* variable = std::getenv(s.variable);
        if (!s.option && !variable) continue;
        std::string why;
        if (!s.parse(s.option ? *s.option : variable, limits.*s.limit, &why)) {
            error = std::string(s.option ? s.flag : s.variable) + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace

// The closing line of a run over several files: how each ended and the whole command's time.
void SeveralSummary(size_t complete, size_t incomplete, size_t failed, double seconds) {
    std::printf("vantrel-extract: %zu files: %zu complete, %zu incomplete, %zu failed; %.3f s whole command\n",
                complete + incomplete + failed, complete, incomplete, failed, seconds);
}

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    extract::Options options;
    std::string error;
    if (!extract::ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "vantrel-extract: %s\nTry 'vantrel-extract --help'.\n", extract::OneLine(error).c_str());
        return kBadCommandLine;
    }
    if (options.version) {
        std::printf("vantrel-extract %s\n", VANTREL_VERSION);
        return 0;
    }
    if (options.help) {
        std::fputs(extract::Usage(standin::BuiltPluginPath()).c_str(), stdout);
        return 0;
    }
    standin::ImportLimits limits;
    if (!ImportLimitsOf(options, limits, error)) {
        std::fprintf(stderr, "vantrel-extract: %s\n", extract::OneLine(error).c_str());
        return kBadCommandLine;
    }
    if (options.inputs.size() == 1) return Extract(options, limits, start);
    int code = 0;
    size_t counts[4] = {};  // by answer: complete, failed, -, incomplete
    const auto ended = [&](int answer) {
        ++counts[answer == 0 ? 0 : answer == kIncomplete ? 3 : 1];
        code = code == kFailed || answer == kFailed ? kFailed : std::max(code, answer);
        std::fputs("\n", stdout);
    };
    const std::vector<extract::Options> runs = extract::ModelRuns(options);
    if (options.jobs > 1) {
        // The children's own progress goes to their captured stderr, no terminal: silent. The
        // parent's one line says how many runs are done.
        extract::Progress overall(stderr, isatty(STDERR_FILENO) == 1);
        const auto show = [&](const std::string& text) {
            if (text.empty()) overall.Clear();
            else overall.Step(text);
        };
        std::string error;
        const bool ran = extract::RunInProcesses(
            runs.size(), options.jobs, [&](size_t i) { return Extract(runs[i], limits, Clock::now()); },
            [&](size_t, int answer) { ended(answer); }, show, error);
        overall.Clear();
        if (!ran) return Fail(error);
    } else {
        for (const extract::Options& run : runs) ended(Extract(run, limits, Clock::now()));
    }
    SeveralSummary(counts[0], counts[3], counts[1], SecondsSince(start));
    return code;
}
