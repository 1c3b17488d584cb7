// Runs the zorvkit-fixtures program, which writes test inputs (dated GeoTIFF
// folders, HiGLASS year files, LAI/FPAR trees, Zarr stores) at run time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorvkit::testing {

// Path of the built program.
std::filesystem::path fixtures_program();

// What a child program did: exit status (128 + signal number when a
// signal ended it) and everything it wrote to standard output and error.
struct ProgramResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs `program args...` to its end, its output captured.
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs `zorvkit-fixtures args...` and returns what it printed to standard
// output (one written path per line). Throws std::runtime_error with its
// error output when it exits with another status than 0.
std::string make_fixture(const std::vector<std::string>& args);

}  // namespace zorvkit::testing
