// A streaming source that serves a cube held in memory, as the Zarr source
// serves a store: frames normalised to [0, 1] by the valid range, float32,
// in the order asked, and their samples. It records every read, so tests can check which
// frames a streamed pass asked for and in how many reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/streaming_source.hpp"

namespace zorvkit::testing {

class CubeSource final : public encoder::StreamingSource {
 public:
  // `normalised` holds T x H x W x C values already divided into the valid
  // range (what read_timesteps returns).
  CubeSource(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c,
             std::vector<float> normalised, std::optional<std::pair<double, double>> valid_range)
      : t_(t), h_(h), w_(w), c_(c), values_(std::move(normalised)), valid_range_(valid_range) {}

  std::int64_t n_timesteps() const override { return t_; }
  std::int64_t height() const override { return h_; }
  std::int64_t width() const override { return w_; }
  std::int64_t n_bands() const override { return c_; }
  double scale_factor() const override { return 1.0; }
  std::optional<std::pair<double, double>> valid_range() const override { return valid_range_; }

  core::HostArray read_timesteps(std::span<const std::int64_t> time_indices) override {
    if (!valid_range_) {
      throw core::ValueError(
          "read_timesteps requires valid_range to be set (used as normalisation endpoints to "
          "keep values within fp16 range).");
    }
    reads.emplace_back(time_indices.begin(), time_indices.end());
    const auto frame = static_cast<std::size_t>(h_ * w_ * c_);
    std::vector<float> out;
    out.reserve(time_indices.size() * frame);
    for (std::int64_t f : time_indices) {
      if (f < 0 || f >= t_) {
        throw core::IndexError("time_indices out of range [0, " + std::to_string(t_) + ")");
      }
      const auto* first = values_.data() + static_cast<std::size_t>(f) * frame;
      out.insert(out.end(), first, first + frame);
    }
    return core::HostArray::from_vector<float>(
        {time_indices.size(), static_cast<std::size_t>(h_), static_cast<std::size_t>(w_),
         static_cast<std::size_t>(c_)},
        std::move(out));
  }

  core::Json build_meta_info() const override {
    core::Json meta = core::Json::object();
    core::Json stamps = core::Json::array(), norms = core::Json::array();
    for (std::int64_t f = 0; f < t_; ++f) {
      stamps.push_back("2020-01-01T00:00:00");
      norms.push_back(t_ > 1 ? double(f) / double(t_ - 1) : 0.0);
    }
    meta["timestamps"] = std::move(stamps);
    meta["t_norms"] = std::move(norms);
    meta["width"] = w_;
    meta["height"] = h_;
    meta["n_bands"] = c_;
    meta["scale_factor"] = 1.0;
    return meta;
  }

  // What read_samples serves, when set: T x H x W x C values in the data's
  // units; else the base class maps the normalised frames back.
  std::optional<std::vector<float>> samples;

  core::HostArray read_samples(std::span<const std::int64_t> time_indices) override {
    if (!samples) return StreamingSource::read_samples(time_indices);
    reads.emplace_back(time_indices.begin(), time_indices.end());
    const auto frame = static_cast<std::size_t>(h_ * w_ * c_);
    std::vector<float> out;
    for (std::int64_t f : time_indices) {
      const auto* first = samples->data() + static_cast<std::size_t>(f) * frame;
      out.insert(out.end(), first, first + frame);
    }
    return core::HostArray::from_vector<float>(
        {time_indices.size(), static_cast<std::size_t>(h_), static_cast<std::size_t>(w_),
         static_cast<std::size_t>(c_)},
        std::move(out));
  }

  // The frames of every read, in call order.
  std::vector<std::vector<std::int64_t>> reads;

 private:
  std::int64_t t_, h_, w_, c_;
  std::vector<float> values_;
  std::optional<std::pair<double, double>> valid_range_;
};

}  // namespace zorvkit::testing
