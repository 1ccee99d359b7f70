// The one process-wide batch of the exported functions. Only the boundary (the exported functions
// and the host entry) reaches it; everything below takes the batch it works on as a parameter.
#pragma once

#include "core/batch_state.h"

namespace vantrel {

Batch& TheBatch();

}  // namespace vantrel
