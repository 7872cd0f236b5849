// The Tcl package "qorsocketapi": its entry point and the commands in
// namespace ::qorsocketapi.
//
//   qorsocketapi::port ?PORT?           the stored port; with PORT, stores it and marks the server started
//   qorsocketapi::started               1 once a port has been set, else 0
//   qorsocketapi::open PORT ?-address ADDR? ?-allow LIST? ?-users LIST?
//                                       opens the server with this interpreter; returns the port bound.
//                                       -allow: addresses and CIDR blocks of other machines that may
//                                       connect, or "any"; -users: users besides the host's own whose
//                                       clients on this machine may connect. Each replaces the module's
//                                       setting; without it the setting stays as it is.
//   qorsocketapi::close                 1 when a server was closed, 0 when none was open
//   qorsocketapi::result str|int|list NAME VALUE
//                                       reports a result of the command being evaluated
//   qorsocketapi::messages ?-status BOOL? ?-debug BOOL?
//                                       turns the module's status and debug messages on or off;
//                                       returns the settings as a dict
//
// The package cannot be loaded into a safe interpreter, and Tcl's `unload`
// of the library takes its commands out of the interpreter; the last
// `unload` of the process also stops the module (see ModuleLifetime.h).
#include <optional>
#include <string>
#include <vector>

#include "QorSocketApi_SocketApiUtils.h"
#include "host/MessageReporter.h"
#include "host/TclStubs.h"
#include "results/ResultAccumulator.h"
#include "server/AccessControl.h"
#include "server/ApiServer.h"
#include "server/ModuleLifetime.h"
#include "server/ModuleState.h"

#ifndef QORSOCKETAPI_VERSION
#define QORSOCKETAPI_VERSION "1.0"
#endif

namespace QorSocketApi {
namespace {

int portCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?port?");
        return TCL_ERROR;
    }
    if (objc == 2) {
        int port = 0;
        if (Tcl_GetIntFromObj(interp, objv[1], &port) != TCL_OK) return TCL_ERROR;
        SocketApiUtils::SetApiServerPort(port);
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(SocketApiUtils::GetApiServerPort()));
    return TCL_OK;
}

int startedCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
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

int openCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    static const char* const options[] = {"-address", "-allow", "-users", nullptr};
    enum Option { kAddress, kAllow, kUsers };
    if (objc < 2 || objc % 2 != 0) {
        Tcl_WrongNumArgs(interp, 1, objv, "port ?-address address? ?-allow list? ?-users list?");
        return TCL_ERROR;
    }
    int port = 0;
    if (Tcl_GetIntFromObj(interp, objv[1], &port) != TCL_OK) return TCL_ERROR;
    std::string address;
    bool haveAddress = false;
    std::optional<std::vector<uid_t>> users;
    std::optional<access::NetworkList> networks;
    for (int i = 2; i < objc; i += 2) {
        int index = 0;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &index) != TCL_OK) return TCL_ERROR;
        if (index == kAddress) {
            address = Tcl_GetString(objv[i + 1]);
            haveAddress = true;
            continue;
        }
        std::vector<std::string> entries;
        if (!listStrings(interp, objv[i + 1], &entries)) return TCL_ERROR;
        std::string error;
        const bool parsed = index == kAllow ? (networks = access::parseNetworks(entries, &error)).has_value()
                                            : (users = access::parseUsers(entries, &error)).has_value();
        if (!parsed) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot open the server on port %d: bad %s list: %s", port,
                                                   options[index], error.c_str()));
            return TCL_ERROR;
        }
    }
    setAccessPolicy(std::move(users), std::move(networks));
    std::string reason;
    Tcl_ResetResult(interp);
    if (openApiServer(interp, port, haveAddress ? address.c_str() : nullptr, &reason) != 0) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot open the server on port %d: %s", port, reason.c_str()));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(SocketApiUtils::GetBoundPort()));
    return TCL_OK;
}

int closeCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(SocketApiUtils::close_ulvo_api_server() == 0 ? 1 : 0));
    return TCL_OK;
}

// With no options, a dict of the settings; with options, changes them.
int messagesCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    static const char* const options[] = {"-status", "-debug", nullptr};
    enum Option { kStatus, kDebug };
    if (objc % 2 != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-status boolean? ?-debug boolean?");
        return TCL_ERROR;
    }
    for (int i = 1; i < objc; i += 2) {
        int option = 0;
        int on = 0;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &option) != TCL_OK) return TCL_ERROR;
        if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &on) != TCL_OK) return TCL_ERROR;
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
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "str|int|list name value");
        return TCL_ERROR;
    }
    int kind = 0;
    if (Tcl_GetIndexFromObj(interp, objv[1], kinds, "result type", 0, &kind) != TCL_OK) return TCL_ERROR;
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
                return Tcl_GetWideIntFromObj(interp, objv[3], &value);  // no integer: Tcl's own message
            }
            if (!converted || Tcl_GetDoubleFromObj(nullptr, objv[3], &approximate) != TCL_OK ||
                (approximate < 0) != (value < 0)) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("integer value outside the 64-bit range "
                                                          "-9223372036854775808 to 9223372036854775807", -1));
                return TCL_ERROR;
            }
            SocketApiUtils::QorResultOk(interp, name, static_cast<long long>(value));
            return TCL_OK;
        }
        default: {
            int count = 0;
            Tcl_Obj** items = nullptr;
            if (Tcl_ListObjGetElements(interp, objv[3], &count, &items) != TCL_OK) return TCL_ERROR;
            std::vector<HostString> entries;
            entries.reserve(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) entries.push_back(hostString(items[i]));
            SocketApiUtils::QorResultOk(nullptr, name, std::move(entries));
            Tcl_SetObjResult(interp, objv[3]);
            return TCL_OK;
        }
    }
}

struct PackageCommand {
    const char* name;
    Tcl_ObjCmdProc* proc;
};

const PackageCommand kCommands[] = {
    {"::qorsocketapi::port", portCommand},     {"::qorsocketapi::started", startedCommand},
    {"::qorsocketapi::open", openCommand},     {"::qorsocketapi::close", closeCommand},
    {"::qorsocketapi::result", resultCommand}, {"::qorsocketapi::messages", messagesCommand},
};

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
        Tcl_CreateObjCommand(interp, command.name, command.proc, nullptr, nullptr);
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
