// The standard channels of an interpreter while a session's job runs in it:
// what the script writes to stdout and stderr goes to the job's output (and,
// when asked, on to where it went before), and reads from stdin see end of
// file, so that no remote script can hold the host's thread waiting for a
// terminal. Done with Tcl's channel stacking, as `chan push` does: a thin
// channel of ours sits on top of each standard channel for the job's time,
// so every interpreter that shares the channels (child interpreters too)
// writes through it, and the channels are as they were afterwards.
//
// While the module serves the host's own events inside the script, the
// channels pass everything through untouched: a host handler's output is the
// host's.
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
    // Takes the channels of ours off again (unless the script closed them).
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    struct Layer;

private:
    Tcl_Interp* interp_;
    std::unique_ptr<Layer> layers_[3];  // stdin, stdout, stderr
};

}  // namespace QorSocketApi
