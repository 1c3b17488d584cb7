#include "zorvkit/encoder/plan_time.hpp"

#include <gtest/gtest.h>

#include "zorvkit/core/datetime.hpp"

namespace zorvkit::encoder {
namespace {

using core::Json;

ProbeResult cube(std::int64_t T, std::int64_t H, std::int64_t W) {
  ProbeResult p;
  p.T = T;
  p.H = H;
  p.W = W;
  p.n_bands = 3;
  p.dates.assign(static_cast<std::size_t>(T), core::DateTime(2020, 1, 1));
  return p;
}

// Steps and batches follow the training loops: at least 2005 steps, the
// plan's batch unless the workload cap sizes it to the data, one budget per
// chunk.
TEST(PlanTime, StepsAndBatchesOfTheRun) {
  const StepCost cost{0.01, 1e-6};
  const Json untiled = {{"epochs", 30}, {"block_size", Json::array({1, 1})},
                        {"xy_tile_size", -1}, {"t_tile_size", -1}};
  struct Case {
    const char* what;
    ProbeResult probe;
    Json params;
    double valid;
    bool capped;
    std::int64_t steps, batch;
  };
  Json tiled = untiled;
  tiled["xy_tile_size"] = 96;
  Json blocks = untiled;
  blocks["block_size"] = Json::array({2, 2});
  const std::vector<Case> cases{
      // 196608 samples: one pass of the plan's batch, so the floor of 2005 steps.
      {"plan batch", cube(8, 192, 128), untiled, 1.0, false, 2005, 524288},
      // ceil(196608 x 30 / 2005) = 2942, down to a multiple of 1024.
      {"workload cap", cube(8, 192, 128), untiled, 1.0, true, 96 * 30, 2048},
      {"half valid", cube(8, 192, 128), untiled, 0.5, true, 96 * 30, 1024},
      // 2 x 2 blocks: a quarter of the samples; a cap below 1024 stays as it is.
      {"blocks", cube(8, 192, 128), blocks, 1.0, true, 67 * 30, 736},
      // Four chunks (rows 96 + 96, columns 96 + 32), each its own budget.
      {"tiles", cube(8, 192, 128), tiled, 1.0, false, 4 * 2005, 524288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CpuTime t = cpu_training_time(c.params, c.probe, c.valid, 524288, cost, c.capped);
    EXPECT_EQ(t.steps, c.steps);
    EXPECT_EQ(t.batch, c.batch);
    EXPECT_NEAR(t.minutes * 60.0,
                static_cast<double>(c.steps) * cost.seconds(c.batch), 1e-6 * t.minutes * 60.0);
  }
}

}  // namespace
}  // namespace zorvkit::encoder
