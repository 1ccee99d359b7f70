// The main of every GoogleTest program here. Its last line tells a runner that the program ran to
// its end: under Wine, a process whose server goes away exits at once with status 0, in the middle
// of its run, and only this line tells that apart from a pass (cmake/wine-run.sh looks for it).
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::printf("[ program ran to its end ]\n");
    std::fflush(stdout);
    return result;
}
