// Opens the built plug-in, optionally from a private copy, and resolves its exports.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/vector_width.h"
#include "standin.h"
#include "vantrel_exports.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace standin {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
void* OpenLibrary(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module && error) *error = "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void*>(module);
}
void CloseLibrary(void* handle) { FreeLibrary(reinterpret_cast<HMODULE>(handle)); }
const void* FindSymbol(void* handle, const char* name) {
    return reinterpret_cast<const void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}
unsigned long ProcessId() { return static_cast<unsigned long>(GetCurrentProcessId()); }
#else
void* OpenLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW binds every undefined symbol at once, so a missing dependency fails here with a
    // message instead of at some later call. RTLD_LOCAL keeps the plug-in's symbols out of the
    // lookups of libraries loaded after it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        // Reading dlerror also clears it, so its answer is kept and tested once; a second call
        // could return null.
        const char* why = dlerror();
        *error = "dlopen failed for " + path + ": " + (why ? why : "unknown error");
    }
    return handle;
}
void CloseLibrary(void* handle) { dlclose(handle); }
const void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }
unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
#endif

// Copies the plug-in to a new file in the temporary directory; empty on failure.
std::string PrivateCopy(const std::string& path, std::string* error) {
    // Shared by all threads of the process, hence atomic: two copies begun in the same clock tick
    // still get different names.
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    const fs::path source(path);
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) {
        if (error) *error = "no temporary directory: " + ec.message();
        return {};
    }
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "vantrel-standin-" + std::to_string(ProcessId()) + "-" + std::to_string(stamp) + "-" +
                                 std::to_string(serial++) + source.extension().string();
        const fs::path target = dir / name;
        // With copy_options::none an existing target is an error, never overwritten. If the name
        // ending in serial 7 is taken, the next round tries 8, up to 100 names.
        if (fs::copy_file(source, target, fs::copy_options::none, ec)) return target.string();
        if (!fs::exists(target)) break;  // a real failure, not a name clash
    }
    // The exists test above does not touch ec, so this still reports the last copy's error.
    if (error) *error = "cannot copy " + path + " to the temporary directory: " + ec.message();
    return {};
}

// Stores the export in out, or null when it is absent, and then adds its name to missing: two
// absent exports a and b leave "a, b".
template <class F>
bool ResolveExport(void* handle, const char* name, F& out, std::string& missing) {
    const void* symbol = FindSymbol(handle, name);
    if (!symbol) missing += (missing.empty() ? "" : ", ") + std::string(name);
    out = reinterpret_cast<F>(const_cast<void*>(symbol));
    return symbol != nullptr;
}

}  // namespace

std::unique_ptr<Plugin> Plugin::Open(const std::string& path, bool freshCopy, std::string* error) {
    std::unique_ptr<Plugin> plugin(new Plugin);
    std::string loadPath = path;
    // The system loader hands back the same module when one file is opened twice, static data
    // included. A copy under a new name is loaded as a module of its own, with fresh statics.
    if (freshCopy) {
        plugin->copyPath_ = PrivateCopy(path, error);
        if (plugin->copyPath_.empty()) return nullptr;
        loadPath = plugin->copyPath_;
    }
    plugin->handle_ = OpenLibrary(loadPath, error);
    if (!plugin->handle_) return nullptr;  // the destructor removes the copy

    std::string missing;
    void* h = plugin->handle_;
// One lookup per table entry, with missing tested only after the last, so the error lists every
// absent export at once.
#define VANTREL_RESOLVE_EXPORT(member, name) ResolveExport(h, #name, plugin->member, missing);
    VANTREL_EXPORT_TABLE(VANTREL_RESOLVE_EXPORT)
#undef VANTREL_RESOLVE_EXPORT
    if (!missing.empty()) {
        if (error) *error = path + " lacks the exports: " + missing;
        return nullptr;
    }
    return plugin;
}

Plugin::~Plugin() {
    // Unload comes before removal, because Windows will not delete a library that is still mapped.
    if (handle_) CloseLibrary(handle_);
    if (!copyPath_.empty()) {
        std::error_code ec;
        // The error_code form does not throw, as a destructor must not; a copy that cannot be
        // removed stays behind.
        fs::remove(copyPath_, ec);
    }
}

// Works out the choice in this process from the environment at the time of the call; the loaded
// plug-in is not asked.
const char* PluginVectorWidth() {
    return vantrel::VectorWidthName(vantrel::ChooseVectorWidth(std::getenv(vantrel::kVectorWidthVariable)).width);
}

int32_t Plugin::Main(int32_t action, void* p1, void* p2, void* p3) {
    return c4d_main ? c4d_main(action, p1, p2, p3) : 0;
}

// Load alone passes the host's interface record and library path; Start and End send only their
// action number.
int32_t Plugin::Load() { return Main(1, host().InterfaceRecord(), nullptr, host().LibraryPath()); }
int32_t Plugin::Start() { return Main(2, nullptr, nullptr, nullptr); }
int32_t Plugin::End() { return Main(3, nullptr, nullptr, nullptr); }

int32_t Plugin::Message(int32_t id, void* data) {
    // The id travels as the pointer's value, not as an address. Widening through intptr_t keeps
    // the sign, so -1 arrives as -1.
    return Main(6, reinterpret_cast<void*>(static_cast<intptr_t>(id)), data, nullptr);
}

// Null means either no library or no such export. The address is good only while this Plugin
// lives.
const void* Plugin::Symbol(const char* name) const { return handle_ ? FindSymbol(handle_, name) : nullptr; }

std::string BuiltPluginPath() {
#ifdef VANTREL_PLUGIN_PATH
    return VANTREL_PLUGIN_PATH;
#elif defined(_WIN32)
    return "vantrel.xdl64";
#else
    return "vantrel.so";
#endif
}

std::string DefaultPluginPath() {
    // A variable that is set but empty counts as unset.
    if (const char* fromEnvironment = std::getenv("VANTREL_PLUGIN"); fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return BuiltPluginPath();
}

}  // namespace standin
