/*
 * Forks one child per run, with its stdout and stderr sent to temporary files, and keeps at most
 * the given number going. The parent alternates between filling free places and waiting for a
 * child to end, then copies out the finished runs that are next in order. Throughout, copied <=
 * finished <= started <= count.
 */
#include "processes.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace extract {
namespace {

struct Child {
    std::FILE* out = nullptr;  // what the run printed, captured in unnamed temporary files
    std::FILE* err = nullptr;
    int answer = -1;  // -1: still running
};

// The rewind is needed because parent and child share one file offset, which the child's writing
// left at the end. Closing the file also deletes it.
void CopyOut(std::FILE* from, std::FILE* to) {
    std::rewind(from);
    char block[65536];
    for (size_t n; (n = std::fread(block, 1, sizeof block, from)) > 0;) std::fwrite(block, 1, n, to);
    std::fflush(to);
    std::fclose(from);
}

// A run ended by a signal has no exit status and counts as 1.
int AnswerOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

}  // namespace

bool RunInProcesses(size_t count, int jobs, const std::function<int(size_t)>& work,
                    const std::function<void(size_t, int)>& done,
                    const std::function<void(const std::string&)>& progress, std::string& error) {
    std::vector<Child> children(count);
    std::map<pid_t, size_t> running;
    size_t started = 0, finished = 0, copied = 0;
    while (copied < count) {
        // Needs jobs of at least 1, since the wait below expects a child to be running.
        while (started < count && running.size() < static_cast<size_t>(jobs)) {
            Child& c = children[started];
            c.out = std::tmpfile();
            c.err = std::tmpfile();
            if (c.out == nullptr || c.err == nullptr) {
                error = std::string("cannot make a temporary file: ") + std::strerror(errno);
                return false;
            }
            // Text still buffered at the fork would be copied into the child and printed a second
            // time from there.
            std::fflush(stdout);
            std::fflush(stderr);
            const pid_t parent = getpid();
            const pid_t pid = fork();
            if (pid < 0) {
                error = std::string("cannot start a process: ") + std::strerror(errno);
                return false;
            }
            if (pid == 0) {
                // A run ends with the tool, and its import child with it, when the tool is killed.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                // Covers a parent that died before prctl took effect, for which no signal would
                // come.
                if (getppid() != parent) _exit(1);
                dup2(fileno(c.out), STDOUT_FILENO);
                dup2(fileno(c.err), STDERR_FILENO);
                const int answer = work(started);
                std::fflush(stdout);
                std::fflush(stderr);
                // _exit leaves out the exit handlers and static destructors inherited from the
                // parent, so the streams are flushed by hand above.
                _exit(answer);
            }
            running[pid] = started++;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot wait for a run: ") + std::strerror(errno);
            return false;
        }
        const auto it = running.find(pid);
        // waitpid(-1) also reports children started elsewhere in the process; those are ignored.
        if (it == running.end()) continue;
        children[it->second].answer = AnswerOf(status);
        running.erase(it);
        ++finished;
        progress(std::to_string(finished) + "/" + std::to_string(count) + " done");
        // If run 2 ends before 0 and 1, nothing is copied yet; once 0 and 1 have ended, this loop
        // copies all that are ready in one go.
        for (; copied < count && children[copied].answer >= 0; ++copied) {
            progress("");
            CopyOut(children[copied].out, stdout);
            CopyOut(children[copied].err, stderr);
            done(copied, children[copied].answer);
            if (finished < count) progress(std::to_string(finished) + "/" + std::to_string(count) + " done");
        }
    }
    return true;
}

}  // namespace extract
