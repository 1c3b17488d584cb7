// Hostile request heads, as a client sends them to the server's connection
// loop: finding the head's end gives the same answer whether the bytes come
// whole or in two pieces, and judging a found head never crashes, never
// reads outside it, and accepts only heads whose request line it could
// split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zorvkit/server/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit::server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HeadExtent whole = find_head(bytes);
  // The first piece as the previous read of the same connection.
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const HeadExtent first = find_head(bytes.substr(0, split));
  if (first.end == 0 && first.refusal == 0) {
    const HeadExtent second = find_head(bytes, split);
    if (second.end != whole.end || second.refusal != whole.refusal) std::abort();
  }
  if (whole.end != 0) {
    const RequestHead head = parse_request_head(bytes.substr(whole.skipped, whole.end - whole.skipped));
    if (head.refusal == 0 && (head.method.empty() || head.target.empty())) std::abort();
  }
  return 0;
}
