/*
 * Checks the size planner from the bottom up: first the cost formulas and hash-grid solvers on
 * their own, then estimate_params, which combines them into a Plan, and last the two renderings of
 * a Plan, build_report and plan_to_config_dict. Synthetic probes stand in for real input folders,
 * and a hand-made plan lets the report tests vary one key at a time without running the estimator.
 * Expected doubles are mostly compared for exact equality, so a reordered floating-point
 * expression can fail here even when the formula is mathematically the same. Whole plans,
 * configurations and reports are compared with golden texts under the test data directory. Each
 * test builds its own probes and plans, so the tests depend on no running order.
 */
#include "zorvkit/encoder/size_planner.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/size_planner_internal.hpp"

namespace zorvkit::encoder {
namespace {

using testing::expect_error;
using Block = std::pair<std::int64_t, std::int64_t>;

// Returns the expected text as stored, and callers compare it with EXPECT_EQ, so spacing, number
// formatting and the presence of a final newline all count.
std::string golden(const char* name) {
  return testing::read_file(testing::testdata_dir() / "encoder" / name);
}

// A probe of H x W pixels, T frames every `step_days` days from `start`.
ProbeResult make_probe(std::int64_t H, std::int64_t W, std::int64_t T, std::int64_t bands = 3,
                       std::string dtype = "uint16", const char* folder = "/data/tile_a",
                       core::DateTime start = core::DateTime(2024, 1, 1), std::int64_t step_days = 5) {
  ProbeResult p;
  p.input_folder = folder;
  p.H = H;
  p.W = W;
  p.T = T;
  p.n_bands = bands;
  p.dtype = std::move(dtype);
  // At least one date and one file are made even for T = 0, because estimate_params refuses a
  // probe whose dates are empty. The frame count and the number of dates can therefore differ.
  for (std::int64_t t = 0; t < std::max<std::int64_t>(T, 1); ++t) {
    p.dates.push_back(start.plus_days(t * step_days));
    p.input_files.push_back(std::string(folder) + "/f" + std::to_string(t) + ".tif");
  }
  return p;
}

// std::getline gives no extra empty entry for a trailing newline, so these lines cannot show
// whether a report ends in one. GoldenReports tests the last character separately for that reason.
std::vector<std::string> report_lines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the plan's file size counts, after its figure.
constexpr const char* kFileSizeCounts =
    " (quantized grids of one chunk only)";

// Compares whole lines, so indentation counts and unexpected text after the figure fails the
// check. Tests that know only part of a line use find on the report instead.
bool has_line(const std::string& report, const std::string& line) {
  for (const std::string& l : report_lines(report)) {
    if (l == line) return true;
  }
  return false;
}

// --- constants, record, cost models ----------------------------------------

TEST(SizePlannerConstants, ScaleTableAndPlanRecord) {
  // Asserted rather than expected, so that the test stops here instead of indexing an empty table
  // on the next line.
  ASSERT_EQ(DTYPE_SCALE.size(), 5U);
  EXPECT_EQ(DTYPE_SCALE[0].dtype, "uint8");
  // This is 1/255 as the nearest double, which maps the full uint8 range onto 0..1.
  EXPECT_EQ(*dtype_scale("uint8"), 0.00392156862745098);
  EXPECT_EQ(*dtype_scale("uint16"), 0.0001);
  EXPECT_EQ(*dtype_scale("float64"), 1.0);
  // A type outside the table gives no value rather than an error. estimate_params then uses a
  // data_scale of 1.0, as NamesDatesAndBands shows with the same type.
  EXPECT_FALSE(dtype_scale("int32").has_value());
  EXPECT_FALSE(detail::gpu_free_gb().has_value());

  Plan a;
  a.params = core::Json{{"k", 1}};
  // The copy must own its downgrades and params: adding a downgrade to b may neither show up in a
  // nor leave the two equal.
  Plan b = a;
  EXPECT_TRUE(a.downgrades.empty());
  EXPECT_TRUE(a.feasible);
  EXPECT_EQ(a, b);
  b.downgrades.push_back({"WARN", "x"});
  EXPECT_TRUE(a.downgrades.empty());
  EXPECT_NE(a, b);
  std::ostringstream text;
  // Streaming a plan writes its report and nothing else, so a plan without one prints nothing.
  text << a;
  EXPECT_EQ(text.str(), "");
  a.report = "line 1\nline 2";
  text << a;
  EXPECT_EQ(text.str(), "line 1\nline 2");
}

TEST(SizePlannerCostModels, WorkedNumbers) {
  // The arguments are hidden width, hidden layers, inputs and outputs, and biases are counted.
  // Here the input layer has 32*64+64 = 2112, the three hidden layers 3*(64*64+64) = 12480 and the
  // output layer 64*6+6 = 390, which makes 14982.
  EXPECT_EQ(detail::decoder_params(64, 3, 32, 6), 14982);
  EXPECT_EQ(detail::decoder_params(64, 3, 32, 1), 14657);
  EXPECT_EQ(detail::decoder_params(64, 2, 32, 3), 10627);
  // With no hidden layers the input and output layers remain: (1*1+1) + (1*1+1) = 4.
  EXPECT_EQ(detail::decoder_params(1, 0, 1, 1), 4);
  EXPECT_EQ(detail::decoder_params(64.9, 3.2, 32, 6), 14982);  // integer parts

  // The figure is 2 GB fixed, plus 24 bytes per parameter, plus 0.05 GB times the product of the
  // other two arguments. Ten million parameters take 240000000/2^30 = 0.2235 GB, and the defaults
  // add 0.15.
  EXPECT_EQ(detail::estimate_gpu_mem_gb(10000000), 2.3735174179077148);
  // The product 9*10 = 90 would add 4.5 GB, but that term stops at 4.0, giving 2 + 0.2235 + 4.0.
  EXPECT_EQ(detail::estimate_gpu_mem_gb(10000000, 9, 10), 6.223517417907715);
  // A product of 0 is counted as 1, so the term still adds 0.05 GB.
  EXPECT_EQ(detail::estimate_gpu_mem_gb(0, 0, 3), 2.05);
  // A product of 80 is exactly where the 4.0 GB limit is reached; 79 on the next line is still
  // below it, at 3.95.
  EXPECT_EQ(detail::estimate_gpu_mem_gb(0, 80, 1), 6.0);
  EXPECT_EQ(detail::estimate_gpu_mem_gb(0, 79, 1), 5.95);

  // The base threshold is multiplied by 1, 4, 10 or 20 as the total grows. A limit belongs to the
  // lower step: 100000000 keeps 0.005 while one more gives 4 * 0.005 = 0.02, and 5000000000 gives
  // 0.05 while one more gives 0.1. The row with base 0.01 shows that the steps are factors, not
  // fixed values.
  const struct {
    utils::Number total;
    double base;
    double expected;
  } thresholds[] = {{100000000, 0.005, 0.005},   {100000001, 0.005, 0.02},
                    {5000000000, 0.005, 0.05},   {5000000001, 0.005, 0.1},
                    {1000000000, 0.01, 0.04},    {2.7e8, 0.005, 0.02}};
  for (const auto& c : thresholds) {
    EXPECT_EQ(detail::residual_threshold_for(c.total, c.base), c.expected) << c.total.str();
  }
  // NaN compares false with any limit, so without this refusal it would fall silently into
  // whichever branch comes last.
  expect_error<core::ValueError>([] { detail::residual_threshold_for(std::nan(""), 0.005); });
  // A width of 2^40 times 2^40 inputs is 2^80 weights, beyond 64 bits, and has to be reported
  // instead of wrapping.
  expect_error<core::OverflowError>(
      [] { detail::decoder_params(std::int64_t{1} << 40, 2, std::int64_t{1} << 40, 1); });
}

// --- hash-grid sizing ------------------------------------------------------

TEST(SizePlannerSizing, CountHashParams) {
  // The arguments are base resolution, scale, levels, hash size, features and dimensions.
  // Resolutions 16, 24, 36 and 54 have 256, 576, 1296 and 2916 cells; the last two are held at
  // 2^10 slots, so (256+576+1024+1024)*2 = 5760.
  EXPECT_EQ(detail::count_hash_params(16, 1.5, 4, 10, 2, 2), 5760);
  // In three dimensions even the coarsest level has 16^3 = 4096 cells, so all four levels are held
  // at 1024 slots: 4*1024*2 = 8192.
  EXPECT_EQ(detail::count_hash_params(16, 1.5, 4, 10, 2, 3), 8192);
  EXPECT_EQ(detail::count_hash_params(3, 1.5, 2, 20, 1, 2), 25);  // 4.5 rounds to 4
  EXPECT_EQ(detail::count_hash_params(16, 1.5, 0, 10, 2, 2), 0);
  EXPECT_EQ(detail::count_hash_params(0, 1.5, 3, 10, 1, 2), 3);  // every level resolution 1
  // Cells far beyond 2^64 (resolution 2^22 in three dimensions) are held at
  // slots; a total beyond 64 bits is an error, not a wrapped count.
  EXPECT_EQ(detail::count_hash_params(4194304, 1.0, 2, 61, 1, 3), std::int64_t{1} << 62);
  // Two levels of 2^62 slots add up to 2^63, one more than a signed 64-bit integer holds, whereas
  // the 2^61 slots of the line above still fit as 2^62.
  expect_error<core::OverflowError>([] { detail::count_hash_params(4194304, 1.0, 2, 62, 1, 3); });
  // These are the nearest values outside the accepted range on either side; 62 itself is accepted
  // and fails above only because of the total.
  for (const std::int64_t bad : {-1, 63}) {
    expect_error<core::ValueError>([bad] { detail::count_hash_params(16, 1.5, 4, bad, 2, 2); },
                                   "hash_size must be in 0..62");
  }
  expect_error<core::ValueError>([] { detail::count_hash_params(16, NAN, 4, 10, 2, 2); },
                                 "scale must be a finite number");
  expect_error<core::ValueError>([] { detail::count_hash_params(INFINITY, 1.5, 4, 10, 2, 2); });
}

TEST(SizePlannerSizing, CollisionBoundedHashSize) {
  // The finest level is 16*1.5^9, about 615, so it has 615^2 = 378225 cells. 2^18 = 262144 slots
  // are too few for a ratio of 1.0 and 2^19 = 524288 are enough.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5, 10, 2), 19);
  // Allowing two cells per slot halves the demand to about 189113 slots, which 2^18 covers.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5, 10, 2, 2.0), 18);
  // The finest level has 54^2 = 2916 cells, for which 2^12 slots would do, but the result never
  // goes below HASH_MIN.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5, 4, 2), HASH_MIN);
  // A finest resolution of 16*2^11 = 2^15 means 2^30 cells; the default upper limit holds the
  // result at 25, so the requested ratio is not met here. The three-dimensional case below would
  // need 28 and is held in the same way.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 2.0, 12, 2), 25);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5, 10, 3), 25);
  // With an upper limit of 10, below HASH_MIN, the lower limit wins.
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 1.5, 10, 2, 1.0, 10), HASH_MIN);
  EXPECT_EQ(solve_hash_size_for_collision_ratio(16, 2.0, 30, 3, 1.0, 400), 99);  // 2^99 cells
  expect_error<core::ValueError>([] { solve_hash_size_for_collision_ratio(16, 1.5, 10, 2, 0.99); },
                                 "max_collision_ratio must be >= 1.0");
  // NaN is neither below nor above 1.0, so the check must be written to accept ratios >= 1.0
  // rather than to reject ratios < 1.0.
  expect_error<core::ValueError>([] { solve_hash_size_for_collision_ratio(16, 1.5, 10, 2, NAN); },
                                 "max_collision_ratio must be >= 1.0");
  expect_error<core::ValueError>(
      [] { solve_hash_size_for_collision_ratio(16, INFINITY, 10, 2); },
      "scale must be a finite number");
}

TEST(SizePlannerSizing, ScaleAndLevels) {
  using detail::ScaleLevels;
  using detail::solve_scale_levels;
  // The scale must carry 16 up to 2000 in 11 steps: 125^(1/11) = 1.55106, rounded up in the fourth
  // decimal to 1.5511. Rounding down would leave the finest level short of the extent.
  EXPECT_EQ(solve_scale_levels(2000, 16, 12), (ScaleLevels{1.5511, 12}));
  // The last argument enlarges the extent to be reached: 2000*1.01 = 2020, and (2020/16)^(1/11) =
  // 1.55246 becomes 1.5525.
  EXPECT_EQ(solve_scale_levels(2000, 16, 12, 1.1, 2.0, 2, 16, 1.01), (ScaleLevels{1.5525, 12}));
  // Twelve levels would need a scale of about 2.08, above the limit of 2.0, so a level is added:
  // 3125^(1/12) = 1.95541 becomes 1.9555.
  EXPECT_EQ(solve_scale_levels(50000, 16, 12), (ScaleLevels{1.9555, 13}));
  // Both limits bind here: 16 levels at scale 2.0 reach 16*2^15 = 524288, short of the extent. The
  // solver returns this best effort and raises no error.
  EXPECT_EQ(solve_scale_levels(1000000, 16, 2), (ScaleLevels{2.0, 16}));
  // An extent already covered by the base resolution falls back to the smallest scale and the
  // smallest number of levels; the next line lowers that number to 1.
  EXPECT_EQ(solve_scale_levels(10, 16, 12), (ScaleLevels{1.1, 2}));
  EXPECT_EQ(solve_scale_levels(5, 16, 1, 1.1, 2.0, 1), (ScaleLevels{1.1, 1}));
  // 1.0011 x 10000 is 10011.000000000002 in doubles: rounded up, never down.
  EXPECT_EQ(solve_scale_levels(10, 16, 12, 1.0011, 1.0011), (ScaleLevels{1.0012, 2}));
  // A base of zero and a negative base raise different error types, and callers that catch one do
  // not get the other.
  expect_error<core::ZeroDivisionError>([] { solve_scale_levels(100, 0, 12); });
  expect_error<core::ValueError>([] { solve_scale_levels(100, -4, 12); });
  expect_error<core::ValueError>([] { solve_scale_levels(NAN, 16, 12); },
                                 "extent must be a finite number");
}

TEST(SizePlannerSizing, FillFractionHashSize) {
  // 2^17 slots are 0.35 of the 378225 cells, while 2^18 would be 0.69. Unlike the
  // collision-bounded solver, which gives 19 for the same grid, this one accepts fewer slots than
  // cells.
  EXPECT_EQ(detail::solve_hash(615.0 * 615.0), 17);
  // 2^20 slots are 0.26 of the cells and 2^21 would be 0.52, just over half.
  EXPECT_EQ(detail::solve_hash(4000000), 20);  // target 21 held to h_hi
  // 2^30 cells run into the overall limit on the hash size, 25 by default and HASH_MAX_T in the
  // next line.
  EXPECT_EQ(detail::solve_hash(1073741824.0), 25);
  EXPECT_EQ(detail::solve_hash(1073741824.0, 0.25, 0.5, 0.4, HASH_MAX_T), 24);
  EXPECT_EQ(detail::solve_hash(2916), HASH_MIN);
  EXPECT_EQ(detail::solve_hash(1), HASH_MIN);
  expect_error<core::ValueError>([] { detail::solve_hash(INFINITY); },
                                 "n_cells must be a finite number");
}

TEST(SizePlannerSizing, WallTimeModel) {
  EXPECT_NEAR(detail::wall_minutes(400000000, 10000000), 5.49, 0.005);
  EXPECT_EQ(detail::wall_minutes(10000000, 224000000), 1.0);
}

// --- estimate_params -------------------------------------------------------

TEST(EstimateParams, GoldenPlanAndConfiguration) {
  const Plan plan = estimate_params(make_probe(2000, 2000, 100));
  core::Json both = core::Json::object();
  // Both objects go into one document so that a single golden text fixes their values together
  // with the way the numbers are written.
  both["params"] = plan.params;
  both["estimated"] = plan.estimated;
  EXPECT_EQ(core::json_dumps(both, {.indent = 2}), golden("plan_2000x2000x100.json"));
  EXPECT_EQ(plan.params.size(), 49U);
  EXPECT_EQ(plan.estimated.size(), 12U);
  // An integer and a float of the same value can compare equal in JSON, so the stored type is
  // checked separately.
  EXPECT_TRUE(plan.params["xy_base_resolution"].is_number_integer());
  EXPECT_TRUE(plan.estimated["total_params"].is_number_integer());
  // The plan passed in already has its report filled, so equality also shows that build_report
  // works from params, estimated and downgrades and does not pick up an earlier report.
  EXPECT_EQ(plan.report, build_report(make_probe(2000, 2000, 100), plan));

  const core::Json config = plan_to_config_dict(plan, "/data/tile_a", "/out/tile_a.zorv");
  EXPECT_EQ(core::json_dumps(config, {.indent = 2}), golden("plan_2000x2000x100_config.json"));
  EXPECT_EQ(config["train"].size(), 32U);
  // A second conversion must give the same result and leave the plan untouched, so one plan can be
  // both shown and saved.
  const Plan copy = plan;
  EXPECT_EQ(plan_to_config_dict(plan, "/data/tile_a", "/out/tile_a.zorv"), config);
  EXPECT_EQ(plan, copy);
}

TEST(EstimateParams, BudgetAndAutomaticTiling) {
  const Plan defaults = estimate_params(make_probe(100, 100, 3));
  EXPECT_EQ(defaults.estimated["gpu_mem_total_gb"], 8.0);
  // The default safety factor leaves 85 % of the memory: 8.0 * 0.85 = 6.8.
  EXPECT_EQ(defaults.estimated["gpu_mem_budget_gb"], 6.8);
  EstimateOptions small;
  small.gpu_mem_gb = 1.0;
  // 85 % of 1.0 GB would be 0.85, but the budget expected here is 1.0.
  EXPECT_EQ(estimate_params(make_probe(100, 100, 3), small).estimated["gpu_mem_budget_gb"], 1.0);

  // Tiling starts when the longer side exceeds 3000 px. The side is cut into ceil(side/2500)
  // pieces and the tile is the rounded-up share: 5001 gives 3 pieces of 1667, and 12288 gives 5
  // pieces of 2457.6, rounded to 2458. Rounding up keeps the last tile from leaving a remainder
  // that would need one more.
  const struct {
    std::int64_t H, W, xy_tile;
  } sides[] = {{3000, 10, -1},   {3001, 10, 1501}, {10, 5001, 1667}, {7600, 7600, 1900},
               {10000, 5, 2500}, {12288, 3, 2458}, {4999, 2000, 2500}};
  for (const auto& c : sides) {
    const Plan plan = estimate_params(make_probe(c.H, c.W, 2));
    EXPECT_EQ(plan.params["xy_tile_size"], c.xy_tile) << c.H << "x" << c.W;
    EXPECT_EQ(plan.params["tiled_enabled"], c.xy_tile > 0);
  }
  const struct {
    // Time is cut in the same way above 200 frames, into ceil(T/200) pieces: 401 frames make 3
    // pieces of 134, and 601 make 4 pieces of 150.25, rounded up to 151.
    std::int64_t T, t_tile;
  } frames[] = {{200, -1}, {201, 101}, {401, 134}, {601, 151}, {1000, 200}};
  for (const auto& c : frames) {
    const Plan plan = estimate_params(make_probe(10, 10, c.T, 1, "uint8", "/d", core::DateTime(2000, 1, 1), 1));
    EXPECT_EQ(plan.params["t_tile_size"], c.t_tile) << c.T;
  }
}

TEST(EstimateParams, ForcedTilesAndBlocks) {
  // A forced size of zero or less turns tiling off even where the automatic rule might apply, and
  // a tile as large as the image counts as no tiling. Other sizes are kept exactly: 4000 on a 5000
  // px side is not evened out to 2500.
  const struct {
    std::int64_t side;
    std::optional<std::int64_t> forced;
    std::int64_t tile;
  } cases[] = {{3000, 0, -1}, {3000, -5, -1}, {5000, 5000, -1}, {3000, 1000, 1000}, {5000, 4000, 4000}};
  for (const auto& c : cases) {
    EstimateOptions o;
    o.xy_tile_size_override = c.forced;
    const Plan plan = estimate_params(make_probe(c.side, c.side, 2), o);
    EXPECT_EQ(plan.params["xy_tile_size"], c.tile);
    EXPECT_EQ(plan.params["tiled_enabled"], c.tile > 0);
  }
  EstimateOptions one_frame;
  // A single frame cannot be cut in time, so the forced size is dropped and the plan says -1.
  one_frame.t_tile_size_override = 5;
  EXPECT_EQ(estimate_params(make_probe(10, 10, 1), one_frame).params["t_tile_size"], -1);

  // Block (2, 3) over a 3000 px extent: 1000 blocks per axis, 6 x bands outputs.
  EstimateOptions block;
  block.block_size_override = Block{2, 3};
  const Plan blocked = estimate_params(make_probe(3000, 3000, 2, 4), block);
  EXPECT_EQ(blocked.params["block_size"], core::Json::array({2, 3}));
  // The longer block edge sets the grid: 3000/3 = 1000 cells per axis, so the hash is sized for
  // cells, not for pixels.
  EXPECT_EQ(blocked.params["xy_hash_size"], detail::solve_hash(1000.0 * 1000.0));
  // The scale is solved with a 1 % margin on the extent, that is for 1010 cells, from base
  // resolution 64 and 12 preferred levels.
  EXPECT_EQ(blocked.params["xy_per_level_scale"], detail::solve_scale_levels(1000, 64, 12, 1.1, 2.0, 2, 16, 1.01).scale);
  EXPECT_TRUE(has_line(blocked.report,
                       "  block_size=(2, 3) (decoder outputs 24 channels per query)"));

  // The second block has two negative edges whose product is 4, so a check on the product alone
  // would let it through; each edge has to be tested.
  for (const Block& bad : {Block{0, 1}, Block{-2, -2}}) {
    EstimateOptions o;
    o.block_size_override = bad;
    expect_error<core::ValueError>([&] { estimate_params(make_probe(10, 10, 2), o); },
                                   "block_size edges must be >= 1");
  }
}

TEST(EstimateParams, TemporalGridAndScaleSearch) {
  const Plan single = estimate_params(make_probe(300, 250, 1, 1));
  const core::Json& p = single.params;
  // With one frame the temporal grid is switched off, but its keys are still written with small
  // placeholder values, so readers of params find them in either case.
  EXPECT_EQ(p["disable_temporal"], true);
  EXPECT_EQ(p["t_base_resolution"], 4);
  EXPECT_EQ(p["t_n_levels"], 1);
  EXPECT_TRUE(p["t_per_level_scale"].is_number_float());
  EXPECT_EQ(p["t_per_level_scale"], 1.0);
  EXPECT_EQ(p["t_hash_size"], 8);
  EXPECT_EQ(p["t_features_per_level"], 1);
  EXPECT_TRUE(p["spatial_scale"].is_number_float());
  EXPECT_EQ(p["spatial_scale"], 1.0);
  EXPECT_TRUE(p["residual_threshold"].is_number_float());  // one band: a single real
  // The spatio-temporal grid stays out of the counts.
  EXPECT_EQ(single.estimated["total_params"],
            detail::count_hash_params(64, p["xy_per_level_scale"].get<double>(),
                                      p["xy_n_levels"].get<std::int64_t>(),
                                      p["xy_hash_size"].get<std::int64_t>(), 4, 2));

  // A source-made probe with no frames but one date.
  ProbeResult empty = make_probe(10, 10, 1);
  // Only a frame count of exactly 1 gives the single-frame placeholders. Zero frames go through
  // the normal temporal sizing and end at its lower limits: scale 1.1 and two levels.
  empty.T = 0;
  const Plan none = estimate_params(empty);
  EXPECT_EQ(none.params["t_per_level_scale"], 1.1);
  EXPECT_EQ(none.params["t_n_levels"], 2);
  EXPECT_EQ(none.params["t_hash_size"], 16);

  // The search starts at 0.1 and multiplies by 0.7 until the temporal grid fits, and the result is
  // rounded to four decimals: 1500 frames end at 0.1*0.7^3 = 0.0343 and 2000 at 0.1*0.7^4 =
  // 0.02401, stored as 0.024. 840 and 841 frames lie on either side of the first step, where the
  // hash size drops from 22 to 21.
  const struct {
    std::int64_t frames;
    double scale;
    std::int64_t t_hash;
  } searches[] = {{840, 0.1, 22},     {841, 0.07, 21},    {1000, 0.07, 22},
                  {1500, 0.0343, 22}, {2000, 0.024, 22},  {3000, 0.0168, 22},
                  {200, 0.1, 16},     {10, 0.1, 16}};
  for (const auto& c : searches) {
    EstimateOptions untiled;
    // Without this override the automatic tiling would cut time into chunks of at most 200 frames,
    // and the longer searches would never happen.
    untiled.t_tile_size_override = 0;
    ProbeResult probe = make_probe(10, 10, 2, 1);
    // The frame count is set after the probe is built, so the dates stay at two entries; the
    // sizing follows T, not the number of dates.
    probe.T = c.frames;
    const Plan plan = estimate_params(probe, untiled);
    EXPECT_EQ(plan.params["spatial_scale"], c.scale) << c.frames;
    EXPECT_EQ(plan.params["t_hash_size"], c.t_hash) << c.frames;
  }
}

TEST(EstimateParams, MemoryWarningAtTheBudgetEdge) {
  // The memory check's need for this probe, grids plus decoder.
  const ProbeResult probe = make_probe(2000, 2000, 100);
  const core::Json p = estimate_params(probe).params;
  const auto sp = [&](const char* k) { return p[k].get<double>(); };
  const auto ip = [&](const char* k) { return p[k].get<std::int64_t>(); };
  // Rebuilds the need from the plan's own parameters: both grids with 4 features per level, and a
  // decoder of width 64 with 3 hidden layers. Its inputs are 4 features from each level of both
  // grids and its outputs the 3 bands. A change to the estimator's fixed choices must be made here
  // too.
  const std::int64_t need_params =
      detail::count_hash_params(64, sp("xy_per_level_scale"), ip("xy_n_levels"), ip("xy_hash_size"), 4, 2) +
      detail::count_hash_params(16, sp("t_per_level_scale"), ip("t_n_levels"), ip("t_hash_size"), 4, 3) +
      detail::decoder_params(64, 3, 4 * ip("xy_n_levels") + 4 * ip("t_n_levels"), 3);
  const double need = detail::estimate_gpu_mem_gb(need_params, 1, 3);

  EstimateOptions at_budget;
  at_budget.gpu_mem_gb = need;
  // A factor of 1.0 makes the budget exactly equal to gpu_mem_gb, which the comparison at the very
  // edge depends on.
  at_budget.safety_factor = 1.0;
  const Plan equal = estimate_params(probe, at_budget);
  EXPECT_TRUE(equal.downgrades.empty());

  EstimateOptions below = at_budget;
  // The next smaller double is the smallest possible shortfall; together with the equal case it
  // shows that the check is a strict "need > budget".
  below.gpu_mem_gb = std::nextafter(need, 0.0);
  const Plan over = estimate_params(probe, below);
  ASSERT_EQ(over.downgrades.size(), 1U);
  EXPECT_EQ(over.downgrades[0].rule, "WARN");
  // Both figures read 2.6 GB because the message shows one decimal, while the two values differ
  // only in their last bit.
  EXPECT_EQ(over.downgrades[0].msg,
            "estimated GPU need 2.6 GB > budget 2.6 GB. Params kept as-is (size-driven). If "
            "training OOMs, lower tile_size or xy_hash_size.");
  // Exceeding the GPU budget is only a warning: the plan stays feasible and its parameters are not
  // reduced.
  EXPECT_TRUE(over.feasible);
  EXPECT_EQ(over.params, equal.params);

  EstimateOptions nan_budget;
  // Any comparison with NaN is false, so "need > budget" would never warn; the value has to be
  // refused before it gets that far.
  nan_budget.gpu_mem_gb = NAN;
  expect_error<core::ValueError>([&] { estimate_params(probe, nan_budget); },
                                 "gpu_mem_gb must be a finite number");
  EstimateOptions inf_factor;
  inf_factor.safety_factor = INFINITY;
  expect_error<core::ValueError>([&] { estimate_params(probe, inf_factor); },
                                 "safety_factor must be a finite number");
}

// Bytes of the host-memory figure the plan reports.
std::int64_t host_need_bytes(const Plan& plan) {
  // Scaling a double by 2^30 changes only its exponent, so a byte count below 2^53 that was
  // divided by 2^30 comes back exactly.
  return static_cast<std::int64_t>(plan.estimated["host_mem_gb"].get<double>() * 1073741824.0);
}

TEST(EstimateParams, HostMemoryPartsOfOneChunk) {
  detail::HostChunk chunk{.frames = 10, .rows = 100, .cols = 200, .bands = 3, .params = 1000,
                          .batch = 4096, .read_ahead = false};
  const detail::HostNeed alone = detail::host_mem_need(chunk);
  // 10*100*200 = 200000 pixels over all frames with 3 bands give 600000 values. A value takes 2
  // bytes and a pixel one more byte, 1400000 in total.
  EXPECT_EQ(alone.slab, 600000 * 2 + 200000);
  chunk.read_ahead = true;
  const detail::HostNeed ahead = detail::host_mem_need(chunk);
  // The slab read ahead while a chunk trains doubles the slab, nothing else.
  EXPECT_EQ(ahead.slab, 2 * alone.slab);
  EXPECT_EQ(ahead.arrays, alone.arrays);
  EXPECT_EQ(ahead.trainer, alone.trainer);
  EXPECT_EQ(ahead.total(), ahead.slab + ahead.arrays + ahead.trainer);
  // Each part grows with what it holds: values, pixels, parameters, batch.
  detail::HostChunk more_bands = chunk;
  more_bands.bands = 6;
  // Twice the bands doubles only the values: 1200000*2 + 200000 = 2600000, then doubled because
  // read_ahead is still set in the copied chunk.
  EXPECT_EQ(detail::host_mem_need(more_bands).slab, 2 * (1200000 * 2 + 200000));
  detail::HostChunk more_frames = chunk;
  more_frames.frames = 20;
  EXPECT_EQ(detail::host_mem_need(more_frames).arrays, 2 * ahead.arrays);
  detail::HostChunk more_params = chunk;
  more_params.params = 2000;
  // A further parameter costs the trainer 16 bytes of host memory, so 1000 more add 16000.
  EXPECT_EQ(detail::host_mem_need(more_params).trainer, ahead.trainer + 1000 * 16);
  detail::HostChunk bigger_batch = chunk;
  bigger_batch.batch = 8192;
  EXPECT_GT(detail::host_mem_need(bigger_batch).trainer, ahead.trainer);
  detail::HostChunk huge = chunk;
  // 2^40 rows times 2^40 columns is 2^80 pixels, which must end in an error; a wrapped product
  // could look small enough to fit.
  huge.rows = huge.cols = std::int64_t{1} << 40;
  expect_error<core::OverflowError>([&] { detail::host_mem_need(huge); }, "");
}

TEST(EstimateParams, HostMemoryTilesWhatWouldNotFit) {
  // 199 frames of 2990 x 2990 px in 2 bands: below both tiling triggers.
  const ProbeResult probe = make_probe(2990, 2990, 199, 2, "float32");
  const Plan unchecked = estimate_params(probe);
  EXPECT_EQ(unchecked.params["xy_tile_size"], -1);
  EXPECT_EQ(unchecked.params["t_tile_size"], -1);
  EXPECT_TRUE(unchecked.estimated["host_mem_available_gb"].is_null());
  const std::int64_t need = host_need_bytes(unchecked);
  // The whole cube as float32 is 14.2 GB; its one chunk needs more than that.
  EXPECT_GT(need, std::int64_t{2990} * 2990 * 199 * 2 * 4);

  // Enough memory: the plan is the one made without the check, save the
  // figure of what is available.
  EstimateOptions plenty;
  // The check uses 85 % of what is available, so twice the need still leaves 1.7 times the need.
  plenty.host_mem_available_bytes = need * 2;
  const Plan fits = estimate_params(probe, plenty);
  EXPECT_EQ(fits.params, unchecked.params);
  EXPECT_TRUE(fits.downgrades.empty());
  EXPECT_EQ(fits.estimated["host_mem_available_gb"].get<double>(),
            static_cast<double>(need * 2) / 1073741824.0);
  EXPECT_NE(fits.report.find("GB)  [OK]"), std::string::npos) << fits.report;

  const struct {
    const char* name;
    std::int64_t available;
    std::optional<std::int64_t> xy_forced;
    bool space_tiled;
    bool time_tiled;
    const char* limit = nullptr;  // what bounds the figure, when not the machine
  } cases[] = {
      // Half the need: space is tiled and time is left whole.
      {"half", need / 2, std::nullopt, true, false},
      // A sixtieth: space alone reaches its finest tiles, then time is cut.
      {"sixtieth", need / 60, std::nullopt, true, true},
      // Space forced untiled: only time is cut.
      {"space forced", need / 2, 0, false, true},
      // A memory cgroup's room is named wherever the figure is given.
      {"half under a cgroup limit", need / 2, std::nullopt, true, false, "cgroup limit"},
  };
  for (const auto& c : cases) {
    EstimateOptions o;
    o.host_mem_available_bytes = c.available;
    o.xy_tile_size_override = c.xy_forced;
    if (c.limit != nullptr) o.host_mem_limit = c.limit;
    const Plan plan = estimate_params(probe, o);
    const std::int64_t xy = plan.params["xy_tile_size"].get<std::int64_t>();
    const std::int64_t t = plan.params["t_tile_size"].get<std::int64_t>();
    EXPECT_EQ(xy > 0, c.space_tiled) << c.name;
    EXPECT_EQ(t > 0, c.time_tiled) << c.name;
    EXPECT_TRUE(plan.params["tiled_enabled"].get<bool>()) << c.name;
    // The need reported is that of the final, tiled chunk, and it must stay within the 85 % share,
    // not merely within the available memory.
    EXPECT_LE(static_cast<double>(host_need_bytes(plan)), 0.85 * static_cast<double>(c.available))
        << c.name;
    // However many sizes were tried and whichever axes were cut, the outcome is recorded as a
    // single entry.
    ASSERT_EQ(plan.downgrades.size(), 1U) << c.name;
    EXPECT_EQ(plan.downgrades[0].rule, "HOST");
    const std::string& msg = plan.downgrades[0].msg;
    // rfind with position 0 tests for a prefix. The message opens with the need before tiling,
    // taken from the unchecked plan, and gives the need after tiling further on.
    EXPECT_EQ(msg.rfind("one chunk needs ~" + core::format_fixed(need / 1073741824.0, 1) +
                            " GB of host memory > ",
                        0),
              0U)
        << msg;
    EXPECT_NE(msg.find("tiled to xy_tile_size=" + std::to_string(xy) + ", t_tile_size=" +
                       std::to_string(t) + ", ~"),
              std::string::npos)
        << msg;
    const double available_gb = static_cast<double>(c.available) / 1073741824.0;
    // Amounts below 1 GB are shown with two decimals, since one decimal would blur small machines
    // or limits.
    const std::string available =
        core::format_fixed(available_gb, available_gb < 1.0 ? 2 : 1) + " GB ";
    EXPECT_NE(msg.find(available + (c.limit != nullptr ? "under the cgroup limit): " : "free): ")),
              std::string::npos)
        << msg;
    EXPECT_TRUE(has_line(plan.report, "  [HOST] " + msg)) << c.name;
    EXPECT_NE(plan.report.find(c.limit != nullptr ? " GB (cgroup limit))  [OK]" : " GB)  [OK]"),
              std::string::npos)
        << plan.report;
    // The grids are sized for the smaller chunk, as the automatic tiling does.
    if (c.space_tiled) {
      // Smaller tiles have fewer cells to cover, so a hash size left at the full-image value would
      // mean that the grids were not sized again after the cut.
      EXPECT_LT(plan.params["xy_hash_size"].get<std::int64_t>(),
                unchecked.params["xy_hash_size"].get<std::int64_t>())
          << c.name;
    }
  }
}

TEST(EstimateParams, HostMemoryRefusesWhatCannotFit) {
  const ProbeResult probe = make_probe(2990, 2990, 199, 2, "float32");
  // Turns the outcome into text: the error message when the plan is refused, "planned" otherwise.
  // Errors of any other type pass through and fail the test.
  const auto refused = [&](EstimateOptions o) {
    try {
      estimate_params(probe, o);
    } catch (const core::ValueError& e) {
      return std::string(e.what());
    }
    return std::string("planned");
  };
  EstimateOptions tiny;
  // 64 << 20 bytes are 64 MiB, or 0.0625 GB, which the message shows as 0.06. It is too little
  // even after both axes have been cut as finely as the planner goes.
  tiny.host_mem_available_bytes = 64 << 20;
  const std::string finest = refused(tiny);
  EXPECT_EQ(finest.rfind("not enough host memory: one chunk at xy_tile_size=", 0), 0U) << finest;
  EXPECT_NE(finest.find("--xy-tile-size / --t-tile-size"), std::string::npos) << finest;
  EXPECT_NE(finest.find("(85 % of 0.06 GB free)"), std::string::npos) << finest;

  // Both axes forced: the plan keeps them and refuses rather than retile.
  EstimateOptions forced;
  // Zero forces tiling off on an axis, and the refusal then names both sizes as -1, the form in
  // which the plan stores "off".
  forced.xy_tile_size_override = 0;
  forced.t_tile_size_override = 0;
  forced.host_mem_available_bytes = host_need_bytes(estimate_params(probe)) / 2;
  EXPECT_EQ(refused(forced).rfind("not enough host memory: one chunk at xy_tile_size=-1, "
                                  "t_tile_size=-1 needs ~",
                                  0),
            0U)
      << refused(forced);
  // No memory figure at all is no refusal.
  forced.host_mem_available_bytes.reset();
  EXPECT_EQ(refused(forced), "planned");
}

TEST(EstimateParams, NamesDatesAndBands) {
  const struct {
    const char* folder;
    const char* name;
  } names[] = {{"/data/tile_a", "auto_tile_a"}, {"tile_a/", "auto_tile_a"},
               {"/data/tile_a/.", "auto_tile_a"}, {"/", "auto_"}, {"", "auto_"}};
  // The name comes from the last real component of the path: a trailing slash or "/." does not
  // count, and a path without such a component leaves just the prefix.
  for (const auto& c : names) {
    EXPECT_EQ(estimate_params(make_probe(10, 10, 2, 3, "uint16", c.folder)).params["project_name"],
              c.name)
        << c.folder;
  }

  // Dates listed out of order: the earliest and the latest count.
  ProbeResult year = make_probe(10, 10, 3, 1, "int32");
  year.dates = {core::DateTime(2024, 12, 31), core::DateTime(2024, 1, 1), core::DateTime(2024, 6, 1)};
  const Plan plan = estimate_params(year);
  EXPECT_EQ(plan.params["global_start_date"], "2024-01-01");
  // The end date is the day after the latest frame, here crossing into the next year, while the
  // report line below shows the last frame's own day.
  EXPECT_EQ(plan.params["global_end_date"], "2025-01-01");
  EXPECT_EQ(plan.params["data_scale"], 1.0);
  EXPECT_TRUE(has_line(plan.report, "  Dates:   2024-01-01 -> 2024-12-31"));

  ProbeResult last_day = make_probe(10, 10, 1);
  // The day after 9999-12-31 lies outside the calendar range, so computing the end date must raise
  // an error.
  last_day.dates = {core::DateTime(9999, 12, 31)};
  expect_error<core::OverflowError>([&] { estimate_params(last_day); });
  ProbeResult no_dates = make_probe(10, 10, 1);
  no_dates.dates.clear();
  expect_error<core::ValueError>([&] { estimate_params(no_dates); },
                                 "ProbeResult.dates must not be empty");
  // 2^32 x 2^32 pixels are 2^64, beyond a signed 64-bit count.
  expect_error<core::OverflowError>(
      [] { estimate_params(make_probe(std::int64_t{1} << 32, std::int64_t{1} << 32, 1)); });
}

// --- build_report ----------------------------------------------------------

TEST(BuildReport, GoldenReports) {
  ProbeResult big = make_probe(12288, 12288, 1000, 4, "int16", "/data/big", core::DateTime(2020, 1, 1), 1);
  big.crs = "EPSG:32633";
  big.file_size_total = 123456789012;
  EstimateOptions two_gb;
  // The fixed part of the estimate is already 2 GB and the smallest total is 2.05, so this plan
  // exceeds its budget and the golden text covers the warning together with tiling in space and
  // time.
  two_gb.gpu_mem_gb = 2.0;
  EXPECT_EQ(estimate_params(big, two_gb).report, golden("report_12288x12288x1000.txt"));

  ProbeResult small = make_probe(250, 200, 1, 3, "float32", "/data/small/");
  small.dates = {core::DateTime(2023, 6, 15, 10, 30)};
  small.file_size_total = 600000;
  small.notes = {"No dates parseable from filenames; using placeholder 2025-01-01."};
  EstimateOptions block;
  block.block_size_override = Block{3, 2};
  const Plan plan = estimate_params(small, block);
  EXPECT_EQ(plan.report, golden("report_250x200_block3x2.txt"));
  EXPECT_NE(plan.report.back(), '\n');
}

// A hand-made plan over which single keys are varied.
Plan hand_plan() {
  // There are no temporal, tiling or block keys here. The report treats missing tiling and block
  // settings as off, but the temporal keys may be missing only because disable_temporal is true,
  // as RefusesWhatItCannotShow checks.
  Plan plan;
  plan.params = {{"xy_base_resolution", 16}, {"xy_per_level_scale", 2.0}, {"xy_n_levels", 4},
                 {"xy_hash_size", 16},       {"xy_features_per_level", 4}, {"n_bands", 3},
                 {"disable_temporal", true}, {"decoder_hidden", 64},     {"n_hidden_layers", 3},
                 {"quantization_bit", 8},    {"mask_mode", "dynamic"},   {"save_residuals", false},
                 {"epochs", 30}};
  plan.estimated = {{"total_params_M", 1.0}, {"gpu_mem_gb", 2.0}, {"gpu_mem_budget_gb", 2.0},
                    {"gpu_mem_total_gb", 8.0}, {"file_mb", 2.5}, {"wall_min", 3.5}};
  return plan;
}

TEST(BuildReport, DerivedFiguresAndSwitches) {
  const ProbeResult probe = make_probe(300, 250, 1, 1);
  Plan plan = hand_plan();
  std::string r = build_report(probe, plan);
  EXPECT_TRUE(has_line(r, "  Frames:  1  (single frame, disable_temporal=ON)"));
  EXPECT_TRUE(has_line(r, "  XY: off (image <= 3000 px) \u2014 full image, extent=300"));
  // The finest level is 16*2^3 = 128 px, and 128/300 = 0.43 of the longer side.
  EXPECT_TRUE(has_line(r, "  finest 128 px = 0.43x extent  (n_levels=4, base=16, scale=2.0)"));
  // 2^16 = 65536 slots against 300^2 = 90000 pixels give 0.73; the square of the longer side
  // counts, not the true area of 300 x 250.
  EXPECT_TRUE(has_line(r, "  hash_size=16 (0.1M slots, 0.73x extent\u00b2),  features_per_level=4"));
  // A need equal to the budget still counts as fitting, in line with the strict comparison in
  // estimate_params.
  EXPECT_TRUE(has_line(r, "  GPU memory:      2.0 GB  (budget 2.0 GB, free 8.0 GB)  [OK]"));
  // 2.5 rounds to the even 2 and the wall time of 3.5 to the even 4, so rounding halves up would
  // fail here.
  EXPECT_TRUE(has_line(r, std::string("  file size:       ~2 MB") + kFileSizeCounts));
  EXPECT_TRUE(has_line(r, "  wall time:       ~4 min (epochs=30, with early stop)"));
  EXPECT_EQ(r.find("Temporal:"), std::string::npos);
  EXPECT_EQ(r.find("  T:  "), std::string::npos);
  const std::vector<std::string> lines = report_lines(r);
  EXPECT_EQ(lines.back(), "  no downgrades needed.");

  // Block (3, 2) on 250 x 200: 84 cells per axis.
  ProbeResult small = make_probe(250, 200, 1);
  plan.params["block_size"] = {3, 2};
  r = build_report(small, plan);
  EXPECT_TRUE(has_line(r, "  finest 128 cells = 1.52x block grid (84 cells/axis = extent / 3)  "
                          "(n_levels=4, base=16, scale=2.0)"));
  EXPECT_TRUE(has_line(r, "  hash_size=16 (0.1M slots, 9.29x block grid\u00b2),  features_per_level=4"));

  // Slots in millions: exact halves go to the even digit.
  const struct {
    // A million is 2^20 here: 2^18 slots are exactly 0.25 and show as 0.2, whereas dividing by
    // 1000000 would give 0.26 and show as 0.3.
    int hash;
    const char* shown;
  } slots[] = {{16, "0.1"}, {17, "0.1"}, {18, "0.2"}, {19, "0.5"}, {20, "1.0"}, {22, "4.0"}};
  for (const auto& c : slots) {
    Plan p = hand_plan();
    p.params["xy_hash_size"] = c.hash;
    EXPECT_NE(build_report(probe, p).find(std::string("hash_size=") + std::to_string(c.hash) + " (" + c.shown + "M slots"), std::string::npos) << c.hash;
  }
  // The finest level rounds ties to even.
  const struct {
    int base;
    double scale;
    int levels;
    const char* finest;
  } finest[] = {{3, 1.5, 2, "  finest 4 px"}, {5, 1.5, 2, "  finest 8 px"}, {16, 1.5, 4, "  finest 54 px"}};
  for (const auto& c : finest) {
    Plan p = hand_plan();
    p.params["xy_base_resolution"] = c.base;
    p.params["xy_per_level_scale"] = c.scale;
    p.params["xy_n_levels"] = c.levels;
    EXPECT_EQ(build_report(probe, p).find(c.finest) != std::string::npos, true) << c.finest;
  }
}

// Sizes below 1 MB in KB; a run on the CPU trainer shows no GPU figure.
TEST(BuildReport, FileSizeInKbAndTheCpuTrainersMemoryLine) {
  const ProbeResult probe = make_probe(300, 250, 1, 1);
  // The unit is chosen before rounding: 0.9999 MB is below 1 and stays in KB, although 0.9999*1024
  // rounds to 1024 KB. 0.0117*1024 = 11.98 shows as 12.
  const struct {
    double mb;
    const char* shown;
  } sizes[] = {{0.0, "~0 KB"}, {0.0117, "~12 KB"}, {0.5, "~512 KB"}, {0.9999, "~1024 KB"},
               {1.0, "~1 MB"}, {2.5, "~2 MB"}, {3.5, "~4 MB"}};
  for (const auto& c : sizes) {
    Plan p = hand_plan();
    p.estimated["file_mb"] = c.mb;
    EXPECT_TRUE(has_line(build_report(probe, p),
                         std::string("  file size:       ") + c.shown + kFileSizeCounts))
        << c.mb;
  }
  // The number of decimals applies to megabytes; kilobytes are shown whole, as 0.25*1024 = 256 on
  // the next line.
  EXPECT_EQ(detail::size_text(1.1, 2), "1.10 MB");
  EXPECT_EQ(detail::size_text(0.25, 2), "256 KB");

  Plan cpu = hand_plan();
  // The presence of this key replaces the whole memory line, so no verdict against the GPU budget
  // may appear either.
  cpu.estimated["cpu_trainer"] = "train.mode native_cpu";
  const std::string r = build_report(probe, cpu);
  EXPECT_TRUE(has_line(r, "  GPU memory:      none used: the CPU trainer runs (train.mode "
                          "native_cpu)"));
  EXPECT_EQ(r.find("[OK]"), std::string::npos);
}

TEST(BuildReport, TileSwitches) {
  // Off for a missing key, null, 0, a negative size, 0.5, a truth value or text.
  const core::Json off_values[] = {nullptr, 0, -1, 0.5, true, "2048"};
  ProbeResult probe = make_probe(500, 400, 365, 1);
  for (const core::Json& v : off_values) {
    Plan p = hand_plan();
    // Kept on although the probe has 365 frames, because the plan lacks the temporal keys. The T
    // line appears all the same, so it does not depend on this switch.
    p.params["disable_temporal"] = true;
    p.params["xy_tile_size"] = v;
    p.params["t_tile_size"] = v;
    const std::string r = build_report(probe, p);
    EXPECT_TRUE(has_line(r, "  XY: off (image <= 3000 px) \u2014 full image, extent=500")) << v;
    EXPECT_TRUE(has_line(r, "  T:  off (<= 200 frames) \u2014 single time chunk over 365 frames")) << v;
  }
  Plan p = hand_plan();
  p.params["xy_tile_size"] = 200;
  p.params["t_tile_size"] = 150.7;
  std::string r = build_report(probe, p);
  // The tile counts round up per axis: 500/200 gives 3 and 400/200 gives 2. The extent shown is
  // the tile's side, no longer the image's.
  EXPECT_TRUE(has_line(r, "  XY: xy_tile_size=200  ->  3x2 spatial tiles (hyperparams sized per tile, extent=200)"));
  // The size is printed as given, and 365 frames at about 150 per segment need 3 segments. With
  // the 6 spatial tiles that makes 18 chunks.
  EXPECT_TRUE(has_line(r, "  T:  t_tile_size=150.7  ->  3 temporal segments (t-hyperparams sized per segment)"));
  EXPECT_TRUE(has_line(r, "  => 6 x 3 = 18 total chunks"));

  // Only time tiled: no total line; one frame with a time tile still shows it.
  p.params["xy_tile_size"] = -1;
  p.params["t_tile_size"] = 5;
  r = build_report(make_probe(10, 10, 1), p);
  EXPECT_TRUE(has_line(r, "  T:  t_tile_size=5  ->  1 temporal segments (t-hyperparams sized per segment)"));
  EXPECT_EQ(r.find("  => "), std::string::npos);
  p.params.erase("t_tile_size");
  EXPECT_TRUE(has_line(build_report(make_probe(10, 10, 2), p),
                       "  T:  off (<= 200 frames) \u2014 single time chunk over 2 frames"));
}

TEST(BuildReport, ProbeLinesNotesAndFeasibility) {
  ProbeResult probe = make_probe(10, 10, 2);
  const std::string crs60(60, 'c');
  probe.crs = crs60;
  Plan plan = hand_plan();
  EXPECT_TRUE(has_line(build_report(probe, plan), "  CRS:     " + crs60));
  // Sixty characters are still shown in full; with 61 the text is cut to 60 and marked with dots.
  probe.crs = crs60 + "d";
  EXPECT_TRUE(has_line(build_report(probe, plan), "  CRS:     " + crs60 + "..."));
  probe.crs = "";
  EXPECT_EQ(build_report(probe, plan).find("CRS:"), std::string::npos);
  EXPECT_TRUE(has_line(build_report(probe, plan), "  Files:   2  (0.0 MB on disk)"));

  // One step above the budget is enough for the over-budget mark, even though both figures print
  // as 2.0.
  plan.estimated["gpu_mem_gb"] = std::nextafter(2.0, 3.0);
  plan.downgrades = {{"WARN", "first"}, {"NOTE", "second"}};
  plan.feasible = false;
  // The end of the report is indexed backwards, so this fixes the order: heading, downgrades as
  // listed, an empty line, then the verdict as the last line.
  const std::vector<std::string> lines = report_lines(build_report(probe, plan));
  ASSERT_GE(lines.size(), 5U);
  EXPECT_EQ(lines[lines.size() - 5], "--- Phase 2 feasibility ---------------------------------");
  EXPECT_EQ(lines[lines.size() - 4], "  [WARN] first");
  EXPECT_EQ(lines[lines.size() - 3], "  [NOTE] second");
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines[lines.size() - 1], "!! NOT FEASIBLE on this GPU with these inputs.");
  EXPECT_NE(build_report(probe, plan).find("  [OVER]"), std::string::npos);
}

TEST(BuildReport, RefusesWhatItCannotShow) {
  const ProbeResult probe = make_probe(10, 10, 2);
  for (const core::Json& block : {core::Json{0, 1}, core::Json{-2, -2}}) {
    Plan p = hand_plan();
    p.params["block_size"] = block;
    expect_error<core::ValueError>([&] { build_report(probe, p); }, "block_size edges must be >= 1");
  }
  Plan one = hand_plan();
  one.params["block_size"] = {3};
  // A block with one edge is reported as an index error when the second edge is read, not as a bad
  // edge value.
  expect_error<core::IndexError>([&] { build_report(probe, one); });
  Plan missing = hand_plan();
  missing.params.erase("epochs");
  expect_error<core::KeyError>([&] { build_report(probe, missing); }, "'epochs'");
  Plan temporal = hand_plan();
  // Switching the temporal part on makes the report read keys that the hand-made plan does not
  // have, and a missing key is an error, not a skipped section.
  temporal.params["disable_temporal"] = false;
  expect_error<core::KeyError>([&] { build_report(probe, temporal); });
  ProbeResult no_dates = probe;
  no_dates.dates.clear();
  expect_error<core::ValueError>([&] { build_report(no_dates, hand_plan()); });
}

// --- plan_to_config_dict ---------------------------------------------------

TEST(PlanToConfigDict, SectionsFromHandMadeParams) {
  // A plan without parameters still gives all sections, with the tiling ones filled from defaults,
  // so the saved file shows what can be edited.
  const core::Json empty = plan_to_config_dict(Plan{}, "in", "out.zorv");
  const core::Json expected = {
      {"project",
       {{"name", "auto"},
        {"description",
         "Auto-generated by `zorvkit quickpack --save-config`. Edit freely, then run: zorvkit "
         "compress -c <this file>"}}},
      {"paths", {{"input_path", "in"}, {"output_model", "out.zorv"}}},
      {"data", core::Json::object()},
      {"train", core::Json::object()},
      {"output", core::Json::object()},
      {"tiled",
       {{"enabled", false}, {"xy_tile_size", -1}, {"t_tile_size", -1}, {"overlap", 0},
        {"t_overlap", 0}}}};
  EXPECT_EQ(empty, expected);

  Plan plan;
  // Values meet three fates here: known keys are copied as they are, null included; keys that are
  // not settings are dropped; and the tiling values are converted to a truth value or whole
  // numbers.
  plan.params = {{"total_params", 5}, {"n_bands", nullptr}, {"input_folder", "x"},
                 {"epochs", 3},       {"tiled_enabled", 1},  {"xy_tile_size", 2048.9},
                 {"t_tile_size", -3.7}, {"overlap", "16"}};
  const core::Json c = plan_to_config_dict(plan, "in", "out");
  EXPECT_EQ(c["data"], (core::Json{{"n_bands", nullptr}}));
  EXPECT_EQ(c["train"], (core::Json{{"epochs", 3}}));
  // Fractions are cut towards zero, so -3.7 becomes -3 and not -4, and the text "16" is read as a
  // number.
  EXPECT_EQ(c["tiled"], (core::Json{{"enabled", true}, {"xy_tile_size", 2048}, {"t_tile_size", -3},
                                    {"overlap", 16}, {"t_overlap", 0}}));
  // The dumped text is searched so that a dropped key cannot turn up in any section, not just in
  // the ones compared above.
  EXPECT_EQ(core::json_dumps(c).find("total_params"), std::string::npos);
  EXPECT_EQ(core::json_dumps(c).find("input_folder"), std::string::npos);

  plan.params["tiled_enabled"] = "";
  EXPECT_EQ(plan_to_config_dict(plan, "in", "out")["tiled"]["enabled"], false);
  // Text that is not a number cannot become a tile size and raises an error instead of falling
  // back to -1.
  plan.params["xy_tile_size"] = "x";
  expect_error<core::ValueError>([&] { plan_to_config_dict(plan, "in", "out"); });
}

}  // namespace
}  // namespace zorvkit::encoder
