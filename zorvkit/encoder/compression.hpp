// zstd helper for the weights section of chunk blobs. Re-entrant: each call
// uses its own compression context, so any number of threads may call it.
#pragma once

#include <string>
#include <string_view>

namespace zorvkit::encoder {

// Compresses `data_bytes` (may be empty) into one complete zstd frame at
// level 3 with the default frame parameters: the header records the content
// size (chunk preparation sizes its buffers from it), no checksum, no
// dictionary, on the calling thread. The same input always gives the same
// frame. A compressor failure throws core::RuntimeError; nothing is ever
// stored uncompressed instead.
std::string fast_compress(std::string_view data_bytes);

}  // namespace zorvkit::encoder
