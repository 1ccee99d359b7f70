// The main of every GoogleTest program here. Its last line tells a runner that the program ran to
// its end: under Wine, a process whose server goes away exits at once with status 0, in the middle
// of its run, and only this line tells that apart from a pass (cmake/wine-run.sh looks for it).
//
// In a per-width run (VANTREL_VECTOR_WIDTH set by ctest, see cmake/VantrelTesting.cmake) on a
// processor without that width, a run of any case runs one skipped case instead, so that every
// case is reported as skipped (ctest reads GoogleTest's skip marker), never as passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "processor_width.h"

namespace {

// Stands in for every case of a run at a width the processor lacks.
class WidthMissing : public ::testing::Test {
public:
    explicit WidthMissing(std::string width) : width_(std::move(width)) {}
    void TestBody() override { GTEST_SKIP() << "this processor has no " << width_; }

private:
    std::string width_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* width = std::getenv("VANTREL_VECTOR_WIDTH");
    if (testwidths::Rank(width) != 0 && !testwidths::ProcessorHas(width) && !GTEST_FLAG_GET(list_tests)) {
        const std::string name = width;
        ::testing::RegisterTest("WidthMissing", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [name]() -> ::testing::Test* { return new WidthMissing(name); });
        GTEST_FLAG_SET(filter, "WidthMissing.*");
    }
    const int result = RUN_ALL_TESTS();
    std::printf("[ program ran to its end ]\n");
    std::fflush(stdout);
    return result;
}
