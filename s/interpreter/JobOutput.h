// What a session's job writes while it runs: its script's stdout and stderr,
// the text host commands add (QorOutput) and progress reports
// (QorProgress), in the order written. The interpreter's thread (or a host
// thread that reports) adds to it; the network thread takes what has
// accumulated and sends it as output packets. Everything beyond the job's
// output limit is counted and dropped, so that a job that writes without end
// holds at most the limit in memory, however slowly its client reads.
//
// Thread safety: every member function may be called from any thread; the
// pending text and the counts are guarded by mutex_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QorSocketApi {

struct OutputPiece {
    enum class Kind : std::uint8_t { Stdout, Stderr, Progress };
    Kind kind;
    std::string text;       // UTF-8
    double fraction = 0.0;  // Progress: from 0 to 1
};

class JobOutput {
public:
    // limit: bytes of output kept at most (0: no limit). notify: called (on
    // the thread that writes, outside any lock) when output arrives and none
    // was waiting to be taken, with whether it ends a line (or is progress);
    // the owner then takes it, now or a little later.
    using Notify = std::function<void(bool lineEnded)>;
    JobOutput(std::size_t limit, Notify notify) : limit_(limit), notify_(std::move(notify)) {}

    void write(OutputPiece::Kind kind, const char* data, std::size_t length);
    void progress(double fraction, std::string text);

    // Takes what has accumulated, whole pieces up to about maxBytes (at
    // least one piece); more tells whether some is left, which the owner
    // takes later without being notified again. Network thread.
    std::vector<OutputPiece> take(std::size_t maxBytes, bool* more);
    // Bytes dropped beyond the limit so far.
    std::uint64_t dropped() const;
    // True once anything was written or reported.
    bool written() const;

private:
    void notifyIfFirst(bool first, bool lineEnded);

    const std::size_t limit_;
    const Notify notify_;
    mutable std::mutex mutex_;
    std::vector<OutputPiece> pending_;  // guarded by mutex_
    std::size_t kept_ = 0;              // guarded by mutex_: bytes accepted so far
    std::uint64_t dropped_ = 0;         // guarded by mutex_
    bool announced_ = false;            // guarded by mutex_: notify_ called and pending_ not yet taken
    bool written_ = false;              // guarded by mutex_
};

// The output of the session job that runs now, or null; null too while the
// module serves the host's own events inside the job, so that what a host
// handler reports there (QorOutput, QorProgress) stays the host's. Any
// thread (host commands may report from a thread of their own).
std::shared_ptr<JobOutput> currentJobOutput();

// Interpreter's thread: makes output the current job output for the
// guard's life.
class CurrentJobOutput {
public:
    explicit CurrentJobOutput(std::shared_ptr<JobOutput> output);
    ~CurrentJobOutput();
    CurrentJobOutput(const CurrentJobOutput&) = delete;
    CurrentJobOutput& operator=(const CurrentJobOutput&) = delete;
};

}  // namespace QorSocketApi
