// The vector width a loaded plug-in runs its kernels at: the widest the processor has, narrowed
// (never widened) by VANTREL_VECTOR_WIDTH; where the variable is set the plug-in names its choice
// once on stderr, and a value naming no width is named and ignored. The plug-in has no export
// for the width: that line is how a caller outside the library can tell.
#include <fcntl.h>
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <io.h>  // dup, dup2, close
#else
#include <unistd.h>
#endif

#include "host/plugin_fixture.h"
#include "processor_width.h"
#include "scoped_variable.h"

namespace vantrel_test {
namespace {

constexpr const char* kVariable = "VANTREL_VECTOR_WIDTH";

std::string ProcessorWidest() { return testwidths::ProcessorWidest(); }
int Rank(const std::string& width) { return testwidths::Rank(width.c_str()); }

// What goes to stderr (file descriptor 2) while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        Stop();
        std::fclose(file_);
    }
    std::string Stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

private:
    FILE* file_;
    int saved_;
};

class VectorWidthTest : public PluginTest {
protected:
    VectorWidthTest() { loadOnSetUp = false; }

    // What a fresh plug-in writes to stderr over two loads, a batch with kernel-sized objects in
    // a hierarchy, and the two ends.
    std::string StderrOfARun() {
        StderrCapture capture;
        EXPECT_EQ(plugin->Load(), 1);
        EXPECT_EQ(plugin->Load(), 1);
        std::vector<standin::Vec3> points;
        std::vector<standin::Polygon> polygons;
        for (int i = 0; i < 64; ++i) points.push_back({static_cast<double>(i), static_cast<double>(i % 7), 1.0});
        for (int i = 0; i + 3 < 64; i += 2) polygons.push_back({i, i + 1, i + 2, i + 3});
        standin::Object* parent = scene().NewPolygonObject(points, polygons);
        standin::Object* child = scene().NewPolygonObject(points, polygons);
        scene().AddChild(parent, child);
        child->local = Translation(1, 2, 3);
        EXPECT_EQ(plugin->Begin(VANTREL_REQUEST_NORMALS, nullptr), 4);
        EXPECT_EQ(Visit(parent, Translation(5, 0, 0), true), 1);
        EXPECT_EQ(Result().totalPoints, 128);
        plugin->Release();
        EXPECT_EQ(plugin->End(), 1);
        EXPECT_EQ(plugin->End(), 1);
        return capture.Stop();
    }
};

TEST_F(VectorWidthTest, TheVariableNarrowsNeverWidensAndIsNamedOnce) {
    const std::string widest = ProcessorWidest();
    const std::string notice = "vantrel: vector width ";
    const std::string ignored = "\" names no vector width (sse2, avx2, avx512) and is ignored; vector width ";
    const std::string narrowed = Rank(widest) >= 2 ? "avx2" : "sse2";
    const struct {
        std::optional<std::string> value;
        std::string width;     // in use
        std::string expected;  // all of stderr
    } cases[] = {
        {std::nullopt, widest, ""},
        {"", widest, ""},
        {"sse2", "sse2", notice + "sse2 (VANTREL_VECTOR_WIDTH=sse2)\n"},
        {"avx2", narrowed,
         notice + narrowed + " (VANTREL_VECTOR_WIDTH=avx2" +
             (narrowed == "avx2" ? ")\n" : ", wider than this processor has)\n")},
        {"avx512", widest,
         notice + widest + " (VANTREL_VECTOR_WIDTH=avx512" +
             (widest == "avx512" ? ")\n" : ", wider than this processor has)\n")},
        {"AVX2", widest, "vantrel: VANTREL_VECTOR_WIDTH=\"AVX2" + ignored + widest + "\n"},
        {"avx2 ", widest, "vantrel: VANTREL_VECTOR_WIDTH=\"avx2 " + ignored + widest + "\n"},
        {"sse\n2\x1b", widest, "vantrel: VANTREL_VECTOR_WIDTH=\"sse?2?" + ignored + widest + "\n"},
        {std::string(50, 'x'), widest,
         "vantrel: VANTREL_VECTOR_WIDTH=\"" + std::string(40, 'x') + "..." + ignored + widest + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
        plugin.reset();
        std::string error;
        plugin = standin::Plugin::Open(standin::DefaultPluginPath(), true, &error);
        ASSERT_TRUE(plugin != nullptr) << error;
        ScopedVariable variable(kVariable, c.value);
        EXPECT_EQ(StderrOfARun(), c.expected);
        EXPECT_EQ(standin::PluginVectorWidth(), c.width);
    }
}

// In the per-width runs (ctest -L width-<w>) the variable names the width the run is for: the
// plug-in must say it runs at exactly that one. Unset, it runs at the widest and says nothing.
TEST_F(VectorWidthTest, TheWidthTheRunAsksForIsTheOneInUse) {
    const char* asked = std::getenv(kVariable);
    if (asked == nullptr || asked[0] == '\0') {
        EXPECT_EQ(StderrOfARun(), "");
        EXPECT_EQ(standin::PluginVectorWidth(), ProcessorWidest());
        return;
    }
    if (Rank(asked) > Rank(ProcessorWidest())) GTEST_SKIP() << "this processor has no " << asked;
    EXPECT_EQ(StderrOfARun(), "vantrel: vector width " + std::string(asked) + " (VANTREL_VECTOR_WIDTH=" + asked + ")\n")
        << "asked for " << asked;
    EXPECT_EQ(standin::PluginVectorWidth(), std::string(asked));
}

}  // namespace
}  // namespace vantrel_test
