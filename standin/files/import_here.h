// The import itself, in the calling process (model_import.cpp): assimp reads the file and the
// result is checked and built into scene. ImportModel runs it in a child process.
#pragma once

#include <string>

#include "model_import.h"

namespace standin {

// leaveAssimpScene: assimp's scene is not freed; for a process that ends right after, where
// freeing it (a block per face for many formats) is work for nothing.
bool ImportHere(const std::string& path, const ImportSettings& settings, Scene& scene, SceneContents* contents,
                std::string* error, const ImportProgress& progress, bool leaveAssimpScene = false);

}  // namespace standin
