// Helpers of the saving theme of ZORVCompressor that tests call alone: the
// time-text rule of the records, the rectified sibling's name, and the
// writing step that follows packaging.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::encoder::detail {

// The time text of a record: text kept as it is, other values in their text
// form; the first blank becomes "T" when there is no "T", and "Z" is
// appended unless the text ends in "Z" or carries an offset ("+" at index 10
// or later, "-" at index 11 or later).
std::string isoize(const core::Json& value);
std::string isoize(const core::DateTime& value);

// "out.zorv" (any letter case of the suffix) -> "out-rectified.zorv";
// any other name gets "-rectified.zorv" appended.
std::string rectified_name(const std::string& filename);

// The part of save_zorv after packaging: writes the standard container and,
// when a value escaped, the rectified sibling, with their lines.
void write_saved_containers(const std::filesystem::path& filename, const PackagingResult& result,
                            bool save_residuals, std::ostream& out);

// The part of save_chunk_blob after packaging: chooses the record, frames
// the blob, writes it atomically (parent folders created) and prints the
// blob line.
ChunkBlobResult write_chunk_blob(const std::filesystem::path& filename,
                                 const PackagingResult& result, bool save_residuals,
                                 std::ostream& out);

// The single-chunk container around one framed blob.
void write_v09_container(const std::filesystem::path& filename, const format::Meta& meta,
                         const std::string& chunk_blob);

}  // namespace zorvkit::encoder::detail
