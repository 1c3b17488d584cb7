// Hostile request heads, as a client sends them to the server's connection
// loop: finding the head's end gives the same answer whether the bytes come
// whole or in many small pieces (each search resuming where the last one
// stopped, as the poller's reads do), and judging a found head never
// crashes, never reads outside it, and accepts only heads whose request
// line it could split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorvkit/server/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit::server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Pieces of 1 to 16 bytes, their sizes drawn from the input itself.
  std::size_t have = 0;
  std::size_t scanned = 0;
  HeadExtent step;
  for (std::size_t i = 0; have < size; ++i) {
    have = std::min(size, have + 1 + data[i % size] % 16);
    step = find_head(bytes.substr(0, have), scanned);
    if (step.end != 0 || step.refusal != 0) break;
    scanned = have;
  }
  const HeadExtent whole = find_head(bytes.substr(0, have));
  if (step.end != whole.end || step.refusal != whole.refusal || step.skipped != whole.skipped) {
    std::abort();
  }
  if (whole.end != 0) {
    const RequestHead head = parse_request_head(bytes.substr(whole.skipped, whole.end - whole.skipped));
    if (head.refusal == 0 && (head.method.empty() || head.target.empty())) std::abort();
    if (head.refusal == 0) {
      // What the library is given is itself a head this parser accepts.
      const RequestHead again = parse_request_head(library_head(head, 0));
      if (again.refusal != 0 || again.target != head.target || again.has_body) std::abort();
    }
  }
  return 0;
}
