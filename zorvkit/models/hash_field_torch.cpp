/*
 * Builds and evaluates the neural field with plain libtorch modules and moves its weights to and
 * from the flat buffer. The constructor fixes the branch and widths that forward later relies on:
 * coordinates are split, optionally shifted by the deformation network, encoded by the grids,
 * padded with ones and decoded. Loading walks the components of the native layout and hands each
 * slice to a grid or decoder loader, while exporting lists the same tensors in buffer order. The
 * decoder's padded input width has to agree in build_mlp, forward and the layout matrices.
 */
#include "zorvkit/models/hash_field_torch.hpp"

#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/linear.h>

#include <cmath>
#include <iostream>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/models/field_internal.hpp"
#include "zorvkit/models/hash_field.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace zorvkit::models {
namespace {

// The linear layers of a decoder, in definition order.
std::vector<torch::nn::Linear> linear_layers(torch::nn::Sequential& seq) {
  // The returned handles share the modules inside `seq`, so writing to a weight through them
  // changes the network itself. ReLU modules fail the cast and are skipped.
  std::vector<torch::nn::Linear> layers;
  for (const auto& module : seq->modules(/*include_self=*/false)) {
    if (auto linear = std::dynamic_pointer_cast<torch::nn::LinearImpl>(module)) {
      layers.emplace_back(linear);
    }
  }
  return layers;
}

// Both converters index `layout.matrices` by layer number, so a mismatch must stop them first. A
// decoder with 2 hidden layers has 3 linear layers and needs 3 matrices.
void check_layer_count(const std::vector<torch::nn::Linear>& layers,
                       const native::DecoderLayout& layout) {
  if (layers.size() != layout.matrices.size()) {
    throw core::ValueError("decoder has " + std::to_string(layers.size()) +
                           " linear layers, the layout " + std::to_string(layout.matrices.size()));
  }
}

}  // namespace

torch::nn::Sequential build_mlp(int in_dim, int hidden_dim, std::int64_t out_dim, int n_hidden) {
  torch::nn::Sequential seq;
  // Only the first layer sees a padded width: 10 features become 16 inputs. Later layers take
  // hidden_dim as it is.
  std::int64_t cur = native::pad16(in_dim);
  for (int i = 0; i < n_hidden; ++i) {
    seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(cur, hidden_dim).bias(false)));
    seq->push_back(torch::nn::ReLU());
    cur = hidden_dim;
  }
  seq->push_back(torch::nn::Linear(torch::nn::LinearOptions(cur, out_dim).bias(false)));
  return seq;
}

torch::Tensor flatten_mlp_to_tcnn(torch::nn::Sequential& seq, const native::DecoderLayout& layout) {
  auto layers = linear_layers(seq);
  check_layer_count(layers, layout);
  std::vector<torch::Tensor> parts;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& w = layers[i]->weight;
    const auto& m = layout.matrices[i];
    // Starting from zeros leaves every cell outside the layer's own shape at 0. Using the weight's
    // options keeps its type and device.
    auto matrix = torch::zeros({m.rows, m.cols}, w.options());
    // Weights are stored output-major already: no transposition.
    matrix.narrow(0, 0, w.size(0)).narrow(1, 0, w.size(1)).copy_(w);
    parts.push_back(matrix.reshape({-1}));
  }
  return torch::cat(parts);
}

std::int64_t load_mlp_from_flat(torch::nn::Sequential& seq, const torch::Tensor& flat,
                                const native::DecoderLayout& layout) {
  auto layers = linear_layers(seq);
  check_layer_count(layers, layout);
  // The weights are leaf tensors that require gradients, and autograd refuses in-place writes to
  // those while it is recording.
  torch::NoGradGuard no_grad;
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto& w = layers[i]->weight;
    const auto& m = layout.matrices[i];
    const auto matrix = flat.narrow(0, offset, static_cast<std::int64_t>(m.size())).view({m.rows, m.cols});
    w.copy_(matrix.narrow(0, 0, w.size(0)).narrow(1, 0, w.size(1)));
    // Advances by the whole matrix, padding rows included, not by the weight's size. For a 16 x 16
    // matrix and a 4 x 16 weight, 64 values are used but the next layer starts 256 floats on.
    offset += static_cast<std::int64_t>(m.size());
  }
  return offset;
}

std::int64_t load_hash_from_flat(HashGridTorch& grid, const torch::Tensor& flat) {
  torch::NoGradGuard no_grad;
  const std::int64_t total = grid.n_params();
  // Takes the first `total` floats and ignores what follows; narrow throws if there are fewer.
  grid.params().copy_(flat.narrow(0, 0, total));
  return total;
}

namespace detail {

// Expects (N, width) features. A width of 10 padded to 16 gains six columns of 1.0; input that is
// already wide enough is returned as the same tensor, not a copy.
torch::Tensor pad_with_ones(const torch::Tensor& features, std::int64_t padded) {
  const std::int64_t width = features.size(-1);
  if (padded <= width) return features;
  return torch::cat({features, torch::ones({features.size(0), padded - width}, features.options())},
                    -1);
}

SplitCoords split_coords(const torch::Tensor& x_in) {
  if (x_in.dim() != 2 || x_in.size(1) < 3) {
    throw core::ValueError("coordinates must be an (N, 3) or (N, 4) tensor of (x, y, t) or (x, y, z, t)");
  }
  SplitCoords split;
  split.x = x_in.scalar_type() == torch::kFloat ? x_in : x_in.to(torch::kFloat);
  split.xy = split.x.narrow(1, 0, 2).contiguous();
  if (split.x.size(1) == 3) {
    // For contiguous float32 input with three columns this is the caller's own memory, so code
    // that scales `xyt` must clone it first.
    split.xyt = split.x.contiguous();
  } else {
    // index_select needs its index on the same device as the data.
    const auto cols = torch::tensor({0, 1, 3}, torch::TensorOptions(torch::kLong).device(split.x.device()));
    split.xyt = split.x.index_select(1, cols).contiguous();
  }
  return split;
}

torch::Tensor anchor_offsets(const torch::Tensor& offsets, const torch::Tensor& t, double ref_t) {
  // Zero is a valid anchor time; only negative values switch anchoring off.
  if (ref_t < 0.0) return offsets;
  // Rows at the anchor time keep their positions exactly; the test runs on
  // the 32-bit times the grids see.
  const auto is_ref = (t - ref_t).abs() < 1e-6;
  // The mask has one factor per row, 0 at the anchor and 1 elsewhere, and unsqueeze spreads it
  // over both offset columns. With an anchor of 0.25, t = 0.25 gives 0 and t = 0.26 gives 1.
  // Anchored rows also pass no gradient back to the deformation network.
  return offsets * torch::logical_not(is_ref).to(offsets.scalar_type()).unsqueeze(1);
}

}  // namespace detail

// Modules are registered in the order deformation, spatial, temporal, decoder, which is also the
// order parameters() lists them. The configuration leaves out the ten latent settings even in the
// latent layout.
HashFieldTorch::HashFieldTorch(const HashFieldParams& params)
    : params_(params),
      shape_(HashFieldShape::of(params)),
      config_params_(models::config_params(params, /*latent_keys=*/false)) {
  ensure_tensor_threads();
  if (params.enable_deformation) {
    enc_deform = register_module("enc_deform", std::make_shared<HashGridTorch>(deformation_grid_params()));
    deform_in_dim_ = enc_deform->output_dim();
    net_deform = register_module(
        "net_deform", build_mlp(static_cast<int>(deform_in_dim_), kDeformationHidden,
                                kDeformationOutputs, kDeformationHiddenLayers));
  }
  enc_spatial = register_module("enc_spatial", std::make_shared<HashGridTorch>(spatial_grid_params(params)));
  std::int64_t extra = 0;
  switch (shape_.temporal) {
    case TemporalBranch::kNone:
      break;
    case TemporalBranch::kLatent:
      enc_code = register_module("enc_code", std::make_shared<HashGridTorch>(code_grid_params(params)));
      enc_time = register_module("enc_time", std::make_shared<HashGridTorch>(time_grid_params(params)));
      // forward multiplies the two feature sets element by element, so unequal widths could not be
      // combined.
      if (enc_code->output_dim() != enc_time->output_dim()) {
        throw core::ValueError("latent mode: enc_code and enc_time must have equal output dims");
      }
      extra = enc_code->output_dim();
      break;
    case TemporalBranch::kHash3d:
      enc_phenology = register_module("enc_phenology", std::make_shared<HashGridTorch>(phenology_grid_params(params)));
      extra = enc_phenology->output_dim();
      break;
  }
  // Code and time features are multiplied rather than joined, so they count once: 6 spatial plus 4
  // code columns make 10.
  decoder_in_dim_ = enc_spatial->output_dim() + extra;
  layout_ = native::model_layout(layout_config(params));
  decoder = register_module(
      "decoder", build_mlp(static_cast<int>(decoder_in_dim_), params.decoder_hidden,
                           shape_.decoder_output_dim, params.n_hidden_layers));
}

std::optional<double> HashFieldTorch::deformation_spatial_scale() const {
  if (!params_.enable_deformation) return std::nullopt;
  return kDeformationSpatialScale;
}

FieldOutput HashFieldTorch::forward(const torch::Tensor& x_in) {
  detail::SplitCoords c = detail::split_coords(x_in);
  FieldOutput result;
  if (params_.enable_deformation) {
    // The clone keeps the in-place scaling away from `c.xyt`, which is read again below and may be
    // the caller's tensor. Time is not scaled.
    auto di = c.xyt.clone();
    di.narrow(1, 0, 2).mul_(kDeformationSpatialScale);
    auto feat = detail::pad_with_ones(enc_deform->forward(di), native::pad16(static_cast<int>(deform_in_dim_)));
    // A raw network output of 1.0 moves a point by 0.001.
    auto offsets = net_deform->forward(feat) * 0.001;
    offsets = detail::anchor_offsets(offsets, c.xyt.select(1, 2), params_.ref_t_for_deformation);
    // Only `xy` is shifted. The spatial and code grids see displaced positions, while the
    // spatio-temporal grid still reads the original ones from `xyt`.
    c.xy = c.xy + offsets;
    result.offsets = offsets;
  }
  torch::Tensor features;
  switch (shape_.temporal) {
    case TemporalBranch::kNone:
      features = enc_spatial->forward(c.xy);
      break;
    case TemporalBranch::kLatent: {
      // The time grid takes (t, 0) pairs.
      const auto t = c.xyt.narrow(1, 2, 1);
      const auto t2 = torch::cat({t, torch::zeros_like(t)}, -1).contiguous();
      features = torch::cat({enc_spatial->forward(c.xy), enc_code->forward(c.xy) * enc_time->forward(t2)}, -1);
      break;
    }
    case TemporalBranch::kHash3d: {
      auto coarse = c.xyt.clone();
      coarse.narrow(1, 0, 2).mul_(params_.spatial_scale);
      features = torch::cat({enc_spatial->forward(c.xy), enc_phenology->forward(coarse)}, -1);
      break;
    }
  }
  // This must be the width build_mlp gave the first decoder layer, or the matrix product fails.
  features = detail::pad_with_ones(features, native::pad16(static_cast<int>(decoder_in_dim_)));
  result.output = decoder->forward(features);
  return result;
}

void HashFieldTorch::load_weights_from_flat_buffer(const torch::Tensor& buffer) {
  if (buffer.dim() != 1) {
    throw core::ValueError("weight buffer must be one-dimensional");
  }
  const auto expected = static_cast<std::int64_t>(layout_.weight_count);
  // An exact match is required, so the slices taken below stay inside the buffer and no trailing
  // floats go unnoticed.
  if (buffer.numel() != expected) {
    throw core::ValueError("Buffer " + std::string(buffer.numel() < expected ? "too small" : "too large") +
                           ": need " + std::to_string(expected) + ", got " +
                           std::to_string(buffer.numel()));
  }
  // These conversions may return the buffer itself, but the loaders copy values, so the network
  // never keeps a reference to it. The copy also works when the weights are on another device.
  const auto flat = buffer.to(torch::kCPU).to(torch::kFloat).contiguous();
  for (const native::ComponentLayout& component : layout_.components) {
    const auto part = flat.narrow(0, static_cast<std::int64_t>(component.offset),
                                  static_cast<std::int64_t>(component.size));
    if (component.name == "decoder") {
      load_mlp_from_flat(decoder, part, layout_.decoder);
    } else if (component.name == "spatial") {
      load_hash_from_flat(*enc_spatial, part);
    } else if (component.name == "phenology") {
      load_hash_from_flat(*enc_phenology, part);
    } else if (component.name == "code") {
      load_hash_from_flat(*enc_code, part);
    } else if (component.name == "time") {
      load_hash_from_flat(*enc_time, part);
    }
  }
}

std::pair<std::vector<torch::Tensor>, std::vector<std::string>> HashFieldTorch::export_weight_components() {
  std::vector<torch::Tensor> components{enc_spatial->params()};
  std::vector<std::string> names{"spatial"};
  // The constructor creates the code and time grids together, so testing one is enough.
  if (enc_code) {
    components.push_back(enc_code->params());
    names.emplace_back("code");
    components.push_back(enc_time->params());
    names.emplace_back("time");
  } else if (enc_phenology) {
    components.push_back(enc_phenology->params());
    names.emplace_back("phenology");
  }
  components.push_back(flatten_mlp_to_tcnn(decoder, layout_.decoder));
  names.emplace_back("decoder");
  return {std::move(components), std::move(names)};
}

bool HashFieldTorch::verify_against_tcnn(HashField& tcnn_model, std::int64_t n_samples, double tol) {
  torch::NoGradGuard no_grad;
  const auto reference_params = tcnn_model.parameters();
  if (reference_params.empty()) {
    throw core::ValueError("verify_against_tcnn: the reference network has no parameters");
  }
  const auto device = reference_params.front().device();
  const auto x = torch::rand({n_samples, 3}, torch::TensorOptions(torch::kFloat).device(device));
  const auto out_ref = tcnn_model.forward(x).output;
  // Moves this network permanently; it stays on the reference's device after the call.
  to(device);
  const auto out = forward(x).output;
  const auto diff = (out_ref.to(torch::kFloat) - out.to(torch::kFloat)).abs();
  const double mae = diff.mean().item<double>();
  // max() throws on an empty tensor, so zero samples report NaN. The mean is then NaN as well and
  // the check fails.
  const double max_err = diff.numel() > 0 ? diff.max().item<double>() : std::nan("");
  // Only the mean decides, with a strict comparison; the maximum error is printed for information.
  const bool passed = mae < tol;
  std::cout << "[Verify] MAE=" << core::format_fixed(mae, 6) << "  MaxErr="
            << core::format_fixed(max_err, 6) << "  (" << (passed ? "PASS" : "FAIL") << ")"
            << std::endl;
  return passed;
}

}  // namespace zorvkit::models
