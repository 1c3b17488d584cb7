/*
 * Checks the conversion of keyword arguments into encoder options from four sides: defaults,
 * accepted conversions, refused kinds, and unknown or missing names. Most cases go through
 * `with_paths`, which adds the two required paths so that the argument under test is the only
 * thing that can fail. The failure cases compare the message text as well as the error type, so
 * rewording an error in the parser means changing it here too.
 */
#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/tiled/encoder.hpp"

namespace zorvkit::tiled {
namespace {

using core::Json;

// Takes its argument by value, so adding the paths changes only the local copy.
Json with_paths(Json kwargs) {
  kwargs["input_path"] = "in";
  kwargs["output_path"] = "out.zorv";
  return kwargs;
}

// The parser assigns only the keys it is given, so the values below pin the initial values of the
// options struct itself.
TEST(EncodeTiledOptions, DefaultsWhenOnlyThePathsAreGiven) {
  const auto o = EncodeTiledOptions::from_kwargs(with_paths(Json::object()));
  EXPECT_EQ(o.input_path, "in");
  EXPECT_EQ(o.output_path, "out.zorv");
  EXPECT_EQ(o.xy_tile_size, 12288);
  EXPECT_EQ(o.overlap, 0);
  EXPECT_EQ(o.t_overlap, 0);
  EXPECT_EQ(o.block_size, (std::pair<std::int64_t, std::int64_t>{1, 1}));
  // Each optional is tested for being set, not for its content; a single one with a value fails
  // the check.
  EXPECT_FALSE(o.params_override || o.gpu_mem_gb || o.only_tiles || o.dataset_mode || o.layout ||
               o.global_start_date || o.global_end_date || o.tile_size);
  EXPECT_TRUE(o.skip_existing);
  EXPECT_FALSE(o.save_residuals);
  EXPECT_EQ(o.residual_threshold, Json(0.005));
  EXPECT_EQ(o.residual_dtype, "int16");
  EXPECT_EQ(o.quantization_bit, 8);
  EXPECT_EQ(o.mask_mode, "dynamic");
  EXPECT_EQ(o.t_tile_size, -1);
  EXPECT_FALSE(o.bands_as_time);
  // These two are plain JSON values, so "not given" shows as null and not as an empty optional.
  EXPECT_TRUE(o.data_scale.is_null());
  EXPECT_TRUE(o.valid_range.is_null());
  EXPECT_EQ(o.cords_norm_mode, 3);
  EXPECT_TRUE(o.bake_preview);
  EXPECT_EQ(o.preview_max_dim, 2048);
  EXPECT_TRUE(o.prefetch_chunks);
}

TEST(EncodeTiledOptions, ConvertsNumbersAndTruthValues) {
  const auto o = EncodeTiledOptions::from_kwargs(with_paths({
      {"xy_tile_size", 24.9},
      {"overlap", true},
      {"t_tile_size", -3.5},
      {"block_size", Json::array({2.0, 3})},
      {"gpu_mem_gb", 8},
      {"tile_size", 0},
      {"skip_existing", ""},
      {"save_residuals", Json::array({0})},
      {"bake_preview", 0.0},
      {"prefetch_chunks", nullptr},
      {"only_tiles", Json::array({Json::array({0, 1}), "x"})},
      {"global_start_date", "2020-06-01"},
      {"global_end_date", "2020-06-30T12:00:00"},
      {"data_scale", Json::array({0.5, 2})},
      {"dataset_mode", nullptr},
  }));
  EXPECT_EQ(o.xy_tile_size, 24);
  EXPECT_EQ(o.overlap, 1);
  // Cut toward zero; rounding down would give -4.
  EXPECT_EQ(o.t_tile_size, -3);
  EXPECT_EQ(o.block_size, (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(o.gpu_mem_gb, 8.0);
  // Zero is a set value here, not a way of saying "none".
  EXPECT_EQ(o.tile_size, 0);
  EXPECT_FALSE(o.skip_existing);
  // The list [0] is true because it has an element, whatever that element is.
  EXPECT_TRUE(o.save_residuals);
  EXPECT_FALSE(o.bake_preview);
  EXPECT_FALSE(o.prefetch_chunks);
  // A pair and a string sit side by side in the list, which shows that its elements are not
  // checked at this stage.
  EXPECT_EQ(o.only_tiles->size(), 2u);
  // A date without a time reads as midnight, also for an end date: no end-of-day is filled in.
  EXPECT_EQ(o.global_start_date, core::DateTime(2020, 6, 1));
  EXPECT_EQ(o.global_end_date, core::DateTime(2020, 6, 30, 12));
  EXPECT_EQ(o.data_scale, Json::array({0.5, 2}));
  // An explicit null gives the same result as leaving the key out.
  EXPECT_FALSE(o.dataset_mode);
}

TEST(EncodeTiledOptions, RejectsValuesOfTheWrongKindNamingTheArgument) {
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  // Arguments whose message says "or None" accept null; the rest refuse it, as the first row
  // shows. The rows with "4", "8" and "512" make sure that numeric text is not converted. For
  // `block_size` both levels are covered: a value that is no list, and a list with an element of
  // the wrong kind.
  const Case cases[] = {
      {"xy_tile_size", nullptr, "xy_tile_size must be int, not NoneType"},
      {"overlap", "4", "overlap must be int, not str"},
      {"quantization_bit", Json::array(), "quantization_bit must be int, not list"},
      {"block_size", 2, "block_size must be tuple, not int"},
      {"block_size", Json::array({1, "2"}), "block_size must be int, not str"},
      {"params_override", Json::array(), "params_override must be dict or None, not list"},
      {"layout", "x", "layout must be dict or None, not str"},
      {"gpu_mem_gb", "8", "gpu_mem_gb must be float or None, not str"},
      {"only_tiles", Json::object(), "only_tiles must be list or None, not dict"},
      {"residual_dtype", nullptr, "residual_dtype must be str, not NoneType"},
      {"mask_mode", 1, "mask_mode must be str, not int"},
      {"dataset_mode", 1.5, "dataset_mode must be str or None, not float"},
      {"tile_size", "512", "tile_size must be int or None, not str"},
      {"global_start_date", 2020, "global_start_date must be str or None, not int"},
  };
  for (const Case& c : cases) {
    // Adds the argument name to a failure, since all rows share the same assertion.
    SCOPED_TRACE(c.key);
    testing::expect_error<core::TypeError>(
        [&] { EncodeTiledOptions::from_kwargs(with_paths({{c.key, c.value}})); }, c.message);
  }
  // A list of the wrong length has the right kind, so it is a ValueError and not a TypeError.
  testing::expect_error<core::ValueError>(
      [] { EncodeTiledOptions::from_kwargs(with_paths({{"block_size", Json::array({1})}})); },
      "block_size must hold two integers, got 1");
}

TEST(EncodeTiledOptions, RejectsUnknownNamesAndMissingPaths) {
  // The paths are present, so the unknown name is the only fault.
  testing::expect_error<core::TypeError>(
      [] { EncodeTiledOptions::from_kwargs(with_paths({{"x", 1}})); },
      "encode_tiled() got an unexpected keyword argument 'x'");
  // Built without `with_paths`, as the missing path is the point of the case.
  testing::expect_error<core::TypeError>(
      [] { EncodeTiledOptions::from_kwargs({{"input_path", "in"}}); },
      "encode_tiled() missing 1 required positional argument: 'output_path'");
  testing::expect_error<core::TypeError>(
      [] { EncodeTiledOptions::from_kwargs(Json::object()); },
      "encode_tiled() missing 2 required positional arguments: 'input_path' and 'output_path'");
}

}  // namespace
}  // namespace zorvkit::tiled
