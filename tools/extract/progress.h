// Progress of the long steps of a run (imports, writes) on stderr: one line, rewritten in place,
// and only when stderr is a terminal, so that logs and pipes see nothing of it.
#pragma once

#include <cstdio>
#include <string>

namespace extract {

class Progress {
public:
    // Shown on `out` when `shown`; otherwise every call does nothing.
    Progress(std::FILE* out, bool shown) : out_(out), shown_(shown) {}

    // A new step, "vantrel-extract: <what>".
    void Step(const std::string& what);
    // The share of the step done, 0 to 1, shown as a whole percentage (redrawn when that changes).
    void Share(double done);
    // Takes the line away; call before anything else is printed to the terminal.
    void Clear();

private:
    void Draw(const std::string& line);

    std::FILE* out_;
    bool shown_;
    std::string step_;
    int percent_ = -1;
    size_t covered_ = 0;  // how much of the line may hold text
};

// The run's progress on stderr, shown when stderr is a terminal.
Progress& RunProgress();

}  // namespace extract
