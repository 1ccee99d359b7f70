/*
 * Spreads one set of options over several inputs. CheckSeveralInputs has to pass first; ModelRuns
 * then copies the options for each input, points the output folder at the name FolderNames chose
 * and has PutBareFilesInOutFolder move the per-run files there. The checks and the moves walk the
 * same table of member pointers, so a new per-run file option needs an entry in it.
 */
#include "models.h"

#include <filesystem>
#include <map>
#include <set>

namespace extract {
namespace {

namespace fs = std::filesystem;

struct PerRunFile {
    const char* option;
    std::string Options::*file;
};

const PerRunFile kPerRunFiles[] = {{"--obj", &Options::objFile},
                                   {"--glb", &Options::glbFile},
                                   {"--preview", &Options::previewFile},
                                   {"--save-scene", &Options::saveScene}};

std::string Usable(std::string name) { return name.empty() || name == "." || name == ".." ? "model" : name; }

}  // namespace

std::vector<std::string> FolderNames(const std::vector<std::string>& inputs) {
    std::map<std::string, std::set<std::string>> extensions;  // of the inputs of each name
    // A first pass over the whole list, because even the first name depends on whether a later
    // input shares it with another extension.
    for (const std::string& input : inputs)
        extensions[Usable(fs::path(input).stem().string())].insert(fs::path(input).extension().string());
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const std::string& input : inputs) {
        const fs::path path(input);
        std::string name = Usable(path.stem().string());
        // "a" and "a.obj" become "a" and "a_obj". The has_extension test also guards substr(1),
        // which throws on an empty string.
        if (extensions[name].size() > 1 && path.has_extension()) name += "_" + path.extension().string().substr(1);
        std::string unique = name;
        // The suffix is counted up until the name is free: "a.obj", "b/a.obj" and "a-2.obj" give
        // "a", "a-2" and "a-2-2".
        for (int n = 2; taken.count(unique); ++n) unique = name + "-" + std::to_string(n);
        taken.insert(unique);
        names.push_back(unique);
    }
    return names;
}

bool CheckSeveralInputs(const Options& options, std::string& error) {
    if (options.inputs.size() < 2) return true;
    // A listing of materials alone writes nothing, so it needs no folder.
    if (options.outDir.empty() && !(options.listMaterials && options.saveScene.empty())) {
        error = "several scenes or models need --out DIR, which gets a folder for each";
        return false;
    }
    for (const PerRunFile& f : kPerRunFiles) {
        const std::string& file = options.*f.file;
        // "." and ".." are equal to their own filename(), so the comparison alone would let them
        // through.
        if (!file.empty() && (fs::path(file).filename() != file || file == "." || file == "..")) {
            error = std::string(f.option) + " \"" + file + "\": with several scenes or models, give a file name; " +
                    "it is written into each one's folder";
            return false;
        }
    }
    return true;
}

void PutBareFilesInOutFolder(Options& options) {
    if (options.outDir.empty()) return;
    for (const PerRunFile& f : kPerRunFiles) {
        std::string& file = options.*f.file;
        // A file moved once has a folder part, so a second call leaves it alone.
        if (!file.empty() && fs::path(file).filename() == file && file != "." && file != "..")
            file = (fs::path(options.outDir) / file).string();
    }
}

std::vector<Options> ModelRuns(const Options& options) {
    const std::vector<std::string> names = FolderNames(options.inputs);
    std::vector<Options> runs;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        Options run = options;
        run.input = options.inputs[i];
        run.inputs = {options.inputs[i]};
        run.label = "this model";
        // Has to come before the bare files are moved, since they are joined to this run's outDir.
        if (!options.outDir.empty()) run.outDir = (fs::path(options.outDir) / names[i]).string();
        PutBareFilesInOutFolder(run);
        runs.push_back(std::move(run));
    }
    return runs;
}

}  // namespace extract
