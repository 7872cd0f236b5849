// The host layer (s/host): the host's own services that the module stands on
// (this string type, the message reporter, the XML reader, the token parser,
// the host-library initialisers) and the module's way to Tcl (TclStubs.h).
// It includes nothing of the module's other folders.
//
// HostString: the host's byte string, as the module uses it.
//
// A value type: copies are independent, assignment replaces the contents.
// The character data is NUL-terminated and its length is known in constant
// time. A string may be *null* (made from a null C text): it then has no
// character data and c_str() returns nullptr. A string made from "" is empty
// but not null: c_str() points at a terminator and length() is 0.
//
// Appending is amortised (geometric growth), so building a text from many
// small appends costs time linear in its final length.
//
// Thread safety: distinct objects may be used from different threads at once;
// one object needs external synchronisation like any value type.
#pragma once

#include <cstddef>
#include <string>

#include "host/Export.h"

namespace QorSocketApi {

class QORSOCKETAPI_EXPORT HostString {
public:
    // A default-constructed string is empty and not null.
    HostString() = default;
    // A copy of text; a null text makes a null string.
    HostString(const char* text);  // NOLINT(google-explicit-constructor): used like a C text
    // A copy of the first size bytes of data (which may hold NUL bytes).
    HostString(const char* data, std::size_t size);
    HostString(const HostString&) = default;
    HostString(HostString&&) noexcept = default;
    HostString& operator=(const HostString&) = default;
    HostString& operator=(HostString&&) noexcept = default;
    HostString& operator=(const char* text);

    // Appends the characters of other; appending to a null string makes it non-null.
    // Appending a null string or a null text adds nothing.
    HostString& operator+=(const HostString& other);
    HostString& operator+=(const char* text);
    // Appends the first size bytes of data (which may hold NUL bytes).
    HostString& append(const char* data, std::size_t size);

    // The character data, NUL-terminated; nullptr for a null string.
    const char* c_str() const { return null_ ? nullptr : text_.c_str(); }
    // The number of characters, terminator excluded; 0 for a null string.
    std::size_t length() const { return text_.size(); }
    bool isNull() const { return null_; }

    // Comparison with a C text. Kind 1 is exact and case-sensitive. Returns 0
    // when equal (a null string equals only a null text), nonzero otherwise.
    int compare(const char* text, int kind) const;

    // The characters from index first to index last, both inclusive. A first
    // index below zero is taken as 0 and a last index past the end as the last
    // character, so no index outside the text is ever read; an empty range
    // yields an empty string.
    HostString extract(long first, long last) const;

    // The contents as a std::string (empty for a null string).
    const std::string& str() const { return text_; }

private:
    std::string text_;
    bool null_ = false;
};

QORSOCKETAPI_EXPORT HostString operator+(const HostString& left, const HostString& right);
QORSOCKETAPI_EXPORT HostString operator+(const char* left, const HostString& right);
QORSOCKETAPI_EXPORT HostString operator+(const HostString& left, const char* right);

}  // namespace QorSocketApi
