#include "interpreter/OutputCapture.h"

#include <atomic>
#include <string>

#include "interpreter/InterpreterState.h"

namespace QorSocketApi {

// One channel of ours stacked on a standard channel.
struct OutputCapture::Layer {
    Tcl_Channel below = nullptr;  // the standard channel as the interpreter had it
    Tcl_Channel self = nullptr;   // ours, on top of it
    std::shared_ptr<JobOutput> output;
    OutputPiece::Kind kind = OutputPiece::Kind::Stdout;
    bool echo = false;
    bool closed = false;  // Tcl closed ours (the script closed or popped the channel)
    std::string buffering;  // the channel's options before, restored after
    std::string encoding;
};

namespace {

using Layer = OutputCapture::Layer;

// The module serves the host's events inside the script: the host's own
// handlers read and write the real channels.
bool passingThrough() { return reportingPaused.load(std::memory_order_relaxed); }

int closeLayer(ClientData data, Tcl_Interp*) {
    static_cast<Layer*>(data)->closed = true;
    return 0;
}

int inputLayer(ClientData data, char* buffer, int toRead, int* errorCode) {
    auto* layer = static_cast<Layer*>(data);
    *errorCode = 0;
    if (!passingThrough()) return 0;  // end of file for the remote script
    const int count = Tcl_ReadRaw(layer->below, buffer, toRead);
    if (count < 0) *errorCode = Tcl_GetErrno();
    return count;
}

int outputLayer(ClientData data, const char* buffer, int toWrite, int* errorCode) {
    auto* layer = static_cast<Layer*>(data);
    *errorCode = 0;
    if (toWrite <= 0) return 0;
    const bool through = passingThrough();
    if (!through) layer->output->write(layer->kind, buffer, static_cast<std::size_t>(toWrite));
    if (through || layer->echo) {
        if (Tcl_WriteRaw(layer->below, buffer, toWrite) < 0 && through) {
            *errorCode = Tcl_GetErrno();
            return -1;
        }
    }
    return toWrite;
}

void watchLayer(ClientData data, int mask) {
    auto* layer = static_cast<Layer*>(data);
    const Tcl_ChannelType* type = Tcl_GetChannelType(layer->below);
    Tcl_DriverWatchProc* watch = Tcl_ChannelWatchProc(type);
    if (watch != nullptr) watch(Tcl_GetChannelInstanceData(layer->below), mask);
}

int handleOfLayer(ClientData data, int direction, ClientData* handle) {
    return Tcl_GetChannelHandle(static_cast<Layer*>(data)->below, direction, handle);
}

int blockModeOfLayer(ClientData, int) { return 0; }

int eventsOfLayer(ClientData, int mask) { return mask; }

Tcl_ChannelType captureType = {
    "qorsocketapi-capture",
    TCL_CHANNEL_VERSION_5,
    closeLayer,
    inputLayer,
    outputLayer,
    nullptr,  // seek
    nullptr,  // set option
    nullptr,  // get option
    watchLayer,
    handleOfLayer,
    nullptr,  // close2
    blockModeOfLayer,
    nullptr,  // flush
    eventsOfLayer,
    nullptr,  // wide seek
    nullptr,  // thread action
    nullptr,  // truncate
};

std::string option(Tcl_Interp* interp, Tcl_Channel channel, const char* name) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    std::string text;
    if (Tcl_GetChannelOption(interp, channel, name, &value) == TCL_OK) text = Tcl_DStringValue(&value);
    Tcl_DStringFree(&value);
    return text;
}

const char* const kNames[3] = {"stdin", "stdout", "stderr"};

}  // namespace

OutputCapture::OutputCapture(Tcl_Interp* interp, std::shared_ptr<JobOutput> output, bool echo) : interp_(interp) {
    for (int which = 0; which < 3; ++which) {
        int mode = 0;
        Tcl_Channel channel = Tcl_GetChannel(interp, kNames[which], &mode);
        const int wanted = which == 0 ? TCL_READABLE : TCL_WRITABLE;
        if (channel == nullptr || (mode & wanted) == 0) continue;
        auto layer = std::make_unique<Layer>();
        layer->below = channel;
        layer->output = output;
        layer->kind = which == 2 ? OutputPiece::Kind::Stderr : OutputPiece::Kind::Stdout;
        layer->echo = echo;
        if (which != 0) {
            layer->buffering = option(interp, channel, "-buffering");
            layer->encoding = option(interp, channel, "-encoding");
        }
        layer->self = Tcl_StackChannel(interp, &captureType, layer.get(), wanted, channel);
        if (layer->self == nullptr) continue;
        if (which != 0) {
            // Each write reaches the job at once, as UTF-8, whatever the
            // channel's own buffering and encoding.
            Tcl_SetChannelOption(interp, layer->self, "-buffering", "none");
            Tcl_SetChannelOption(interp, layer->self, "-encoding", "utf-8");
        }
        layers_[which] = std::move(layer);
    }
    Tcl_ResetResult(interp);
}

OutputCapture::~OutputCapture() {
    Tcl_Obj* result = Tcl_GetObjResult(interp_);
    Tcl_IncrRefCount(result);
    for (auto& layer : layers_) {
        if (!layer || layer->closed) continue;
        Tcl_UnstackChannel(interp_, layer->self);
        if (layer->closed) {
            if (!layer->buffering.empty()) {
                Tcl_SetChannelOption(interp_, layer->below, "-buffering", layer->buffering.c_str());
            }
            if (!layer->encoding.empty()) {
                Tcl_SetChannelOption(interp_, layer->below, "-encoding", layer->encoding.c_str());
            }
        }
    }
    Tcl_SetObjResult(interp_, result);
    Tcl_DecrRefCount(result);
}

}  // namespace QorSocketApi
