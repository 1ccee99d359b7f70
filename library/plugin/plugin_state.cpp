// The one plug-in state record, shared by the entry and the message handler.
#include "plugin/plugin_state.h"

namespace vantrel {

PluginState& ThePluginState() {
    static PluginState state;
    return state;
}

}  // namespace vantrel
