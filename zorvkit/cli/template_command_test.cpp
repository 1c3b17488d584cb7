/*
 * Runs `template` against a temporary directory and checks both the message and the file, which is
 * read back as YAML rather than compared as text. Failures at work and bad usage are told apart by
 * exit status.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "testing/cli_run.hpp"
#include "testing/testing.hpp"

namespace zorvkit::cli {
namespace {

using testing::run_cli;

TEST(TemplateCommand, WritesTheSensorTemplate) {
  testing::TempDir dir;
  // "cfg" does not exist yet, so the command has to create it.
  const std::string path = (dir / "cfg" / "landsat.yaml").string();
  const auto r = run_cli({"template", "landsat", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Config template saved to " + path + "\n");
  const YAML::Node doc = YAML::LoadFile(path);
  EXPECT_EQ(doc["data"]["n_bands"].as<int>(), 7);
  EXPECT_EQ(doc["project"]["name"].as<std::string>(), "LANDSAT Compression");
}

TEST(TemplateCommand, FailuresAndBadUsage) {
  testing::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // "file" is a regular file, so it cannot serve as the parent directory: a failure at work,
  // status 1. The missing PATH below is refused in parsing, status 2.
  const auto blocked = run_cli({"template", "landsat", (dir / "file" / "t.yaml").string()});
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(blocked.err.rfind("error: cannot create directory ", 0), 0U) << blocked.err;
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(run_cli({"template", "landsat"}).exit_code, 2);
}

}  // namespace
}  // namespace zorvkit::cli
