// The preview: a shaded PNG picture of what a run extracted, drawn without a display by Debian's
// Python with matplotlib (preview.py, built into the tool).
#pragma once

#include <string>

#include "outputs.h"

namespace extract {

constexpr int kPreviewWidth = 800, kPreviewHeight = 600;

// Every polygon of the run's consistent arrays as triangles (a quadrangle's corners 0 1 2 and
// 0 2 3), coloured by its material number when the batch numbers materials, else by its points'
// vertex colours, else grey; the points of object ranges without polygons as dots. Draws png,
// staged; false with a message naming png when it cannot.
bool WritePreview(const std::string& png, const Run& run, StagedFiles& files, std::string& error);

}  // namespace extract
