// The neural field network of the native profile, composed of its parts:
// the spatial hash grid over (x, y), the spatio-temporal grid over
// (x * spatial_scale, y * spatial_scale, t) unless the temporal branch is
// disabled, and the bias-free decoder fed the concatenated grid features
// padded with 1.0 to a multiple of 16. One implementation serves the
// decoder and the trainer, so both compute the same bits.
//
// The network reads its weights from a flat buffer in the layout of
// layout.hpp; it owns no weights itself.
//
// Thread contract: immutable after construction; every method is
// re-entrant (per-thread scratch lives in thread-local storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/native/encoding/hash_grid.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/native/network/mlp.hpp"

namespace zorvkit::native {

// Points handed to one thread at a time: sixteen blocks.
inline constexpr std::size_t kItemPoints = 1024;

// Reads the model configuration's JSON text as the runtime classes do:
// json_loads (ValueError for malformed text), validate_native_config, then
// parse_model_config.
ModelConfig parse_native_config_text(const std::string& config_json);

// Checks N rows of (x, y, t): the length must be a multiple of 3 and every
// value finite. Returns N. Throws ValueError otherwise.
std::size_t check_coords(std::span<const float> coords);

class Field {
 public:
  // Throws NativeCapabilityError for a latent-mode configuration (outside
  // the native profile) and ValueError for unsupported sizes.
  explicit Field(const ModelConfig& config);

  const ModelConfig& config() const { return config_; }
  const ModelLayout& layout() const { return layout_; }
  std::int64_t output_dim() const { return mlp_.output_width(); }
  std::int64_t decoder_in_dim() const { return mlp_.input_width(); }
  std::uint64_t weight_count() const { return layout_.weight_count; }

  const HashGrid& spatial() const { return spatial_; }
  const std::optional<HashGrid>& phenology() const { return phenology_; }
  const Mlp& mlp() const { return mlp_; }
  std::uint64_t spatial_offset() const { return layout_.components.front().offset; }
  std::uint64_t phenology_offset() const { return layout_.components[1].offset; }
  std::uint64_t decoder_offset() const { return layout_.decoder_component().offset; }

  // Working memory of one block; sized by prepare().
  struct Block {
    float x[kBlock], y[kBlock], t[kBlock];     // coordinates of the block
    float sx[kBlock], sy[kBlock];               // x, y times spatial_scale
    std::vector<float> features;   // padded_input_width rows (rows past the
                                   // grid features hold 1.0)
    std::vector<float> hidden;     // n_hidden_layers * hidden_width rows
    std::vector<float> out;        // output_dim rows
    std::vector<float> dout;       // output_dim rows
    std::vector<float> dh;         // 2 * hidden_width rows
    std::vector<float> dx;         // decoder_in_dim rows
  };
  void prepare(Block& block) const;

  // Loads `n` (<= kBlock) rows of coordinates into the block; the rest of
  // the block gets the point (0, 0, 0), so padding stays finite.
  void load_rows(const float* coords, int n, Block& block) const;
  // Loads `n` window points starting at point k0 of the window.
  void load_window(std::int64_t off_c, std::int64_t off_r, float div_w, float div_h,
                   std::int64_t width, std::int64_t k0, int n, float t, Block& block) const;
  // Grid features and decoder forward pass of the loaded block.
  void forward_block(const float* weights, Block& block) const;
  // Writes the block's first n outputs row-major (n rows of output_dim).
  void store_rows(const Block& block, int n, float* out) const;

  // N rows of (x, y, t) -> N rows of output_dim, split into kItemPoints
  // items over at most `threads` threads. Coordinates must have passed
  // check_coords. Output does not depend on N's split or the thread count.
  void forward(const float* weights, std::span<const float> coords, std::span<float> out,
               int threads) const;
  void forward_window(const float* weights, std::int64_t off_c, std::int64_t off_r, double div_w,
                      double div_h, std::int64_t width, std::int64_t n, double t_val,
                      std::span<float> out, int threads) const;

 private:
  ModelConfig config_;
  ModelLayout layout_;
  HashGrid spatial_;
  std::optional<HashGrid> phenology_;
  Mlp mlp_;
  float spatial_scale_ = 1.0f;
};

}  // namespace zorvkit::native
