/*
 * Drives `quickpack` and `compress -c` through run_cli on small generated folders inside a
 * temporary directory, checking the exit status, the printed text and what is left on disk. No
 * test here trains a model: a run either ends at `--dry-run` or is expected to fail first. A YAML
 * configuration links the two commands, since the plan quickpack saves can be read back as a
 * ZORVConfig, changed and given to compress. Status 1 marks a run that failed and 2 a command line
 * that was refused. The tests that expect nothing written compare directory listings taken before
 * and after the run.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/cli_run.hpp"
#include "testing/fixtures.hpp"
#include "testing/plan_report.hpp"
#include "testing/testing.hpp"
#include "zorvkit/config.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/core/yaml.hpp"
#include "zorvkit/encoder/quickpack.hpp"
#include "zorvkit/encoder/size_planner.hpp"

namespace zorvkit::cli {
namespace {

namespace fs = std::filesystem;
using testing::run_cli;

// Plans the folder with default options by calling the encoder directly, which gives the command's
// printed plan something to be compared with.
std::string plan_report(const fs::path& folder) {
  return encoder::estimate_params(encoder::probe(folder)).report;
}

TEST(QuickpackCommand, DryRunAndSavedConfiguration) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "16x12"});
  const auto listing = [&] {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(cube)) names.push_back(e.path());
    return names;
  };
  // Taken after the fixture is made, so a name added to or missing from the folder after the dry
  // run shows up as a difference.
  const auto before = listing();

  const auto dry = run_cli({"quickpack", cube.string(), "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  // The report as planned, its memory and wall time the CPU trainer's here.
  EXPECT_EQ(testing::report_outline(dry.out), testing::report_outline(plan_report(cube)));
  // The first newline ends the plan's last line and the second is the blank line run_quickpack
  // prints before the notice.
  EXPECT_TRUE(dry.out.ends_with("\n\n(dry-run: not training)\n")) << dry.out;
  EXPECT_EQ(listing(), before);

  // The cfg directory does not exist yet, so this run also needs the save to create the parent
  // folder.
  const fs::path saved = dir / "cfg" / "c.yaml";
  const auto r = run_cli({"quickpack", cube.string(), "-o", "A.zorv", "--save-config",
                          saved.string(), "--dry-run", "--block-size", "2", "4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nConfig saved to " + saved.string() +
                              "\n\n(dry-run: not training)\n"))
      << r.out;
  ZORVConfig expected;
  {
    // Whatever estimate_config prints to std::cout is captured here, and the inner scope ends the
    // capture before the assertions run.
    testing::CaptureStream quiet(std::cout);
    expected = encoder::estimate_config(cube, fs::path("A.zorv"), {.block_size = {2, 4}});
  }
  // Comparing whole configurations covers the way out and back: to_dict and yaml_dumps in the
  // command, then from_yaml here. The two words after --block-size must arrive as {2, 4}, and the
  // relative output name must stay as given.
  EXPECT_EQ(ZORVConfig::from_yaml(saved), expected);
  // The name is relative, so a container written in spite of --dry-run would land in the working
  // directory, not in the temporary one.
  EXPECT_FALSE(fs::exists("A.zorv"));
}

// A float folder keeps every value (no valid range); a saved configuration
// set back to [0, 1] stops before training.
TEST(QuickpackCommand, NoRangeForDataAndARangeThatMasksEverything) {
  testing::TempDir dir;
  const fs::path cube = dir / "kelvin";
  // Values from 250 to 310 lie far outside [0, 1], which is what lets the second half of the test
  // mask all of them.
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "16x12", "--type",
                         "Float32", "--range", "250", "310", "--no-patch"});
  const fs::path saved = dir / "k.yaml";
  const auto r = run_cli({"quickpack", cube.string(), "--save-config", saved.string(), "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ZORVConfig cfg = ZORVConfig::from_yaml(saved);
  EXPECT_TRUE(cfg.input_valid_range.is_null());
  // The expected text stops after the first digit of the sampled values, so the check does not
  // depend on the exact samples drawn from 250 to 310.
  EXPECT_NE(r.out.find("  Note:    input_valid_range null: the sampled values (2"),
            std::string::npos)
      << r.out;

  cfg.input_valid_range = core::Json::array({0, 1});
  // Saving over the same file leaves the rest of quickpack's plan as it was, so the valid range is
  // the one setting changed before compress reads it.
  core::write_file_atomically(saved, core::yaml_dumps(cfg.to_dict()));
  const auto masked = run_cli({"compress", "-c", saved.string()});
  EXPECT_EQ(masked.exit_code, 1);
  // rfind with position 0 can match only at the start of the text, so a result of 0 means the
  // error begins with this message; the folder name and the rest may vary.
  EXPECT_EQ(masked.err.rfind("error: input_valid_range [0, 1] masks every sampled pixel of ", 0),
            0U)
      << masked.err;
  // Without -o the container defaults to the folder's own name inside the folder, here
  // kelvin/kelvin.zorv, so these are the paths to look at.
  EXPECT_FALSE(fs::exists(cube / "kelvin.zorv"));
  EXPECT_FALSE(fs::exists(cube / "kelvin.zorv.parts"));
}

// A folder run stores every frame, the ones outside the date window too,
// and says so in one line (the run then stops at a valid range that masks
// every sampled pixel, before training). A configuration file that is not
// a mapping names the file.
TEST(QuickpackCommand, FramesOutsideTheDateWindowAreNamed) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  // Two frames 16 days apart fall on 2024-01-01 and 2024-01-17. With the window below ending on
  // 2024-01-10, the second is outside, which gives the "1 of 2" in the note.
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "8x6", "--start",
                         "2024-01-01", "--step-days", "16"});
  ZORVConfig cfg;
  cfg.input_folder = cube.string();
  cfg.output_model = (dir / "c.zorv").string();
  cfg.global_start_date = core::DateTime(2024, 1, 1);
  cfg.global_end_date = core::DateTime(2024, 1, 10);
  cfg.input_valid_range = core::Json::array({1e9, 2e9});
  const fs::path saved = dir / "c.yaml";
  core::write_file_atomically(saved, core::yaml_dumps(cfg.to_dict()));
  const auto r = run_cli({"compress", "-c", saved.string()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string line =
      "Note: 1 of 2 frames lie outside the date window 2024-01-01 .. 2024-01-10 (2024-01-17 "
      "10:30:00); every frame is stored with its own date: on this path the window sets the "
      "container's time span, not the frames read\n";
  EXPECT_EQ(r.out.rfind(line, 0), 0U) << r.out;
  // The search starts just past the first note, so a second one anywhere later in the output fails
  // the test.
  EXPECT_EQ(r.out.find("outside the date window", line.size()), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("error: input_valid_range [1000000000.0, 2000000000.0] masks every", 0),
            0U)
      << r.err;

  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before compress opens the file.
  std::ofstream(saved, std::ios::trunc) << "- paths\n- train\n";
  const auto list = run_cli({"compress", "-c", saved.string()});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.err, "error: " + saved.string() +
                          ": a configuration is a mapping of sections (project, paths, data, "
                          "train, output, tiled), got list\n");
}

// The settings quickpack has no option for are reached through a saved
// configuration; the help says so, and where their units are given.
TEST(QuickpackCommand, HelpNamesTheConfigurationRoute) {
  const auto help = run_cli({"quickpack", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  // The phrase is matched as one unbroken string, so help output that wrapped the footer inside it
  // would fail here.
  EXPECT_NE(help.out.find("--save-config FILE --dry-run writes the plan's, edit FILE, then run "
                          "`zorvkit compress -c FILE`"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("residual_threshold, for one, is in the data's units after "
                          "data_scale, one value or one per band"),
            std::string::npos)
      << help.out;
}

TEST(QuickpackCommand, ErrorsAndBadUsage) {
  testing::TempDir dir;
  const auto empty = run_cli({"quickpack", dir.path().string(), "--dry-run"});
  EXPECT_EQ(empty.exit_code, 1);
  // The message gives the canonical path, so the expected text resolves the temporary directory
  // too, which may be reached through a symbolic link.
  EXPECT_EQ(empty.err,
            "error: No .tif/.tiff files found in " + fs::canonical(dir.path()).string() + "\n");
  // The option takes one or two values, so the third is left over. The folder is empty and would
  // give status 1 if it were read, so status 2 also shows that parsing stopped the run first.
  EXPECT_EQ(run_cli({"quickpack", dir.path().string(), "--block-size", "1", "2", "3"}).exit_code,
            2);
  EXPECT_EQ(run_cli({"compress"}).exit_code, 2);

  const auto missing = run_cli({"compress", "-c", (dir / "none.yaml").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("error: " + (dir / "none.yaml").string(), 0), 0U) << missing.err;

  const fs::path bad = dir / "bad.yaml";
  // The key is `epoch`, where the setting is `epochs`. A misspelt key has to stop the run, named
  // by its dotted path, because ignoring it would train with the default unnoticed.
  std::ofstream(bad) << "train:\n  epoch: 3\n";
  const auto unknown = run_cli({"compress", "--config", bad.string()});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "error: unknown configuration key 'train.epoch'\n");

  // Texts that once made the YAML parse loop forever fail at once.
  for (const std::string& text : {std::string(", "), std::string("[a, b]\n, "), std::string("\0, ", 3)}) {
    // The third text starts with a NUL byte, which is why it is built with an explicit length of
    // 3; from the bare literal it would be an empty string. Binary mode writes the bytes
    // unchanged.
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << text;
    const auto stray = run_cli({"compress", "-c", bad.string()});
    EXPECT_EQ(stray.exit_code, 1);
    EXPECT_EQ(stray.err.rfind("error: " + bad.string() + ": line ", 0), 0U) << stray.err;
  }
}

// A folder whose files' bands declare different nodata (a sidecar .aux.xml)
// ends in one error naming the file, before anything is written.
TEST(QuickpackCommand, PerBandNodataIsRefused) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "8x6", "--bands", "2",
                         "--type", "Float32", "--no-patch"});
  // Collected before the sidecars exist, so the list holds only the rasters. Directory order is
  // unspecified, and sorting makes front() the first file by name, the one the error is expected
  // to give.
  std::vector<fs::path> tifs(fs::directory_iterator(cube), fs::directory_iterator{});
  std::sort(tifs.begin(), tifs.end());
  for (const fs::path& tif : tifs) {
    // The sidecar's name is the full raster name with .aux.xml added, extension kept, which is
    // where GDAL looks for it.
    std::ofstream(tif.string() + ".aux.xml")
        << "<PAMDataset><PAMRasterBand band=\"1\"><NoDataValue>-9999</NoDataValue></PAMRasterBand>"
           "<PAMRasterBand band=\"2\"><NoDataValue>-1</NoDataValue></PAMRasterBand></PAMDataset>\n";
  }
  const auto listing = [&] {
    std::vector<fs::path> paths(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator{});
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // Taken after the sidecars are written, and over the whole temporary directory, so a container
  // or partial folder beside the cube would be noticed as well as one inside it.
  const std::vector<fs::path> before = listing();
  const auto r = run_cli({"quickpack", cube.string()});
  EXPECT_EQ(r.exit_code, 1);
  const std::string first = fs::canonical(tifs.front()).string();
  EXPECT_EQ(r.err, "error: " + first +
                       ": band 1 declares nodata -9999.0 and band 2 declares nodata -1.0; every band of a "
                       "file must declare the same nodata\n")
      << r.out;
  EXPECT_EQ(listing(), before);
}

// A folder whose geotransform holds NaN or an infinity is refused by every
// command that reads it, planning or compressing, with one line naming the
// file and status 1, and nothing is written.
TEST(QuickpackCommand, NonFiniteGeotransformsAreRefused) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  const fs::path saved = dir / "c.yaml", out = dir / "out.zorv";
  ZORVConfig cfg;
  cfg.input_folder = cube.string();
  cfg.output_model = out.string();
  // Written once, before the folder exists; each pass rebuilds the cube at the same path, so this
  // configuration serves both grids.
  core::write_file_atomically(saved, core::yaml_dumps(cfg.to_dict()));
  const auto listing = [&] {
    std::vector<fs::path> paths(fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator{});
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // The origin is given as x,y and lands in the first and fourth terms: "10,inf" becomes 10.0 in
  // front and inf in fourth place.
  const struct {
    std::string origin, terms;
  } grids[] = {{"nan,50", "[nan, 0.01, 0.0, 50.0, 0.0, -0.01]"}, {"10,inf", "[10.0, 0.01, 0.0, inf, 0.0, -0.01]"}};
  for (const auto& grid : grids) {
    SCOPED_TRACE(grid.origin);
    // Clears the previous grid's rasters, so that the first file by name belongs to the grid under
    // test.
    fs::remove_all(cube);
    testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "5x4", "--type", "Float32",
                           "--origin", grid.origin});
    std::vector<fs::path> tifs(fs::directory_iterator(cube), fs::directory_iterator{});
    std::sort(tifs.begin(), tifs.end());
    const std::string error = "error: " + fs::canonical(tifs.front()).string() + ": the geotransform " + grid.terms +
                              " gives no finite grid; every term of a geotransform must be finite\n";
    const std::vector<fs::path> before = listing();
    // The dry run with --save-config belongs here because planning fails before the save, so
    // q.yaml must not appear either. All four commands must give the same error text.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"quickpack", cube.string(), "--dry-run"},
          std::vector<std::string>{"quickpack", cube.string(), "--save-config", (dir / "q.yaml").string(), "--dry-run"},
          std::vector<std::string>{"quickpack", cube.string(), "-o", out.string()},
          std::vector<std::string>{"compress", "-c", saved.string()}}) {
      SCOPED_TRACE(args.at(1));
      const auto r = run_cli(args);
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_EQ(r.err, error);
      EXPECT_EQ(listing(), before);
    }
  }
}

// A run killed while it saved the configuration leaves its temporary beside
// it, as planted here; the next run with that --save-config removes it when
// it starts, even when it fails before it saves, and its own save leaves
// nothing but the file.
TEST(QuickpackCommand, ConfigurationTemporariesAKillLeftGoAtTheNextRun) {
  testing::TempDir dir;
  const fs::path cube = dir / "cube";
  testing::make_fixture({"dated", cube.string(), "--frames", "2", "--size", "16x12"});
  const fs::path cfg = dir / "cfg";
  // An ofstream does not create directories, so the folder must exist before a leftover can be
  // planted in it.
  fs::create_directories(cfg);
  const fs::path saved = cfg / "c.yaml";
  // The leftover's name is built around c.yaml, the file it was meant to become, and its text
  // breaks off in the middle of a key, as an interrupted write would.
  const auto plant = [&] { std::ofstream(cfg / ".c.yaml.Kq7Zp2.tmp") << "train:\n  ep"; };
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(cfg)) found.push_back(e.path().filename().string());
    return found;
  };

  plant();
  const auto failed =
      run_cli({"quickpack", (dir / "missing").string(), "--save-config", saved.string()});
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  EXPECT_EQ(names(), std::vector<std::string>{});

  // Planted again because the failed run has already removed the first one.
  plant();
  const auto r = run_cli({"quickpack", cube.string(), "--save-config", saved.string(), "--dry-run"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(names(), std::vector<std::string>{"c.yaml"});
}

}  // namespace
}  // namespace zorvkit::cli
