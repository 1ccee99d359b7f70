// The command line of vantrel-extract.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "caller_strings.h"

namespace extract {

struct Options {
    std::string input;                 // scene file (.json) or model: the first of inputs
    std::vector<std::string> inputs;   // every scene file or model of the command line
    std::string plugin;                // empty: $VANTREL_PLUGIN, else the build's plug-in
    std::vector<std::string> objects;  // paths; empty: every top-level object
    bool uvs = false, normals = false, colours = false;
    bool children = true;
    bool split = false;          // one visit per polygon object of the picked subtrees
    bool listMaterials = false;  // print the scene's materials and stop
    bool autoMaterials = false;  // number every material of the scene
    bool unitNormals = false;    // normals scaled to unit length in the outputs
    bool weld = true;            // a model's vertices at one position become one point
    bool mapping = false;        // a material option was given: the batch numbers materials
    int32_t defaultMaterial = 0;
    std::vector<MaterialEntry> materials;
    std::optional<std::string> assignments;  // the built assignment string; none: null
    std::string outDir, objFile, saveScene;
    std::string glbFile, previewFile;
    // The import's limits as given (checked by main); none: $VANTREL_IMPORT_TIMEOUT and
    // $VANTREL_IMPORT_MEMORY, else the defaults.
    std::optional<std::string> importTimeout, importMemory;
    bool help = false;
    bool version = false;
    int jobs = 1;                         // with several inputs: how many run at once, each in a process of its own
    std::string label = "whole command";  // what the summary's time covers
};

// False with a message for an unknown option or a missing or bad value.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error);

std::string Usage(const std::string& defaultPlugin);

}  // namespace extract
