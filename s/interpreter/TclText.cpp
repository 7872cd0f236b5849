#include "interpreter/TclText.h"

#include <tcl.h>

namespace QorSocketApi {
namespace {

// Only the 4-byte forms (characters beyond U+FFFF) differ in Tcl's form.
bool needsTclForm(const std::string& text) {
    for (unsigned char byte : text) {
        if (byte >= 0xF0) return true;
    }
    return false;
}

}  // namespace

std::string utf8ToTcl(const std::string& text) {
    if (!needsTclForm(text)) return text;
    // Looked up each time rather than kept: a kept handle would outlive
    // Tcl_Finalize, and a later Tcl in the same process.
    Tcl_Encoding utf8 = Tcl_GetEncoding(nullptr, "utf-8");
    Tcl_DString converted;
    Tcl_ExternalToUtfDString(utf8, text.data(), static_cast<int>(text.size()), &converted);
    std::string result(Tcl_DStringValue(&converted), static_cast<std::size_t>(Tcl_DStringLength(&converted)));
    Tcl_DStringFree(&converted);
    Tcl_FreeEncoding(utf8);
    return result;
}

}  // namespace QorSocketApi
