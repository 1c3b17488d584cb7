// Saving of the CUDA backend's compressor: the trained network's weights and
// the validity mask in the section layouts both backends share, the records,
// packaging, and the writing steps shared with the native class.
#include <torch/torch.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor_save_internal.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/models/hash_field.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::fused_backend {
namespace {

using core::Json;

const Json& config_or_null(const std::optional<Json>& config) {
  static const Json kNone;
  return config ? *config : kNone;
}

std::string setting_text(const Json* value, const char* fallback) {
  if (value == nullptr) return fallback;
  return value->is_string() ? value->get<std::string>() : core::to_text(*value);
}

// One component's parameters as a host float32 copy (one device copy).
std::vector<float> host_copy(models::TcnnModule* module, const char* name) {
  if (module == nullptr) {
    throw core::RuntimeError(std::string("the network has no ") + name +
                             " module for the configured temporal layout");
  }
  const torch::Tensor flat =
      module->params().detach().reshape({-1}).to(torch::kCPU, torch::kFloat32).contiguous();
  std::vector<float> values(static_cast<std::size_t>(flat.numel()));
  if (!values.empty()) {
    std::memcpy(values.data(), flat.data_ptr<float>(), values.size() * sizeof(float));
  }
  return values;
}

// The stored components in buffer order, named as the weights section
// names them.
struct WeightPart {
  const char* name;
  const char* attribute;
  models::TcnnModule* module;
};

std::vector<WeightPart> weight_parts(models::HashField& model, const Json& cfg) {
  const Json* mode_value = cfg.is_object() ? core::record::find(cfg, "temporal_mode") : nullptr;
  const Json* disable_value =
      cfg.is_object() ? core::record::find(cfg, "disable_temporal") : nullptr;
  const bool disable_temporal = disable_value != nullptr && core::truth(*disable_value);
  const bool latent = setting_text(mode_value, "hash3d") == "latent" && !disable_temporal;

  std::vector<WeightPart> parts{{"spatial", "enc_spatial", model.enc_spatial.get()}};
  if (!disable_temporal) {
    if (latent) {
      parts.push_back({"code", "enc_code", model.enc_code.get()});
      parts.push_back({"time", "enc_time", model.enc_time.get()});
    } else {
      parts.push_back({"phenology", "enc_phenology", model.enc_phenology.get()});
    }
  }
  parts.push_back({"decoder", "decoder", model.decoder.get()});
  return parts;
}

// Puts the weights a reader decodes from `weights` into the network for the
// scope's life and the trained ones back when it closes, also on an error:
// the accuracy passes must measure the stored network, or the residual track
// would correct the trained values and leave the quantization error of the
// weights (up to a few units of the data at 8 bits) unbounded.
class StoredWeights {
 public:
  StoredWeights(const std::vector<WeightPart>& parts, const encoder::WeightsSection& weights)
      : decoded_(reader::decode_weights_from_raw(reader::fast_decompress(weights.section),
                                                 weights.quantization_info)) {
    const std::vector<float>& decoded = decoded_;
    std::int64_t needed = 0;
    for (const WeightPart& part : parts) needed += part.module->params().numel();
    if (needed != static_cast<std::int64_t>(decoded.size())) {
      throw core::RuntimeError("the weights section holds " + std::to_string(decoded.size()) +
                               " values for a network of " + std::to_string(needed));
    }
    const torch::Tensor flat =
        torch::from_blob(const_cast<float*>(decoded.data()), {needed}, torch::kFloat32);
    torch::NoGradGuard no_grad;
    try {
      std::int64_t consumed = 0;
      for (const WeightPart& part : parts) {
        torch::Tensor target = part.module->params();
        trained_.emplace_back(target, target.detach().clone());
        target.view({-1}).copy_(flat.narrow(0, consumed, target.numel()));
        consumed += target.numel();
      }
    } catch (...) {
      restore();
      throw;
    }
  }
  StoredWeights(const StoredWeights&) = delete;
  StoredWeights& operator=(const StoredWeights&) = delete;
  ~StoredWeights() { restore(); }

  // The weights in the network, as every reader decodes them.
  std::span<const float> weights() const { return decoded_; }

 private:
  void restore() noexcept {
    torch::NoGradGuard no_grad;
    try {
      for (auto& [target, values] : trained_) target.copy_(values);
    } catch (...) {
      // A copy between tensors of one shape, type and device does not fail.
    }
  }

  std::vector<float> decoded_;
  std::vector<std::pair<torch::Tensor, torch::Tensor>> trained_;
};

}  // namespace

encoder::WeightsSection ZORVCompressor::build_weights_bytes(int quantization_bit) {
  if (!model) throw core::RuntimeError("no network is built: call build_zorv_model first");
  const std::vector<WeightPart> parts = weight_parts(*model, config_or_null(config));
  std::vector<std::vector<float>> copies;
  copies.reserve(parts.size());
  for (const WeightPart& part : parts) copies.push_back(host_copy(part.module, part.attribute));
  std::vector<encoder::WeightComponent> components;
  for (std::size_t i = 0; i < parts.size(); ++i) components.push_back({parts[i].name, copies[i]});
  return encoder::build_weights_bytes(components, quantization_bit, out());
}

std::string ZORVCompressor::build_mask_bytes(const std::string& mask_mode, std::int64_t frames,
                                             std::int64_t height, std::int64_t width) {
  encoder::MaskSource source;
  torch::Tensor flags;
  if (cpu_mask.defined()) {
    flags = cpu_mask.to(torch::kCPU, torch::kBool).contiguous().reshape({-1});
    source.cell_validity = std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(flags.data_ptr<bool>()),
        static_cast<std::size_t>(flags.numel()));
  }
  return encoder::build_mask_bytes(mask_mode, frames, height, width, source, config_or_null(config),
                                   out());
}

format::Meta ZORVCompressor::build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const {
  return encoder::detail::build_outer_meta(
      {meta_info, config_or_null(config), global_start_date_, global_end_date_}, pixel_shape,
      /*read_sensors=*/false);
}

format::ChunkMeta ZORVCompressor::build_chunk_meta(
    const Json& quant_info_dict, bool has_residuals,
    const std::optional<Json>& residual_info_dict) const {
  return encoder::detail::build_chunk_meta(
      {meta_info, config_or_null(config), global_start_date_, global_end_date_}, quant_info_dict,
      has_residuals, residual_info_dict);
}

encoder::PackagingResult ZORVCompressor::build_v09_artifacts(int quantization_bit,
                                                             const std::string& mask_mode,
                                                             bool save_residuals,
                                                             const Json& residual_threshold,
                                                             const std::string& residual_dtype) {
  // Neither the chunk record nor the weights section keeps the deformation
  // branch: every reader would decode other values than this network gives.
  if (model && (model->enc_deform || model->net_deform)) {
    throw core::ValueError(
        "a network with the deformation branch cannot be saved: the chunk format does not "
        "store it");
  }
  if (!config) config = Json::object();
  if (model) {
    for (const auto& [key, value] : model->config_params().items()) (*config)[key] = value;
  }
  if (!config->contains("block_size")) (*config)["block_size"] = Json::array({1, 1});
  const std::array<std::int64_t, 4> shape = encoder::detail::pixel_shape(meta_info);
  const auto [frames, height, width, bands] = shape;

  out() << "Packaging ZORV assets...\n";
  encoder::WeightsSection weights = build_weights_bytes(quantization_bit);
  std::string mask = build_mask_bytes(mask_mode, frames, height, width);

  std::string residual_bytes;
  std::optional<Json> residual_info;
  Json quality_std;
  Json quality_rect;
  {
    // Every measurement sees what a reader decodes; the trained weights are
    // back when the scope closes.
    StoredWeights stored(weight_parts(*model, *config), weights);
    if (save_residuals) {
      encoder::ResidualSection section =
          build_residual_bytes(frames, height, width, bands, residual_threshold, residual_dtype);
      residual_bytes = std::move(section.section);
      residual_info = std::move(section.residual_info);
    } else {
      check_decodes_finite(stored.weights());
      quality_std = compute_quality_metrics();
    }
  }

  encoder::PackagingResult result;
  result.meta = build_outer_meta(shape);
  result.chunk_meta_std = build_chunk_meta(weights.quantization_info, false, std::nullopt);
  if (save_residuals) {
    result.chunk_meta_rect = build_chunk_meta(weights.quantization_info, true, residual_info);
    quality_std = quality_metrics_base;
    quality_rect = quality_metrics_resid;
  }
  encoder::detail::finish_packaging(result, quality_std, quality_rect, std::move(weights.section),
                           std::move(mask), std::move(residual_bytes), residual_info);
  return result;
}

void ZORVCompressor::save_zorv(const std::filesystem::path& filename,
                               const encoder::SaveOptions& options) {
  encoder::detail::save_zorv(
      filename, options,
      [this](const auto&... settings) { return build_v09_artifacts(settings...); }, out());
}

encoder::ChunkBlobResult ZORVCompressor::save_chunk_blob(const std::filesystem::path& filename,
                                                         const encoder::SaveOptions& options) {
  return encoder::detail::save_chunk_blob(
      filename, options,
      [this](const auto&... settings) { return build_v09_artifacts(settings...); }, out());
}

}  // namespace zorvkit::fused_backend
