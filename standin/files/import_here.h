// The import itself, in the calling process (model_import.cpp): assimp reads the file and the
// result is checked and built into scene. ImportModel runs it in a child process.
#pragma once

#include <string>

#include "model_import.h"
#include "scene_transfer.h"

namespace standin {

// With `made`, the large arrays of the scene's polygon objects (points, polygons, texture
// coordinates, normals) are left empty and made as the scene stream is written (scene_transfer.h),
// from assimp's scene, which `made` then holds. That scene is not freed at the end of a process
// that ends with _exit: freeing it (a block per face for many formats) would be work for nothing.
bool ImportHere(const std::string& path, const ImportSettings& settings, Scene& scene, SceneContents* contents,
                std::string* error, const ImportProgress& progress, MadeArrays* made = nullptr);

}  // namespace standin
