// read_back run as a user runs it, on containers written with known
// sections over a generated folder of the same size (no training) and on
// containers of tiny tiled runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/chunk_containers.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "testing/tiny_tiled.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/tiled/encoder.hpp"

namespace zorvkit {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One chunk of the tiny model's initial weights over 2 x 4 x 6 x `bands`,
// its values in 250 .. 310.
testing::TestChunk tiny_chunk(std::int64_t bands = 1) {
  testing::TestChunk chunk;
  chunk.core = {{0, 2}, {0, 4}, {0, 6}};
  chunk.model_config = testing::tiny_config();
  chunk.model_config["n_bands"] = bands;
  encoder::FitRuntime trainer(chunk.model_config, "cpu");
  trainer.initialize_weights(3);
  chunk.weights = trainer.weights();
  chunk.quantization_bit = 8;
  chunk.train_data_range = Json::array();
  for (std::int64_t b = 0; b < bands; ++b) chunk.train_data_range.push_back(Json::array({250.0, 310.0}));
  return chunk;
}

// A one-chunk container over a 2 x 4 x 6 x 1 folder whose frame 1 stores two
// corrections, its residual section intact or with that frame damaged, and a
// metrics.json whose count is too large for six significant digits.
TEST(ReadBack, DamagedSectionsFailTheRunAndCountsPrintWhole) {
  testing::TempDir dir;
  testing::make_fixture({"dated", (dir / "in").string(), "--frames", "2", "--size", "6x4",
                         "--bands", "1", "--type", "Float32", "--range", "250", "310",
                         "--no-patch"});
  testing::TestChunk chunk = tiny_chunk();
  chunk.residuals.indices = {(1 * 4 + 1) * 6 + 2, (1 * 4 + 2) * 6 + 3};
  chunk.residuals.values = {1.5f, -0.75f};
  const Json metrics = {{"bands", {{{"band", "B1"}, {"n_valid", 1387450}, {"rmse", 0.5},
                                    {"mae", 0.25}, {"max", 2.0}, {"psnr", 41.5}}}}};

  const struct {
    const char* name;
    bool damaged;
    int exit_code;
  } cases[] = {{"intact", false, 0}, {"damaged", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestChunk written = chunk;
    if (c.damaged) {
      written.edit_residuals = [](std::string& section) {
        testing::repeat_residual_position(section, 1);
      };
    }
    const fs::path container = dir / (std::string(c.name) + ".zorv");
    testing::write_test_container(container, testing::test_meta(2, 4, 6, 1), reader::Manifest{},
                                  {written});
    reader::put_sidecar(container, "metrics.json", metrics.dump());

    const testing::ProgramResult r =
        testing::run_program(ZORV_READ_BACK_EXE, {container.string(), (dir / "in").string()});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // The report is whole either way, its count in plain digits.
    EXPECT_NE(r.out.find("metrics.json (recorded at training):"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    1387450"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("e+06"), std::string::npos) << r.out;
    if (!c.damaged) {
      EXPECT_EQ(r.out.find("Warning: "), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "");
      continue;
    }
    // One warning for the chunk's section, though both frames were read,
    // naming the container, the chunk and the error.
    EXPECT_EQ(count_of(r.out, "Warning: "), 1u) << r.out;
    const std::string warning = r.out.substr(r.out.find("Warning: "));
    const std::string line = warning.substr(0, warning.find('\n'));
    EXPECT_NE(line.find(container.string()), std::string::npos) << line;
    EXPECT_NE(line.find("chunk 'chunks/t0000_y0000_x0000.zorvc': residual section unreadable"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("frame 1: positions do not ascend"), std::string::npos) << line;
    EXPECT_EQ(r.err,
              "error: 1 chunk section could not be read (see the warnings above); the figures "
              "above leave it out\n");
  }
}

// A chunk whose weights section inflates far past what its record implies:
// refused with a message and status 1, before it costs the memory it claims.
TEST(ReadBack, RefusesAWeightsSectionLargerThanItsRecord) {
  testing::TempDir dir;
  const std::filesystem::path container = dir / "inflating.zorv";
  testing::write_oversized_weights_container(container, std::uint64_t{512} << 20);
  // The input's cube is the container's, so reading gets as far as the chunk.
  testing::make_fixture({"dated", (dir / "in").string(), "--frames", "2", "--size", "4x4",
                         "--bands", "1"});
  const testing::ProgramResult r =
      testing::run_program(ZORV_READ_BACK_EXE, {container.string(), (dir / "in").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find(": weights section is invalid: zstd frame declares 536870912 bytes, over "
                       "the limit of 3072 bytes\n"),
            std::string::npos)
      << r.err;
}

// A container whose recorded sample type is neither the input's nor a
// float type (a container that records none reads as "uint8") is refused,
// naming both; one of another cube says what differs.
TEST(ReadBack, RefusesOtherUnitsAndOtherShapes) {
  testing::TempDir dir;
  testing::make_fixture({"dated", (dir / "in").string(), "--frames", "2", "--size", "4x4",
                         "--bands", "1", "--type", "UInt16"});
  const fs::path container = dir / "c.zorv";
  const std::string input = (dir / "in").string();
  const struct {
    const char* dtype;
    std::vector<std::int64_t> shape;
    std::string error;
  } cases[] = {
      {"uint8", {2, 4, 4, 1},
       "error: the container records its values as 'uint8' (meta.json dtype; a container that "
       "records none reads as 'uint8') but " + input + " holds 'uint16' samples, so the two "
       "are in different units; read a container back against the input it was made from "
       "(compress_cube reads its own back)\n"},
      {"uint16", {3, 4, 5, 1},
       "error: the input's cube is 2 x 4 x 4 x 1, the container's 3 x 4 x 5 x 1 (frames x rows "
       "x columns x bands): frames 2 against 3, columns 4 against 5; read a container back "
       "against the input it was made from\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtype);
    format::Meta meta = testing::test_meta(c.shape[0], c.shape[1], c.shape[2], c.shape[3]);
    meta.dtype = c.dtype;
    testing::write_test_container(container, meta, reader::Manifest{}, {});
    const testing::ProgramResult r =
        testing::run_program(ZORV_READ_BACK_EXE, {container.string(), input});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

// The bands' recorded scale_factor and add_offset are the container's
// units where it sets them: a float container of scaled and offset
// samples, and one of the input's own type at another scale than the
// type's; the report says so.
TEST(ReadBack, RecordedScalesAndOffsetsAreTheUnits) {
  testing::TempDir dir;
  const struct {
    const char* type;
    const char* dtype;
    double scale, offset;
    std::string cube;
  } cases[] = {
      {"Float32", "float32", 2.0, 5.0,
       "(float32; the container holds float32 values, the samples times [2.0] plus [5.0])"},
      {"UInt16", "uint16", 0.5, 0.0, "(uint16; the container holds uint16 values, the samples times [0.5])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path in = dir / c.type;
    testing::make_fixture({"dated", in.string(), "--frames", "2", "--size", "6x4", "--bands", "1", "--type",
                           c.type, "--no-patch"});
    format::Meta meta = testing::test_meta(2, 4, 6, 1);
    meta.dtype = c.dtype;
    meta.bands.at(0).scale_factor = c.scale;
    meta.bands.at(0).add_offset = c.offset;
    const fs::path container = dir / (std::string(c.type) + ".zorv");
    testing::write_test_container(container, meta, reader::Manifest{}, {tiny_chunk()});
    const testing::ProgramResult r = testing::run_program(ZORV_READ_BACK_EXE, {container.string(), in.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("cube:           2 x 4 x 6 x 1 " + c.cube + "\n"), std::string::npos) << r.out;
  }
}

// A tiled run records the input's sample type and keeps its bands' record
// defaults whatever its data_scale, and records the factor in meta.json
// beside them. read_back compares in that factor: a UInt16 folder at
// data_scale 1, residuals at 0.5, within 0.5; a Float32 folder at
// data_scale 2.5, whose residual track of floats records no factor,
// residuals at 1.25, within 1.25 and at the maximum error the run itself
// measured (its metrics.json), where the samples as stored would be 150
// off; and the default data_scale of UInt16 (0.0001) without residuals,
// within one unit of that scale, where the samples as stored would be
// thousands off. Each meta.json is JSON as any strict reader takes it.
TEST(ReadBack, ComparesInTheFactorATiledRunRecords) {
  testing::TempDir dir;
  const struct {
    const char* name;
    const char* type;
    const char* dtype;
    const char* high;  // the samples spread over 0 .. high
    Json data_scale;
    std::optional<double> threshold;
    std::string cube;  // what the cube line says after the input's type
    double bound;
  } cases[] = {
      {"UInt16, data_scale 1, residuals", "UInt16", "uint16", "10000", Json::array({1.0}), 0.5,
       "; the container holds uint16 values, the samples times [1.0]", 0.5},
      {"Float32, data_scale 2.5, residuals", "Float32", "float32", "100", 2.5, 1.25,
       "; the container holds float32 values, the samples times [2.5]", 1.25},
      {"UInt16, default data_scale, no residuals", "UInt16", "uint16", "10000", Json(), std::nullopt, "", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir / c.type;
    if (!fs::exists(in)) {
      testing::make_fixture({"dated", in.string(), "--frames", "2", "--size", "16x16", "--type", c.type,
                             "--range", "0", c.high, "--nodata", "0"});
    }
    tiled::EncodeTiledOptions o;
    o.input_path = in;
    o.output_path = dir / (std::string(c.name) + ".zorv");
    o.xy_tile_size = -1;
    o.params_override = testing::tiny_model_override(
        {{"batch_size", 128}, {"train_mode", "native_cpu"}, {"train_dtype", "float32"}});
    o.bake_preview = false;
    o.data_scale = c.data_scale;
    o.save_residuals = c.threshold.has_value();
    if (c.threshold) o.residual_threshold = *c.threshold;
    std::ostringstream log;
    const fs::path container = tiled::encode_tiled(o, log);
    const reader::Container stored = reader::Container::open(container);
    EXPECT_TRUE(Json::accept(stored.read_sidecar(reader::kMetaMember))) << "meta.json is not strict JSON";

    const testing::ProgramResult r = testing::run_program(ZORV_READ_BACK_EXE, {container.string(), in.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("cube:           2 x 16 x 16 x 1 (" + std::string(c.dtype) + c.cube + ")\n"),
              std::string::npos)
        << r.out;
    const auto band_row = [&](const std::string& heading) {
      const std::string table = r.out.substr(r.out.find(heading));
      std::istringstream row(table.substr(table.find("\nB1 ") + 1));
      std::string band;
      long n_valid = 0;
      double rmse = 0.0, mae = 0.0, max_error = 0.0;
      row >> band >> n_valid >> rmse >> mae >> max_error;
      EXPECT_GT(n_valid, 0) << r.out;
      return max_error;
    };
    const double max_error = band_row("read back");
    EXPECT_LE(max_error, c.bound) << r.out;
    // Both figures print to six digits; the run's is of its float32 slab.
    if (c.threshold) {
      EXPECT_NEAR(max_error, band_row("metrics.json (recorded"), 1e-4 * c.bound) << r.out;
    }
  }
}

// A recorded data_scale is the container's units only where it holds one
// positive finite factor per band: a hand-edited or foreign one (0, -2.5,
// an infinity, a list of another length, one bad factor of two) is said in
// a warning and the container is compared as one that records none, the
// same cube line and figures. Two good factors compare each band in its
// own, as two bands' recorded scale factors do.
TEST(ReadBack, TakesARecordedDataScaleOnlyOfPositiveFiniteFactors) {
  testing::TempDir dir;
  // meta.json's text for each case replaces this list's.
  const std::string placeholder = "12345.678";
  const auto write = [&](const fs::path& container, std::int64_t bands, const std::optional<std::string>& data_scale,
                         const std::vector<double>& band_scales) {
    format::Meta meta = testing::test_meta(2, 4, 6, bands);
    for (std::size_t b = 0; b < band_scales.size(); ++b) meta.bands.at(b).scale_factor = band_scales[b];
    if (data_scale) meta.extras["data_scale"] = Json::parse(placeholder);
    testing::write_test_container(container, meta, reader::Manifest{}, {tiny_chunk(bands)});
    if (!data_scale) return;
    std::string text = reader::Container::open(container).read_sidecar(reader::kMetaMember);
    text.replace(text.find(placeholder), placeholder.size(), *data_scale);
    reader::put_sidecar(container, reader::kMetaMember, text);
  };
  const auto read_back = [&](const fs::path& container, std::int64_t bands) {
    const fs::path in = dir / ("in" + std::to_string(bands));
    if (!fs::exists(in)) {
      testing::make_fixture({"dated", in.string(), "--frames", "2", "--size", "6x4", "--bands", std::to_string(bands),
                             "--type", "Float32", "--range", "250", "310", "--no-patch"});
    }
    const testing::ProgramResult r = testing::run_program(ZORV_READ_BACK_EXE, {container.string(), in.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  };
  // The cube line and the band table, without the sizes between them.
  const auto report = [](const std::string& out) {
    const auto cube = out.find("cube:");
    const auto table = out.find("read back (every frame");
    return out.substr(cube, out.find('\n', cube) - cube) + "\n" +
           out.substr(table, out.find("  PSNR above") - table);
  };
  write(dir / "none1.zorv", 1, std::nullopt, {});
  write(dir / "none2.zorv", 2, std::nullopt, {});
  write(dir / "scaled2.zorv", 2, std::nullopt, {1.0, 0.5});
  const std::string none1 = report(read_back(dir / "none1.zorv", 1));
  const std::string none2 = report(read_back(dir / "none2.zorv", 2));
  const std::string scaled2 = report(read_back(dir / "scaled2.zorv", 2));
  ASSERT_NE(none2, scaled2);

  const struct {
    std::int64_t bands;
    const char* data_scale;
    const char* shown;  // as the warning shows it; null: taken
  } cases[] = {
      {1, "[0.0]", "[0.0]"},
      {1, "[-2.5]", "[-2.5]"},
      {1, "[1e999]", "[Infinity]"},
      {1, "[1.0, 1.0]", "[1.0, 1.0]"},
      {1, "2.5", "2.5"},
      {2, "[1.0, 0.0]", "[1.0, 0.0]"},
      {2, "[1.0, 0.5]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_scale);
    const fs::path container = dir / "edited.zorv";
    write(container, c.bands, c.data_scale, {});
    const std::string out = read_back(container, c.bands);
    if (c.shown == nullptr) {
      EXPECT_EQ(out.find("Warning: "), std::string::npos) << out;
      EXPECT_EQ(report(out), scaled2);
      continue;
    }
    EXPECT_TRUE(out.starts_with("Warning: meta.json's data_scale " + std::string(c.shown) +
                                " is not one positive finite factor per band (" + std::to_string(c.bands) +
                                (c.bands == 1 ? " band" : " bands") +
                                "); comparing as for a container that records none\n"))
        << out;
    EXPECT_EQ(report(out), c.bands == 1 ? none1 : none2);
  }
}

// Bad usage: status 2 and one "error: " line naming the argument.
TEST(ReadBack, BadUsageExitsTwo) {
  const struct {
    std::vector<std::string> args;
    const char* names;
  } cases[] = {
      {{}, "CONTAINER"},
      {{"a.zorv"}, "INPUT"},
      {{"a.zorv", "in", "--bogus"}, "--bogus"},
      {{"a.zorv", "in", "extra"}, "extra"},
  };
  for (const auto& c : cases) {
    const auto r = testing::run_program(ZORV_READ_BACK_EXE, c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace zorvkit
