// Hostile chunked bodies, as the server's connection loop reads them: the
// decoding (its end, the data, the verdict) is the same whether the bytes
// come whole or in many small pieces, never runs past its limits, and a
// complete body ends within the bytes given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zorvkit/server/http_chunked.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zorvkit::server::ChunkedBody;
  constexpr std::int64_t kMaxBody = 4096;
  constexpr std::int64_t kMaxWire = 16384;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ChunkedBody whole(kMaxBody, kMaxWire);
  std::string whole_body;
  const std::size_t whole_used = whole.feed(bytes, whole_body);

  ChunkedBody pieces(kMaxBody, kMaxWire);
  std::string piece_body;
  std::size_t used = 0;
  for (std::size_t at = 0, i = 0; at < size && pieces.state() == ChunkedBody::State::kMore; ++i) {
    const std::size_t n = std::min<std::size_t>(size - at, 1 + data[i % size] % 16);
    used += pieces.feed(bytes.substr(at, n), piece_body);
    at += n;
  }
  if (pieces.state() != whole.state() || piece_body != whole_body) std::abort();
  if (whole.state() == ChunkedBody::State::kDone && used != whole_used) std::abort();
  if (whole_used > size || whole_body.size() > static_cast<std::size_t>(kMaxBody)) std::abort();
  return 0;
}
