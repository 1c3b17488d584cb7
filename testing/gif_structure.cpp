/*
 * Walks the blocks of a GIF from front to back and collects sizes, delays and the loop count
 * without decoding pixels. gif_structure reads through a Cursor that checks the remaining length
 * before each read, so bytes that end early throw. After the screen header, one block is handled
 * per turn until the trailer, and a delay read from a control extension is held until the next
 * image takes it.
 */
#include "testing/gif_structure.hpp"

#include <cstdint>
#include <string>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::testing {
namespace {

// A bounds-checked little-endian cursor over the file.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  int byte() {
    need(1);
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  // The low byte gets its own statement because the operands of | may be evaluated in either
  // order.
  int u16() {
    const int lo = byte();
    return lo | (byte() << 8);
  }
  std::string_view take(std::size_t n) {
    need(n);
    const auto out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  // Skips data sub-blocks up to their zero terminator.
  void skip_blocks() {
    for (int n = byte(); n != 0; n = byte()) take(static_cast<std::size_t>(n));
  }

 private:
  void need(std::size_t n) const {
    // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could.
    if (bytes_.size() - at_ < n) throw core::ValueError("truncated GIF");
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

GifStructure gif_structure(std::string_view bytes) {
  Cursor in(bytes);
  const auto magic = in.take(6);
  if (magic != "GIF89a" && magic != "GIF87a") throw core::ValueError("not a GIF");
  GifStructure gif;
  gif.width = in.u16();
  gif.height = in.u16();
  const int packed = in.byte();
  in.take(2);  // background colour, aspect ratio
  // Bit 7 announces a global colour table; the low three bits k give 3 << (k + 1) bytes, so k = 1
  // means 12 bytes, or 4 colours.
  if (packed & 0x80) in.take(3u << ((packed & 7) + 1));
  int pending_delay = 0;
  for (;;) {
    const int kind = in.byte();
    if (kind == 0x3B) return gif;
    if (kind == 0x21) {
      const int label = in.byte();
      if (label == 0xF9) {
        const int size = in.byte();
        const auto body = in.take(static_cast<std::size_t>(size));
        if (size >= 3) {
          pending_delay = static_cast<unsigned char>(body[1]) | (static_cast<unsigned char>(body[2]) << 8);
        }
        in.skip_blocks();
      } else if (label == 0xFF) {
        const int size = in.byte();
        const auto id = in.take(static_cast<std::size_t>(size));
        if (id == "NETSCAPE2.0") {
          const int n = in.byte();
          const auto sub = in.take(static_cast<std::size_t>(n));
          // Sub-block 1 carries the count, low byte first: 01 00 00 sets loop_count to 0, which
          // differs from leaving it absent.
          if (n >= 3 && sub[0] == 1) {
            gif.loop_count = static_cast<unsigned char>(sub[1]) | (static_cast<unsigned char>(sub[2]) << 8);
          }
        }
        in.skip_blocks();
      } else {
        in.skip_blocks();
      }
    } else if (kind == 0x2C) {
      in.u16();
      in.u16();
      const int w = in.u16(), h = in.u16();
      const int local = in.byte();
      if (local & 0x80) in.take(3u << ((local & 7) + 1));
      in.byte();  // LZW minimum code size
      in.skip_blocks();
      gif.frame_sizes.emplace_back(w, h);
      gif.delays.push_back(pending_delay);
      // A delay belongs to one image only; without the reset, a later image lacking its own
      // extension would inherit it.
      pending_delay = 0;
    } else {
      throw core::ValueError("invalid GIF block 0x" + std::to_string(kind));
    }
  }
}

}  // namespace zorvkit::testing
