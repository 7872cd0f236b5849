// Fuzzes the client library's reply reader. Input: the command text the
// client sent, a NUL byte, then the bytes that came back. The reader must
// return a reply or throw ProtocolError, nothing else; a complete scan takes
// exactly the bytes it was given (a reply is whole only up to the last byte),
// and nothing else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ReplyParser.h"
#include "UlvoResult.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view command = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
    const std::string_view bytes = split == std::string_view::npos ? input : input.substr(split + 1);

    try {
        (void)ulvo::parseReply(bytes, command);
    } catch (const ulvo::ProtocolError&) {
    }
    for (const std::string_view ack : {command, std::string_view("Query")}) {
        const ulvo::ReplyScan scan = ulvo::scanReply(bytes, command, ack);
        if (scan.status == ulvo::ReplyScan::Complete && scan.length != bytes.size()) std::abort();
    }
    return 0;
}
