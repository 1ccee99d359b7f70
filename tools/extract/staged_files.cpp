#include "staged_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace extract {
namespace {

namespace fs = std::filesystem;

constexpr char kTag[] = ".vantrel-";  // between the file's name and the process number
const char* const kSuffixes[] = {".part", ".old", ".work"};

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
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
        return static_cast<pid_t>(std::stol(digits));
    }
    return 0;
}

bool ProcessGone(pid_t pid) { return pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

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
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t pid = LeftBy(it->path().filename().string());
        std::error_code ignored;
        if (pid > 0 && ProcessGone(pid)) fs::remove_all(it->path(), ignored);  // a link goes, not what it names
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
    return true;
}

void StagedFiles::Undo() {
    std::error_code ec;
    for (auto c = changes_.rbegin(); c != changes_.rend(); ++c) {
        if (!c->old.empty())
            fs::rename(c->old, c->final, ec);
        else if (c->placed)
            fs::remove(c->final, ec);
    }
    changes_.clear();
}

bool StagedFiles::Commit(std::string& error) {
    // What cannot be put in place is found before anything changes.
    for (const File& f : files_) {
        std::error_code ec;
        std::string why = f.problem;
        if (why.empty() && fs::is_directory(fs::symlink_status(f.final, ec))) why = "cannot put the file in place: it is a folder";
        if (!why.empty()) {
            error = f.shown + ": " + why;
            return false;
        }
    }
    for (const File& f : files_)
        if (f.device && !CopyInto(f.temporary, f.final, f.shown, error)) return false;
    auto place = [&](const File& f) {
        Replaced change{};
        if (!SetAside(f.final, change, error)) return false;
        std::error_code ec;
        fs::rename(f.temporary, f.final, ec);
        change.placed = !ec;
        changes_.push_back(change);
        if (ec) error = f.shown + ": cannot put the file in place: " + ec.message();
        return !ec;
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
        if (ok && f.marker && !f.device) {
            std::error_code ec;
            fs::rename(f.temporary, f.final, ec);
            changes_[markers[marker++]].placed = !ec;
            if (ec) error = f.shown + ": cannot put the file in place: " + ec.message();
            ok = !ec;
        }
    if (!ok) {
        Undo();
        return false;
    }
    std::error_code ec;
    for (const Replaced& c : changes_)
        if (!c.old.empty()) fs::remove(c.old, ec);
    for (const File& f : files_)
        if (f.device) fs::remove(f.temporary, ec);
    changes_.clear();
    committed_ = true;
    return true;
}

std::vector<std::string> StagedFiles::Finals() const {
    std::vector<std::string> finals;
    for (const File& f : files_) finals.push_back(f.shown);
    return finals;
}

}  // namespace extract
