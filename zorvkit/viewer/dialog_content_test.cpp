/*
 * Checks the dialog texts against literal strings, so a change of wording, rounding or row order
 * shows up here. The first tests call the formatting functions on values made in place. The
 * GatherModelInfo tests write a small real container to a temporary directory, some with a
 * metrics.json, and compare the rows, band records and notes gathered from it. The last two cover
 * the adapter entries with their preselection and the chunk cache prompt, including the errors for
 * malformed input.
 */
#include "zorvkit/viewer/dialog_content.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/chunk_containers.hpp"
#include "testing/expect_error.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::viewer {
namespace {

using core::Json;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Covers both sides of each unit's limit. In bytes the fraction is cut, so 1023.9 stays 1023 and
// -0.5 becomes 0 without a minus sign; 1048575 is 1023.999 KB, which rounds to 1024.0 but keeps
// its unit; and 1024^5 stays in TB, as there is no larger unit.
TEST(HumanBytes, StepsBy1024UpToTerabytes) {
  const double kib = 1024.0;
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1023.9, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // 1.25 is a tie: the even digit
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {2.3 * kib * kib * kib, "2.3 GB"},
      {kib * kib * kib * kib, "1.0 TB"},
      {kib * kib * kib * kib * kib, "1024.0 TB"},
      {-0.5, "0 B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

TEST(MetricCells, FormatDeliveredAndModelOnlyValues) {
  // One row holds the kinds of value a cell can meet: a number with a null counterpart under
  // "_pre", a number with a real one, a text that spells a number, a text that does not, and a key
  // that is missing.
  const Json row = {{"band", "B1"},         {"psnr", 31.456},   {"rmse", 0.5},
                    {"mae", "0.25"},        {"max", "n/a"},     {"n_valid", 2500},
                    {"_pre", {{"rmse", 0.75}, {"psnr", nullptr}}}};
  EXPECT_EQ(cell(row, "psnr", 2), "31.46");  // the model-only value is null
  EXPECT_EQ(cell(row, "rmse"), "0.5000 (0.7500)");
  EXPECT_EQ(cell(row, "mae"), "0.2500");       // a text that spells a number
  EXPECT_EQ(cell(row, "max"), "n/a");          // one that does not
  EXPECT_EQ(cell(row, "missing"), "—");
  EXPECT_EQ(fmt(std::nan(""), 4), "nan");
  EXPECT_EQ(fmt(-INFINITY, 2), "-inf");
  // An empty "_pre" adds no brackets, and an integer gets decimals like a float.
  EXPECT_EQ(cell(Json{{"rmse", 1}, {"_pre", Json::object()}}, "rmse"), "1.0000");
  EXPECT_EQ(cell(Json::array({1, 2}), "rmse"), "—");  // a row that is no record

  // 42.9 loses its fraction, 1234567 gets its separators, null and a missing key both give the
  // dash, and "lots" comes back unchanged because it does not convert.
  const std::pair<Json, const char*> n_valid[] = {
      {Json{{"n_valid", 2500}}, "2,500"},  {Json{{"n_valid", 42.9}}, "42"},
      {Json{{"n_valid", nullptr}}, "—"},   {Json::object(), "—"},
      {Json{{"n_valid", "lots"}}, "lots"}, {Json{{"n_valid", 1234567}}, "1,234,567"},
  };
  for (const auto& [b, text] : n_valid) EXPECT_EQ(n_valid_text(b), text) << b.dump();
  EXPECT_EQ(band_text(Json{{"band", "NIR"}}), "NIR");
  EXPECT_EQ(band_text(Json::object()), "?");
}

// Gives the tests containers to read and the matching reader values. write makes a file whose
// shape agrees with the "shape" of facade, so the raw size computed from the one fits the other; a
// test that needs different metadata builds its own ModelInfoSource.
class GatherModelInfo : public ::testing::Test {
 protected:
  // A 2 x 3 x 4 x 2 container of one chunk, with `dtype` as its sample
  // type and, when given, `metrics` as its metrics.json.
  std::string write(const std::string& name, const std::string& dtype = "uint16",
                    const std::optional<std::string>& metrics = std::nullopt) {
    format::Meta meta = testing::test_meta(2, 3, 4, 2);
    meta.dtype = dtype;
    testing::TestChunk chunk;
    chunk.core = {{0, 2}, {0, 3}, {0, 4}};
    chunk.model_config = testing::tiny_config();
    // Set to the 2 channels of the metadata above.
    chunk.model_config["n_bands"] = 2;
    chunk.weights = {1.0f};
    const auto path = dir_ / name;
    testing::write_test_container(path, meta, reader::Manifest{}, {chunk});
    // The container has to be complete first: the sidecar is put into the file that already exists
    // at that path.
    if (metrics) reader::put_sidecar(path, "metrics.json", *metrics);
    return path.string();
  }

  // The facade's reading: no quantization mode, residual info unknown.
  static ModelInfoSource facade(bool residuals) {
    ModelInfoSource s;
    s.dataset_meta = {{"shape", {2, 3, 4, 2}}, {"crs", "EPSG:32633"}, {"scale_factor", 1.0}};
    s.has_residuals = residuals;
    return s;
  }

  // Derived from the file on disk, since its length depends on the container writer and is no
  // fixed number.
  static std::string size_of(const std::string& path) {
    return human_bytes(static_cast<double>(std::filesystem::file_size(path)));
  }

  // The framework builds a new fixture object for each test, so no test sees the files of another.
  testing::TempDir dir_;
};

TEST_F(GatherModelInfo, SummaryOfAContainerWithoutMetrics) {
  const std::string path = write("plain.zorv");
  const ModelInfo info = gather_model_info(path, facade(true));
  // 2 x 3 x 4 x 2 samples of 2 bytes for uint16 make 96 bytes, the numerator of the ratio and the
  // "96 B" expected below.
  const double raw = 2.0 * 3 * 4 * 2 * 2;
  const auto file_size = static_cast<double>(std::filesystem::file_size(path));
  EXPECT_EQ(info.summary_rows,
            (Rows{{"File", "plain.zorv"},
                  {"File size", size_of(path)},
                  {"Dimensions (T×H×W×C)", "2 × 3 × 4 × 2"},
                  {"CRS", "EPSG:32633"},
                  {"Raw cube size", "96 B (uint16)"},
                  {"Compression ratio", core::format_fixed(raw / file_size, 1) + " : 1"},
                  {"Weight quantization", "(per-chunk)"},
                  {"Residual correction", "yes (dtype=?)"},
                  {"Scale factor", "1.0"}}));
  EXPECT_EQ(info.band_rows, Json::array());
  EXPECT_EQ(info.notes,
            std::vector<std::string>{"No per-band quality metrics (metrics.json) stored in this file."});
}

TEST_F(GatherModelInfo, ReaderValuesChangeTheSummaryRows) {
  const std::string path = write("untyped.zorv", "");
  ModelInfoSource s;
  // A shape of two entries is filled up with zeros, which drops the raw size and ratio rows; the
  // empty CRS drops its row. The scale factor of 0 stays, as does the scale of 0 in the residual
  // info.
  s.dataset_meta = {{"shape", {2, 3}}, {"crs", ""}, {"scale_factor", 0}};
  s.quant_mode = "int8";
  s.has_residuals = true;
  s.residual_info = {{"dtype", "int16"}, {"scale", 0}};
  ModelInfo info = gather_model_info(path, s);
  EXPECT_EQ(info.summary_rows,
            (Rows{{"File", "untyped.zorv"},
                  {"File size", size_of(path)},
                  {"Dimensions (T×H×W×C)", "2 × 3 × 0 × 0"},
                  {"Weight quantization", "int8"},
                  {"Residual correction", "yes (dtype=int16, scale=0)"},
                  {"Scale factor", "0"}}));

  // No sample type recorded: 1 byte a sample, shown as "uint8?".
  s.dataset_meta = {{"shape", {2, 3, 4, 2}}};
  s.has_residuals = false;
  info = gather_model_info(path, s);
  // The rows are file, size, dimensions, raw size, ratio, quantization and residuals, so 3 is the
  // raw size and 6 the residual text. ASSERT stops the test here, before a shorter list would be
  // indexed out of range.
  ASSERT_EQ(info.summary_rows.size(), 7u);
  EXPECT_EQ(info.summary_rows[3], (std::pair<std::string, std::string>{"Raw cube size", "48 B (uint8?)"}));
  EXPECT_EQ(info.summary_rows[6].second, "no");
  // A name we do not know counts 1 byte too but is shown.
  const std::string odd = write("odd.zorv", "complex128");
  // 48 samples at 1 byte, with the stored name in the brackets.
  EXPECT_EQ(gather_model_info(odd, s).summary_rows[3].second, "48 B (complex128)");
}

TEST_F(GatherModelInfo, BandRowsAndNotesFromTheSidecar) {
  // "B2" occurs twice among the pre-residual records, one record and one row have no band, and
  // "B9" has no row, so a single sidecar covers the later record winning, the match under null and
  // a record left over.
  const std::string metrics = R"({
    "unit": "physical", "source": "chunk_extras", "bands": [
      {"band": "B1", "rmse": 0.5, "n_valid": 10, "extra": "kept"},
      {"band": "B2", "rmse": 0.25},
      {"rmse": 0.125}],
    "pre_residual": {"source": "chunk_extras", "bands": [
      {"band": "B2", "rmse": 0.3}, {"band": "B2", "rmse": 0.35}, {"rmse": 0.2},
      {"band": "B9", "rmse": 9}]}})";
  const ModelInfo info = gather_model_info(write("metrics.zorv", "uint16", metrics), facade(false));
  // Stops before the indexing below if a row is missing.
  ASSERT_EQ(info.band_rows.size(), 3u);
  // Compares the whole record: the unknown key "extra" is kept, and no "_pre" is added to a band
  // without a counterpart.
  EXPECT_EQ(info.band_rows[0], (Json{{"band", "B1"}, {"rmse", 0.5}, {"n_valid", 10}, {"extra", "kept"}}));
  EXPECT_EQ(info.band_rows[1]["_pre"], (Json{{"band", "B2"}, {"rmse", 0.35}}));  // the later wins
  EXPECT_EQ(info.band_rows[2]["_pre"], (Json{{"rmse", 0.2}}));  // both without a band
  EXPECT_EQ(info.notes,
            (std::vector<std::string>{
                "Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only "
                "(before residuals).",
                "Metrics unit: physical (source: chunk_extras)"}));

  // A sidecar and the complete list of notes it must lead to; name identifies the case when a
  // check fails.
  struct Case {
    const char* name;
    std::string metrics;
    std::vector<std::string> notes;
  };
  // The unit appears without brackets when the source is empty, and not at all when it is empty
  // itself. A pre-residual record that fits no row still brings the column note. Where "bands" is
  // no list, reading stops before the unit, so the error is the only note.
  const Case cases[] = {
      {"no source", R"({"unit": "physical", "source": "", "bands": []})", {"Metrics unit: physical"}},
      {"no unit", R"({"unit": "", "bands": [{"band": "B1"}]})", {}},
      {"pre names no row",
       R"({"bands": [{"band": "B1"}], "pre_residual": {"bands": [{"band": "X"}]}})",
       {"Columns: 'post' = decoded accuracy (after residual track); 'pre' = model-only (before "
        "residuals)."}},
      {"not JSON", "{oops", {"Could not read container metadata: Expecting property name enclosed in "
                             "double quotes: line 1 column 2 (char 1)"}},
      {"bands not a list", R"({"unit": "physical", "bands": {"B1": {}}})",
       {"Could not read container metadata: metrics.json: 'bands' is not a list"}},
      {"not an object", "[1, 2]",
       {"Could not read container metadata: metrics.json does not hold a JSON object"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The running number gives each case its own file, so no container is written over an earlier
    // one.
    const std::string path = write("case" + std::to_string(++n) + ".zorv", "uint16", c.metrics);
    const ModelInfo got = gather_model_info(path, facade(false));
    EXPECT_EQ(got.notes, c.notes) << c.name;
    // Nine rows even for a broken sidecar, because the sample type is taken before metrics.json is
    // read and the raw size and ratio can still be computed.
    EXPECT_EQ(got.summary_rows.size(), 9u) << c.name;  // the summary is always complete
    // No case has a pre-residual record that fits one of its rows.
    for (const Json& row : got.band_rows) EXPECT_FALSE(row.contains("_pre")) << c.name;
  }

  // A row that is no record stops the matching there; rows before it keep
  // their "_pre".
  const ModelInfo partial = gather_model_info(
      write("partial.zorv", "uint16",
            R"({"bands": [{"band": "B1"}, 7, {"band": "B2"}],
                "pre_residual": {"bands": [{"band": "B1", "rmse": 1}, {"band": "B2", "rmse": 2}]}})"),
      facade(false));
  EXPECT_TRUE(partial.band_rows[0].contains("_pre"));
  EXPECT_FALSE(partial.band_rows[2].contains("_pre"));
  // The column note is missing although there are pre-residual records: it is added after the
  // matching, which record 1, the number 7, cut short.
  EXPECT_EQ(partial.notes, (std::vector<std::string>{
                               "Could not read container metadata: band record 1 of metrics.json is "
                               "not an object"}));
}

TEST_F(GatherModelInfo, OversizedSidecarIsNotRead) {
  // 20 MiB of valid JSON: refused from the archive's directory alone.
  std::string big = R"({"bands": [], "pad": ")";
  // Fills the text to exactly 20 MiB: the length of the opening part and the 2 closing characters
  // are taken off the number of "x", which is why the message can name 20.0 MiB.
  big += std::string((std::size_t{20} << 20) - big.size() - 2, 'x');
  big += "\"}";
  const ModelInfo info = gather_model_info(write("big.zorv", "uint16", big), facade(false));
  EXPECT_EQ(info.notes, (std::vector<std::string>{
                            "Could not read container metadata: metrics.json holds 20.0 MiB, more "
                            "than the 16 MiB read here"}));
  // The "bands" list in the sidecar was not parsed, so this is the initial empty list.
  EXPECT_EQ(info.band_rows, Json::array());
}

TEST_F(GatherModelInfo, MissingOrBrokenFiles) {
  const std::string path = write("gone.zorv");
  // Written and then removed, which leaves a well-formed path without a file.
  std::filesystem::remove(path);
  const ModelInfo gone = gather_model_info(path, facade(true));
  // Nothing that depends on the file appears: no size, raw size or ratio. The rows made from the
  // reader's values remain.
  EXPECT_EQ(gone.summary_rows, (Rows{{"File", "gone.zorv"},
                                     {"Dimensions (T×H×W×C)", "2 × 3 × 4 × 2"},
                                     {"CRS", "EPSG:32633"},
                                     {"Weight quantization", "(per-chunk)"},
                                     {"Residual correction", "yes (dtype=?)"},
                                     {"Scale factor", "1.0"}}));
  // A missing file is no failure to read, so there is no note about it.
  EXPECT_TRUE(gone.notes.empty());
  // With no path and a default source the null metadata counts as empty, which gives a shape of
  // four zeros and no CRS or scale factor.
  EXPECT_EQ(gather_model_info(std::nullopt, ModelInfoSource{}).summary_rows,
            (Rows{{"File", ""},
                  {"Dimensions (T×H×W×C)", "0 × 0 × 0 × 0"},
                  {"Weight quantization", "(per-chunk)"},
                  {"Residual correction", "no"}}));

  // An empty file: no container, and no raw size for a size of 0.
  const auto empty = dir_ / "empty.zorv";
  // Opening for writing creates the file, and closing it at once leaves it at 0 bytes.
  std::ofstream(empty).close();
  const ModelInfo broken = gather_model_info(empty.string(), facade(false));
  ASSERT_EQ(broken.notes.size(), 1u);
  // rfind from position 0 tests the beginning only; the rest of the message comes from opening the
  // container and is left open.
  EXPECT_EQ(broken.notes[0].rfind("Could not read container metadata: ", 0), 0u);
  EXPECT_EQ(broken.summary_rows[1], (std::pair<std::string, std::string>{"File size", "0 B"}));
  // Quantization follows directly after the CRS at 3, which shows that the raw size and ratio rows
  // were left out.
  EXPECT_EQ(broken.summary_rows[4].first, "Weight quantization");

  ModelInfoSource bad_shape = facade(false);
  // path no longer exists here, which does not matter: the shape is refused before the file is
  // looked for.
  bad_shape.dataset_meta["shape"] = "2x3";
  EXPECT_THROW(gather_model_info(path, bad_shape), core::TypeError);
}

TEST(AdapterEntries, LabelsRowsAndPreselection) {
  // Record 1 lacks the storage buffer count, record 2 the backend and the preference, and two
  // records are preferred, so that missing fields and the choice of the first preferred one are
  // both covered.
  const Json adapters = Json::parse(R"([
    {"index": 0, "backend": "Vulkan", "name": "Intel UHD", "device_type": "IntegratedGpu",
     "max_storage_buffers_per_shader_stage": 8, "preferred": false},
    {"index": 1, "backend": "B", "name": "N", "device_type": "D", "preferred": true},
    {"index": 2, "name": "llvmpipe", "device_type": "Cpu"},
    {"index": 3, "backend": "Vulkan", "name": "GeForce RTX", "device_type": "DiscreteGpu",
     "preferred": true}])");
  const AdapterEntries e = adapter_entries(adapters);
  EXPECT_EQ(e.labels, (std::vector<std::string>{"[0] Vulkan: Intel UHD (IntegratedGpu)",
                                                "[1] B: N (D) [preferred]", "[2] : llvmpipe (Cpu)",
                                                "[3] Vulkan: GeForce RTX (DiscreteGpu) [preferred]"}));
  EXPECT_EQ(e.rows[0], (std::vector<std::string>{"0", "Vulkan", "IntegratedGpu", "8", "Intel UHD"}));
  // The missing count shows as an empty cell, and the preference mark follows the name in the
  // table but the closing bracket in the label.
  EXPECT_EQ(e.rows[1], (std::vector<std::string>{"1", "B", "D", "", "N [preferred]"}));

  struct Case {
    const char* name;
    std::optional<std::int64_t> index;
    std::optional<std::string> filter;
    std::size_t expected;
  };
  // Entry 1 is the default, as the first preferred one. "rtx" would lead to entry 3, so the
  // results 2 and 1 in the two cases with an index show that the filter is not consulted once an
  // index is given, even when no entry has it.
  const Case cases[] = {
      {"preferred", std::nullopt, std::nullopt, 1},
      {"chosen index", 2, "rtx", 2},
      {"unknown index ignores the filter", 7, "rtx", 1},
      {"filter in another case", std::nullopt, "vulkan: GEFORCE", 3},
      {"filter matching nothing", std::nullopt, "radeon", 1},
      {"empty filter", std::nullopt, "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(initial_adapter(e, c.index, c.filter), c.expected) << c.name;
  // With nothing preferred the first entry is chosen. Records holding no more than an index are
  // accepted.
  const AdapterEntries none_preferred = adapter_entries(Json::parse(R"([{"index": 0}, {"index": 1}])"));
  EXPECT_EQ(initial_adapter(none_preferred, std::nullopt, std::nullopt), 0u);
  EXPECT_TRUE(adapter_entries(Json()).labels.empty());

  // A record that is no object gives the same message as one without an index. For a list of one
  // record the permitted range reads "0 to 0".
  const std::pair<const char*, const char*> malformed[] = {
      {R"([{"name": "A"}])", "adapter record 0 has no index"},
      {R"([{"index": 1}])", "adapter record 0 has the index 1; adapters must be numbered 0 to 0 in list order"},
      {R"([{"index": 0}, {"index": "x"}])", "adapter record 1 has the index x, which is no integer"},
      {R"([3])", "adapter record 0 has no index"},
  };
  for (const auto& [list, message] : malformed) {
    // An init-capture: Clang before 16 refuses to capture a binding itself.
    testing::expect_error<core::ValueError>([text = list] { adapter_entries(Json::parse(text)); }, message);
  }
}

TEST(ChunkCachePrompt, TextsWithAndWithoutThePool) {
  const std::string head = "Maximum decoded chunk models kept in the LRU cache.\n\nCurrently resident: ";
  // The advice starts with its own newline, which after the newline ending the size line makes the
  // blank line in the prompt.
  const std::string advice = "\nLower values reduce memory use; higher values make repeated pan/zoom faster.";
  EXPECT_EQ(chunk_cache_prompt(Json()), head + "0 model(s), estimated 0 MiB.\n" + advice);
  // 39321600 / 1048576 is 37.5. A null pool leaves the prompt without the slots line.
  EXPECT_EQ(chunk_cache_prompt(Json{{"entries", 4},
                                    {"estimated_resident_bytes", 39321600},
                                    {"decoder_pool", nullptr}}),
            head + "4 model(s), estimated 37.5 MiB.\n" + advice);
  // 12582912 / 1048576 is 12.0 for the weights. "evictions" is not among the keys read, and the
  // prompt does not change for it.
  const Json pool = {{"slots", 3}, {"max_slots", 9}, {"resident_weight_bytes", 12582912},
                     {"uploads", 17}, {"hits", 240}, {"evictions", 0}};
  EXPECT_EQ(chunk_cache_prompt(Json{{"entries", 4}, {"estimated_resident_bytes", 39321600},
                                    {"decoder_pool", pool}}),
            head + "4 model(s), estimated 37.5 MiB.\n\nGPU slots: 3/9; weights: 12.0 MiB; uploads: "
                   "17; hits: 240." + advice);
  // Only exactly 0 bytes gives the text without a decimal; 1 byte is rounded to "0.0 MiB". The
  // empty pool object used in the loop counts as no pool, so its missing keys raise nothing.
  const std::pair<std::int64_t, const char*> sizes[] = {
      {0, "0 MiB"}, {1, "0.0 MiB"}, {1572864, "1.5 MiB"}, {50 * 1048576, "50.0 MiB"}};
  for (const auto& [bytes, text] : sizes) {
    const std::string prompt = chunk_cache_prompt(
        Json{{"entries", 1}, {"estimated_resident_bytes", bytes}, {"decoder_pool", Json::object()}});
    EXPECT_EQ(prompt, head + "1 model(s), estimated " + text + ".\n" + advice) << bytes;
  }
  // The errors differ by cause: a missing "estimated_resident_bytes" and a pool with content but
  // no "max_slots" are KeyErrors, while "many" is present and fails in the conversion with a
  // ValueError.
  EXPECT_THROW(chunk_cache_prompt(Json{{"entries", 1}}), core::KeyError);
  EXPECT_THROW(chunk_cache_prompt(Json{{"entries", 1}, {"estimated_resident_bytes", 0},
                                       {"decoder_pool", {{"slots", 1}}}}),
               core::KeyError);
  EXPECT_THROW(chunk_cache_prompt(Json{{"entries", "many"}, {"estimated_resident_bytes", 0}}),
               core::ValueError);
}

}  // namespace
}  // namespace zorvkit::viewer
