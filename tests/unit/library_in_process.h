// A case that drives the library linked into this program through its entry, as the host does.
// This program cannot reload the library, so its process-wide state outlives the case: the
// fixture gives back what the library keeps between batches (its batch, the load, and the
// interpreter handle it caches, which the host takes back with its release-handle message) and
// then expects every host block, text and handle to be back, whatever order the cases run in.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/process_state.h"
#include "library_heap.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace library_test {

class LibraryInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        standin::host().Reset();
        ASSERT_EQ(c4d_main(1, standin::host().InterfaceRecord(), nullptr, standin::host().LibraryPath()), 1);
    }
    void TearDown() override {
        library_heap::Disarm();
        standin::host().ClearFaults();
        Vantrel_Release();
        c4d_main(6, reinterpret_cast<void*>(uintptr_t{VANTREL_RELEASE_SCRIPT_HANDLE_MESSAGE}), nullptr, nullptr);
        c4d_main(3, nullptr, nullptr, nullptr);
        // The next case loads as the first one did (core/process_state.h: what the end resets).
        const vantrel::PluginState& plugin = vantrel::Process().plugin;
        EXPECT_EQ(plugin.LoadCount, 0) << "a load was not balanced by an end";
        EXPECT_TRUE(plugin.LibraryPath == nullptr && !plugin.ResourcesSetUp);
        standin::host().Reset();
        EXPECT_EQ(standin::host().Alloc().liveBlocks, 0);
        EXPECT_EQ(standin::host().LiveTexts(), 0);
        EXPECT_EQ(standin::host().ScriptCounters().liveHandles, 0) << "the cached interpreter handle was kept";
        EXPECT_FALSE(standin::host().ScriptCounters().lockHeld);
    }
};

}  // namespace library_test
