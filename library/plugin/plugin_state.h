// What the plug-in boundary keeps between host calls: the load count, the library path, the message
// counters and the addresses the messages remember. Plain process-wide variables, never reset.
#pragma once

#include <cstdint>

namespace vantrel {

struct PluginState {
    int32_t LoadCount = 0;
    void* LibraryPath = nullptr;  // 8-byte host holder of the host path, or null
    bool ResourcesSetUp = false;
    uint32_t MessagesReceived = 0;
    uint32_t SnapshotsReceived = 0;
    uint32_t HandshakeQueries = 0;
    uint32_t HandshakesAnswered = 0;
    const void* LastSnapshotData = nullptr;
    const void* SnapshotFirstObject = nullptr;
    const void* LastHandshakeData = nullptr;
};

PluginState& ThePluginState();

}  // namespace vantrel
