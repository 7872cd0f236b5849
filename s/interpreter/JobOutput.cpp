#include "interpreter/JobOutput.h"

#include "interpreter/InterpreterState.h"
#include "interpreter/ThreadReporting.h"

namespace QorSocketApi {
namespace {
// Output held as pieces of about this size at most.
constexpr std::size_t kPieceSize = 1 << 20;
}  // namespace

void JobOutput::write(OutputPiece::Kind kind, const char* data, std::size_t length) {
    if (length == 0) return;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = true;
        std::size_t taken = length;
        if (limit_ != 0 && kept_ + taken > limit_) {
            taken = limit_ > kept_ ? limit_ - kept_ : 0;
            // Never cut a UTF-8 character in two.
            while (taken > 0 && (static_cast<unsigned char>(data[taken]) & 0xC0) == 0x80) --taken;
            dropped_ += length - taken;
        }
        if (taken == 0) return;
        kept_ += taken;
        // Consecutive writes to one stream travel as one piece, up to a
        // size that keeps a piece's spare capacity small.
        if (!pending_.empty() && pending_.back().kind == kind && pending_.back().text.size() < kPieceSize) {
            pending_.back().text.append(data, taken);
        } else {
            pending_.push_back({kind, std::string(data, taken), 0.0});
        }
        first = !announced_;
        announced_ = true;
    }
    notifyIfFirst(first, data[length - 1] == '\n');
}

void JobOutput::progress(double fraction, std::string text) {
    if (!(fraction >= 0.0)) fraction = 0.0;  // NaN too
    if (fraction > 1.0) fraction = 1.0;
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ = true;
        // Only the latest of several progress reports not yet sent matters.
        if (!pending_.empty() && pending_.back().kind == OutputPiece::Kind::Progress) {
            pending_.back().text = std::move(text);
            pending_.back().fraction = fraction;
        } else {
            pending_.push_back({OutputPiece::Kind::Progress, std::move(text), fraction});
        }
        first = !announced_;
        announced_ = true;
    }
    notifyIfFirst(first, true);
}

void JobOutput::notifyIfFirst(bool first, bool lineEnded) {
    if (first && notify_) notify_(lineEnded);
}

std::vector<OutputPiece> JobOutput::take(std::size_t maxBytes, bool* more) {
    std::vector<OutputPiece> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = 0;
    std::size_t count = 0;
    while (count < pending_.size() && (count == 0 || bytes < maxBytes)) bytes += pending_[count++].text.size();
    if (count == pending_.size()) {
        taken.swap(pending_);
    } else {
        taken.assign(std::make_move_iterator(pending_.begin()),
                     std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(count)));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    *more = !pending_.empty();
    announced_ = *more;
    return taken;
}

bool JobOutput::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

std::uint64_t JobOutput::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::shared_ptr<JobOutput> currentJobOutput() {
    std::lock_guard<std::mutex> lock(resultMutex);
    const ThreadReporting& target = reportingTarget();
    return target.paused ? nullptr : target.output;
}

CurrentJobOutput::CurrentJobOutput(std::shared_ptr<JobOutput> output) {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    own.output.swap(output);
}

CurrentJobOutput::~CurrentJobOutput() {
    ThreadReporting& own = ownReporting();
    std::shared_ptr<JobOutput> ended;
    std::lock_guard<std::mutex> lock(resultMutex);
    own.output.swap(ended);
}

}  // namespace QorSocketApi
