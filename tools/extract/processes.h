// Several runs at once, each in a process of its own, replayed in order: what each printed on
// stdout and stderr is copied out once every run before it has been copied, so that the output
// reads as that of the runs one after the other.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace extract {

// Runs work(0) .. work(count - 1), at most `jobs` at once, each in a forked process whose exit
// status is work's answer (0 to 255). After run i's output has been copied out, done(i, answer)
// is called in the parent, in order. While runs are under way, `progress` gets "k/count done"
// texts. Answers false with a message when a process cannot be started or waited for.
bool RunInProcesses(size_t count, int jobs, const std::function<int(size_t)>& work,
                    const std::function<void(size_t, int)>& done,
                    const std::function<void(const std::string&)>& progress, std::string& error);

}  // namespace extract
