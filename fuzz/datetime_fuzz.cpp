// Hostile date texts: the ISO date-time reader and the file-name date
// search fail with toolkit errors or find no date; they never crash or
// read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/utils/time_axis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const core::IsoDateTime parsed = core::parse_iso_datetime(text);
    (void)core::iso_less(parsed, parsed);
  } catch (const core::Error&) {
  }
  try {
    (void)utils::extract_date_from_filename(text);
  } catch (const core::Error&) {
  }
  return 0;
}
