// The journal of one commit of staged files: what the commit is about to change, written into
// every folder it changes before it moves the first file. A run killed part-way through its commit
// leaves the journal behind; the next run that stages into any of those folders finds it and
// brings the files back to one whole set, never a mix of old and new files:
//   - while any new file is still staged, the commit had not reached its end: every earlier file
//     goes back where it was and every new file that had been put in place goes;
//   - once every new file is in place (result.json, put in place last, among them), the commit
//     had reached its end: the earlier files set aside, and those the commit removes, go.
// Either way the journal's copies go next, then what the killed run had staged.
//
// The journal is a small text, written under a temporary name, flushed to the disk and renamed
// into place (the folder flushed too), so that it is there whole or not at all.
#pragma once

#include <string>
#include <vector>

namespace extract {

// One file a commit changes. Paths are absolute, so that a run in another folder finds them.
struct JournalEntry {
    std::string final;     // where the file goes
    std::string staged;    // the new file's staged name; empty for an earlier file the commit removes
    std::string old;       // the name the earlier file is set aside under while the commit runs
    bool earlier = false;  // a file stood at final when the journal was written
};

struct Journal {
    std::vector<JournalEntry> entries;
    // Every copy of the journal, one per folder the entries are in. The first is in the folder of
    // the first entry with a staged file: while the copies are written no file has moved yet, so a
    // run that finds only that one still finds a staged file beside it and puts the earlier set back.
    std::vector<std::string> copies;
};

// A copy's name ends in kJournalSuffix; while it is written, in kJournalWritingSuffix.
inline constexpr char kJournalSuffix[] = ".journal";
inline constexpr char kJournalWritingSuffix[] = ".journal-new";

// Writes each copy; `written` is called after each one. False with a message when a copy cannot
// be written (the copies written are removed again).
bool WriteJournal(const Journal& journal, void (*written)(), std::string& error);

// Removes every copy; `removed` is called after each one.
void RemoveJournal(const Journal& journal, void (*removed)());

// Finishes or undoes the commit whose journal copy is at `path`, as above. Answers what it did for
// a note ("undone" or "finished"); empty, leaving every file as it is, for a journal it cannot
// read.
std::string RecoverCommit(const std::string& path);

}  // namespace extract
