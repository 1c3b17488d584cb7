/*
 * Assembles a hash-grid network from modules made by a factory object, evaluates it, and moves its
 * weights to and from one flat vector. The constructor derives the shape first, and its temporal
 * branch decides which grids are built; the forward pass switches on the same value, so both
 * switches must change together. Evaluation splits the coordinates, optionally shifts x and y by
 * learned offsets, concatenates the grid features and decodes them. Weight export and import both
 * walk buffer_components(), which gives them one shared order.
 */
#include "zorvkit/models/hash_field.hpp"

#include <ATen/autocast_mode.h>

#include <iostream>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/models/field_internal.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace zorvkit::models {
namespace {

// Switches the tensor library's CUDA mixed precision off for the lifetime of
// the guard: tiny-cuda-nn modules compute in their own precision, whatever
// scope the caller runs in.
class CudaAutocastOff {
 public:
  // The initialiser list reads the old state before the body changes it, so nested guards unwind
  // to the state each one found.
  CudaAutocastOff() : previous_(at::autocast::is_enabled()) { at::autocast::set_enabled(false); }
  ~CudaAutocastOff() { at::autocast::set_enabled(previous_); }
  // A copy would restore the saved state a second time when it is destroyed, possibly inside a
  // later scope.
  CudaAutocastOff(const CudaAutocastOff&) = delete;
  CudaAutocastOff& operator=(const CudaAutocastOff&) = delete;

 private:
  bool previous_;
};

// Hands the pointer back so the constructor can check and take it in one step, before any module
// is registered.
std::shared_ptr<const TcnnBindings> require(std::shared_ptr<const TcnnBindings> bindings) {
  if (!bindings) {
    throw core::MissingLibraryError(
        "HashField needs tiny-cuda-nn's bindings for the tensor library (tinycudann), which this "
        "build does not include. Build tiny-cuda-nn and its tensor-library bindings from the "
        "library's source repository (git clone --recursive "
        "https://github.com/NVlabs/tiny-cuda-nn), or use the \"torch\" backend (HashFieldTorch) "
        "for inference on the tensor library alone.");
  }
  return bindings;
}

}  // namespace

std::shared_ptr<const TcnnBindings> tcnn_bindings() { return nullptr; }

core::Json hash_grid_config(const native::GridParams& grid) {
  core::Json config = core::Json::object();
  config["otype"] = "HashGrid";
  config["n_levels"] = grid.n_levels;
  config["n_features_per_level"] = grid.features_per_level;
  config["log2_hashmap_size"] = grid.log2_hashmap_size;
  config["base_resolution"] = static_cast<std::int64_t>(grid.base_resolution);
  config["per_level_scale"] = grid.per_level_scale;
  return config;
}

// With no output activation the last layer stays linear, which lets the deformation offsets and
// the decoder outputs be negative.
core::Json fused_mlp_config(int n_neurons, int n_hidden_layers) {
  core::Json config = core::Json::object();
  config["otype"] = "FullyFusedMLP";
  config["activation"] = "ReLU";
  config["output_activation"] = "None";
  config["n_neurons"] = n_neurons;
  config["n_hidden_layers"] = n_hidden_layers;
  return config;
}

HashField::HashField(const HashFieldParams& params, std::shared_ptr<const TcnnBindings> bindings_in)
    : params_(params) {
  const auto bindings = require(std::move(bindings_in));
  ensure_tensor_threads();
  // The shape comes before the modules: it rejects a short block_size and supplies the branch and
  // the decoder output width used below.
  shape_ = HashFieldShape::of(params);
  // Unset latent settings do not fail here but are recorded as null; the switch below rejects
  // them.
  config_params_ = models::config_params(params, /*latent_keys=*/true);
  // The registered name prefixes the module's parameter names, so renaming one changes the keys of
  // a saved state dict. The dimension count goes to the factory separately because the
  // configuration object does not hold it.
  auto encoding = [&](const char* name, const native::GridParams& grid) {
    return register_module(name, bindings->Encoding(grid.dims, hash_grid_config(grid)));
  };
  if (params.enable_deformation) {
    enc_deform = encoding("enc_deform", deformation_grid_params());
    net_deform = register_module(
        "net_deform", bindings->Network(enc_deform->n_output_dims(), kDeformationOutputs,
                                        fused_mlp_config(kDeformationHidden, kDeformationHiddenLayers)));
  }
  enc_spatial = encoding("enc_spatial", spatial_grid_params(params));
  std::int64_t extra = 0;
  switch (shape_.temporal) {
    case TemporalBranch::kNone:
      break;
    case TemporalBranch::kLatent: {
      // Check every latent setting before building either grid.
      const auto code = code_grid_params(params);
      const auto time = time_grid_params(params);
      enc_code = encoding("enc_code", code);
      enc_time = encoding("enc_time", time);
      // The forward pass multiplies the two feature blocks element by element, so the widths must
      // match column for column; 16 against 8, for example, is rejected here.
      if (enc_code->n_output_dims() != enc_time->n_output_dims()) {
        throw core::ValueError("latent mode: enc_code and enc_time must have equal output dims (" +
                               std::to_string(enc_code->n_output_dims()) + " vs " +
                               std::to_string(enc_time->n_output_dims()) + ")");
      }
      // The product is as wide as one factor, so the width is counted once: spatial 32 with code
      // and time 16 gives a decoder input of 48, not 64.
      extra = enc_code->n_output_dims();
      break;
    }
    case TemporalBranch::kHash3d:
      enc_phenology = encoding("enc_phenology", phenology_grid_params(params));
      extra = enc_phenology->n_output_dims();
      break;
  }
  decoder_input_dim_ = enc_spatial->n_output_dims() + extra;
  decoder = register_module(
      "decoder", bindings->Network(decoder_input_dim_, shape_.decoder_output_dim,
                                   fused_mlp_config(params.decoder_hidden, params.n_hidden_layers)));
}

std::optional<double> HashField::deformation_spatial_scale() const {
  if (!params_.enable_deformation) return std::nullopt;
  return kDeformationSpatialScale;
}

FieldOutput HashField::forward(const torch::Tensor& x_in) {
  detail::SplitCoords c = detail::split_coords(x_in);
  FieldOutput result;
  if (params_.enable_deformation) {
    // Scaling happens on a clone because c.xyt is read again below, for the anchor time and the
    // temporal grids.
    auto di = c.xyt.clone();
    // narrow returns a view, so this scales x and y inside `di` and leaves t as it was.
    di.narrow(1, 0, 2).mul_(kDeformationSpatialScale);
    torch::Tensor offsets;
    {
      CudaAutocastOff autocast_off;
      // The conversion to float32 comes before the small factor, so the product is not rounded in
      // the module's own precision. A raw output of 2.0 moves a coordinate by 0.002.
      offsets = net_deform->forward(enc_deform->forward(di)).to(torch::kFloat) * 0.001;
    }
    offsets = detail::anchor_offsets(offsets, c.xyt.select(1, 2), params_.ref_t_for_deformation);
    // Only c.xy moves. The spatial and code grids sample the shifted position, while c.xyt, and
    // with it the phenology grid, keeps the original x and y.
    c.xy = c.xy + offsets;
    result.offsets = offsets;
  }
  torch::Tensor output;
  switch (shape_.temporal) {
    case TemporalBranch::kNone: {
      CudaAutocastOff autocast_off;
      output = decoder->forward(enc_spatial->forward(c.xy));
      break;
    }
    case TemporalBranch::kLatent: {
      // The time grid takes (t, 0) pairs.
      const auto t = c.xyt.narrow(1, 2, 1);
      // A row with t = 0.25 becomes (0.25, 0), matching the two dimensions set in
      // time_grid_params.
      const auto t2 = torch::cat({t, torch::zeros_like(t)}, -1).contiguous();
      CudaAutocastOff autocast_off;
      // Spatial features come first, then the code features modulated by time; the decoder's
      // weights depend on this column order.
      const auto features = torch::cat(
          {enc_spatial->forward(c.xy), enc_code->forward(c.xy) * enc_time->forward(t2)}, -1);
      output = decoder->forward(features);
      break;
    }
    case TemporalBranch::kHash3d: {
      auto coarse = c.xyt.clone();
      coarse.narrow(1, 0, 2).mul_(params_.spatial_scale);
      CudaAutocastOff autocast_off;
      const auto features =
          torch::cat({enc_spatial->forward(c.xy), enc_phenology->forward(coarse)}, -1);
      output = decoder->forward(features);
      break;
    }
  }
  result.output = output.to(torch::kFloat);
  return result;
}

// The constructor builds enc_code and enc_time together, so testing one covers both. The pointers
// are non-owning and last only as long as this network holds its modules.
std::vector<TcnnModule*> HashField::buffer_components() {
  std::vector<TcnnModule*> out{enc_spatial.get()};
  if (enc_code) {
    out.push_back(enc_code.get());
    out.push_back(enc_time.get());
  } else if (enc_phenology) {
    out.push_back(enc_phenology.get());
  }
  out.push_back(decoder.get());
  return out;
}

torch::Tensor HashField::params() {
  std::vector<torch::Tensor> parts;
  for (TcnnModule* component : buffer_components()) {
    parts.push_back(component->params().detach().reshape({-1}));
  }
  return torch::cat(parts);
}

void HashField::load_weights_from_flat_buffer(const torch::Tensor& buffer) {
  if (buffer.dim() != 1) {
    throw core::ValueError("weight buffer must be one-dimensional");
  }
  const auto components = buffer_components();
  std::int64_t needed = 0;
  // Sizes are summed in a separate pass so that a mismatch throws before the first copy.
  for (TcnnModule* component : components) needed += component->params().numel();
  if (buffer.numel() != needed) {
    throw core::ValueError("Buffer " + std::string(buffer.numel() < needed ? "too small" : "too large") +
                           ": need " + std::to_string(needed) + ", got " +
                           std::to_string(buffer.numel()));
  }
  // Autograd refuses in-place writes to leaf parameters that require gradients, so recording is
  // off during the copy.
  torch::NoGradGuard no_grad;
  std::int64_t consumed = 0;
  for (TcnnModule* component : components) {
    auto target = component->params();
    const std::int64_t n = target.numel();
    // The view shares storage with the parameter, so copy_ writes into the module and converts
    // type and device. With components of 100 and 40 values, the slices start at 0 and 100.
    target.view({-1}).copy_(buffer.narrow(0, consumed, n));
    consumed += n;
  }
  std::cout << "Weights loaded successfully. Total params: " << consumed << std::endl;
}

}  // namespace zorvkit::models
