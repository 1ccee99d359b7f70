// The files of one run, all or nothing: each is written under a temporary name beside its final
// one and renamed into place only once every file has been written. A run that fails before that
// leaves the files of an earlier run as they were and no file of its own; so does a commit that
// fails part-way, which puts back what it had replaced.
//
// A final path that is a symbolic link is written through: the file it leads to is replaced and
// the link stays. One that is a device, a FIFO or a socket (/dev/null, say) is written into at
// commit, never replaced by a regular file.
//
// Temporary names are ".NAME.vantrel-PID.part" (a staged file), ".NAME.vantrel-PID.old" (an
// earlier run's file while a commit replaces it), ".NAME.vantrel-PID.work" (a writer's scratch
// folder) and ".commit.vantrel-PID.journal" (a commit's journal, see commit_journal.h, in each
// folder the commit changes). The first time a run stages into a folder it finishes or undoes the
// commit of each journal there that a killed run (one whose process is gone) left, and then
// removes the other names such runs left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commit_journal.h"

namespace extract {

// Testing aid: the process kills itself (SIGKILL, as kill -9 would) right after the step-th change
// its commits make to the file system (a journal copy written, a file set aside or put in place, a
// journal copy or an earlier file removed), counted from 1 over the process's commits; 0: never.
void KillAfterCommitStep(int64_t step);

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
    // A name for a writer's scratch folder for finalPath, beside the file it writes; empty where
    // that is no place for one (beside a device). The writer makes and removes the folder.
    std::string ScratchName(const std::string& finalPath);
    // A file of an earlier run that this run does not write; removed when the run commits.
    void RemoveAtCommit(const std::string& path);

    // Puts every staged file in place. False with a message when one cannot be, with the earlier
    // files as they were.
    bool Commit(std::string& error);

    // The final paths, in the order staged.
    std::vector<std::string> Finals() const;

private:
    struct File {
        std::string shown;  // the final path as given
        std::string final;  // where the bytes go, through any links
        std::string temporary;
        std::string problem;  // why the file cannot be put in place, found while staging
        bool marker = false;
        bool device = false;  // written into, not renamed onto
    };
    // What a commit changed, to be undone if a later step fails.
    struct Replaced {
        std::string final, old;  // old: the earlier file's name while it is set aside, or empty
        bool placed;             // the new file is at final
    };
    File Place(const std::string& finalPath, const char* suffix);
    Journal JournalOf() const;
    void SweepOnce(const std::string& folder);
    bool SetAside(const std::string& final, Replaced& change, std::string& error);
    void Undo();

    std::vector<File> files_;
    std::vector<std::string> stale_;
    std::vector<std::string> swept_;
    std::vector<Replaced> changes_;
    bool committed_ = false;
};

}  // namespace extract
