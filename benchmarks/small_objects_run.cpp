// The small-object batches of extract_bench alone, for an instruction count that the machine's
// load does not move: 10,000 objects of 9 points and 4 quadrangles, each batch begun, visited and
// read, without a timer.
//
//   valgrind --tool=callgrind --toggle-collect=Vantrel_Visit
//       build/release/benchmarks/small_objects_run [materials] [BATCHES] [PLUGIN]   (one line)
//
// Instructions per object: callgrind's total over 10,000 x BATCHES (default 10).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plain_host.h"
#include "scenes.h"

int main(int argc, char** argv) {
    const bool materials = argc > 1 && std::strcmp(argv[1], "materials") == 0;
    const int batches = argc > 2 ? std::atoi(argv[2]) : 10;
    const char* path = argc > 3 ? argv[3] : VANTREL_PLUGIN_PATH;
    std::string error;
    const auto plugin = plainhost::Plugin::Open(path, &error);
    if (!plugin) {
        std::fprintf(stderr, "small_objects_run: %s\n", error.c_str());
        return 2;
    }
    constexpr int kObjects = 10000;
    scenes::SmallObjects scene(kObjects);
    const std::string redIsOne = std::string("0\x1e") + "1\x1fRed";  // extract_bench's table
    const char* table = materials ? redIsOne.c_str() : nullptr;
    for (int i = 0; i < batches; ++i) {
        plugin->Begin(0, table);
        plugin->Visit(&scene.root, plainhost::kIdentity.v, 1, nullptr);
        VantrelResultRecord r;
        plugin->Result(&r);
        if (r.status != 0 || r.objectCount != kObjects) {
            std::fprintf(stderr, "small_objects_run: status 0x%x, %u objects\n", r.status, r.objectCount);
            return 1;
        }
    }
    return 0;
}
