/*
 * Records each reported result in two independent places: as an XML element in the shared reply
 * text while the server is started, and as the Tcl result when an interpreter is given. The
 * QorResultOk overloads build their text in pieces and pass them to appendResult, which takes
 * resultMutex for each one; currentResult copies the text out under the same lock.
 */
#include "results/ResultAccumulator.h"

#include <mutex>
#include <string>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "server/ModuleState.h"

namespace QorSocketApi {
namespace {

// Relaxed order is enough because the flag only chooses whether to collect; the text itself is
// guarded by resultMutex.
bool collecting() { return apiServerStarted.load(std::memory_order_relaxed); }

// A null name or value is reported as empty text, never read through.
HostString orEmpty(HostString text) { return text.c_str() == nullptr ? HostString("") : text; }

HostString startTag(const HostString& name, const char* valueType) {
    return "<element name='" + orEmpty(name) + "' valtype='" + valueType + "'>";
}

constexpr char kEndTagLine[] = "</element>\n";
constexpr char kSuccess[] = "Successfully implemented the task...\n";

}  // namespace

void appendResult(HostString text, bool replace) {
    std::lock_guard<std::mutex> lock(resultMutex);
    if (replace) {
        // The parameter is this function's own copy, so moving from it leaves the caller's string
        // intact.
        SocketApiUtils::XML_RESULT_STRING = std::move(text);
    } else {
        SocketApiUtils::XML_RESULT_STRING += text;
    }
}

HostString currentResult() {
    std::lock_guard<std::mutex> lock(resultMutex);
    return SocketApiUtils::XML_RESULT_STRING;
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, HostString value) {
    const HostString text = orEmpty(std::move(value));
    if (collecting()) {
        appendResult(startTag(name, "str"), false);
        appendResult(text + kEndTagLine, false);
        ULVO_MESSAGE().status(kSuccess);
    }
    if (interp != nullptr) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), static_cast<int>(text.length())));
    }
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, int value) {
    if (collecting()) {
        appendResult(startTag(name, "int"), false);
        appendResult(HostString(std::to_string(value).c_str()) + kEndTagLine, false);
    }
    if (interp != nullptr) Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, std::vector<HostString> entries) {
    if (collecting()) {
        // Entries a, null, b give two tab-indented inner elements between the outer tags; an empty
        // vector gives the outer tags alone.
        appendResult(startTag(name, "list") + "\n", false);
        for (const HostString& entry : entries) {
            if (entry.c_str() == nullptr) continue;
            appendResult("\t<element valtype='str'>" + entry + kEndTagLine, false);
        }
        appendResult(kEndTagLine, false);
        ULVO_MESSAGE().status(kSuccess);
    }
    if (interp != nullptr) {
        Tcl_Obj* list = Tcl_NewListObj(0, nullptr);
        for (const HostString& entry : entries) {
            if (entry.c_str() == nullptr) continue;
            Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(entry.c_str(), static_cast<int>(entry.length())));
        }
        // The list starts with a zero reference count and the interpreter takes its reference
        // here, so nothing is released afterwards.
        Tcl_SetObjResult(interp, list);
    }
}

}  // namespace QorSocketApi
