#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace extract {

void Progress::Step(const std::string& what) {
    if (!shown_) return;
    step_ = "vantrel-extract: " + what;
    percent_ = -1;
    Draw(step_);
}

void Progress::Share(double done) {
    if (!shown_ || step_.empty() || !(done >= 0)) return;
    const int percent = static_cast<int>(std::floor(std::min(done, 1.0) * 100));
    if (percent == percent_) return;
    percent_ = percent;
    Draw(step_ + " " + std::to_string(percent) + "%");
}

void Progress::Clear() {
    if (!shown_ || covered_ == 0) return;
    std::fprintf(out_, "\r%*s\r", static_cast<int>(covered_), "");
    std::fflush(out_);
    covered_ = 0;
    step_.clear();
}

// Spaces over the rest of a longer earlier line, so that no escape sequences are needed. The
// width to cover is the longest line of the step, its share included, as the share may have been
// drawn by an import running in a process of its own.
void Progress::Draw(const std::string& line) {
    const size_t pad = covered_ > line.size() ? covered_ - line.size() : 0;
    std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
    if (pad > 0) std::fprintf(out_, "\r%s", line.c_str());
    std::fflush(out_);
    covered_ = std::max(line.size(), step_.size() + std::string(" 100%").size());
}

Progress& RunProgress() {
    static Progress progress(stderr, isatty(STDERR_FILENO) == 1);
    return progress;
}

}  // namespace extract
