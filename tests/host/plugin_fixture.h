// A test that plays the host: a fresh copy of the built plug-in per test (so its process-wide
// state starts anew), loaded through c4d_main with the stand-in host's interface record. After
// each test the plug-in is ended and every host block, text and path must have been given back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "standin.h"
#include "vantrel/vantrel.h"

namespace vantrel_test {

// Prefills records the library is to write, so that an unwritten byte shows.
constexpr unsigned char kFill = 0xCD;

// Every optional channel of a batch.
constexpr int32_t kAllChannels = VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS;

// The T stored at `offset` of a byte record, whatever the alignment.
template <class T>
T At(const unsigned char* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// The stand-in scene's chains of objects and tags.
inline const standin::Object* Next(const standin::Object* o) { return static_cast<const standin::Object*>(o->next); }
inline const standin::Tag* NextTag(const standin::Tag* t) { return static_cast<const standin::Tag*>(t->next); }

// A tag's data as values of T.
template <class T>
std::vector<T> Values(const standin::Tag* t) {
    std::vector<T> v(t->raw.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), t->raw.data(), v.size() * sizeof(T));
    return v;
}

inline standin::Matrix Identity() { return standin::Matrix::Identity(); }

inline standin::Matrix Translation(double x, double y, double z) {
    standin::Matrix m = Identity();
    m.v[0] = x;
    m.v[1] = y;
    m.v[2] = z;
    return m;
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh ledger: whatever an earlier case's plug-in copy left behind (some leak on
        // purpose) went with that copy, and must not count against this one.
        standin::host().ResetWithFreshLedger();
        std::string error;
        plugin = standin::Plugin::Open(standin::DefaultPluginPath(), true, &error);
        ASSERT_TRUE(plugin != nullptr) << error;
        if (loadOnSetUp) {
            ASSERT_EQ(plugin->Load(), 1);
        }
    }

    void TearDown() override {
        if (plugin == nullptr) return;
        if (loadOnSetUp) {
            plugin->Release();
            plugin->End();
        }
        plugin.reset();
        if (checkLeaks) ExpectNothingLeft();
    }

    static void ExpectNothingLeft() {
        const standin::Host& h = standin::host();
        EXPECT_EQ(h.Alloc().liveBlocks, 0) << "host blocks not given back";
        EXPECT_EQ(h.Alloc().badFrees, 0) << "blocks freed that the host never handed out";
        EXPECT_EQ(h.BadHandleUses(), 0) << "handles the host never handed out";
        EXPECT_EQ(h.LiveTexts(), 0) << "host texts not released";
        EXPECT_EQ(h.LivePaths(), 0) << "host paths not freed";
        EXPECT_FALSE(h.ScriptCounters().lockHeld) << "interpreter lock not given back";
    }

    standin::Scene& scene() { return standin::host().scene; }

    // Visits `object` through a script object wrapping it, as a script would.
    int32_t Visit(void* object, const standin::Matrix& world, bool children = false,
                  const char* assignments = nullptr) {
        return plugin->Visit(standin::host().Wrap(object), world.v, children ? 1 : 0, assignments);
    }

    VantrelResultRecord Result() {
        VantrelResultRecord r;
        std::memset(&r, kFill, sizeof r);
        EXPECT_EQ(plugin->Result(&r), 1);
        return r;
    }

    std::unique_ptr<standin::Plugin> plugin;
    bool loadOnSetUp = true;
    bool checkLeaks = true;
};

}  // namespace vantrel_test
