// A chunk reader double for the dataset and the facade: any backend, fixed
// metadata and masks, queries that can be made to throw, and a count of
// resets. It decodes nothing itself: model() is null, and tensor_model() is
// whatever network a test gives it (a "tcnn" chunk's module).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/chunk_reader.hpp"

namespace zorvkit::testing {

class FakeChunkReader : public reader::ChunkReader {
 public:
  // A loaded reader of a frames x height x width x bands window.
  FakeChunkReader(std::string backend, std::int64_t frames, std::int64_t height,
                  std::int64_t width, std::int64_t bands);

  // Every frame's mask (true = nodata) is `mask_frame` (height x width);
  // empty: no mask.
  std::vector<std::uint8_t> mask_frame;
  // Every frame's residual is `residual_frame` (height x width x bands);
  // empty: no residuals.
  std::vector<float> residual_frame;
  // When set, every mask, residual and series query throws it.
  std::optional<std::string> fail_queries;
  // Resets so far; shared, so a test can read it after the reader is gone.
  std::shared_ptr<int> resets = std::make_shared<int>(0);
  // What resident_bytes() reports.
  std::int64_t resident = 0;
  // The "tcnn" chunk's network; null: none.
  std::shared_ptr<reader::TensorModel> tensor_module;

  // Replace the metadata (by default only "shape") and the model
  // configuration (by default empty).
  void set_dataset_meta(core::Json meta) { meta_ = std::move(meta); }
  void set_model_config(core::Json config) { config_ = std::move(config); }

  const std::string& backend() const noexcept override { return backend_; }
  std::string device() const override { return "cpu"; }
  bool loaded() const noexcept override { return loaded_; }
  reader::RuntimeEval* model() noexcept override { return nullptr; }
  reader::TensorModel* tensor_model() noexcept override { return tensor_module.get(); }
  const core::Json& model_config() const noexcept override { return config_; }
  const core::Json& dataset_meta() const noexcept override { return meta_; }
  std::int64_t frames() const noexcept override { return frames_; }
  std::int64_t height() const noexcept override { return height_; }
  std::int64_t width() const noexcept override { return width_; }
  std::int64_t bands() const noexcept override { return bands_; }
  double frame_time(std::int64_t t) const override;
  bool has_mask() const noexcept override { return !mask_frame.empty(); }
  bool has_residuals() const noexcept override { return !residual_frame.empty(); }
  std::optional<core::HostArray> get_mask(std::int64_t t) const override;
  std::optional<core::HostArray> get_mask_decimated(
      std::int64_t t, std::span<const std::int64_t> rows,
      std::span<const std::int64_t> cols) const override;
  core::HostArray get_pixel_mask_series(std::int64_t row, std::int64_t col) const override;
  std::optional<core::HostArray> get_residual(std::int64_t t) const override;
  core::HostArray reconstruct_pixel_series(std::int64_t row, std::int64_t col, bool apply_mask,
                                           bool add_residuals) override;
  void reset() override;
  std::int64_t resident_bytes() const noexcept override { return resident; }

 private:
  void maybe_fail() const;

  std::string backend_;
  std::int64_t frames_, height_, width_, bands_;
  bool loaded_ = true;
  core::Json config_ = core::Json::object();
  core::Json meta_ = core::Json::object();
};

}  // namespace zorvkit::testing
