#include "core/process_state.h"

#include "core/host_api.h"

namespace vantrel::detail {

// Constant initialisation: no code runs to set the record up, so it is ready for the first call
// whatever order the host loads and starts things in.
constinit ProcessStorage g_process;

}  // namespace vantrel::detail

namespace vantrel::host::detail {

constinit Tables& g_hostFunctions = vantrel::detail::g_process.state.hostFunctions;

}  // namespace vantrel::host::detail
