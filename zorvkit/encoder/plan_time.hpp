// How long a planned run trains on the CPU trainer: the cost of one training
// step measured on this machine for the plan's own layout (a short
// calibration), and the run's steps and batches derived from the plan's
// chunks the way the training loops derive them.
//
// Functions are re-entrant; calibrate_cpu_steps builds a trainer and runs a
// few steps on the calling thread (and the trainer's worker threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/source_scan.hpp"

namespace zorvkit::encoder {

// Seconds of one CPU training step of `batch` samples: fixed + per_sample x
// batch. The fixed part is the optimizer's pass over every parameter; the
// per-sample part the grids' and decoder's work.
struct StepCost {
  double fixed_s = 0.0;
  double per_sample_s = 0.0;
  double seconds(std::int64_t batch) const {
    return fixed_s + per_sample_s * static_cast<double>(batch);
  }
};

// Builds the CPU trainer for the layout in `params` (the planner's "xy_*",
// "t_*", decoder, "disable_temporal" and "block_size" keys) with `n_bands`
// bands, and times a few steps at two batch sizes after a warm-up. Errors of
// building the trainer propagate.
StepCost calibrate_cpu_steps(const core::Json& params, std::int64_t n_bands);

// The run's CPU training time for a plan: each chunk of the plan's tiling
// trains max(ceil(samples / batch) x epochs, 2005) steps, its samples being
// its pixels times frames over the block size times `valid_fraction`.
struct CpuTime {
  double minutes = 0.0;
  std::int64_t batch = 0;    // of the largest chunk
  std::int64_t steps = 0;    // summed over the chunks
};
// `capped`: with the workload cap applied to every chunk's batch.
CpuTime cpu_training_time(const core::Json& params, const ProbeResult& probe,
                          double valid_fraction, std::int64_t batch_size, const StepCost& cost,
                          bool capped);

}  // namespace zorvkit::encoder
