// Small dated folders whose samples sit at one magnitude, and how far a
// container decodes from them: the table of magnitudes the residual bound and
// the recorded quality must hold at, from 1e-30 to 1e6.
//
// Thread contract: call from the test thread only.
#pragma once

#include <array>
#include <filesystem>
#include <limits>
#include <string>

#include "testing/cli_run.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::testing {

// The magnitudes of the table.
inline constexpr std::array<double, 6> kMagnitudes{1e-30, 1e-10, 1e-6, 1e-3, 1.0, 1e6};

// Writes `dir`: 3 dated frames of 16 rows x 20 columns, one band of
// `sample_type` ("Float32" or "Float64") samples spread over [0.8 m, 1.2 m],
// nodata -9999 over the generator's patch (6 pixels a frame).
void write_magnitude_folder(const std::filesystem::path& dir, double m,
                            const std::string& sample_type);

// Writes `dir`: 3 dated frames of 8 rows x 6 columns, one Float32 band
// without nodata, every sample `low` or `high` (numbers as text) in a
// checkerboard: a band whose every value sits at one of its range's ends.
void write_two_ends_folder(const std::filesystem::path& dir, const std::string& low, const std::string& high);

// The largest |decoded - sample| over the valid samples of the folder, the
// container decoded frame by frame over its whole extent through the
// composite reader (viewer::MultiChunkReaderShim), as read_back decodes it,
// the samples as the files store them. A valid finite sample that decodes
// to NaN or an infinity counts as an infinite error; a sample that is not
// finite has no error to count.
double decoded_max_error(const std::filesystem::path& container,
                         const std::filesystem::path& folder);

// The configuration `quickpack --save-config --dry-run` saves for a
// magnitude folder made under `dir`, with the settings of the table: the
// samples as stored (no valid range, data scale 1), one epoch of the tiny
// model (tiny_config.hpp) on the CPU, no preview.
core::Json magnitude_config(const std::filesystem::path& dir);

// `zorvkit compress -c` of `config` over `folder` (cube.zorv inside it),
// residuals saved or not at `threshold`, and what came of it. Without
// residuals the run keeps its default training type, whose slabs are half
// precision where half holds the samples and single precision where it
// holds neither the table's smallest samples nor its largest.
struct MagnitudeRun {
  CliResult run;
  double decoded = 0.0;  // decoded_max_error, when the run succeeded
  double recorded = std::numeric_limits<double>::quiet_NaN();  // metrics.json "max"
  std::int64_t recorded_count = -1;                              // metrics.json "n_valid"
};
MagnitudeRun compress_magnitude_folder(core::Json config, const std::filesystem::path& folder,
                                       bool residuals, double threshold);

}  // namespace zorvkit::testing
