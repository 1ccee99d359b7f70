#include "core/host_api.h"

#include <cstdio>
#include <cstring>

namespace vantrel::host {

namespace {

// Copies one of the host's tables, or leaves the copy null where the table is missing.
template <class T>
void Keep(const void* table, T& copy) {
    if (table != nullptr) {
        std::memcpy(&copy, table, sizeof copy);
    } else {
        copy = T{};
    }
}

}  // namespace

int32_t Setup(const InterfaceRecord* record) {
    const void* const* t = record->tables;
    ForEachTable(detail::g_hostFunctions, [t](int i, auto& copy) { Keep(t[i], copy); });
    for (int i = 0; i < kTableCount; ++i) {
        if (t[i] != nullptr) continue;
        char line[64];
        std::snprintf(line, sizeof line, "vantrel: host interface table %d is missing", i);
        DebugOutput(line);
    }
    return record->version;
}

void Forget() { detail::g_hostFunctions = {}; }

}  // namespace vantrel::host
