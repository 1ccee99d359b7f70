// The files of one run, all or nothing: each is written under a temporary name beside its final
// one and renamed into place only once every file has been written. A run that fails before that
// leaves the files of an earlier run as they were and no file of its own.
#pragma once

#include <string>
#include <vector>

namespace extract {

class StagedFiles {
public:
    StagedFiles() = default;
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    ~StagedFiles();  // removes the temporary files of a run that did not commit

    // The temporary name to write finalPath under. A marker (result.json) says that its folder
    // holds a finished run: it goes away first when the run commits and comes back last, so an
    // interrupted commit never shows old and new files under one marker.
    std::string Stage(const std::string& finalPath, bool marker = false);
    // A file of an earlier run that this run does not write; removed when the run commits.
    void RemoveAtCommit(const std::string& path);

    // Renames every staged file into place. False with a message when one cannot be.
    bool Commit(std::string& error);

    // The final paths, in the order staged.
    std::vector<std::string> Finals() const;

private:
    struct File {
        std::string temporary, final;
        bool marker;
    };
    std::vector<File> files_;
    std::vector<std::string> stale_;
    bool committed_ = false;
};

}  // namespace extract
