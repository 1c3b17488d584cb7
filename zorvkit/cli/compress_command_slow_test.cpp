// End-to-end runs of `zorvkit quickpack` and `zorvkit compress`: real
// training of a tiny tiled cube (four chunks of 16 x 16 pixels, two frames,
// the batch sized to the data). The saved configuration and its container
// are made once and shared by the tests of this file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/cli_run.hpp"
#include "testing/fixtures.hpp"
#include "testing/magnitude_cubes.hpp"
#include "testing/testing.hpp"
#include "zorvkit/config.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/yaml.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/zip_archive.hpp"

extern char** environ;

namespace zorvkit::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;

constexpr const char* kWorkloadCap = "ZORVKIT_NATIVE_WORKLOAD_CAP";

// Member name -> content; ZIP times and order are not compared.
std::map<std::string, std::string> members(const fs::path& path) {
  const reader::ZipReader zip = reader::ZipReader::open(path);
  std::map<std::string, std::string> out;
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    out[zip.info(i).name] = zip.read(i, std::uint64_t{1} << 30);
  }
  return out;
}

// What two containers of one configuration must share even though two
// trainings do not give bit-identical weights: the member names, meta.json,
// the manifest without the blob sizes, each chunk's model settings and time
// range, and whether a preview was baked.
core::Json layout_of(const std::map<std::string, std::string>& container) {
  core::Json out = core::Json::object();
  for (const auto& [name, bytes] : container) {
    if (name == "metrics.json") {
      out[name] = core::json_loads(bytes).at("bands").size();
    } else if (name == "manifest.json") {
      core::Json manifest = core::json_loads(bytes);
      for (core::Json& chunk : manifest.at("chunks")) chunk.erase("size_bytes");
      out[name] = manifest;
    } else if (name == "overview.tif") {
      // A preview of the trained values: only its presence is shared.
      out[name] = true;
    } else if (name.ends_with(".zorvc")) {
      const format::ChunkMeta meta = format::read_chunk_bytes(bytes).chunk_meta;
      const core::Json head = meta.to_dict();
      out[name] = {{"model_config", head.at("model_config")},
                   {"train_time_range", head.at("train_time_range")}};
    } else {
      out[name] = bytes;
    }
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The cube, its saved configuration and the container trained from it.
struct TrainedRun {
  testing::TempDir dir;
  fs::path cube;
  fs::path config;
  fs::path container;
  testing::CliResult compress;
};

const TrainedRun& trained_run() {
  static TrainedRun run;
  static const bool made = [] {
    TrainedRun* r = &run;
    testing::ScopedEnv cap(kWorkloadCap, "on");
    r->cube = r->dir / "cube";
    testing::make_fixture({"dated", r->cube.string(), "--frames", "2", "--size", "32x32",
                           "--type", "UInt16", "--nodata", "0"});
    r->config = r->dir / "c.yaml";
    r->container = r->dir / "A.zorv";
    const auto plan = run_cli({"quickpack", r->cube.string(), "-o", r->container.string(),
                               "--xy-tile-size", "16", "--save-config", r->config.string(),
                               "--dry-run"});
    EXPECT_EQ(plan.exit_code, 0) << plan.err;
    r->compress = run_cli({"compress", "-c", r->config.string()});
    return true;
  }();
  (void)made;
  return run;
}

// Until the tiled pipeline is built, compress reports it and these runs
// have nothing to check.
bool pipeline_missing(const TrainedRun& run) {
  return run.compress.err.find("encode_tiled is not built yet") != std::string::npos;
}

TEST(CompressSlow, SavedConfigurationAndQuickpackTrainTheSameContainer) {
  const TrainedRun& run = trained_run();
  if (pipeline_missing(run)) GTEST_SKIP() << run.compress.err;
  ASSERT_EQ(run.compress.exit_code, 0) << run.compress.err;
  EXPECT_TRUE(run.compress.out.ends_with("Wrote " + run.container.string() + "\n"));
  EXPECT_EQ(count_of(run.compress.out, "skip existing"), 0U);
  EXPECT_FALSE(fs::exists(run.container.string() + ".parts"));

  testing::ScopedEnv cap(kWorkloadCap, "on");
  const fs::path b = run.dir / "B.zorv";
  const auto quick = run_cli({"quickpack", run.cube.string(), "-o", b.string(), "--xy-tile-size", "16"});
  ASSERT_EQ(quick.exit_code, 0) << quick.err;
  const auto a_members = members(run.container);
  EXPECT_TRUE(a_members.contains("meta.json"));
  EXPECT_TRUE(a_members.contains("manifest.json"));
  EXPECT_EQ(layout_of(members(b)), layout_of(a_members));
}

// Runs `zorvkit compress -c config` as a child process and kills it with
// SIGKILL as soon as a staged chunk blob exists.
void kill_after_first_blob(const fs::path& config, const fs::path& parts) {
  std::vector<std::string> args{ZORV_CLI_EXE, "compress", "-c", config.string()};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, ZORV_CLI_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);
  const auto blob_staged = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(parts, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".zorvc") && name.front() != '.') return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  int status = 0;
  bool exited = false;
  while (!blob_staged() && std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(exited) << "the run ended before it was killed, status " << status;
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(CompressSlow, KilledRunResumesFromItsStagedChunks) {
  const TrainedRun& run = trained_run();
  if (pipeline_missing(run)) GTEST_SKIP() << run.compress.err;
  ASSERT_EQ(run.compress.exit_code, 0) << run.compress.err;
  testing::ScopedEnv cap(kWorkloadCap, "on");

  ZORVConfig cfg = ZORVConfig::from_yaml(run.config);
  const fs::path out = run.dir / "C.zorv";
  cfg.output_model = out.string();
  const fs::path config = run.dir / "c2.yaml";
  core::write_file_atomically(config, core::yaml_dumps(cfg.to_dict()));
  // A container from an earlier run stays as it was until the rerun
  // replaces it.
  const std::string previous = "an earlier container";
  core::write_file_atomically(out, previous);

  const fs::path parts = out.string() + ".parts";
  kill_after_first_blob(config, parts);
  EXPECT_EQ(testing::read_file(out), previous);
  std::size_t staged = 0;
  for (const auto& e : fs::directory_iterator(parts)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".zorvc") && name.front() != '.') ++staged;
  }
  ASSERT_GE(staged, 1U);
  ASSERT_LT(staged, 4U);

  const auto rerun = run_cli({"compress", "-c", config.string()});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  EXPECT_EQ(count_of(rerun.out, "skip existing"), staged) << rerun.out;
  EXPECT_EQ(layout_of(members(out)), layout_of(members(run.container)));
}

// The table of magnitudes through the command line: dated folders of
// float32 and float64 samples from 1e-30 to 1e6, each compressed with and
// without residuals at a thousandth of its magnitude (24 trainings, so
// slow). Every run exits 0; with residuals every valid value decodes within
// the threshold as read_back decodes it; with or without, metrics.json
// records the error the reader finds, within the decoder margin and
// float32's hold of float64 samples, and without residuals half
// precision's: the default training type reads half slabs where half holds
// the samples (1e-3 and 1, measured as the slab holds them) and single
// ones where it does not. Every magnitude normalises to the same
// targets, so the model alone misses by the same share of its magnitude at
// each: none is pulled toward its band's minimum.
TEST(CompressSlow, EveryMagnitudeDecodesWithinItsBoundAndItsMetrics) {
  testing::ScopedEnv cap(kWorkloadCap, "on");
  testing::TempDir dir;
  const core::Json config = testing::magnitude_config(dir.path());
  for (const char* type : {"Float32", "Float64"}) {
    std::map<double, double> model_share;  // magnitude -> decoded error / magnitude
    for (const double m : testing::kMagnitudes) {
      const fs::path folder = dir / (std::string(type) + core::float_repr(m));
      testing::write_magnitude_folder(folder, m, type);
      const core::Json range = core::Json::array({core::Json::array({0.8 * m, 1.2 * m})});
      const double slack = encoder::decoder_margins(core::Json{{"data_range", range}}, 1)[0] +
                           encoder::float32_gap(type, 1.2 * m, 1.0);
      for (const bool residuals : {true, false}) {
        SCOPED_TRACE(std::string(type) + " at " + core::float_repr(m) +
                     (residuals ? " with" : " without") + " residuals");
        const double threshold = m / 1000;
        const testing::MagnitudeRun row =
            testing::compress_magnitude_folder(config, folder, residuals, threshold);
        ASSERT_EQ(row.run.exit_code, 0) << row.run.err;
        // Half of a half step at the band's largest sample, 10 bits below
        // its leading one, where a half slab holds the band.
        const bool half_slab = !residuals && 0.8 * m >= 0x1p-14 && 1.2 * m <= 65504.0;
        const double half_rounding = half_slab ? std::ldexp(0.5, std::ilogb(1.2 * m) - 10) : 0.0;
        EXPECT_NEAR(row.recorded, row.decoded, slack + half_rounding);
        if (residuals) {
          EXPECT_LE(row.decoded, threshold);
        } else {
          model_share[m] = row.decoded / m;
        }
      }
    }
    for (const auto& [m, share] : model_share) {
      EXPECT_NEAR(share, model_share.at(1.0), 0.1 * model_share.at(1.0)) << type << " at " << m;
    }
  }
}

// Float32 holds every Int32 sample of -16,777,215 .. 16,777,215 exactly, so
// a band spread over that range, trained at quickpack's plan with residuals
// at 0.5, is not kept off its samples by float32: what stops it is its
// residual track, whose int16 whole samples of step 1 reach 32767, short of
// the model's error over so wide a range, and the error says so without
// naming float32.
TEST(CompressSlow, AFullRangeInt32BandNamesItsResidualsNotFloat32) {
  testing::ScopedEnv cap(kWorkloadCap, "on");
  testing::TempDir dir;
  const fs::path folder = dir / "int32";
  // The generator's field spans 0.05 .. 0.95 of the range: +-16,777,215.
  testing::make_fixture({"dated", folder.string(), "--frames", "4", "--size", "32x24", "--type", "Int32",
                         "--range", "-18641350", "18641350", "--no-patch", "--nodata", "none"});
  const fs::path saved = dir / "plan.yaml";
  ASSERT_EQ(run_cli({"quickpack", folder.string(), "--save-config", saved.string(), "--dry-run"}).exit_code, 0);
  core::Json config = core::yaml_load_file(saved);
  ASSERT_EQ(config["data"]["data_scale"], 1.0);
  config["output"]["bake_preview"] = false;
  const testing::MagnitudeRun row = testing::compress_magnitude_folder(config, folder, true, 0.5);
  EXPECT_EQ(row.run.exit_code, 1) << row.run.out;
  const std::string& err = row.run.err;
  ASSERT_NE(err.find("error: "), std::string::npos) << err;
  const std::string error = err.substr(err.find("error: "));
  EXPECT_TRUE(error.starts_with("error: band B1 breaks the residual threshold 0.5: after residuals a valid value "
                                "is still "))
      << error;
  EXPECT_NE(error.find(" off: its int16 residuals hold at most 32767 whole samples of step 1, and the model is "
                       "up to "),
            std::string::npos)
      << error;
  EXPECT_EQ(error.find("float32"), std::string::npos) << error;
  EXPECT_TRUE(error.ends_with("; " + (folder / "cube.zorv").string() + " was not written\n")) << error;
}

}  // namespace
}  // namespace zorvkit::cli

namespace zorvkit::cli {
namespace {

// Finite samples whose model a reader would decode as infinities: a band
// over most of float32's range (every sample at one of its ends), and
// ordinary values beside one -inf the single-precision slabs hold as
// float32's largest value. Every run, with residuals or without, in
// memory, tiled and time-tiled, either stops naming the band (nothing is
// written) or decodes every valid value finite and its metrics count every
// valid pixel.
TEST(CompressSlow, ValuesDecodingAsInfinitiesStopTheRunOrDecodeFinite) {
  testing::ScopedEnv cap(kWorkloadCap, "on");
  testing::TempDir dir;
  const core::Json base = testing::magnitude_config(dir.path());
  struct Folder {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::int64_t valid;  // finite samples
    bool quickpack;      // whose plan keeps every sample
  };
  const std::vector<Folder> folders{
      {"ends", [](const fs::path& f) { testing::write_two_ends_folder(f, "0", "3.4e38"); }, 144, true},
      {"halves", [](const fs::path& f) { testing::write_two_ends_folder(f, "-1.7e38", "1.7e38"); }, 144, false},
      // Samples beyond half precision make the slabs single precision.
      {"beside_minus_inf",
       [](const fs::path& f) {
         testing::make_fixture({"dated", f.string(), "--frames", "3", "--size", "6x8", "--type", "Float32",
                                "--range", "0", "1e6", "--no-patch", "--nodata", "none", "--sample-at", "1,2,3,0",
                                "--sample", "-inf"});
       },
       143, false},
  };
  struct Run {
    const char* name;
    bool residuals;
    std::int64_t xy_tile, t_tile;  // -1: none
  };
  const std::vector<Run> runs{
      {"in memory", false, -1, -1},
      {"with residuals", true, -1, -1},
      {"tiled", false, 4, -1},
      {"time-tiled", false, -1, 2},
  };
  for (const Folder& f : folders) {
    const fs::path folder = dir / f.name;
    f.write(folder);
    const auto only_inputs = [&] {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path name = entry.path().filename();
        EXPECT_TRUE(name.extension() == ".tif" || name == "c.yaml") << name;
      }
    };
    const auto expect_stopped = [&](const testing::CliResult& got, const fs::path& output) {
      EXPECT_EQ(got.exit_code, 1) << got.err;
      const std::size_t at = got.err.find("error: ");
      ASSERT_NE(at, std::string::npos) << got.err;
      const std::string error = got.err.substr(at);
      EXPECT_TRUE(error.starts_with("error: band B1 ")) << error;
      EXPECT_TRUE(error.ends_with("; " + output.string() + " was not written\n")) << error;
      only_inputs();
    };
    if (f.quickpack) {
      SCOPED_TRACE(std::string(f.name) + " through quickpack");
      const testing::CliResult got = run_cli({"quickpack", folder.string()});
      const fs::path output = folder / (std::string(f.name) + ".zorv");
      if (got.exit_code != 0) {
        expect_stopped(got, output);
      } else {
        EXPECT_LT(testing::decoded_max_error(output, folder), std::numeric_limits<double>::infinity());
        fs::remove(output);
      }
    }
    for (const Run& r : runs) {
      SCOPED_TRACE(std::string(f.name) + " " + r.name);
      core::Json config = base;
      config["tiled"]["enabled"] = r.xy_tile > 0 || r.t_tile > 0;
      config["tiled"]["xy_tile_size"] = r.xy_tile;
      config["tiled"]["t_tile_size"] = r.t_tile;
      const testing::MagnitudeRun row = testing::compress_magnitude_folder(config, folder, r.residuals, 0.5);
      if (row.run.exit_code != 0) {
        expect_stopped(row.run, folder / "cube.zorv");
        continue;
      }
      EXPECT_LT(row.decoded, std::numeric_limits<double>::infinity());
      EXPECT_EQ(row.recorded_count, f.valid);
      fs::remove(folder / "cube.zorv");
      fs::remove(folder / "cube-rectified.zorv");
    }
  }
}

}  // namespace
}  // namespace zorvkit::cli
