// One batch over the planned visits, and what the tool finds out about it: the ranges each visit
// added, the consistent part of the arrays, problems that leave it incomplete and notes on
// objects that lose normals or texture coordinates.
#pragma once

#include <vector>

#include "options.h"
#include "outputs.h"
#include "standin.h"
#include "visit_plan.h"

namespace extract {

// Begin, one visit per pick (per planned object with --split), a result record after each visit
// for its range, and the findings. The arrays stay the plug-in's until the next Begin or Release.
Run RunBatch(standin::Plugin& plugin, const Options& options, const std::vector<MaterialEntry>& table,
             const std::vector<Pick>& picks, const Plan& plan);

// Unit-length copies of the run's normals, which the writers then use (a zero or non-finite
// length leaves the normal as it is).
void UseUnitNormals(Run& run);

}  // namespace extract
