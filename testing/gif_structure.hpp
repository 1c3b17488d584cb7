// What a GIF file says about its animation, read from its bytes: the
// logical screen size, each frame's size and delay, and the loop count of
// its application extension. Made for tests of the GIF writer; throws
// core::ValueError for bytes that are not a well-formed GIF.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvkit::testing {

struct GifStructure {
  int width = 0;
  int height = 0;
  // One per image, in file order: (width, height).
  std::vector<std::pair<int, int>> frame_sizes;
  // The delay (hundredths of a second) of each image's graphic control
  // extension; 0 for an image without one.
  std::vector<int> delays;
  // The NETSCAPE2.0 loop count; absent without that extension.
  std::optional<int> loop_count;
};

GifStructure gif_structure(std::string_view bytes);

}  // namespace zorvkit::testing
