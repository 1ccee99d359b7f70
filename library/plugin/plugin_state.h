// The one plug-in state record, shared by the entry and the message handler. The record itself,
// with what survives the end and what does not, is part of the process state
// (core/process_state.h).
#pragma once

#include "core/process_state.h"

namespace vantrel {

inline PluginState& ThePluginState() { return Process().plugin; }

}  // namespace vantrel
