// A stand-in for the tiny-cuda-nn bindings, built from HashFieldTorch's
// parts, so that HashField's own logic (configuration, component order,
// forward composition, weight loading) can be tested without tiny-cuda-nn.
// Encodings are HashGridTorch grids; networks keep one flat parameter vector
// in the fused-MLP layout and evaluate it directly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::testing {

// One factory call, as HashField made it.
struct TcnnCall {
  std::string factory;             // "Encoding" or "Network"
  std::int64_t n_input_dims = 0;
  std::int64_t n_output_dims = 0;  // networks only
  core::Json config;
};

class TcnnStandIn : public models::TcnnBindings {
 public:
  std::shared_ptr<models::TcnnModule> Encoding(std::int64_t n_input_dims,
                                               const core::Json& encoding_config) const override;
  std::shared_ptr<models::TcnnModule> Network(std::int64_t n_input_dims, std::int64_t n_output_dims,
                                              const core::Json& network_config) const override;

  // Every call so far, in order.
  std::vector<TcnnCall> calls() const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<TcnnCall> calls_;
};

}  // namespace zorvkit::testing
