#include "interpreter/OutputCapture.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/MessageReporter.h"
#include "interpreter/InterpreterState.h"
#include "interpreter/ThreadReporting.h"
#include "wire/WireText.h"

namespace QorSocketApi {
namespace {

constexpr const char* kNames[3] = {"stdin", "stdout", "stderr"};
constexpr int kStandard[3] = {TCL_STDIN, TCL_STDOUT, TCL_STDERR};
// The channel options every channel has, in the order they are restored:
// -translation binary also sets -encoding and -eofchar, so those follow it.
constexpr const char* kOptions[] = {"-translation", "-encoding", "-eofchar",
                                    "-buffering",   "-buffersize", "-blocking"};
// The encoding the job's output is produced in; Tcl's utf-8 is real UTF-8.
constexpr const char* kJobEncoding = "utf-8";

// The value of a channel option, or empty when Tcl has none.
std::string option(Tcl_Channel channel, const char* name) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    std::string text;
    if (Tcl_GetChannelOption(nullptr, channel, name, &value) == TCL_OK) text = Tcl_DStringValue(&value);
    Tcl_DStringFree(&value);
    return text;
}

// The encoding a channel names with -encoding. "binary" maps each byte to
// the character of the same number, as iso8859-1 does.
Tcl_Encoding encodingNamed(const std::string& name) {
    const char* known = name == "binary" || name.empty() ? "iso8859-1" : name.c_str();
    Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, known);
    return encoding != nullptr ? encoding : Tcl_GetEncoding(nullptr, "iso8859-1");
}

// Turns the bytes Tcl wrote in a channel's encoding back into characters
// (Tcl's internal form), keeping an incomplete character for the next write.
class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (encoding_ != nullptr) Tcl_FreeEncoding(encoding_);
    }

    // Appends the characters of bytes, written in encoding name, to out.
    void decode(const std::string& name, const char* bytes, int length, std::string& out) {
        if (encoding_ == nullptr || name != name_) {
            if (encoding_ != nullptr) Tcl_FreeEncoding(encoding_);
            encoding_ = encodingNamed(name);
            name_ = name;
            state_ = nullptr;
            pending_.clear();
            started_ = false;
        }
        pending_.append(bytes, static_cast<std::size_t>(length));
        const char* source = pending_.data();
        int left = static_cast<int>(pending_.size());
        int flags = started_ ? 0 : TCL_ENCODING_START;
        started_ = true;
        char chunk[4096];
        for (;;) {
            int read = 0;
            int wrote = 0;
            const int code = Tcl_ExternalToUtf(nullptr, encoding_, source, left, flags, &state_, chunk,
                                               static_cast<int>(sizeof chunk), &read, &wrote, nullptr);
            out.append(chunk, static_cast<std::size_t>(wrote));
            source += read;
            left -= read;
            flags = 0;
            if (code != TCL_CONVERT_NOSPACE || (read == 0 && wrote == 0)) break;
        }
        // What is left is the start of a character the next write ends; a
        // longer rest cannot be one and is dropped.
        if (left > 8) left = 0;
        pending_.erase(0, pending_.size() - static_cast<std::size_t>(left));
    }

private:
    std::string name_;
    Tcl_Encoding encoding_ = nullptr;
    Tcl_EncodingState state_ = nullptr;
    std::string pending_;  // bytes of a character not yet complete
    bool started_ = false;
};

}  // namespace

// One channel of ours stacked on a standard channel: its instance data. Owned
// by Tcl's channel from its stacking on; closeLayer frees it.
struct CaptureLayer {
    explicit CaptureLayer(std::string host)
        : hostEncodingName(std::move(host)), hostEncoding(encodingNamed(hostEncodingName)) {}
    CaptureLayer(const CaptureLayer&) = delete;
    CaptureLayer& operator=(const CaptureLayer&) = delete;
    ~CaptureLayer() { Tcl_FreeEncoding(hostEncoding); }

    Tcl_Channel self = nullptr;                // ours
    OutputCapture::Stream* stream = nullptr;   // the capture it serves; null once the capture has ended
    std::shared_ptr<JobOutput> output;         // null: everything passes through
    OutputPiece::Kind kind = OutputPiece::Kind::Stdout;
    bool echo = false;
    const std::string hostEncodingName;        // the channel's -encoding before the capture
    const Tcl_Encoding hostEncoding;
    std::string encoding;                      // the channel's -encoding at the last write
    bool encodingIsJobs = false;               // encoding is kJobEncoding
    bool encodingIsHosts = false;              // encoding is hostEncodingName
    Decoder decoder;
};

class OutputCapture::Stream {
public:
    // Stacks the layer on the standard channel which (0 stdin, 1 stdout, 2
    // stderr), if the interpreter has it. May throw before it has stacked
    // anything, never after.
    Stream(Tcl_Interp* interp, int which, std::shared_ptr<JobOutput> output, bool echo);
    // Ends the capture of this channel (see OutputCapture.h).
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Tcl closed our layer while the capture runs: the script popped it, or
    // closed the channel.
    void layerClosed();
    // The whole channel is being closed.
    void channelClosed() { channelGone_ = true; }

private:
    void restoreOptions();

    Tcl_Interp* const interp_;
    const int which_;
    Tcl_Channel bottom_ = nullptr;    // the channel as the interpreter names it (bottom of its stack)
    Tcl_Channel standard_ = nullptr;  // Tcl_GetStdChannel before the capture
    std::vector<std::pair<const char*, std::string>> options_;  // the generic options before
    Tcl_Channel self_ = nullptr;      // ours, while stacked
    CaptureLayer* layer_ = nullptr;   // its instance data, while stacked
    bool channelGone_ = false;        // the channel has been closed
};

namespace {

// The module serves the host's events inside the script: the host's own
// handlers read and write the real channels. Only this thread writes its
// own pause, so it reads it without the lock.
bool passingThrough() { return ownReporting().paused; }

int closeLayer(ClientData data, Tcl_Interp*) {
    const std::unique_ptr<CaptureLayer> layer(static_cast<CaptureLayer*>(data));
    if (layer->stream != nullptr) layer->stream->layerClosed();
    return 0;
}

void onChannelClosed(ClientData data) { static_cast<OutputCapture::Stream*>(data)->channelClosed(); }

// The channel right below ours: where whatever passes through goes.
Tcl_Channel below(const CaptureLayer& layer) { return Tcl_GetStackedChannel(layer.self); }

// Brings layer.encoding up to the channel's -encoding: looked up at each
// write, since a script may change it at any time.
void refreshEncoding(CaptureLayer& layer) {
    Tcl_DString value;
    Tcl_DStringInit(&value);
    const bool known = Tcl_GetChannelOption(nullptr, layer.self, "-encoding", &value) == TCL_OK &&
                       Tcl_DStringLength(&value) > 0;
    const char* now = known ? Tcl_DStringValue(&value) : layer.hostEncodingName.c_str();
    if (layer.encoding != now) {
        layer.encoding = now;
        layer.encodingIsJobs = layer.encoding == kJobEncoding;
        layer.encodingIsHosts = layer.encoding == layer.hostEncodingName;
    }
    Tcl_DStringFree(&value);
}

int inputLayer(ClientData data, char* buffer, int toRead, int* errorCode) {
    auto* layer = static_cast<CaptureLayer*>(data);
    *errorCode = 0;
    // End of file for the remote script.
    if (layer->output && !passingThrough()) return 0;
    const int count = Tcl_ReadRaw(below(*layer), buffer, toRead);
    if (count < 0) *errorCode = Tcl_GetErrno();
    return count;
}

int writeThrough(CaptureLayer* layer, const char* buffer, int toWrite, int* errorCode);

int outputLayer(ClientData data, const char* buffer, int toWrite, int* errorCode) {
    *errorCode = 0;
    if (toWrite <= 0) return 0;
    try {
        return writeThrough(static_cast<CaptureLayer*>(data), buffer, toWrite, errorCode);
    } catch (const std::bad_alloc&) {
        // The script's write fails, as a full disk's would.
        *errorCode = ENOMEM;
        return -1;
    }
}

// Captures and passes on one write. May throw std::bad_alloc.
int writeThrough(CaptureLayer* layer, const char* buffer, int toWrite, int* errorCode) {
    const bool through = !layer->output || passingThrough();
    // The encoding Tcl wrote these bytes in: ours, or the script's own choice.
    refreshEncoding(*layer);
    std::string characters;  // Tcl's internal form, once decoded
    bool decoded = false;
    const auto decode = [&] {
        if (!decoded) layer->decoder.decode(layer->encoding, buffer, toWrite, characters);
        decoded = true;
    };
    if (!through) {
        if (layer->encodingIsJobs) {
            layer->output->write(layer->kind, buffer, static_cast<std::size_t>(toWrite));
        } else {
            decode();
            std::string text;
            appendTclAsUtf8(characters.data(), characters.size(), text);
            layer->output->write(layer->kind, text.data(), text.size());
        }
    }
    if (!through && !layer->echo) return toWrite;
    int written = 0;
    if (layer->encodingIsHosts) {
        written = Tcl_WriteRaw(below(*layer), buffer, toWrite);
    } else {
        // In the encoding the host's channel had, as the host expects.
        decode();
        Tcl_DString bytes;
        Tcl_UtfToExternalDString(layer->hostEncoding, characters.data(), static_cast<int>(characters.size()), &bytes);
        written = Tcl_WriteRaw(below(*layer), Tcl_DStringValue(&bytes), Tcl_DStringLength(&bytes));
        Tcl_DStringFree(&bytes);
    }
    if (written < 0 && through) {
        *errorCode = Tcl_GetErrno();
        return -1;
    }
    return toWrite;
}

void watchLayer(ClientData data, int mask) {
    auto* layer = static_cast<CaptureLayer*>(data);
    if (layer->self == nullptr) return;
    const Tcl_Channel next = below(*layer);
    Tcl_DriverWatchProc* watch = Tcl_ChannelWatchProc(Tcl_GetChannelType(next));
    if (watch != nullptr) watch(Tcl_GetChannelInstanceData(next), mask);
}

int handleOfLayer(ClientData data, int direction, ClientData* handle) {
    return Tcl_GetChannelHandle(below(*static_cast<CaptureLayer*>(data)), direction, handle);
}

// Tcl sets the blocking mode of each layer of a stack itself.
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

bool isIdleLayer(Tcl_Channel channel) {
    return Tcl_GetChannelType(channel) == &captureType &&
           static_cast<CaptureLayer*>(Tcl_GetChannelInstanceData(channel))->stream == nullptr;
}

// Takes off layers of ours that outlived their capture under a layer the
// script left, once they are on top again.
void removeIdleLayers(Tcl_Interp* interp) {
    for (const int type : kStandard) {
        Tcl_Channel channel = Tcl_GetStdChannel(type);
        if (channel == nullptr) continue;
        Tcl_Channel top = Tcl_GetTopChannel(channel);
        while (isIdleLayer(top)) {
            const Tcl_Channel next = Tcl_GetStackedChannel(top);
            if (next == nullptr) break;
            Tcl_UnstackChannel(interp, top);
            top = Tcl_GetTopChannel(next);
        }
    }
}

}  // namespace

OutputCapture::Stream::Stream(Tcl_Interp* interp, int which, std::shared_ptr<JobOutput> output, bool echo)
    : interp_(interp), which_(which) {
    int mode = 0;
    Tcl_Channel channel = Tcl_GetChannel(interp, kNames[which], &mode);
    const int wanted = which == 0 ? TCL_READABLE : TCL_WRITABLE;
    if (channel == nullptr || (mode & wanted) == 0) return;
    for (const char* name : kOptions) options_.emplace_back(name, option(channel, name));
    auto layer = std::make_unique<CaptureLayer>(option(channel, "-encoding"));
    layer->output = std::move(output);
    layer->kind = which == 2 ? OutputPiece::Kind::Stderr : OutputPiece::Kind::Stdout;
    layer->echo = echo;
    layer->stream = this;
    // Nothing below throws: from here on, what is done is undone by the
    // destructor.
    self_ = Tcl_StackChannel(interp, &captureType, layer.get(), wanted, Tcl_GetTopChannel(channel));
    if (self_ == nullptr) return;
    layer_ = layer.release();
    layer_->self = self_;
    bottom_ = channel;
    Tcl_CreateCloseHandler(self_, onChannelClosed, this);
    if (which != 0) {
        // Each write reaches the job at once, as UTF-8, whatever the
        // channel's own buffering and encoding; a script may set its own.
        Tcl_SetChannelOption(nullptr, self_, "-buffering", "none");
        Tcl_SetChannelOption(nullptr, self_, "-encoding", kJobEncoding);
    }
    // Tcl names a stack after its standard channel only while that is the
    // stack's top: ours stands in for it, so that `chan names` still says
    // stdin, stdout and stderr.
    standard_ = Tcl_GetStdChannel(kStandard[which]);
    if (standard_ != nullptr && Tcl_GetTopChannel(standard_) == self_) Tcl_SetStdChannel(self_, kStandard[which]);
}

void OutputCapture::Stream::layerClosed() {
    if (!channelGone_ && Tcl_GetStdChannel(kStandard[which_]) == self_) {
        Tcl_SetStdChannel(standard_, kStandard[which_]);
    }
    layer_ = nullptr;
    self_ = nullptr;
}

OutputCapture::Stream::~Stream() {
    if (bottom_ == nullptr) return;  // nothing was stacked
    // What the script left in the channel's buffer is the job's.
    if (layer_ != nullptr && which_ != 0 && !channelGone_) Tcl_Flush(self_);
    if (layer_ != nullptr) {
        CaptureLayer* const layer = layer_;
        const Tcl_Channel self = self_;
        layer_ = nullptr;
        self_ = nullptr;
        layer->stream = nullptr;
        layer->output.reset();
        // A channel the script closed goes with its layers once its output
        // has gone; ours passes that through.
        if (channelGone_) return;
        if (Tcl_GetStdChannel(kStandard[which_]) == self) Tcl_SetStdChannel(standard_, kStandard[which_]);
        Tcl_DeleteCloseHandler(self, onChannelClosed, this);
        const Tcl_Channel top = Tcl_GetTopChannel(self);
        if (top == self) {
            Tcl_UnstackChannel(interp_, self);
        } else {
            // A layer above holds ours as the channel it writes to, so ours
            // stays until it is on top again, passing everything through.
            int left = 0;
            for (Tcl_Channel channel = top; channel != nullptr && channel != self;
                 channel = Tcl_GetStackedChannel(channel)) {
                ++left;
            }
            ULVO_MESSAGE().status(
                "A remote job left %d channel layer%s of its own on %s; %s stacked, and the output capture "
                "under them passes everything through.\n",
                left, left == 1 ? "" : "s", kNames[which_], left == 1 ? "it stays" : "they stay");
        }
    } else if (!channelGone_) {
        Tcl_DeleteCloseHandler(bottom_, onChannelClosed, this);
    }
    if (!channelGone_) restoreOptions();
}

void OutputCapture::Stream::restoreOptions() {
    for (const auto& entry : options_) {
        if (entry.second.empty() || option(bottom_, entry.first) == entry.second) continue;
        Tcl_SetChannelOption(nullptr, bottom_, entry.first, entry.second.c_str());
    }
}

OutputCapture::OutputCapture(Tcl_Interp* interp, std::shared_ptr<JobOutput> output, bool echo) : interp_(interp) {
    removeIdleLayers(interp);
    for (int which = 0; which < 3; ++which) streams_[which] = std::make_unique<Stream>(interp, which, output, echo);
    Tcl_ResetResult(interp);
}

OutputCapture::~OutputCapture() {
    Tcl_Obj* result = Tcl_GetObjResult(interp_);
    Tcl_IncrRefCount(result);
    for (int which = 2; which >= 0; --which) streams_[which].reset();
    removeIdleLayers(interp_);
    Tcl_SetObjResult(interp_, result);
    Tcl_DecrRefCount(result);
}

}  // namespace QorSocketApi
