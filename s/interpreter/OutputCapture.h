// The standard channels of an interpreter while a session's job runs in it:
// what the script writes to stdout and stderr goes to the job's output (and,
// when asked, on to where it went before), and reads from stdin see end of
// file, so that no remote script can hold the host's thread waiting for a
// terminal. Done with Tcl's channel stacking, as `chan push` does: a thin
// channel of ours sits on top of each standard channel for the job's time,
// so every interpreter that shares the channels (child interpreters too)
// writes through it.
//
// What a caller may rely on once the capture has ended, on every path (an
// error or a cancellation of the script, a throw while it is being set up):
// - the module's layer is off each channel, removed by identity: layers the
//   script stacked and left stay, and the module's layer under them passes
//   everything through (and is removed as soon as it is on top again);
// - every generic option of each channel (-blocking, -buffering,
//   -buffersize, -encoding, -eofchar, -translation) is as it was before;
// - the standard channels are Tcl's again (Tcl_GetStdChannel).
// While it runs, the channels keep their names `stdin`, `stdout` and
// `stderr` (`chan names`), output reaches the job as the characters the
// script wrote whatever -encoding the script gives the channel, and what
// passes through (echo, or a host handler's output while the module serves
// the host's events inside the script) goes to the channel right below the
// module's layer, in the encoding the host's channel had.
//
// Interpreter's thread.
#pragma once

#include <tcl.h>

#include <memory>

#include "interpreter/JobOutput.h"

namespace QorSocketApi {

class OutputCapture {
public:
    // echo: what is captured also goes to the channel below.
    OutputCapture(Tcl_Interp* interp, std::shared_ptr<JobOutput> output, bool echo);
    // Undoes the capture (see above); the interpreter's result is kept.
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // The capture of one standard channel.
    class Stream;

private:
    Tcl_Interp* interp_;
    std::unique_ptr<Stream> streams_[3];  // stdin, stdout, stderr; null: not captured
};

}  // namespace QorSocketApi
