// Scene files from any bytes: a file the reader takes must write, read back and write again to
// the same text, and one batch over it through the plug-in must end normally. A refused file must
// give one short line. The first reader, through nlohmann's tree, must agree: it takes the same
// files and builds the same scenes, and it refuses the same files for the same kind of fault (a
// place in the text, or one in the scene), on the same line when that is the place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "dom_scene_reader.h"
#include "scene_file.h"
#include "standin.h"
#include "vantrel/vantrel.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.substr(0, 2000).c_str());
    std::abort();
}

standin::Plugin& ThePlugin() {
    static std::unique_ptr<standin::Plugin> plugin = [] {
        std::string error;
        auto p = standin::Plugin::Open(standin::DefaultPluginPath(), false, &error);
        if (!p || p->Load() != 1) Fault("cannot load the plug-in", error);
        return p;
    }();
    return *plugin;
}

// Every named material numbered in file order, the unnamed ones through "Material".
std::string MaterialTable(const standin::SceneContents& contents) {
    std::string table = "0";
    int32_t number = 1;
    for (const standin::Material* m : contents.materials)
        table += "\x1e" + std::to_string(number++) + "\x1f" + m->name.value_or("Material");
    return table;
}

void ExtractOneBatch(const standin::SceneContents& contents) {
    standin::Plugin& plugin = ThePlugin();
    plugin.Begin(VANTREL_REQUEST_UVS | VANTREL_REQUEST_NORMALS | VANTREL_REQUEST_COLOURS,
                 MaterialTable(contents).c_str());
    const standin::Matrix identity = standin::Matrix::Identity();
    for (const standin::Document* d : contents.documents)
        for (const standin::Node* n = d->first; n; n = n->next)
            plugin.Visit(standin::host().Wrap(const_cast<standin::Node*>(n)), identity.v, 1, "0");
    VantrelResultRecord result;
    if (plugin.Result(&result) != 1) Fault("no result record", "");
    plugin.Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ThePlugin();
    standin::host().Reset();  // the scene, and the script objects and texts of the last input
    standin::Scene& scene = standin::host().scene;
    standin::SceneContents contents;
    std::string error;
    if (!standin::LoadSceneText(text, "fuzz.json", scene, &contents, &error)) {
        if (error.find('\n') != std::string::npos || error.size() > 600)
            Fault("a refusal of more than one short line", error);
        if (scene.Active() != nullptr) Fault("a refused file left an active document", error);
        if (auto why = standin::ReadersDisagree(text)) Fault("the two readers disagree", *why);
        return 0;
    }
    const std::string written = standin::WriteSceneText(contents);
    ExtractOneBatch(contents);
    if (auto why = standin::ReadersDisagree(text)) Fault("the two readers disagree", *why);  // resets the host

    standin::SceneContents again;
    if (!standin::LoadSceneText(written, "written.json", scene, &again, &error))
        Fault("the written text is refused", error);
    const std::string rewritten = standin::WriteSceneText(again);
    if (rewritten != written) Fault("writing what was read back gives another text", written + "\n----\n" + rewritten);
    scene.Clear();
    return 0;
}
