#include "interpreter/ResultAccumulator.h"

#include <mutex>
#include <string>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "host/TclStubs.h"
#include "interpreter/InterpreterState.h"
#include "interpreter/ThreadReporting.h"
#include "wire/SessionText.h"
#include "wire/WireText.h"

namespace QorSocketApi {
namespace {

// While the server is marked as started, reports are collected, except by
// a thread that serves the host's own events inside a remote script
// (ThreadReporting::paused, looked at under the result lock).
bool serverStarted() { return apiServerStarted.load(std::memory_order_relaxed); }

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


// A session element: <element name='NAME' valtype='TYPE'>VALUE</element>,
// name and value given in Tcl's internal form.
// A session element's attributes: name='NAME' (name in Tcl's internal
// form; none for a list's entry) and valtype='TYPE'.
std::string sessionAttributes(const HostString* name, const char* valueType) {
    std::string attributes;
    if (name != nullptr) {
        std::string utf8;
        const HostString text = orEmpty(*name);
        appendTclAsUtf8(text.c_str(), text.length(), utf8);
        session::appendAttribute(attributes, "name", utf8);
    }
    session::appendAttribute(attributes, "valtype", std::string(valueType));
    return attributes;
}

// A session element: <element name='NAME' valtype='TYPE'>VALUE</element>,
// the value given in Tcl's internal form.
void appendSessionElement(std::string& out, const HostString* name, const char* valueType, const char* value,
                          std::size_t length) {
    std::string utf8;
    appendTclAsUtf8(value, length, utf8);
    session::appendTextElement(out, "element", sessionAttributes(name, valueType), utf8);
}

void appendSession(HostString& result, const std::string& text) { result.append(text.data(), text.size()); }

}  // namespace

void beginSessionResult() {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    own.text = HostString("");
    own.sessionForm = true;
}

std::string takeSessionElements() {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    std::string elements = own.text.str();
    own.text = HostString("");
    own.sessionForm = false;
    return elements;
}

void endSessionResult() noexcept {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    own.text = HostString("");
    own.sessionForm = false;
}

void appendResult(HostString text, bool replace) {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    HostString& result = own.text;
    if (replace) own.sessionForm = false;
    if (!replace) {
        result += text;
    } else if (result.str().capacity() > kKeptCapacity) {
        result = std::move(text);
    } else {
        result = text;
    }
}

void currentResultAsWireText(std::string& reply) {
    ThreadReporting& own = ownReporting();
    std::lock_guard<std::mutex> lock(resultMutex);
    const HostString& result = own.text;
    reply.reserve(reply.size() + result.length() + result.length() / 16);
    appendTclAsWireText(result.str().data(), result.length(), reply);
}

void reportString(const HostString& name, const char* value, std::size_t length) {
    if (!serverStarted()) return;
    {
        std::lock_guard<std::mutex> lock(resultMutex);
        ThreadReporting& target = reportingTarget();
        if (target.paused) return;
        HostString& result = target.text;
        if (target.sessionForm) {
            std::string element;
            appendSessionElement(element, &name, "str", value, length);
            appendSession(result, element);
        } else {
            result += startTag(name, "str");
            result.append(value, length);
            result += kEndTagLine;
        }
    }
    ULVO_MESSAGE().status(kSuccess);
}

namespace {
// An integer element, in the form of the result under way.
void reportInteger(const HostString& name, long long value) {
    const std::string digits = std::to_string(value);
    std::lock_guard<std::mutex> lock(resultMutex);
    ThreadReporting& target = reportingTarget();
    if (target.paused) return;
    HostString& result = target.text;
    if (target.sessionForm) {
        std::string element;
        appendSessionElement(element, &name, "int", digits.data(), digits.size());
        appendSession(result, element);
        return;
    }
    result += startTag(name, "int");
    result += digits.c_str();
    result += kEndTagLine;
}
}  // namespace

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, HostString value) {
    const HostString text = orEmpty(std::move(value));
    reportString(name, text.c_str(), text.length());
    if (usable(interp)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), static_cast<int>(text.length())));
    }
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, int value) {
    if (serverStarted()) reportInteger(name, value);
    if (usable(interp)) Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, long long value) {
    if (serverStarted()) reportInteger(name, value);
    if (usable(interp)) Tcl_SetObjResult(interp, Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value)));
}

void SocketApiUtils::QorResultOk(Tcl_Interp* interp, HostString name, std::vector<HostString> entries) {
    if (serverStarted()) {
        bool reported = false;
        {
            std::lock_guard<std::mutex> lock(resultMutex);
            ThreadReporting& target = reportingTarget();
            HostString& result = target.text;
            reported = !target.paused;
            if (reported && target.sessionForm) {
                std::string element = "<element" + sessionAttributes(&name, "list") + ">";
                for (const HostString& entry : entries) {
                    if (entry.c_str() != nullptr) appendSessionElement(element, nullptr, "str", entry.c_str(), entry.length());
                }
                element += "</element>";
                appendSession(result, element);
            } else if (reported) {
                result += startTag(name, "list") + "\n";
                for (const HostString& entry : entries) {
                    if (entry.c_str() == nullptr) continue;
                    result += "\t<element valtype='str'>";
                    result += entry;
                    result += kEndTagLine;
                }
                result += kEndTagLine;
            }
        }
        if (reported) ULVO_MESSAGE().status(kSuccess);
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
