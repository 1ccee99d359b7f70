#include "staged_files.h"

#include "commit_journal.h"
#include "plain_text.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace extract {
namespace {

namespace fs = std::filesystem;

constexpr char kTag[] = ".vantrel-";  // between the file's name and the process number
const char* const kSuffixes[] = {".part", ".old", ".work", kJournalSuffix, kJournalWritingSuffix};

// Hidden and named after the process, so that runs in one folder do not meet.
std::string TemporaryName(const fs::path& final, const char* suffix) {
    const std::string name = "." + final.filename().string() + kTag + std::to_string(getpid()) + suffix;
    return (final.parent_path() / name).string();
}

// The process that left a temporary name, or 0 for a name of another kind.
pid_t LeftBy(const std::string& name) {
    if (name.empty() || name[0] != '.') return 0;
    for (const char* suffix : kSuffixes) {
        const size_t length = std::strlen(suffix);
        if (name.size() <= length || name.compare(name.size() - length, length, suffix) != 0) continue;
        const std::string stem = name.substr(0, name.size() - length);
        const size_t tag = stem.rfind(kTag);
        if (tag == std::string::npos || tag == 0) return 0;
        const std::string digits = stem.substr(tag + std::strlen(kTag));
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return static_cast<pid_t>(std::stol(digits));
    }
    return 0;
}

bool ProcessGone(pid_t pid) { return pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

bool IsJournal(const std::string& name) {
    const std::string_view suffix = kJournalSuffix;
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// This process's journal copy in a folder.
std::string JournalCopy(const fs::path& folder) { return TemporaryName(folder / "commit", kJournalSuffix); }

// Testing aid (VANTREL_EXTRACT_KILL_AT_COMMIT_STEP): the step of this process's commits after
// which it kills itself; 0, never.
int64_t killAfterStep = 0;
int64_t stepsDone = 0;

// Called after each change a commit makes to the file system.
void CommitStep() {
    if (killAfterStep > 0 && ++stepsDone == killAfterStep) raise(SIGKILL);
}

// Finishes or undoes the commit of a killed run whose journal is at path, and says so on stderr.
// False where the journal cannot be read, so that the run's files are left as they are.
bool Recover(const fs::path& path, pid_t pid) {
    const std::string done = RecoverCommit(path.string());
    const std::string folder = OneLine(path.parent_path().string());
    const std::string run = "a run killed while it put its files in place (process " + std::to_string(pid) + ")";
    if (done.empty())
        std::fprintf(stderr,
                     "vantrel-extract: note: %s: %s left a journal that cannot be read; its files stay as they are\n",
                     folder.c_str(), run.c_str());
    else if (done == "undone")
        std::fprintf(stderr, "vantrel-extract: note: %s: %s was undone: the earlier files are back\n", folder.c_str(),
                     run.c_str());
    else
        std::fprintf(stderr, "vantrel-extract: note: %s: %s was finished: its files are in place\n", folder.c_str(),
                     run.c_str());
    return !done.empty();
}

// The path a write to `path` reaches: through every symbolic link, as open() would go. Empty with
// a message for a loop of links.
std::string ThroughLinks(const std::string& path, std::string& problem) {
    fs::path p(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    problem = "too many levels of symbolic links";
    return path;
}

// A device, FIFO or socket: a file that is written into rather than replaced.
bool IsSpecial(const std::string& path) {
    std::error_code ec;
    const fs::file_status s = fs::symlink_status(path, ec);
    return fs::exists(s) && !fs::is_regular_file(s) && !fs::is_directory(s) && !fs::is_symlink(s);
}

// Copies the staged bytes into a special file. A FIFO without a reader is refused, not waited on.
bool CopyInto(const std::string& staged, const std::string& target, const std::string& shown, std::string& error) {
    const int fd = open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = shown + ": cannot write into the file: " + std::strerror(errno);
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::ifstream in(staged, std::ios::binary);
    char buffer[1 << 16];
    bool ok = static_cast<bool>(in);
    while (ok && in) {
        in.read(buffer, sizeof buffer);
        for (std::streamsize done = 0; ok && done < in.gcount();) {
            const ssize_t n = write(fd, buffer + done, static_cast<size_t>(in.gcount() - done));
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            done += n > 0 ? n : 0;
        }
    }
    const int saved = errno;
    if (close(fd) != 0 && ok) ok = false;
    if (!ok) error = shown + ": cannot write into the file: " + std::strerror(saved ? saved : EIO);
    return ok;
}

// A temporary file outside /dev and the like, for what goes into a special file.
std::string PrivateTemporary() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "vantrel-staged-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) return (fs::temp_directory_path(ec) / ("vantrel-staged-" + std::to_string(getpid()))).string();
    close(fd);
    return pattern;
}

}  // namespace

StagedFiles::~StagedFiles() {
    if (committed_) return;
    std::error_code ec;
    for (const File& f : files_) fs::remove(f.temporary, ec);
}

StagedFiles::File StagedFiles::Place(const std::string& finalPath, const char* suffix) {
    File f;
    f.final = ThroughLinks(finalPath, f.problem);
    f.device = IsSpecial(f.final);
    if (f.device) {
        f.temporary = PrivateTemporary();
        return f;
    }
    const fs::path folder = fs::path(f.final).parent_path();
    SweepOnce(folder.empty() ? "." : folder.string());
    f.temporary = TemporaryName(f.final, suffix);
    return f;
}

void StagedFiles::SweepOnce(const std::string& folder) {
    if (std::find(swept_.begin(), swept_.end(), folder) != swept_.end()) return;
    swept_.push_back(folder);
    // A killed run's journal first: it decides which of that run's files stay, here and in the
    // other folders its commit changed.
    std::vector<std::pair<fs::path, pid_t>> left;
    std::vector<pid_t> kept;  // runs whose journal cannot be read
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const pid_t pid = LeftBy(name);
        if (pid <= 0 || !ProcessGone(pid)) continue;
        if (!IsJournal(name)) left.emplace_back(it->path(), pid);
        else if (!Recover(it->path(), pid)) kept.push_back(pid);
    }
    for (const auto& [path, pid] : left) {
        std::error_code ignored;
        if (std::find(kept.begin(), kept.end(), pid) == kept.end())
            fs::remove_all(path, ignored);  // a link goes, not what it names
    }
}

std::string StagedFiles::Stage(const std::string& finalPath, bool marker) {
    File f = Place(finalPath, ".part");
    f.marker = marker;
    f.shown = finalPath;
    files_.push_back(std::move(f));
    return files_.back().temporary;
}

std::string StagedFiles::ScratchName(const std::string& finalPath) {
    const File f = Place(finalPath, ".work");
    if (f.device) {
        std::error_code ec;
        fs::remove(f.temporary, ec);
        return {};
    }
    return f.temporary;
}

void StagedFiles::RemoveAtCommit(const std::string& path) { stale_.push_back(path); }

bool StagedFiles::SetAside(const std::string& final, Replaced& change, std::string& error) {
    std::error_code ec;
    change.final = final;
    if (!fs::exists(fs::symlink_status(final, ec))) return true;
    change.old = TemporaryName(final, ".old");
    fs::rename(final, change.old, ec);
    if (ec) {
        change.old.clear();
        error = final + ": cannot put the file in place: " + ec.message();
        return false;
    }
    CommitStep();
    return true;
}

void StagedFiles::Undo() {
    std::error_code ec;
    for (auto c = changes_.rbegin(); c != changes_.rend(); ++c) {
        if (!c->old.empty()) fs::rename(c->old, c->final, ec);
        else if (c->placed) fs::remove(c->final, ec);
    }
    changes_.clear();
}

bool StagedFiles::Commit(std::string& error) {
    // What cannot be put in place is found before anything changes.
    for (const File& f : files_) {
        std::error_code ec;
        std::string why = f.problem;
        if (why.empty() && fs::is_directory(fs::symlink_status(f.final, ec)))
            why = "cannot put the file in place: it is a folder";
        if (!why.empty()) {
            error = f.shown + ": " + why;
            return false;
        }
    }
    for (const File& f : files_)
        if (f.device && !CopyInto(f.temporary, f.final, f.shown, error)) return false;
    // From here on a killed run leaves its journal, with which the next run finishes or undoes it.
    const Journal journal = JournalOf();
    if (!journal.entries.empty() && !WriteJournal(journal, CommitStep, error)) return false;
    auto rename = [&](const File& f) {
        std::error_code ec;
        fs::rename(f.temporary, f.final, ec);
        if (ec) error = f.shown + ": cannot put the file in place: " + ec.message();
        else CommitStep();
        return !ec;
    };
    auto place = [&](const File& f) {
        Replaced change{};
        if (!SetAside(f.final, change, error)) return false;
        change.placed = rename(f);
        changes_.push_back(change);
        return change.placed;
    };
    bool ok = true;
    std::vector<size_t> markers;  // their entries in changes_
    for (const File& f : files_)
        if (ok && f.marker && !f.device) {
            Replaced change{};
            ok = SetAside(f.final, change, error);
            markers.push_back(changes_.size());
            changes_.push_back(change);
        }
    for (const File& f : files_)
        if (ok && !f.marker && !f.device) ok = place(f);
    for (const std::string& path : stale_) {
        if (!ok) break;
        Replaced change{};
        ok = SetAside(path, change, error);
        changes_.push_back(change);
    }
    size_t marker = 0;
    for (const File& f : files_)
        if (ok && f.marker && !f.device) ok = changes_[markers[marker++]].placed = rename(f);
    if (!ok) {
        Undo();
        RemoveJournal(journal, [] {});
        return false;
    }
    RemoveJournal(journal, CommitStep);
    std::error_code ec;
    for (const Replaced& c : changes_)
        if (!c.old.empty() && fs::remove(c.old, ec)) CommitStep();
    for (const File& f : files_)
        if (f.device) fs::remove(f.temporary, ec);
    changes_.clear();
    committed_ = true;
    return true;
}

Journal StagedFiles::JournalOf() const {
    Journal journal;
    auto entry = [](const std::string& final, const std::string& staged) {
        std::error_code ec;
        JournalEntry e;
        e.final = fs::absolute(final, ec).lexically_normal().string();
        if (!staged.empty()) e.staged = fs::absolute(staged, ec).lexically_normal().string();
        e.old = TemporaryName(e.final, ".old");
        e.earlier = fs::exists(fs::symlink_status(final, ec));
        return e;
    };
    for (const File& f : files_)
        if (!f.device) journal.entries.push_back(entry(f.final, f.temporary));
    for (const std::string& path : stale_) journal.entries.push_back(entry(path, ""));
    // The staged files come first, so the first copy has one beside it.
    for (const JournalEntry& e : journal.entries) {
        const std::string copy = JournalCopy(fs::path(e.final).parent_path());
        if (std::find(journal.copies.begin(), journal.copies.end(), copy) == journal.copies.end())
            journal.copies.push_back(copy);
    }
    return journal;
}

void KillAfterCommitStep(int64_t step) { killAfterStep = step; }

std::vector<std::string> StagedFiles::Finals() const {
    std::vector<std::string> finals;
    for (const File& f : files_) finals.push_back(f.shown);
    return finals;
}

}  // namespace extract
