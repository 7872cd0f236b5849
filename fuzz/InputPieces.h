// The input format the request fuzz targets share: the first byte picks the
// handshake state, the rest is what the client sends, in pieces cut at every
// 0xff byte (the cut itself is not sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_input {

// The pieces of data[1..size), in order; one empty piece when there is nothing.
inline std::vector<std::string> piecesOf(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0xff) {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(static_cast<char>(data[i]));
        }
    }
    return pieces;
}

}  // namespace fuzz_input
