/*
 * Holds bytes beside a null flag; a null string's text stays empty, so length and appends need no
 * special case for it.
 */
#include "host/HostString.h"

#include <cstring>

namespace QorSocketApi {

HostString::HostString(const char* text) : null_(text == nullptr) {
    if (text != nullptr) text_.assign(text);
}

HostString::HostString(const char* data, std::size_t size) : null_(data == nullptr) {
    if (data != nullptr) text_.assign(data, size);
}

HostString& HostString::operator=(const char* text) {
    null_ = (text == nullptr);
    if (text != nullptr) {
        text_.assign(text);
    } else {
        text_.clear();
    }
    return *this;
}

HostString& HostString::operator+=(const HostString& other) {
    // Returning before the flag is cleared keeps a null string null when another null is appended;
    // appending an empty non-null string does clear it.
    if (other.null_) return *this;
    null_ = false;
    text_ += other.text_;
    return *this;
}

HostString& HostString::append(const char* data, std::size_t size) {
    null_ = false;
    text_.append(data, size);
    return *this;
}

HostString& HostString::operator+=(const char* text) {
    if (text == nullptr) return *this;
    null_ = false;
    text_ += text;
    return *this;
}

int HostString::compare(const char* text, int /*kind*/) const {
    if (null_ || text == nullptr) return (null_ && text == nullptr) ? 0 : 1;
    // The result tells equality only, not order: 1 means different, so it cannot sort.
    return text_.compare(text) == 0 ? 0 : 1;
}

HostString HostString::extract(long first, long last) const {
    const long size = static_cast<long>(text_.size());
    if (first < 0) first = 0;
    if (last >= size) last = size - 1;
    // Empty text gives last = -1 and so ends here; "abc" with 1 and 9 clamps last to 2 and yields
    // "bc".
    if (null_ || first > last) return HostString("");
    return HostString(text_.data() + first, static_cast<std::size_t>(last - first + 1));
}

HostString operator+(const HostString& left, const HostString& right) {
    HostString result(left);
    // Without this, adding two null strings would return null, since += skips a null right side.
    if (result.isNull()) result = "";
    result += right;
    return result;
}

HostString operator+(const char* left, const HostString& right) {
    return HostString(left == nullptr ? "" : left) + right;
}

HostString operator+(const HostString& left, const char* right) {
    HostString result(left);
    if (result.isNull()) result = "";
    result += right;
    return result;
}

}  // namespace QorSocketApi
