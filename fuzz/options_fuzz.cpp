// The command line of vantrel-extract from any bytes: the arguments are the input split at NUL
// bytes. A refusal must say why; an accepted line's material table must read back, through the
// library, as the entries the options hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "caller_strings.h"
#include "core/batch_state.h"
#include "materials/material_table.h"
#include "options.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

void CheckTableReadsBack(const extract::Options& options) {
    for (const extract::MaterialEntry& e : options.materials)
        if (!extract::SeparatorProblem(e.name).empty()) return;  // refused later by the tool, not here
    const std::string table = extract::MaterialTableString(options.defaultMaterial, options.materials);
    vantrel::Batch batch;
    vantrel::ParseMaterialTable(batch, table.c_str());
    if (batch.DefaultMaterialNumber != options.defaultMaterial) Fault("the default number reads back otherwise", table);
    if (batch.MaterialTable.size() != options.materials.size()) Fault("the table reads back with another size", table);
    for (size_t i = 0; i < options.materials.size(); ++i)
        if (batch.MaterialTable[i].name != options.materials[i].name ||
            batch.MaterialTable[i].number != options.materials[i].number)
            Fault("an entry reads back otherwise", table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"vantrel-extract"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0) args.push_back(current);
    // --materials reads a file of the given name; which files exist here is no matter for the
    // parser, and a name like /dev/zero would only read forever.
    for (const std::string& a : args)
        if (a.starts_with("--materials")) return 0;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    extract::Options options;
    std::string error;
    if (!extract::ParseOptions(static_cast<int>(args.size()), argv.data(), options, error)) {
        if (error.empty()) Fault("a refusal without a message", "");
        return 0;
    }
    if (options.mapping) CheckTableReadsBack(options);
    return 0;
}
