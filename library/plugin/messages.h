// The host message handler, which c4d_main hands every message to.
#pragma once

#include <cstdint>

namespace vantrel {

// True or false as the host's Bool.
bool OnLibraryMessage(int32_t id, void* data);

}  // namespace vantrel
