// Declared nodata values at the edges of their sample types (8-byte
// integers a double does not hold, float64 values float32 cannot keep
// apart from their neighbours), each written as a one-frame dated GeoTIFF
// folder beside its valid neighbours, for the loaders and sources that must
// mask the one and keep the others.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorvkit::testing {

struct NodataEdge {
  std::string name;
  std::string type;                 // GDAL's sample type name
  std::string nodata;               // exact decimal text
  std::vector<std::string> beside;  // valid samples, exact decimal texts
};

// The cases: INT64_MAX, UINT64_MAX, INT64_MAX - 1, UINT64_MAX - 1, 2^64 / 3,
// INT64_MIN + 1, 2^53 + 1, -2^60 - 1 and a value whose float rounding
// through a double differs from its own;
// INT64_MIN, 2^60 in UInt64 and INT32_MAX; float64 -9999 and -DBL_MAX.
const std::vector<NodataEdge>& nodata_edges();

// The 8-byte cases whose valid neighbours round onto the nodata's float and
// are held a float32 step or two (2^39 to 2^41) from their values:
// INT64_MAX - 1, INT64_MIN + 1, UINT64_MAX - 1 and 2^64 / 3.
std::vector<NodataEdge> extreme_eight_byte_edges();

// Writes `edge` as a dated folder at `dir` of one frame of 1 x (1 +
// beside) pixels and one band that declares the nodata: column 0 holds the
// nodata value, column i the i-th neighbour.
void write_nodata_edge(const NodataEdge& edge, const std::filesystem::path& dir);

}  // namespace zorvkit::testing
