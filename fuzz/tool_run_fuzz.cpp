// vantrel-extract's whole run over a fuzzed scene file, with every output: result.json and the
// channel files, an OBJ with its .mtl, a glb, a preview (drawn by a stand-in renderer that checks
// its input) and the scene saved again; once as one visit per pick with materials numbered and
// unit normals, once with --split. A run ends with exit code 0 or 3 and consistent files, or 1
// with no file of its own; either way no temporary file stays.
//
// Built with VANTREL_FUZZ_MODELS (fuzz_model_run), the input is a model file instead: its first
// byte picks the format (OBJ, PLY, OFF, STL or glTF), the rest is the file, which the tool imports
// through assimp in its import process. What goes wrong inside that process is judged here: a
// sanitizer report whose first frame of code is assimp's, or a deadly signal, is assimp's and the
// tool must report it as a failed import (exit 1); a report in this project's code is a finding.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "npy_check.h"
#include "scene_file.h"
#include "standin.h"

int vantrel_extract_main(int argc, char** argv);  // the tool's main, renamed for this target

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.substr(0, 2000).c_str());
    std::abort();
}

// The tool's exit code; its messages in `messages`.
int RunTool(std::vector<std::string> args, std::string& messages) {
    args.insert(args.begin(), {"vantrel-extract", "--plugin", standin::DefaultPluginPath()});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The tool's messages are kept from the fuzzing log: they may quote anything the input holds,
    // which must not be mistaken for a finding. Sanitizer reports write to the descriptor itself.
    // One file for every run, since the tool may keep the stream it first wrote to.
    static FILE* const kept = std::tmpfile();
    if (kept == nullptr) Fault("no file for the messages");
    std::rewind(kept);
    if (ftruncate(fileno(kept), 0) != 0) Fault("cannot empty the file of the messages");
    FILE* const saved = stderr;
    stderr = kept;
    const int code = vantrel_extract_main(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(kept);
    stderr = saved;
    messages.assign(static_cast<size_t>(std::ftell(kept)), '\0');
    std::rewind(kept);
    messages.resize(std::fread(messages.data(), 1, messages.size(), kept));
    return code;
}

void CheckNoTemporaryFile(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string()[0] == '.') Fault("a temporary file stays: " + it->path().string());
}

fuzzcheck::Npy Channel(const fs::path& folder, const char* name) {
    std::string why;
    const auto npy = fuzzcheck::ReadNpy((folder / (std::string(name) + ".npy")).string(), why);
    if (!npy) Fault(why);
    return *npy;
}

// The channel files agree with each other and with result.json's ranges and paths.
void CheckOutputs(const fs::path& out) {
    const auto text = fuzzcheck::ReadFile((out / "result.json").string());
    if (!text) Fault("no result.json");
    const json result = json::parse(*text, nullptr, false);
    if (result.is_discarded()) Fault("result.json does not parse");
    const auto positions = Channel(out, "positions"), indices = Channel(out, "corner_point_indices"),
               counts = Channel(out, "corner_counts");
    const int64_t points = positions.shape[0], corners = indices.shape[0], polygons = counts.shape[0];
    int64_t sum = 0;
    for (unsigned char c : counts.data) {
        if (c != 3 && c != 4) Fault("a polygon of " + std::to_string(c) + " corners");
        sum += c;
    }
    if (sum != corners) Fault("corner counts and corner indices disagree");
    for (int64_t k = 0; k < corners; ++k) {
        uint32_t index;
        std::memcpy(&index, indices.data.data() + 4 * k, 4);
        if (index >= points) Fault("a corner index beyond the points");
    }
    const json& paths = result.at("paths");
    for (size_t e = 0; e < paths.size(); ++e)
        if (!paths[e].at("parent").is_null() && paths[e].at("parent").get<size_t>() >= e)
            Fault("a parent after its child");
    int64_t point = 0, polygon = 0, corner = 0;
    for (const json& r : result.at("ranges")) {
        if (r.at("path").get<size_t>() >= paths.size()) Fault("a range's path beyond the table");
        if (r.at("pointOffset") != point || r.at("polygonOffset") != polygon || r.at("cornerOffset") != corner)
            Fault("the ranges do not tile the arrays");
        point = r.at("pointOffset").get<int64_t>() + r.at("pointCount").get<int64_t>();
        polygon = r.at("polygonOffset").get<int64_t>() + r.at("polygonCount").get<int64_t>();
        corner = r.at("cornerOffset").get<int64_t>() + r.at("cornerCount").get<int64_t>();
        if (point > points || polygon > polygons || corner > corners) Fault("a range beyond the arrays");
    }
    for (const json& v : result.at("visits"))
        if (v.at("path").get<size_t>() >= paths.size()) Fault("a visit's path beyond the table");
    const auto glb = fuzzcheck::ReadFile((out / "m.glb").string());
    if (!glb || glb->size() < 12 || glb->compare(0, 4, "glTF") != 0) Fault("no glb");
    uint32_t length;
    std::memcpy(&length, glb->data() + 8, 4);
    if (length != glb->size()) Fault("the glb's length is not its size");
    if (!fuzzcheck::ReadFile((out / "m.obj").string())) Fault("no OBJ");
    const auto png = fuzzcheck::ReadFile((out / "m.png").string());
    if (!png || *png != "ok") Fault("the preview's input: " + png.value_or("none"));
}

void CheckSavedScene(const fs::path& saved) {
    standin::host().Reset();
    std::string error;
    if (!standin::LoadSceneFile(saved.string(), standin::host().scene, &error))
        Fault("the saved scene is refused: " + error);
    standin::host().Reset();
}

#ifdef VANTREL_FUZZ_MODELS
// ---- the import process

// Where the import process of the current input writes its messages and sanitizer reports.
std::string gChildLog;

// Runs in the import process right after the fork: libFuzzer's death callback and crash handlers
// would record the input as a crash of this target and end the process their way, so the child
// gets the plain ones, and its messages go to gChildLog for the parent to judge.
void InImportChild() {
    __sanitizer_set_death_callback(nullptr);
    for (int sig : {SIGABRT, SIGILL, SIGFPE, SIGBUS, SIGINT, SIGTERM, SIGXFSZ, SIGUSR1, SIGUSR2}) signal(sig, SIG_DFL);
    const int fd = open(gChildLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, 2);
        close(fd);
    }
}

bool IsRuntimeFrame(const std::string& frame) {
    // The sanitizer's operator new and delete stand in this program without a source line.
    for (const char* mark :
         {"compiler-rt", "sanitizer_common", " in __interceptor_", " in __asan", " in __sanitizer", " in __ubsan",
          " in operator new", " in operator delete", "libc.so", "libstdc++.so", "libm.so", "libgcc_s.so", "ld-linux"})
        if (frame.find(mark) != std::string::npos) return true;
    return false;
}

// What the import process left in its log: nothing, a fault of assimp's (true), or one of this
// project's code, which stops the fuzzing with the report. A memory report is judged by the first
// frame of its stack outside the sanitizer and the C and C++ runtimes.
bool AssimpFaulted(const std::string& log) {
    if (log.find("runtime error") != std::string::npos) Fault("undefined behaviour in the import process:\n" + log);
    const size_t report = log.find("ERROR: AddressSanitizer");
    if (report == std::string::npos) return log.find("ERROR: libFuzzer") != std::string::npos;
    std::istringstream lines(log.substr(report));
    bool inStack = false;
    for (std::string line; std::getline(lines, line);) {
        const bool frame = line.rfind("    #", 0) == 0;
        if (inStack && !frame) break;  // the end of the first stack
        inStack = frame;
        if (!frame || IsRuntimeFrame(line)) continue;
        if (line.find("libassimp") != std::string::npos) return true;
        Fault("a memory error in the import process, in this project's code:\n" + log);
    }
    Fault("a memory error in the import process without a frame of code:\n" + log);
}
#endif

// Runs the tool once and checks what it left; answers its messages.
std::string RunOnce(const fs::path& scene, const fs::path& out, std::vector<std::string> options) {
    options.insert(options.end(), {"--out", out.string(), "--obj", (out / "m.obj").string(), "--glb",
                                   (out / "m.glb").string(), "--preview", (out / "m.png").string(), scene.string()});
    std::string messages;
    const int code = RunTool(options, messages);
    CheckNoTemporaryFile(out);
    std::error_code ec;
#ifdef VANTREL_FUZZ_MODELS
    const auto childLog = fuzzcheck::ReadFile(gChildLog);
    fs::remove(gChildLog, ec);
    if (childLog && AssimpFaulted(*childLog) &&
        (code != 1 || messages.find("cannot import the model") == std::string::npos))
        Fault("assimp failed in the import process but the tool says:\n" + messages + "(exit " + std::to_string(code) +
              ")");
#endif
    if (code == 1) {
        if (fs::exists(out / "result.json", ec)) Fault("a failed run wrote result.json");
        return messages;
    }
    if (code != 0 && code != 3) Fault("exit code " + std::to_string(code));
    CheckOutputs(out);
    if (fs::exists(out / "saved.json", ec)) CheckSavedScene(out / "saved.json");
    return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) Fault("cannot silence stdout");  // the summaries
    // Each run opens and closes the plug-in; held open here, it stays mapped with its coverage
    // counters, which libFuzzer reads after every input.
    if (dlopen(standin::DefaultPluginPath().c_str(), RTLD_NOW) == nullptr)
        Fault(std::string("cannot open the plug-in: ") + dlerror());
#ifdef VANTREL_FUZZ_MODELS
    pthread_atfork(nullptr, nullptr, InImportChild);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef VANTREL_FUZZ_MODELS
    if (size == 0) return 0;  // no format byte
#endif
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vantrel-tool-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fault("cannot make a scratch folder");
    const fs::path dir = pattern;
#ifdef VANTREL_FUZZ_MODELS
    static const char* const kExtensions[] = {".obj", ".ply", ".off", ".stl", ".gltf"};
    const fs::path scene = dir / (std::string("in") + kExtensions[data[0] % std::size(kExtensions)]);
    ++data;
    --size;
    gChildLog = (dir / "import.log").string();
    // A stall of assimp's ends after 3 s (a tiny file takes milliseconds), a greedy import at 2 GB.
    const std::vector<std::string> limits = {"--import-timeout", "3", "--import-memory", "2"};
#else
    const fs::path scene = dir / "in.json";
    const std::vector<std::string> limits;
#endif
    if (FILE* f = std::fopen(scene.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    const fs::path one = dir / "one";
    // clang-format off
    std::vector<std::string> first = {"--uvs", "--normals", "--colours", "--auto-materials", "--unit-normals",
                                      "--save-scene", (one / "saved.json").string()};
    // clang-format on
    std::vector<std::string> second = {"--split", "--uvs", "--normals", "--colours"};
#ifdef VANTREL_FUZZ_MODELS
    // assimp's vertices as they come, each object on its own, and a table of two of the names the
    // seeds' materials have: any other material stops the batch (exit 3), with whole polygons.
    second.insert(second.end(),
                  {"--no-weld", "--material", "red=1", "--material", "paint=2", "--default-material", "5"});
#endif
    first.insert(first.end(), limits.begin(), limits.end());
    second.insert(second.end(), limits.begin(), limits.end());
    const std::string said = RunOnce(scene, one, first);
#ifdef VANTREL_FUZZ_MODELS
    // An import that ran out of time would only do so again.
    if (said.find("did not finish within") != std::string::npos || said.find("made no progress") != std::string::npos) {
        fs::remove_all(dir, ec);
        return 0;
    }
#else
    (void)said;
#endif
    RunOnce(scene, dir / "split", second);
    fs::remove_all(dir, ec);
    return 0;
}
