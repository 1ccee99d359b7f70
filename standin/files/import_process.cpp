// The import child process: its limits, what it sends through its pipe, and how the parent
// watches it and takes the scene over.
//
// The child sends frames of a kind byte, an 8-byte length and that many bytes: any number of
// progress frames (a float), then one answer: the scene as a scene stream, a message, or word that
// it ran out of memory.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "import_here.h"
#include "model_import.h"
#include "scene_transfer.h"

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ADDRESS_SANITIZER 1
#endif
#endif

namespace standin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGigabyte = 1e9;
constexpr size_t kFrameHead = 9;
constexpr uint64_t kMaxMessageBytes = 1 << 20;
// Generous, since a false stall throws away a good import: importers such as IFC read for seconds
// without a word, and far longer in a sanitizer build on a busy machine.
constexpr double kStallSeconds = 10, kStallSecondsPerMb = 3;
constexpr auto kWatchInterval = std::chrono::milliseconds(100);
// The child sends a progress frame when assimp's share changes, and at most this long apart
// while assimp repeats itself.
constexpr auto kProgressRepeat = std::chrono::milliseconds(100);

enum FrameKind : char { kProgressFrame = 'p', kSceneFrame = 's', kErrorFrame = 'e', kMemoryFrame = 'm' };
enum ChildExit { kSent = 0, kNotSent = 1, kOrphaned = 4, kOutOfMemory = 5 };

std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

bool ParseLimit(const std::string& text, double max, const char* unit, double& value, std::string* why) {
    double parsed = 0;
    const char* end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, parsed, std::chars_format::fixed);
    const bool number = !text.empty() && failure == std::errc() && stop == end;
    if (number && parsed > 0 && parsed <= max) {
        value = parsed;
        return true;
    }
    if (why) *why = "\"" + text + "\" is not " + unit + " (a decimal number above 0 and at most " + Number(max) + ")";
    return false;
}

uint64_t PhysicalMemoryBytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
}

// Field `field` (0: all mappings, 1: resident) of /proc/PID/statm, in bytes; 0 when unknown.
uint64_t StatmBytes(const char* process, int field) {
    const std::string path = std::string("/proc/") + process + "/statm";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return 0;
    unsigned long long pages[2] = {0, 0};
    const int read = std::fscanf(file, "%llu %llu", &pages[0], &pages[1]);
    std::fclose(file);
    return read == 2 ? pages[field] * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Three digits at most: the size of a limit, not its last bit.
std::string Rounded(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// ---- the child

bool WriteAll(int fd, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void FrameHead(char (&head)[kFrameHead], FrameKind kind, uint64_t size) {
    head[0] = kind;
    std::memcpy(head + 1, &size, sizeof size);
}

bool SendFrame(int fd, FrameKind kind, std::string_view payload) {
    char head[kFrameHead];
    FrameHead(head, kind, payload.size());
    return WriteAll(fd, head, sizeof head) && WriteAll(fd, payload.data(), payload.size());
}

// Hands a large array to the pipe by reference to its pages, without copying it (vmsplice),
// where the system allows, else by writing it. The pages must stay as they are until the reader
// has taken them: the child ends without freeing anything once the scene is sent.
bool SpliceAll(int fd, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        iovec piece{const_cast<char*>(at), size};
        const ssize_t n = ::vmsplice(fd, &piece, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return WriteAll(fd, at, size);
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Small pieces of the scene stream gather in a buffer; large arrays go to the pipe as they lie.
class BufferedPipe {
public:
    explicit BufferedPipe(int fd) : fd_(fd) { buffer_.reserve(kSize); }
    bool Put(const void* bytes, size_t size) {
        if (buffer_.size() + size <= kSize) {
            buffer_.insert(buffer_.end(), static_cast<const char*>(bytes), static_cast<const char*>(bytes) + size);
            return true;
        }
        return Flush() && (size >= kSize ? SpliceAll(fd_, bytes, size) : Put(bytes, size));
    }
    bool Flush() {
        const bool ok = WriteAll(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }

    static constexpr size_t kSize = 1 << 16;

private:
    int fd_;
    std::vector<char> buffer_;
};

// The made arrays' pieces are copied, as they are made over again in one buffer.
static_assert(kMadePieceBytes < BufferedPipe::kSize);

bool SendScene(int fd, const SceneContents& contents, const MadeArrays& made) {
    char head[kFrameHead];
    FrameHead(head, kSceneFrame, SceneStreamBytes(contents, &made));
    BufferedPipe pipe(fd);
    return pipe.Put(head, sizeof head) &&
           WriteSceneStream(
               contents, [&pipe](const void* bytes, size_t n) { return pipe.Put(bytes, n); }, &made) &&
           pipe.Flush();
}

int gAnswerPipe = -1;

// A failed allocation in the child means it hit its memory limit (or asked for more than any
// limit allows): it says so and ends, without unwinding through assimp.
void OnOutOfMemory() {
    char head[kFrameHead];
    FrameHead(head, kMemoryFrame, 0);
    WriteAll(gAnswerPipe, head, sizeof head);
    _exit(kOutOfMemory);
}

// The address space the child may reach: what it has now (its copy of the parent) and the import's share.
void LimitAddressSpace(uint64_t importBytes) {
#ifndef VANTREL_ADDRESS_SANITIZER
    const uint64_t now = StatmBytes("self", 0);
    const rlim_t limit = static_cast<rlim_t>(std::min<uint64_t>(now + importBytes, RLIM_INFINITY - 1));
    rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_AS, &bound);
#else
    (void)importBytes;  // the parent's check of resident memory bounds it
#endif
}

// The child's side: ends with its parent, bounds its memory, imports into a scene of its own and
// sends the result. It ends without running destructors or exit handlers of the parent's program.
[[noreturn]] void ImportInChild(const std::string& path, const ImportSettings& settings, int fd, pid_t parent,
                                uint64_t memoryBytes) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(kOrphaned);  // the parent ended before the line above
    gAnswerPipe = fd;
    LimitAddressSpace(memoryBytes);
    std::set_new_handler(OnOutOfMemory);
    bool sent = false;
    try {
        float lastShare = -1;
        Clock::time_point lastSent{};
        const ImportProgress progress = [&](float share) {
            const Clock::time_point now = Clock::now();
            if (share == lastShare && now - lastSent < kProgressRepeat) return;
            lastShare = share;
            lastSent = now;
            SendFrame(fd, kProgressFrame, std::string_view(reinterpret_cast<const char*>(&share), sizeof share));
        };
        progress(0);  // a first sign of life: from here on, the stall rule holds
        Scene scene;
        SceneContents contents;
        MadeArrays made;  // the scene's large arrays, made as they are sent
        std::string why;
        sent = ImportHere(path, settings, scene, &contents, &why, progress, &made) ? SendScene(fd, contents, made)
                                                                                   : SendFrame(fd, kErrorFrame, why);
        _exit(sent ? kSent : kNotSent);  // before the scene goes: the pipe may still hold its pages
    } catch (const std::exception& e) {
        sent = SendFrame(fd, kErrorFrame, path + ": cannot import the model: " + e.what());
    }
    _exit(sent ? kSent : kNotSent);
}

// ---- the parent

// The read end of the child's pipe, read under the import's limits: the whole time, the stall
// rule (from the child's first frame on) and the child's resident memory.
class ChildPipe {
public:
    enum class Stop { kNone, kClosed, kTimedOut, kStalled, kTooBig };

    ChildPipe(int fd, pid_t child, double seconds, double stallSeconds, uint64_t residentLimit)
        : fd_(fd),
          child_(std::to_string(child)),
          deadline_(Clock::now() + Span(seconds)),
          stall_(Span(stallSeconds)),
          residentLimit_(residentLimit) {
        buffer_.resize(kBufferSize);
    }

    // Fills `size` bytes; false when the pipe closed first or a limit stopped the reading.
    bool Read(void* to, size_t size) {
        char* at = static_cast<char*>(to);
        while (size > 0) {
            if (begin_ == end_) {
                if (!Wait()) return false;
                const bool direct = size >= kBufferSize;  // a large array goes straight to its place
                const ssize_t n = ::read(fd_, direct ? at : buffer_.data(), direct ? size : kBufferSize);
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (n <= 0) return Stopped(Stop::kClosed);
                heard_ = true;
                lastHeard_ = Clock::now();
                if (direct) {
                    at += n;
                    size -= static_cast<size_t>(n);
                    continue;
                }
                begin_ = 0;
                end_ = static_cast<size_t>(n);
            }
            const size_t n = std::min(size, end_ - begin_);
            std::memcpy(at, buffer_.data() + begin_, n);
            begin_ += n;
            at += n;
            size -= n;
        }
        return true;
    }

    Stop stop() const { return stop_; }
    double stallSeconds() const { return std::chrono::duration<double>(stall_).count(); }

private:
    static constexpr size_t kBufferSize = 1 << 16;

    static Clock::duration Span(double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    bool Stopped(Stop why) {
        stop_ = why;
        return false;
    }

    // Waits until the pipe has bytes or an end, checking the limits in between.
    bool Wait() {
        for (;;) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline_) return Stopped(Stop::kTimedOut);
            if (heard_ && now - lastHeard_ >= stall_) return Stopped(Stop::kStalled);
            if (residentLimit_ > 0 && StatmBytes(child_.c_str(), 1) > residentLimit_) return Stopped(Stop::kTooBig);
            Clock::time_point until = std::min(deadline_, now + kWatchInterval);
            if (heard_) until = std::min(until, lastHeard_ + stall_);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait, 0)));
            if (ready < 0 && errno != EINTR) return Stopped(Stop::kClosed);
            if (ready > 0) return true;
        }
    }

    int fd_;
    std::string child_;
    Clock::time_point deadline_;
    Clock::duration stall_;
    uint64_t residentLimit_;
    bool heard_ = false;
    Clock::time_point lastHeard_{};
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
    Stop stop_ = Stop::kNone;
};

enum class Answer { kScene, kRefused, kBadScene, kOutOfMemory, kNone };

// Reads frames up to the child's answer, handing progress on as it comes. The scene goes
// straight from the pipe into its arrays.
Answer ReceiveAnswer(ChildPipe& pipe, const ImportProgress& progress, Scene& scene, SceneContents* contents,
                     std::string& message) {
    for (;;) {
        char head[kFrameHead];
        if (!pipe.Read(head, sizeof head)) return Answer::kNone;
        uint64_t size = 0;
        std::memcpy(&size, head + 1, sizeof size);
        switch (head[0]) {
        case kProgressFrame: {
            float share = 0;
            if (size != sizeof share || !pipe.Read(&share, sizeof share)) return Answer::kNone;
            if (progress) progress(share);
            break;
        }
        case kErrorFrame:
            if (size > kMaxMessageBytes) return Answer::kNone;
            message.assign(size, '\0');
            return pipe.Read(message.data(), size) ? Answer::kRefused : Answer::kNone;
        case kMemoryFrame: return Answer::kOutOfMemory;
        case kSceneFrame: {
            const ByteSource source = [&pipe](void* bytes, size_t n) { return pipe.Read(bytes, n); };
            if (ReadSceneStream(source, size, scene, contents, &message)) return Answer::kScene;
            return pipe.stop() == ChildPipe::Stop::kNone ? Answer::kBadScene : Answer::kNone;
        }
        default: return Answer::kNone;  // not a frame this side knows
        }
    }
}

// Waits for a child that has handed its scene over and been killed. Its end takes as long as the
// system needs to free its memory, a good part of a second for a large model, which the caller
// need not wait for: a thread waits instead (or this one, where no thread can start). The next
// import joins that thread before it forks, as a fork while another thread allocates may leave
// the new child's allocator locked (AddressSanitizer's is not safe to fork beside a thread).
std::mutex gReaperLock;
std::thread* gReaper = nullptr;  // never destroyed: a thread still waiting at the end just ends with the process

void JoinReaper() {
    const std::lock_guard<std::mutex> lock(gReaperLock);
    if (gReaper == nullptr) return;
    gReaper->join();
    delete gReaper;
    gReaper = nullptr;
}

void ReapInBackground(pid_t child) {
    const auto reap = [child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    };
    JoinReaper();
    const std::lock_guard<std::mutex> lock(gReaperLock);
    try {
        gReaper = new std::thread(reap);
    } catch (const std::exception&) {
        reap();
    }
}

uint64_t FileBytes(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

bool ParseImportSeconds(const std::string& text, double& seconds, std::string* why) {
    return ParseLimit(text, kMaxImportSeconds, "a number of seconds", seconds, why);
}

bool ParseImportMemoryGb(const std::string& text, double& gigabytes, std::string* why) {
    return ParseLimit(text, kMaxImportMemoryGb, "a number of GB", gigabytes, why);
}

bool ImportLimitsFromEnvironment(ImportLimits& limits, std::string* error) {
    const struct {
        const char* variable;
        bool (*parse)(const std::string&, double&, std::string*);
        double ImportLimits::*limit;
    } settings[] = {{"VANTREL_IMPORT_TIMEOUT", ParseImportSeconds, &ImportLimits::seconds},
                    {"VANTREL_IMPORT_MEMORY", ParseImportMemoryGb, &ImportLimits::memoryGb}};
    for (const auto& s : settings) {
        const char* value = std::getenv(s.variable);
        std::string why;
        if (value && !s.parse(value, limits.*s.limit, &why)) {
            if (error) *error = std::string(s.variable) + ": " + why;
            return false;
        }
    }
    return true;
}

uint64_t ImportMemoryBytes(const ImportLimits& limits) {
    if (limits.memoryGb > 0) return static_cast<uint64_t>(limits.memoryGb * kGigabyte);
    return PhysicalMemoryBytes() / 2;
}

double ImportStallSeconds(uint64_t fileBytes) {
    return kStallSeconds + kStallSecondsPerMb * static_cast<double>(fileBytes) / 1e6;
}

bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress) {
    ImportLimits limits;
    std::string why;
    if (!ImportLimitsFromEnvironment(limits, &why)) {
        if (error) *error = path + ": cannot import the model: " + why;
        return false;
    }
    return ImportModel(path, scene, contents, error, progress, limits);
}

bool ImportModel(const std::string& path, Scene& scene, SceneContents* contents, std::string* error,
                 const ImportProgress& progress, const ImportLimits& limits, const ImportSettings& settings) {
    const auto fail = [&](const std::string& why) {
        if (error) *error = path + ": cannot import the model: " + why;
        return false;
    };
    const uint64_t memoryBytes = ImportMemoryBytes(limits);
    const double stallSeconds = limits.stallSeconds > 0 ? limits.stallSeconds : ImportStallSeconds(FileBytes(path));
    JoinReaper();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("no pipe to an import process: ") + std::strerror(errno));
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // fewer, larger reads of the scene; the default works too
    const uint64_t resident = StatmBytes("self", 1);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(std::string("no import process: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(fds[0]);
        ImportInChild(path, settings, fds[1], parent, memoryBytes);
    }
    ::close(fds[1]);
    ChildPipe pipe(fds[0], child, limits.seconds, stallSeconds, resident + memoryBytes);
    std::string message;
    const Answer answer = ReceiveAnswer(pipe, progress, scene, contents, message);
    ::close(fds[0]);
    if (pipe.stop() != ChildPipe::Stop::kClosed) ::kill(child, SIGKILL);  // stopped, or done and about to end
    if (answer == Answer::kScene) {
        ReapInBackground(child);
        return true;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    switch (answer) {
    case Answer::kScene: return true;
    case Answer::kRefused:
        if (error) *error = message;
        return false;
    case Answer::kBadScene: return fail("the imported scene does not read back: " + message);
    case Answer::kOutOfMemory: break;
    case Answer::kNone:
        switch (pipe.stop()) {
        case ChildPipe::Stop::kTimedOut:
            return fail("the import did not finish within " + Number(limits.seconds) +
                        " s (VANTREL_IMPORT_TIMEOUT sets the limit in seconds)");
        case ChildPipe::Stop::kStalled:
            return fail("the import made no progress for " + Rounded(pipe.stallSeconds()) +
                        " s (assimp is taken to have stalled after " + Number(kStallSeconds) + " s and " +
                        Number(kStallSecondsPerMb) + " s more per MB of the file)");
        case ChildPipe::Stop::kTooBig: break;
        default:
            if (WIFSIGNALED(status))
                return fail("the importer crashed (signal " + std::to_string(WTERMSIG(status)) + ")");
            if (WIFEXITED(status) && WEXITSTATUS(status) == kOutOfMemory) break;
            return fail("the import process ended without an answer");
        }
        break;
    }
    return fail("the import needed more than " + Rounded(static_cast<double>(memoryBytes) / kGigabyte) +
                " GB (VANTREL_IMPORT_MEMORY sets the limit in GB)");
}

}  // namespace standin
