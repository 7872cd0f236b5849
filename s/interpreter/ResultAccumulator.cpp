#include "interpreter/ResultAccumulator.h"

#include <mutex>
#include <string>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "host/TclStubs.h"
#include "interpreter/InterpreterState.h"
#include "wire/WireText.h"

namespace QorSocketApi {
namespace {

bool collecting() {
    return apiServerStarted.load(std::memory_order_relaxed) && !reportingPaused.load(std::memory_order_relaxed);
}

// An interpreter given to a reporting call gets the result, once the
// module's way to its Tcl is ready (the first such call may be the one that
// makes it so). Without one, a call makes no Tcl call at all.
bool usable(Tcl_Interp* interp) { return interp != nullptr && ensureTclStubs(interp); }

// A null name or value is reported as empty text, never read through.
HostString orEmpty(HostString text) { return text.c_str() == nullptr ? HostString("") : text; }

HostString startTag(const HostString& name, const char* valueType) {
    return "<element name='" + orEmpty(name) + "' valtype='" + valueType + "'>";
}

constexpr char kEndTagLine[] = "</element>\n";
constexpr char kSuccess[] = "Successfully implemented the task...\n";

// A result text buffer up to this size is reused by the next command; a
// larger one (a reply far beyond the usual) is given back.
constexpr std::size_t kKeptCapacity = 4 << 20;

}  // namespace

void appendResult(HostString text, bool replace) {
    std::lock_guard<std::mutex> lock(resultMutex);
    HostString& result = SocketApiUtils::XML_RESULT_STRING;
    if (!replace) {
        result += text;
    } else if (result.str().capacity() > kKeptCapacity) {
        result = std::move(text);
    } else {
        result = text;
    }
}

void currentResultAsWireText(std::string& reply) {
    std::lock_guard<std::mutex> lock(resultMutex);
    const HostString& result = SocketApiUtils::XML_RESULT_STRING;
    reply.reserve(reply.size() + result.length() + result.length() / 16);
    appendTclAsWireText(result.str().data(), result.length(), reply);
}

void reportString(const HostString& name, const char* value, std::size_t length) {
    if (!collecting()) return;
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        HostString& result = SocketApiUtils::XML_RESULT_STRING;
        result += startTag(name, "str");
        result.append(value, length);
        result += kEndTagLine;
    }
    ULVO_MESSAGE().status(kSuccess);
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, HostString value) {
    const HostString text = orEmpty(std::move(value));
    reportString(name, text.c_str(), text.length());
    if (usable(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), static_cast<int>(text.length())));
    }
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, int value) {
    if (collecting()) {
        appendResult(startTag(name, "int"), false);
        appendResult(HostString(std::to_string(value).c_str()) + kEndTagLine, false);
    }
    if (usable(interp)) Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, long long value) {
    if (collecting()) appendResult(startTag(name, "int") + std::to_string(value).c_str() + kEndTagLine, false);
    if (usable(interp)) Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value)));
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, std::vector<HostString> entries) {
    if (collecting()) {
        {
            std::lock_guard<std::mutex> lock(resultMutex);
            HostString& result = SocketApiUtils::XML_RESULT_STRING;
            result += startTag(name, "list") + "\n";
            for (const HostString& entry : entries) {
                if (entry.c_str() == nullptr) continue;
                result += "\t<element valtype='str'>";
                result += entry;
                result += kEndTagLine;
            }
            result += kEndTagLine;
        }
        ULVO_MESSAGE().status(kSuccess);
    }
    if (usable(interp)) {
        Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
        for (const HostString& entry : entries) {
            if (entry.c_str() == nullptr) continue;
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(entry.c_str(), static_cast<int>(entry.length())));
        }
        Tcl_SetObjResult(interp, list);
    }
}

}  // namespace QorSocketApi
