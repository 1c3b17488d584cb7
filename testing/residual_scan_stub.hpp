// A stand-in for the residual scan: records every call's arguments and
// returns prepared outliers, optionally replacing an accuracy record the way
// the real scan replaces the compressor's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"

namespace zorvkit::testing {

class RecordingResidualScan {
 public:
  struct Call {
    core::Json threshold;
    std::string quantize;
  };

  explicit RecordingResidualScan(encoder::ResidualOutliers result = {}) : result_(std::move(result)) {}

  // After each call, `*target` becomes `record` (the scan's fresh figures).
  void replace_record_on_call(core::Json* target, core::Json record) {
    target_ = target;
    record_ = std::move(record);
  }

  // A callable for `build_residual_bytes`; it refers to this object.
  encoder::ResidualScan callable() {
    return [this](const core::Json& threshold, const std::string& quantize) {
      calls_.push_back({threshold, quantize});
      if (target_) *target_ = record_;
      return result_;
    };
  }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  encoder::ResidualOutliers result_;
  core::Json* target_ = nullptr;
  core::Json record_;
  std::vector<Call> calls_;
};

}  // namespace zorvkit::testing
