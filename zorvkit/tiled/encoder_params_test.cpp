/*
 * Checks how the settings of one tiled chunk are put together from a caller's override, the
 * planner's proposal and fixed training defaults. The expected plan comes from planned(), which
 * calls encoder::estimate_params directly, so the tests compare two routes to one plan instead of
 * hard-coding its sizes. full_override() is the opposite case: it names each model key, which
 * leaves the planner nothing to fill. Key lists are compared through keys_of(), because the order
 * of the keys is part of the result being checked.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/size_planner.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

std::vector<std::string> keys_of(const core::Json& d) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> model_keys() { return {_MODEL_KEYS.begin(), _MODEL_KEYS.end()}; }

// A complete override of the fourteen keys, distinct values.
core::Json full_override() {
  // Values count up from 100 in table order, so the fourteen keys hold 100 to 113 and two swapped
  // keys show up as a mismatch.
  core::Json o = core::Json::object();
  int i = 100;
  for (std::string_view key : _MODEL_KEYS) o[std::string(key)] = i++;
  return o;
}

// What the planner proposes for a chunk, planned independently of the code
// under test: a one-file input of daily frames from 2020-01-01.
core::Json planned(std::int64_t Tseg, std::int64_t h, std::int64_t w, std::int64_t bands,
                   std::optional<std::pair<std::int64_t, std::int64_t>> block = std::nullopt) {
  std::vector<core::DateTime> days;
  // With Tseg 6 the dates run from 2020-01-01 to 2020-01-06; with Tseg 0 the list stays empty,
  // which the planner refuses.
  for (std::int64_t d = 0; d < Tseg; ++d) days.push_back(core::DateTime(2020, 1, 1).plus_days(d));
  const encoder::ProbeResult probe{.input_folder = "chunk",
                                   .input_files = {"chunk/a.tif"},
                                   .H = h, .W = w, .T = Tseg, .n_bands = bands,
                                   .dtype = "uint8", .dates = days, .has_nodata = true,
                                   .crs = std::nullopt, .bounds = std::nullopt,
                                   .file_size_total = 0, .notes = {}};
  encoder::EstimateOptions options;
  // Must equal the memory figure the tests hand to the resolver, or the two plans could differ for
  // a reason that is not under test.
  options.gpu_mem_gb = 8.0;
  options.block_size_override = block;
  return encoder::estimate_params(probe, options).params;
}

TEST(ResolveTrainOpts, DefaultsOverlaidKeyByKeyInTableOrder) {
  EXPECT_EQ(_resolve_train_opts(core::Json::object()), _TRAIN_OPT_DEFAULTS);
  // Null means that a run has no override at all and must act like an empty object.
  EXPECT_EQ(_resolve_train_opts(nullptr), _TRAIN_OPT_DEFAULTS);
  EXPECT_EQ(keys_of(_TRAIN_OPT_DEFAULTS),
            (std::vector<std::string>{"lr_hash", "train_loss_type", "batch_size", "use_log",
                                      "force_zero_training", "train_dtype", "train_mode",
                                      "early_stop", "early_stop_patience",
                                      "early_stop_min_delta_rel", "early_stop_warmup_epochs",
                                      "early_stop_ema_alpha", "importance_sampling",
                                      "imp_warmup_frac", "imp_alpha", "imp_refresh_epochs"}));

  // A null value is a value; keys outside the table are dropped; the
  // override's own order does not matter.
  const core::Json have = {{"imp_alpha", 0.9}, {"lr_hash", nullptr}, {"epochs", 5}};
  // Overwriting values in a copy of the defaults keeps the table's key order, and the stray epochs
  // key is never added.
  core::Json expected = _TRAIN_OPT_DEFAULTS;
  expected["lr_hash"] = nullptr;
  expected["imp_alpha"] = 0.9;
  const core::Json opts = _resolve_train_opts(have);
  EXPECT_EQ(opts, expected);
  EXPECT_EQ(keys_of(opts), keys_of(_TRAIN_OPT_DEFAULTS));
  // The input still has its three keys: epochs was left out of the result, not removed from the
  // caller's object.
  EXPECT_EQ(have.size(), 3u);
  // Even an empty array is a type error; it does not pass for an empty override.
  testing::expect_error<core::TypeError>([] { _resolve_train_opts(core::Json::array()); });
}

TEST(ResolveChunkModelParams, CompleteOverrideSkipsThePlanner) {
  core::Json over = full_override();
  // A null still counts as present, so the override stays complete. Were it taken as missing, the
  // planner would run and fail on Tseg 0.
  over["decoder_hidden"] = nullptr;
  // Must come out in train_opts, with the other training options left at their defaults.
  over["batch_size"] = 64;
  // Tseg 0 would make the planner fail: the override path never calls it.
  const ChunkModelParams p = _resolve_chunk_model_params(0, 16, 16, 3, over, 8.0, {{1, 1}});
  std::vector<std::string> expected_keys = model_keys();
  // Both deformation keys follow the model keys although the override names neither; they then
  // carry false and -1.0.
  expected_keys.insert(expected_keys.end(), {"enable_deformation", "ref_t_for_deformation"});
  EXPECT_EQ(keys_of(p.model_params), expected_keys);
  for (std::string_view key : _MODEL_KEYS) {
    EXPECT_EQ(p.model_params[std::string(key)], over[std::string(key)]) << key;
  }
  EXPECT_EQ(p.model_params["enable_deformation"], false);
  EXPECT_EQ(p.model_params["ref_t_for_deformation"], -1.0);
  EXPECT_EQ(p.epochs, 30);
  // Without a plan the learning rate falls back to 0.01, while the planned case in the next test
  // gives 0.001. The two fallbacks are separate values.
  EXPECT_EQ(p.lr, 0.01);
  core::Json opts = _TRAIN_OPT_DEFAULTS;
  opts["batch_size"] = 64;
  EXPECT_EQ(p.train_opts, opts);

  over["epochs"] = "7";
  over["lr"] = 0.002;
  const ChunkModelParams q = _resolve_chunk_model_params(0, 16, 16, 3, over, 8.0, {{1, 1}});
  EXPECT_EQ(q.epochs, "7");  // values stay as found
  EXPECT_EQ(q.lr, 0.002);
}

TEST(ResolveChunkModelParams, PlannerFillsWhatTheOverrideLacks) {
  // Frames, height, width, bands and block must match the resolver calls below, or the comparison
  // means nothing.
  const core::Json plan = planned(6, 40, 48, 3, {{2, 2}});

  // No override: the plan's fourteen values, its epochs and learning rate.
  const ChunkModelParams none = _resolve_chunk_model_params(6, 40, 48, 3, nullptr, 8.0, {{2, 2}});
  for (std::string_view key : _MODEL_KEYS) {
    EXPECT_EQ(none.model_params[std::string(key)], plan[std::string(key)]) << key;
  }
  // Fourteen model keys plus the two deformation keys. The plan's other entries, such as
  // block_size, must not leak in.
  EXPECT_EQ(none.model_params.size(), 16u);
  EXPECT_FALSE(none.model_params.contains("block_size"));
  EXPECT_FALSE(none.model_params.contains("temporal_mode"));
  EXPECT_EQ(none.model_params["enable_deformation"], false);
  EXPECT_EQ(none.model_params["ref_t_for_deformation"], -1.0);
  EXPECT_EQ(none.epochs, 30);
  EXPECT_EQ(none.lr, 0.001);
  EXPECT_EQ(none.train_opts, _TRAIN_OPT_DEFAULTS);
  EXPECT_EQ(_resolve_chunk_model_params(6, 40, 48, 3, core::Json::object(), 8.0, {{2, 2}})
                .model_params,
            none.model_params);

  // Thirteen keys: each replaces the plan's value, null included; the
  // fourteenth is the plan's.
  core::Json over = full_override();
  // One missing key is enough to bring the planner in, which is why this call needs a real segment
  // of 6 frames where the complete override could pass 0.
  over.erase("spatial_scale");
  over["xy_n_levels"] = nullptr;
  over["lr"] = 0.05;
  const ChunkModelParams p = _resolve_chunk_model_params(6, 40, 48, 3, over, 8.0, {{2, 2}});
  EXPECT_EQ(keys_of(p.model_params).front(), "xy_hash_size");
  for (std::string_view key : _MODEL_KEYS) {
    const std::string k(key);
    EXPECT_EQ(p.model_params[k], k == "spatial_scale" ? plan[k] : over[k]) << key;
  }
  // Epochs and learning rate are settled separately: the override names only lr, so epochs still
  // has the planned 30.
  EXPECT_EQ(p.epochs, 30);
  EXPECT_EQ(p.lr, 0.05);
}

// One frame is the shortest segment the planner accepts here. Neither side forces a block size,
// since planned() defaults to nullopt as well.
TEST(ResolveChunkModelParams, OneFrameSegmentIsPlannedWithOneDate) {
  const ChunkModelParams p = _resolve_chunk_model_params(1, 20, 20, 2, nullptr, 8.0, std::nullopt);
  const core::Json plan = planned(1, 20, 20, 2);
  for (std::string_view key : _MODEL_KEYS) {
    EXPECT_EQ(p.model_params[std::string(key)], plan[std::string(key)]) << key;
  }
}

TEST(ResolveChunkModelParams, ExtraSettingsFromTheOverride) {
  core::Json latent = full_override();
  latent["temporal_mode"] = "latent";
  latent["code_hash_size"] = 12;
  // The number 1 and the text "0.5" are given in the wrong type on purpose: these two settings are
  // converted, to true and 0.5, unlike epochs, which keeps its text "7".
  latent["enable_deformation"] = 1;
  latent["ref_t_for_deformation"] = "0.5";
  const core::Json m = _resolve_chunk_model_params(2, 8, 8, 1, latent, 8.0, {{1, 1}}).model_params;
  std::vector<std::string> expected_keys = model_keys();
  // In latent mode the mode itself and the latent key that the override names come last, making 18
  // keys.
  expected_keys.insert(expected_keys.end(), {"enable_deformation", "ref_t_for_deformation",
                                             "temporal_mode", "code_hash_size"});
  EXPECT_EQ(keys_of(m), expected_keys);
  EXPECT_EQ(m["enable_deformation"], true);
  EXPECT_EQ(m["ref_t_for_deformation"], 0.5);
  EXPECT_EQ(m["code_hash_size"], 12);

  // Latent keys count only in latent mode.
  for (const core::Json& mode : {core::Json("hash3d"), core::Json("LATENT"), core::Json()}) {
    core::Json over = full_override();
    // The null entry stands for an override without any temporal_mode key.
    if (!mode.is_null()) over["temporal_mode"] = mode;
    over["code_hash_size"] = 12;
    over["t1d_n_levels"] = 4;
    const core::Json plain = _resolve_chunk_model_params(2, 8, 8, 1, over, 8.0, {{1, 1}}).model_params;
    // Still 14 + 2 keys, so temporal_mode and both latent keys were dropped. The "LATENT" case
    // shows that the mode is matched by exact case.
    EXPECT_EQ(plain.size(), 16u) << mode;
  }

  core::Json bad = full_override();
  // Text is accepted only if it reads as a number: "0.5" passed above, "abc" must raise.
  bad["ref_t_for_deformation"] = "abc";
  testing::expect_error<core::ValueError>(
      [&] { _resolve_chunk_model_params(2, 8, 8, 1, bad, 8.0, {{1, 1}}); });
}

TEST(ResolveChunkModelParams, PlannerErrorsPropagate) {
  testing::expect_error<core::ValueError>(
      [] { _resolve_chunk_model_params(0, 8, 8, 1, nullptr, 8.0, {{1, 1}}); },
      "ProbeResult.dates must not be empty");
  // A list has no keys to look up, so it is refused instead of being read as an absent override.
  testing::expect_error<core::TypeError>(
      [] { _resolve_chunk_model_params(2, 8, 8, 1, core::Json::array({1}), 8.0, {{1, 1}}); });
}

}  // namespace
}  // namespace zorvkit::tiled
