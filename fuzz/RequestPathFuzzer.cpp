// Fuzzes the request path from raw bytes, in process and on one thread:
// framing across reads, the XML reader, the handshake decision, execution,
// evaluation and reply building, with the module-wide state driven through a
// stream of packets. Each input behaves the same way every time, where
// fuzz/RequestFuzzer.cpp (a loopback connection, the network thread and the
// event loop) depends on timing, and it runs about twice as many inputs a
// second. The input format and the rules checked after every input are
// described in RequestPathHarness.h; a broken rule aborts, so that libFuzzer
// keeps the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "RequestPathHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const request_path::Outcome outcome = request_path::harness().run(data, size);
    if (outcome.violations.empty()) return 0;
    for (const std::string& violation : outcome.violations) std::fprintf(stderr, "broken: %s\n", violation.c_str());
    std::fprintf(stderr, "replies: %s\n", outcome.replies.c_str());
    std::abort();
}
