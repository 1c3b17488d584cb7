// The library example end to end: a generated dated folder compressed by
// compress_cube, read back through the multi-chunk reader. One training for
// the whole program.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/reader/reader.hpp"

namespace zorvkit {
namespace {

namespace fs = std::filesystem;

struct ExampleRun {
  testing::TempDir dir;
  testing::ProgramResult result;
};

// compress_cube over 4 frames of 32 x 24 pixels, 2 UInt16 bands with a
// nodata patch, trained with small batches.
const ExampleRun& example_run() {
  // Held until exit, when its directory is removed.
  static const std::unique_ptr<ExampleRun> run = [] {
    auto r = std::make_unique<ExampleRun>();
    testing::make_fixture({"dated", (r->dir / "cube").string(), "--frames", "4", "--size", "32x24",
                           "--bands", "2", "--type", "UInt16", "--nodata", "0"});
    r->result = testing::run_program(ZORV_COMPRESS_CUBE_EXE,
                                     {(r->dir / "cube").string(), (r->dir / "out.zorv").string(),
                                      "--batch-size", "256"});
    return r;
  }();
  return *run;
}

struct BandLine {
  std::string name;
  long n_valid;
  double rmse, mae, max_error;
};

std::vector<BandLine> band_lines(const std::string& out) {
  std::vector<BandLine> lines;
  std::istringstream in(out.substr(out.find("band ")));
  std::string header;
  std::getline(in, header);
  for (BandLine b; in >> b.name >> b.n_valid >> b.rmse >> b.mae >> b.max_error;) {
    lines.push_back(b);
    std::string rest;
    std::getline(in, rest);
  }
  return lines;
}

TEST(CompressCube, RectifiedContainerReadsBackWithinTheThreshold) {
  const ExampleRun& run = example_run();
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  const std::string& out = run.result.out;
  EXPECT_NE(out.find("cube:           4 x 24 x 32 x 2 uint16\n"), std::string::npos) << out;
  EXPECT_NE(out.find("raw size:       12,288 bytes\n"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("container size: [0-9,]+ bytes\nraw size")));
  EXPECT_TRUE(std::regex_search(out, std::regex("ratio:          [0-9]+\\.[0-9]{2}\n")));

  const std::string threshold_key = "threshold:      ";
  const auto at = out.find(threshold_key);
  ASSERT_NE(at, std::string::npos) << out;
  const core::Json thresholds =
      core::Json::parse(out.substr(at + threshold_key.size(), out.find('\n', at) - at - threshold_key.size()));
  const std::vector<BandLine> bands = band_lines(out);
  ASSERT_EQ(bands.size(), 2u) << out;

  // The container it read back, and the accuracy its chunk records.
  const fs::path rectified = run.dir / "out-rectified.zorv";
  ASSERT_TRUE(fs::exists(rectified)) << out;
  EXPECT_NE(out.find("read back:      " + rectified.string() + "\n"), std::string::npos);
  reader::ZORVReader r("native_cpu");
  r.load(rectified);
  const core::Json& quality = r.chunk_meta().extras.at("quality_metrics");
  EXPECT_EQ(quality.at("source"), "residual");
  for (std::size_t b = 0; b < bands.size(); ++b) {
    SCOPED_TRACE(bands[b].name);
    EXPECT_GT(bands[b].n_valid, 0);
    EXPECT_EQ(bands[b].n_valid, quality.at("n_valid").get<long>());
    // Every valid value within the threshold (plus float32 rounding of the
    // stored corrections).
    const double threshold = thresholds.at(b).get<double>();
    EXPECT_LE(bands[b].max_error, threshold * (1 + 1e-6));
    const double recorded = quality.at("bands").at(b).at("rmse").get<double>();
    EXPECT_NEAR(bands[b].rmse, recorded, 1e-4 * recorded + 1e-9);
  }
}

// read_back takes the container's units from what it records (float32
// values, the samples at scale 1.0): every valid value of the rectified
// container within the threshold, as compress_cube found it.
TEST(CompressCube, ReadBackComparesInTheContainersUnits) {
  const ExampleRun& run = example_run();
  ASSERT_EQ(run.result.exit_code, 0) << run.result.err;
  const std::string& out = run.result.out;
  const auto at = out.find("threshold:      ");
  ASSERT_NE(at, std::string::npos) << out;
  const core::Json thresholds = core::Json::parse(
      out.substr(at + 16, out.find('\n', at) - at - 16));
  const testing::ProgramResult r = testing::run_program(
      ZORV_READ_BACK_EXE,
      {(run.dir / "out-rectified.zorv").string(), (run.dir / "cube").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("cube:           4 x 24 x 32 x 2 (uint16; the container holds float32 "
                       "values, the samples times [1.0, 1.0])\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("raw size:       12,288 bytes\n"), std::string::npos) << r.out;
  const std::vector<BandLine> bands = band_lines(r.out.substr(r.out.find("read back")));
  ASSERT_EQ(bands.size(), 2u) << r.out;
  for (std::size_t b = 0; b < bands.size(); ++b) {
    EXPECT_GT(bands[b].n_valid, 0);
    EXPECT_LE(bands[b].max_error, thresholds.at(b).get<double>() * (1 + 1e-6)) << r.out;
  }
}

TEST(CompressCube, BadArgumentsFailWithoutWriting) {
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  const std::string folder = (dir / "empty").string(), out = (dir / "out.zorv").string();
  // Bad usage: status 2 and one "error: " line naming the argument.
  const struct {
    std::vector<std::string> args;
    const char* names;
  } usage[] = {
      {{(dir / "nothing").string(), out}, "FOLDER"},
      {{folder}, "OUTPUT"},
      {{folder, out, "--bogus"}, "--bogus"},
      {{folder, out, "--epochs", "0"}, "--epochs"},
      {{folder, out, "--batch-size", "abc"}, "--batch-size"},
      {{folder, out, "--threshold"}, "--threshold"},
      {{folder, "--threshold", "--epochs", "3"}, "error: --threshold needs a value"},
  };
  for (const auto& c : usage) {
    const auto r = testing::run_program(ZORV_COMPRESS_CUBE_EXE, c.args);
    EXPECT_EQ(r.exit_code, 2) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
  }
  // An output that cannot be written is refused before the folder is read.
  { std::ofstream(dir / "file") << "x"; }
  for (const auto& [target, why] :
       {std::pair{dir / "file" / "out.zorv", (dir / "file").string() + " is not a folder"},
        std::pair{dir / "empty", std::string("it is a folder")}}) {
    const auto r = testing::run_program(ZORV_COMPRESS_CUBE_EXE, {folder, target.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: cannot write " + target.string() + ": " + why + "\n");
  }
  const auto empty = testing::run_program(
      ZORV_COMPRESS_CUBE_EXE, {(dir / "empty").string(), (dir / "out.zorv").string()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("No .tif/.tiff files found in"), std::string::npos) << empty.err;
  EXPECT_FALSE(fs::exists(dir / "out.zorv"));
}

}  // namespace
}  // namespace zorvkit
