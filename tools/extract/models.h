// Several scenes or models in one run: each gets a folder of its own under --out, named after its
// file, and the per-run files (--obj, --glb, --preview, --save-scene) go into that folder.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace extract {

// The folder names of the inputs, in order: the file name without its extension; where inputs
// with different extensions share it, the extension joins it with '_' ("a_glb", "a_fbx"); a name
// still taken gets "-2", "-3", ... in command-line order. Names are never empty, "." or "..".
std::vector<std::string> FolderNames(const std::vector<std::string>& inputs);

// False with a message when several inputs are given without --out or with a per-run file that
// is more than a file name.
bool CheckSeveralInputs(const Options& options, std::string& error);

// With --out DIR, a per-run file given as a bare file name (no folder part) becomes DIR/NAME.
void PutBareFilesInOutFolder(Options& options);

// One Options per input, writing into out/NAME; the options must have passed CheckSeveralInputs.
std::vector<Options> ModelRuns(const Options& options);

}  // namespace extract
