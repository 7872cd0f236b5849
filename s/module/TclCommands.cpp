// The Tcl package "qorsocketapi": its entry point and the commands in
// namespace ::qorsocketapi.
//
//   qorsocketapi::port ?PORT?           the stored port; with PORT, stores it and marks the server started
//   qorsocketapi::started               1 once a port has been set, else 0
//   qorsocketapi::open PORT ?-address ADDR? ?-allow LIST? ?-users LIST? ?-max-reply BYTES? ?-serve-events MS?
//                      ?-sessions BOOL? ?-max-output BYTES?
//                                       opens the server with this interpreter on 127.0.0.1, or on
//                                       ADDR ("*": every interface); returns the port bound, and marks
//                                       the server started. -allow: addresses and CIDR blocks of other
//                                       machines that may connect, or "any"; needed when ADDR can be
//                                       reached from other machines. -users: users besides the host's
//                                       own whose clients on this machine may connect. -max-reply: the
//                                       largest result reply, 0 for no limit. -serve-events: how often
//                                       the host's own events are served inside a remote non-blocking
//                                       script, in ms, 0 for never (20 unless set). -sessions: whether
//                                       clients may open sessions (on unless set). -max-output: a session
//                                       job's output kept at most, 0 for no limit. Each replaces the
//                                       module's setting; without it the setting stays as it is, and a
//                                       failed open leaves them all as they were.
//   qorsocketapi::close                 1 when a server was closed, 0 when none was open
//   qorsocketapi::result str|int|list NAME VALUE
//                                       reports a result of the command being evaluated
//   qorsocketapi::progress FRACTION ?TEXT?
//                                       reports the progress of the session job being evaluated
//   qorsocketapi::stats                 the server's status as a dict: state, connections, sessions,
//                                       queued, served, uptime, running (a dict, empty when idle)
//   qorsocketapi::messages ?-status BOOL? ?-debug BOOL?
//                                       turns the module's status and debug messages on or off;
//                                       returns the settings as a dict
//
// Every failure sets the error code {QORSOCKETAPI COMMAND WORD}, COMMAND being
// the command's name in capitals: USAGE (wrong arguments, an unknown option),
// VALUE (a value of the wrong kind); open also ALLOW, USERS, ALREADY,
// ADDRESS, INUSE, PERMISSION and SYSTEM.
//
// The package cannot be loaded into a safe interpreter, and Tcl's `unload`
// of the library takes its commands out of the interpreter; the last
// `unload` of the process also stops the module (see ModuleLifetime.h).
#include <netdb.h>
#include <sys/socket.h>

#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "host/TclStubs.h"
#include "interpreter/ResultAccumulator.h"
#include "network/AccessControl.h"
#include "module/ServerControl.h"
#include "network/IpEndpoint.h"
#include "module/ModuleLifetime.h"
#include "interpreter/InterpreterState.h"
#include "network/NetworkState.h"
#include "network/NetworkLoop.h"
#include "network/Sessions.h"
#include "wire/WireText.h"
#include "interpreter/TclText.h"

#ifndef QORSOCKETAPI_VERSION
#define QORSOCKETAPI_VERSION "1.0"
#endif

namespace QorSocketApi {
namespace {

// Every failure of the package's commands sets the error code
// {QORSOCKETAPI COMMAND WORD}: USAGE for wrong arguments or an unknown
// option, VALUE for a value of the wrong kind, and open's own words (see
// openFailureWord) for a server that could not be opened.
int fail(Tcl_Interp* interp, const char* command, const char* word) {
    Tcl_SetErrorCode(interp, "QORSOCKETAPI", command, word, nullptr);
    return TCL_ERROR;
}

int failWith(Tcl_Interp* interp, const char* command, const char* word, Tcl_Obj* message) {
    Tcl_SetObjResult(interp, message);
    return fail(interp, command, word);
}

int wrongArgs(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* arguments, const char* command) {
    Tcl_WrongNumArgs(interp, 1, objv, arguments);
    return fail(interp, command, "USAGE");
}

int portCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc > 2) return wrongArgs(interp, objv, "?port?", "PORT");
    if (objc == 2) {
        int port = 0;
        if (Tcl_GetIntFromObj(interp, objv[1], &port) != TCL_OK) return fail(interp, "PORT", "VALUE");
        SocketApiUtils::SetApiServerPort(port);
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(SocketApiUtils::GetApiServerPort()));
    return TCL_OK;
}

int startedCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) return wrongArgs(interp, objv, nullptr, "STARTED");
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(SocketApiUtils::IsApiServerStarted() ? 1 : 0));
    return TCL_OK;
}

// The strings of a Tcl list, for the access-policy parsers.
bool listStrings(Tcl_Interp* interp, Tcl_Obj* list, std::vector<std::string>* out) {
    int count = 0;
    Tcl_Obj** items = nullptr;
    if (Tcl_ListObjGetElements(interp, list, &count, &items) != TCL_OK) return false;
    for (int i = 0; i < count; ++i) out->push_back(Tcl_GetString(items[i]));
    return true;
}

// True when a client on another machine could reach a server listening on
// address (null: every interface): when it names any address that is not a
// loopback one. An address that names nothing reaches no one; opening it
// then fails with its own reason.
bool reachableFromElsewhere(const char* address) {
    if (address == nullptr) return true;
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address, nullptr, &hints, &found) != 0) return false;
    bool reachable = false;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const std::optional<IpEndpoint> endpoint = IpEndpoint::fromSockaddr(entry->ai_addr, entry->ai_addrlen);
        reachable = reachable || !endpoint || !endpoint->isLoopback();
    }
    freeaddrinfo(found);
    return reachable;
}

// The error code's last word for a server that could not be opened.
const char* openFailureWord(OpenFailure::Kind kind) {
    switch (kind) {
        case OpenFailure::Kind::Already:
            return "ALREADY";
        case OpenFailure::Kind::Address:
            return "ADDRESS";
        case OpenFailure::Kind::InUse:
            return "INUSE";
        case OpenFailure::Kind::Permission:
            return "PERMISSION";
        default:
            return "SYSTEM";
    }
}

// What open asks of the module before it listens. The settings are put in
// place first, so that the first client accepted is judged by them, and put
// back as they were when the server cannot be opened.
struct OpenRequest {
    int port = 0;
    std::optional<std::string> address;  // "*" stands for every interface
    std::optional<std::vector<uid_t>> users;
    std::optional<access::NetworkList> networks;
    std::optional<std::size_t> maxReply;
    std::optional<int> serveEvents;
    std::optional<bool> sessions;
    std::optional<std::size_t> maxOutput;

    const char* listenAddress() const {
        return !address || *address == "*" ? nullptr : address->c_str();
    }
};

class SettingsBeforeOpen {
public:
    explicit SettingsBeforeOpen(OpenRequest& request)
        : maxReply_(SocketApiUtils::GetMaxReplySize()),
          serveEvents_(SocketApiUtils::GetServeEventsInterval()),
          sessions_(SocketApiUtils::GetSessionsEnabled()),
          maxOutput_(SocketApiUtils::GetMaxOutputSize()) {
        {
            std::lock_guard<std::mutex> lock(accessPolicyMutex);
            policy_ = accessPolicy;
        }
        setAccessPolicy(std::move(request.users), std::move(request.networks));
        if (request.maxReply) SocketApiUtils::SetMaxReplySize(*request.maxReply);
        if (request.serveEvents) SocketApiUtils::SetServeEventsInterval(*request.serveEvents);
        if (request.sessions) SocketApiUtils::SetSessionsEnabled(*request.sessions);
        if (request.maxOutput) SocketApiUtils::SetMaxOutputSize(*request.maxOutput);
    }
    void restore() {
        std::lock_guard<std::mutex> lock(accessPolicyMutex);
        accessPolicy = std::move(policy_);
        SocketApiUtils::SetMaxReplySize(maxReply_);
        SocketApiUtils::SetServeEventsInterval(serveEvents_);
        SocketApiUtils::SetSessionsEnabled(sessions_);
        SocketApiUtils::SetMaxOutputSize(maxOutput_);
    }

private:
    access::Policy policy_;  // as it was; the object lives on the interpreter's thread, within open
    std::size_t maxReply_;
    int serveEvents_;
    bool sessions_;
    std::size_t maxOutput_;
};

constexpr char kOpenArguments[] =
    "port ?-address address? ?-allow list? ?-users list? ?-max-reply bytes? ?-serve-events ms? ?-sessions boolean? "
    "?-max-output bytes?";

// Reads open's arguments into request; on a wrong one, sets the
// interpreter's error and returns TCL_ERROR.
int parseOpen(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], OpenRequest* request) {
    static const char* const options[] = {"-address",      "-allow",    "-users",      "-max-reply",
                                          "-serve-events", "-sessions", "-max-output", nullptr};
    enum Option { kAddress, kAllow, kUsers, kMaxReply, kServeEvents, kSessions, kMaxOutput };
    if (objc < 2 || objc % 2 != 0) return wrongArgs(interp, objv, kOpenArguments, "OPEN");
    if (Tcl_GetIntFromObj(interp, objv[1], &request->port) != TCL_OK) return fail(interp, "OPEN", "VALUE");
    const int port = request->port;
    if (port < 0 || port > 65535) {
        return failWith(interp, "OPEN", "VALUE",
                        Tcl_ObjPrintf("cannot open the server on port %d: a port is from 0 to 65535", port));
    }
    for (int i = 2; i < objc; i += 2) {
        int index = 0;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != TCL_OK) {
            return fail(interp, "OPEN", "USAGE");
        }
        Tcl_Obj* value = objv[i + 1];
        if (index == kAddress) {
            request->address = Tcl_GetString(value);
            continue;
        }
        if (index == kMaxReply || index == kMaxOutput) {
            Tcl_WideInt bytes = 0;
            if (Tcl_GetWideIntFromObj(nullptr, value, &bytes) != TCL_OK || bytes < 0 ||
                static_cast<unsigned long long>(bytes) > std::numeric_limits<std::size_t>::max()) {
                return failWith(interp, "OPEN", "VALUE",
                                Tcl_ObjPrintf("cannot open the server on port %d: bad %s \"%s\": "
                                              "must be a number of bytes, 0 for no limit",
                                              port, options[index], Tcl_GetString(value)));
            }
            (index == kMaxReply ? request->maxReply : request->maxOutput) = static_cast<std::size_t>(bytes);
            continue;
        }
        if (index == kSessions) {
            int on = 0;
            if (Tcl_GetBooleanFromObj(nullptr, value, &on) != TCL_OK) {
                return failWith(interp, "OPEN", "VALUE",
                                Tcl_ObjPrintf("cannot open the server on port %d: bad -sessions \"%s\": "
                                              "must be a boolean",
                                              port, Tcl_GetString(value)));
            }
            request->sessions = on != 0;
            continue;
        }
        if (index == kServeEvents) {
            int milliseconds = 0;
            if (Tcl_GetIntFromObj(nullptr, value, &milliseconds) != TCL_OK || milliseconds < 0) {
                return failWith(interp, "OPEN", "VALUE",
                                Tcl_ObjPrintf("cannot open the server on port %d: bad -serve-events \"%s\": "
                                              "must be a number of milliseconds, 0 for never",
                                              port, Tcl_GetString(value)));
            }
            request->serveEvents = milliseconds;
            continue;
        }
        std::vector<std::string> entries;
        if (!listStrings(interp, value, &entries)) return fail(interp, "OPEN", "VALUE");
        std::string error;
        const bool parsed = index == kAllow ? (request->networks = access::parseNetworks(entries, &error)).has_value()
                                            : (request->users = access::parseUsers(entries, &error)).has_value();
        if (!parsed) {
            return failWith(interp, "OPEN", index == kAllow ? "ALLOW" : "USERS",
                            Tcl_ObjPrintf("cannot open the server on port %d: bad %s list: %s", port,
                                          options[index], error.c_str()));
        }
    }
    return TCL_OK;
}

// Opens the server on loopback unless -address says otherwise; an address
// that other machines can reach needs -allow. A server opened here always
// reports results (as after qorsocketapi::port).
int openCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    OpenRequest request;
    if (parseOpen(interp, objc, objv, &request) != TCL_OK) return TCL_ERROR;
    const int port = request.port;
    // Before anything changes: the open server keeps its settings.
    if (SocketApiUtils::GetBoundPort() >= 0) {
        return failWith(interp, "OPEN", "ALREADY",
                        Tcl_ObjPrintf("cannot open the server on port %d: a server is already open at port %d", port,
                                      SocketApiUtils::GetBoundPort()));
    }
    if (!request.address) request.address = "127.0.0.1";
    const char* address = request.listenAddress();
    const bool reachable = reachableFromElsewhere(address);
    if (reachable && !request.networks) {
        return failWith(interp, "OPEN", "ALLOW",
                        Tcl_ObjPrintf("cannot open the server on port %d: %s can be reached from other machines: "
                                      "say which may connect with -allow LIST (or -allow any)",
                                      port, request.address->c_str()));
    }
    const bool openToAny = reachable && request.networks->any;
    SettingsBeforeOpen settings(request);
    OpenFailure failure;
    Tcl_ResetResult(interp);
    if (openApiServer(interp, port, address, &failure) != 0) {
        settings.restore();
        return failWith(interp, "OPEN", openFailureWord(failure.kind),
                        Tcl_ObjPrintf("cannot open the server on port %d: %s", port, failure.reason.c_str()));
    }
    apiServerStarted.store(true, std::memory_order_relaxed);
    if (openToAny) {
        ULVO_MESSAGE().status(
            "Warning: listening on %s with -allow any: anyone who can reach port %d can run commands in this "
            "process.\n",
            address != nullptr ? address : "every interface", SocketApiUtils::GetBoundPort());
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(SocketApiUtils::GetBoundPort()));
    return TCL_OK;
}

int closeCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) return wrongArgs(interp, objv, nullptr, "CLOSE");
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(SocketApiUtils::close_ulvo_api_server() == 0 ? 1 : 0));
    return TCL_OK;
}

// With no options, a dict of the settings; with options, changes them.
int messagesCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    static const char* const options[] = {"-status", "-debug", nullptr};
    enum Option { kStatus, kDebug };
    if (objc % 2 != 1) return wrongArgs(interp, objv, "?-status boolean? ?-debug boolean?", "MESSAGES");
    for (int i = 1; i < objc; i += 2) {
        int option = 0;
        int on = 0;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &option) != TCL_OK) {
            return fail(interp, "MESSAGES", "USAGE");
        }
        if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &on) != TCL_OK) return fail(interp, "MESSAGES", "VALUE");
        if (option == kStatus) {
            MessageReporter::setStatusEnabled(on != 0);
        } else {
            MessageReporter::setDebugEnabled(on != 0);
        }
    }
    Tcl_Obj* settings = Tcl_NewDictObj();
    Tcl_DictObjPut(nullptr, settings, Tcl_NewStringObj("-status", -1),
                   Tcl_NewBooleanObj(MessageReporter::statusEnabled() ? 1 : 0));
    Tcl_DictObjPut(nullptr, settings, Tcl_NewStringObj("-debug", -1),
                   Tcl_NewBooleanObj(MessageReporter::debugEnabled() ? 1 : 0));
    Tcl_SetObjResult(interp, settings);
    return TCL_OK;
}

HostString hostString(Tcl_Obj* object) {
    int length = 0;
    const char* text = Tcl_GetStringFromObj(object, &length);
    return HostString(text, static_cast<std::size_t>(length));
}

int resultCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    static const char* const kinds[] = {"str", "int", "list", nullptr};
    enum Kind { kStr, kInt, kList };
    if (objc != 4) return wrongArgs(interp, objv, "str|int|list name value", "RESULT");
    int kind = 0;
    if (Tcl_GetIndexFromObj(interp, objv[1], kinds, "result type", 0, &kind) != TCL_OK) {
        return fail(interp, "RESULT", "USAGE");
    }
    const HostString name = hostString(objv[2]);
    switch (kind) {
        case kStr: {
            int length = 0;
            const char* value = Tcl_GetStringFromObj(objv[3], &length);
            reportString(name, value, static_cast<std::size_t>(length));
            Tcl_SetObjResult(interp, objv[3]);
            return TCL_OK;
        }
        case kInt: {
            // Tcl_GetWideIntFromObj also takes integers of up to 2^64 - 1 in
            // magnitude, wrapped into 64 bits (2^63 comes back negative): a
            // value whose sign does not survive is out of range as well.
            Tcl_WideInt value = 0;
            double approximate = 0;
            const bool converted = Tcl_GetWideIntFromObj(nullptr, objv[3], &value) == TCL_OK;
            const bool isBignum = objv[3]->typePtr != nullptr && std::string_view(objv[3]->typePtr->name) == "bignum";
            if (!converted && !isBignum) {
                Tcl_GetWideIntFromObj(interp, objv[3], &value);  // no integer: Tcl's own message
                return fail(interp, "RESULT", "VALUE");
            }
            if (!converted || Tcl_GetDoubleFromObj(nullptr, objv[3], &approximate) != TCL_OK ||
                (approximate < 0) != (value < 0)) {
                return failWith(interp, "RESULT", "VALUE",
                                Tcl_NewStringObj("integer value outside the 64-bit range "
                                                 "-9223372036854775808 to 9223372036854775807", -1));
            }
            SocketApiUtils::QorResultOk(interp, name, static_cast<long long>(value));
            return TCL_OK;
        }
        default: {
            int count = 0;
            Tcl_Obj** items = nullptr;
            if (Tcl_ListObjGetElements(interp, objv[3], &count, &items) != TCL_OK) {
                return fail(interp, "RESULT", "VALUE");
            }
            std::vector<HostString> entries;
            entries.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) entries.push_back(hostString(items[i]));
            SocketApiUtils::QorResultOk(nullptr, name, std::move(entries));
            Tcl_SetObjResult(interp, objv[3]);
            return TCL_OK;
        }
    }
}

int progressCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 2 && objc != 3) return wrongArgs(interp, objv, "fraction ?text?", "PROGRESS");
    double fraction = 0;
    if (Tcl_GetDoubleFromObj(interp, objv[1], &fraction) != TCL_OK) return fail(interp, "PROGRESS", "VALUE");
    std::string text;
    if (objc == 3) {
        int length = 0;
        const char* data = Tcl_GetStringFromObj(objv[2], &length);
        appendTclAsUtf8(data, static_cast<std::size_t>(length), text);
    }
    SocketApiUtils::QorProgress(fraction, HostString(text.c_str(), text.size()));
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// Tcl's internal form of UTF-8 text, as a new value.
Tcl_Obj* textObj(const std::string& utf8) {
    const std::string text = utf8ToTcl(utf8);
    return Tcl_NewStringObj(text.data(), static_cast<int>(text.size()));
}

void put(Tcl_Obj* dict, const char* key, Tcl_Obj* value) {
    Tcl_DictObjPut(nullptr, dict, Tcl_NewStringObj(key, -1), value);
}

int statsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) return wrongArgs(interp, objv, nullptr, "STATS");
    HostStatus status;
    // The network thread keeps the figures; without it, nothing runs.
    networkLoop().call([&status] { status = hostStatus(); });
    Tcl_Obj* dict = Tcl_NewDictObj();
    put(dict, "state", Tcl_NewStringObj(status.busy ? "busy" : "idle", -1));
    put(dict, "connections", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(status.connections)));
    put(dict, "sessions", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(status.sessions)));
    put(dict, "queued", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(status.queued)));
    put(dict, "served", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(status.served)));
    put(dict, "uptime", Tcl_NewDoubleObj(status.uptime));
    Tcl_Obj* running = Tcl_NewDictObj();
    if (status.busy) {
        put(running, "run", Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(status.running.evaluation)));
        put(running, "peer", textObj(status.peer));
        put(running, "client", textObj(status.client));
        put(running, "seconds", Tcl_NewDoubleObj(status.running.seconds));
        put(running, "script", textObj(status.running.head));
    }
    put(dict, "running", running);
    Tcl_SetObjResult(interp, dict);
    return TCL_OK;
}

struct PackageCommand {
    const char* name;
    Tcl_ObjCmdProc* proc;
    const char* errorWord;  // the command's name in its error codes
};

const PackageCommand kCommands[] = {
    {"::qorsocketapi::port", portCommand, "PORT"},
    {"::qorsocketapi::started", startedCommand, "STARTED"},
    {"::qorsocketapi::open", openCommand, "OPEN"},
    {"::qorsocketapi::close", closeCommand, "CLOSE"},
    {"::qorsocketapi::result", resultCommand, "RESULT"},
    {"::qorsocketapi::messages", messagesCommand, "MESSAGES"},
    {"::qorsocketapi::progress", progressCommand, "PROGRESS"},
    {"::qorsocketapi::stats", statsCommand, "STATS"},
};

// How Tcl calls every command of the package: no exception crosses into
// Tcl's frames. A command that could not finish (its memory ran out) fails
// as a Tcl error that says so, and the host goes on.
int callCommand(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    const auto* command = static_cast<const PackageCommand*>(data);
    const char* why = "unknown failure";
    try {
        return command->proc(nullptr, interp, objc, objv);
    } catch (const std::exception& failure) {
        why = failure.what();
    } catch (...) {
    }
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s could not finish: %s", command->name + 2, why));
    return fail(interp, command->errorWord, "MEMORY");
}

constexpr char kSafeRefusal[] =
    "qorsocketapi cannot be loaded into a safe interpreter: it evaluates the scripts of remote clients "
    "with the host's full powers, which would defeat the safe interpreter";

}  // namespace
}  // namespace QorSocketApi

extern "C" int Qorsocketapi_Init(Tcl_Interp* interp) {
    using namespace QorSocketApi;
    // First of all: every Tcl call below goes through the stub table.
    if (!ensureTclStubs(interp)) return TCL_ERROR;
    if (Tcl_PkgRequire(interp, "Tcl", "8.6", 0) == nullptr) return TCL_ERROR;
    if (Tcl_FindNamespace(interp, "::qorsocketapi", nullptr, 0) == nullptr &&
        Tcl_CreateNamespace(interp, "::qorsocketapi", nullptr, nullptr) == nullptr) {
        return TCL_ERROR;
    }
    for (const PackageCommand& command : kCommands) {
        Tcl_CreateObjCommand(interp, command.name, callCommand,
                             const_cast<void*>(static_cast<const void*>(&command)), nullptr);
    }
    return Tcl_PkgProvide(interp, "qorsocketapi", QORSOCKETAPI_VERSION);
}

extern "C" int Qorsocketapi_SafeInit(Tcl_Interp* interp) {
    if (!QorSocketApi::ensureTclStubs(interp)) return TCL_ERROR;
    Tcl_SetObjResult(interp, Tcl_NewStringObj(QorSocketApi::kSafeRefusal, -1));
    Tcl_SetErrorCode(interp, "QORSOCKETAPI", "UNSAFE", nullptr);
    return TCL_ERROR;
}

extern "C" int Qorsocketapi_Unload(Tcl_Interp* interp, int flags) {
    using namespace QorSocketApi;
    if (flags == TCL_UNLOAD_DETACH_FROM_PROCESS) {
        std::string reason;
        if (!shutdownModule(&reason)) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot unload qorsocketapi: %s", reason.c_str()));
            Tcl_SetErrorCode(interp, "QORSOCKETAPI", "BUSY", nullptr);
            return TCL_ERROR;
        }
    }
    for (const PackageCommand& command : kCommands) Tcl_DeleteCommand(interp, command.name);
    // So that `package require` loads the library again instead of taking
    // the package for present; the next search finds its pkgIndex.tcl anew.
    Tcl_EvalEx(interp, "::package forget qorsocketapi", -1, TCL_EVAL_GLOBAL);
    Tcl_ResetResult(interp);
    return TCL_OK;
}
