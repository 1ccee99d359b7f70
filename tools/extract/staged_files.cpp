#include "staged_files.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace extract {
namespace {

namespace fs = std::filesystem;

// Hidden and named after the process, so that runs in one folder do not meet.
std::string TemporaryName(const std::string& finalPath) {
    const fs::path path(finalPath);
    const std::string name = "." + path.filename().string() + "." + std::to_string(getpid()) + ".part";
    return (path.parent_path() / name).string();
}

}  // namespace

StagedFiles::~StagedFiles() {
    if (committed_) return;
    std::error_code ec;
    for (const File& f : files_) fs::remove(f.temporary, ec);
}

std::string StagedFiles::Stage(const std::string& finalPath, bool marker) {
    files_.push_back({TemporaryName(finalPath), finalPath, marker});
    return files_.back().temporary;
}

void StagedFiles::RemoveAtCommit(const std::string& path) { stale_.push_back(path); }

bool StagedFiles::Commit(std::string& error) {
    std::error_code ec;
    auto fail = [&](const std::string& path) {
        error = path + ": cannot put the file in place: " + ec.message();
        return false;
    };
    for (const File& f : files_)
        if (f.marker && (fs::remove(f.final, ec), ec)) return fail(f.final);
    for (const File& f : files_)
        if (!f.marker && (fs::rename(f.temporary, f.final, ec), ec)) return fail(f.final);
    for (const std::string& path : stale_)
        if ((fs::remove(path, ec), ec)) return fail(path);
    for (const File& f : files_)
        if (f.marker && (fs::rename(f.temporary, f.final, ec), ec)) return fail(f.final);
    committed_ = true;
    return true;
}

std::vector<std::string> StagedFiles::Finals() const {
    std::vector<std::string> finals;
    for (const File& f : files_) finals.push_back(f.final);
    return finals;
}

}  // namespace extract
