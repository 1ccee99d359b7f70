/*
 * Records on disk which files a commit of several outputs replaces or removes, so that an
 * interrupted commit can be carried to one consistent end. WriteJournal puts the same text into
 * every copy path, and RemoveJournal deletes those copies again. RecoverCommit parses one copy and
 * decides by the staged files: if one still exists the commit is rolled back, otherwise it is
 * completed. The journal therefore has to be in place before the first file is moved, and staged
 * files must not be deleted while a copy remains.
 */
#include "commit_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <system_error>

namespace extract {
namespace {

namespace fs = std::filesystem;

// The reader compares this byte for byte, so a journal with any other header is ignored by
// recovery.
constexpr char kHeader[] = "vantrel-extract commit journal 1\n";

// Each name as its length, a space and its bytes: a name may hold any byte, a line feed included.
void PutName(std::string& text, const std::string& name) { text += std::to_string(name.size()) + " " + name; }

// An entry that replaces a.obj becomes "E 5 a.obj 5 a.tmp 5 a.old", with '-' in place of 'E' when
// no earlier file stood there. An empty staged name, written as "0 ", marks a removal. The counts
// come first because a line feed may be part of a name and cannot end a list.
std::string JournalText(const Journal& journal) {
    std::string text = kHeader;
    text += "copies " + std::to_string(journal.copies.size()) + "\n";
    for (const std::string& copy : journal.copies) {
        PutName(text, copy);
        text += "\n";
    }
    text += "entries " + std::to_string(journal.entries.size()) + "\n";
    for (const JournalEntry& e : journal.entries) {
        text += e.earlier ? "E " : "- ";
        PutName(text, e.final);
        text += " ";
        PutName(text, e.staged);
        text += " ";
        PutName(text, e.old);
        text += "\n";
    }
    return text;
}

// Reads what JournalText wrote; none for anything else.
class JournalReader {
public:
    explicit JournalReader(std::string text) : text_(std::move(text)) {}

    // Works once per reader, since at_ only moves forward. The first mismatch gives up the whole
    // journal, so recovery never acts on part of one.
    std::optional<Journal> Read() {
        Journal j;
        if (!Literal(kHeader)) return std::nullopt;
        const std::optional<size_t> copies = Count("copies ");
        if (!copies) return std::nullopt;
        for (size_t i = 0; i < *copies; ++i) {
            std::optional<std::string> copy = Name();
            if (!copy || !Literal("\n")) return std::nullopt;
            j.copies.push_back(std::move(*copy));
        }
        const std::optional<size_t> entries = Count("entries ");
        if (!entries) return std::nullopt;
        for (size_t i = 0; i < *entries; ++i) {
            JournalEntry e;
            if (Literal("E ")) e.earlier = true;
            else if (!Literal("- ")) return std::nullopt;
            // Each name is read only if the one before it succeeded, so testing old covers all
            // three. An empty staged name is valid, but an empty final or old name is not.
            std::optional<std::string> final = Name(), staged, old;
            if (final && Literal(" ")) staged = Name();
            if (staged && Literal(" ")) old = Name();
            if (!old || !Literal("\n") || final->empty() || old->empty()) return std::nullopt;
            e.final = std::move(*final);
            e.staged = std::move(*staged);
            e.old = std::move(*old);
            j.entries.push_back(std::move(e));
        }
        if (at_ != text_.size()) return std::nullopt;
        return j;
    }

private:
    // Moves on only after a match, which is what lets Read try "E " and then "- " at the same
    // place.
    bool Literal(const char* literal) {
        const size_t length = std::strlen(literal);
        if (text_.compare(at_, length, literal) != 0) return false;
        at_ += length;
        return true;
    }

    std::optional<size_t> Number() {
        size_t value = 0, digits = 0;
        // Twelve digits at most keep the value below 10^12, so a 64-bit size_t cannot overflow; a
        // thirteenth digit stays unread and fails the literal expected next.
        for (; at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && digits < 12; ++at_, ++digits)
            value = value * 10 + static_cast<size_t>(text_[at_] - '0');
        if (digits == 0) return std::nullopt;
        return value;
    }

    std::optional<size_t> Count(const char* label) {
        if (!Literal(label)) return std::nullopt;
        const std::optional<size_t> n = Number();
        // Each listed item takes more than one byte, so a count above the text's size cannot be
        // genuine.
        if (!n || !Literal("\n") || *n > text_.size()) return std::nullopt;
        return n;
    }

    std::optional<std::string> Name() {
        const std::optional<size_t> length = Number();
        // at_ never passes the end, so the subtraction cannot wrap, whereas adding the length to
        // at_ could.
        if (!length || !Literal(" ") || *length > text_.size() - at_) return std::nullopt;
        std::string name = text_.substr(at_, *length);
        at_ += *length;
        return name;
    }

    std::string text_;
    size_t at_ = 0;
};

bool Exists(const std::string& path) {
    std::error_code ec;
    // The link itself is looked at, so a dangling symbolic link counts as existing. A path whose
    // status cannot be read counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

// The folder's entry for a file renamed into it or out of it on the disk, not only in memory.
void FlushFolder(const std::string& path) {
    // A bare file name has no parent path and lies in the current folder. Failures are ignored
    // here, so the flush is best effort.
    const fs::path folder = fs::path(path).parent_path();
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool WriteCopy(const std::string& path, const std::string& text, std::string& error) {
    // The text goes to a side file that is renamed over the path once complete, so a crash midway
    // leaves no partial journal under the real name.
    const std::string writing = path + "-new";
    const int fd = open(writing.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        // write may take fewer bytes than asked, so the loop continues from what is done; a result
        // of 0 counts as failure rather than looping forever.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    const int saved = errno;
    // The contents are flushed before the rename, so the real name does not come to point at data
    // that is not yet on the disk.
    if (fd >= 0 && (fsync(fd) != 0 || close(fd) != 0)) ok = false;
    if (ok && std::rename(writing.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = path + ": cannot write the commit's journal: " + std::strerror(saved ? saved : errno);
        std::error_code ec;
        fs::remove(writing, ec);
        return false;
    }
    FlushFolder(path);
    return true;
}

// A file that is already gone is no error, which lets recovery repeat steps an earlier run had
// done.
void Remove(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void Rename(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
}

}  // namespace

// All copies or none: when one fails, those already written are removed again. The callback runs
// after each copy that is in place.
bool WriteJournal(const Journal& journal, void (*written)(), std::string& error) {
    const std::string text = JournalText(journal);
    for (size_t i = 0; i < journal.copies.size(); ++i) {
        if (!WriteCopy(journal.copies[i], text, error)) {
            for (size_t k = 0; k < i; ++k) Remove(journal.copies[k]);
            return false;
        }
        written();
    }
    return true;
}

void RemoveJournal(const Journal& journal, void (*removed)()) {
    for (const std::string& copy : journal.copies) {
        Remove(copy);
        removed();
    }
}

// Returns "" and touches nothing when the file cannot be opened or parsed, otherwise which way the
// commit was settled.
std::string RecoverCommit(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::optional<Journal> journal;
    if (in) journal = JournalReader(std::string(std::istreambuf_iterator<char>(in), {})).Read();
    if (!journal) return {};
    bool staged = false;
    // A staged file disappears when it is renamed to its final name. With two entries, one renamed
    // and one still staged, the commit stopped midway and is undone; a journal of removals alone
    // has no staged files and is finished.
    for (const JournalEntry& e : journal->entries) staged = staged || (!e.staged.empty() && Exists(e.staged));
    if (staged) {
        // Undone: an earlier file set aside goes back (over the new one, if that was put in
        // place); a new file put in place where none stood goes.
        for (auto e = journal->entries.rbegin(); e != journal->entries.rend(); ++e) {
            // The final file is deleted only if it is the commit's own: its staged file is gone
            // and nothing stood there before. If an earlier file existed but was not set aside,
            // the final name still holds that file and is left alone.
            if (Exists(e->old)) Rename(e->old, e->final);
            else if (!e->staged.empty() && !e->earlier && !Exists(e->staged)) Remove(e->final);
        }
    } else {
        // Finished: what the commit removes goes, and so do the earlier files set aside.
        for (const JournalEntry& e : journal->entries) {
            // A removal whose earlier file was not yet set aside still has it under the final
            // name; once set aside, deleting the old name is enough.
            if (e.staged.empty() && e.earlier && !Exists(e.old)) Remove(e.final);
            Remove(e.old);
        }
    }
    // The decision rests on the staged files, so they go only once no copy of the journal is left
    // to take it again.
    for (const std::string& copy : journal->copies) Remove(copy);
    // The journal that was read goes too, even if its own list does not name this path.
    Remove(path);
    for (const JournalEntry& e : journal->entries)
        if (!e.staged.empty()) Remove(e.staged);
    return staged ? "undone" : "finished";
}

}  // namespace extract
