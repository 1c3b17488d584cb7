#include "testing/nodata_edges.hpp"

#include "testing/fixtures.hpp"

namespace zorvkit::testing {

const std::vector<NodataEdge>& nodata_edges() {
  static const std::vector<NodataEdge> edges{
      // As doubles 2^63 and 2^64, which no sample of the type equals.
      {"INT64_MAX", "Int64", "9223372036854775807", {"9223372036854775806", "9223372036854774784"}},
      {"UINT64_MAX", "UInt64", "18446744073709551615", {"18446744073709551614"}},
      // Their neighbours round onto their float (2^63, 2^64, 2^64 / 3
      // rounded) and are held a float32 step (2^39 to 2^41) away from it.
      {"INT64_MAX - 1", "Int64", "9223372036854775806",
       {"9223372036854775783", "9223372036854775805", "9223372036854775807"}},
      {"UINT64_MAX - 1", "UInt64", "18446744073709551614", {"18446744073709551615", "18446744073709551600"}},
      {"2^64 / 3", "UInt64", "6148914691236517205", {"6148914691236517204", "6148914691236517206"}},
      // As doubles their neighbours' value: INT64_MIN, 2^53, -2^60.
      {"INT64_MIN + 1", "Int64", "-9223372036854775807", {"-9223372036854775808", "-9223372036854775806"}},
      {"2^53 + 1", "Int64", "9007199254740993", {"9007199254740992", "9007199254740994"}},
      {"-2^60 - 1", "Int64", "-1152921504606846977", {"-1152921504606846976", "-1152921504606846978"}},
      // 2^62 + 2^38 + 1 rounds to float as 2^62 + 2^39, through its double
      // (2^62 + 2^38, a tie) as 2^62.
      {"rounds apart through a double", "Int64", "4611686293305294849", {"4611686293305294848"}},
      {"INT64_MIN", "Int64", "-9223372036854775808", {"-9223372036854775807", "-9223372036854775296"}},
      {"2^60 in UInt64", "UInt64", "1152921504606846976", {"1152921504606846977", "1152921504606846975"}},
      {"INT32_MAX", "Int32", "2147483647", {"2147483646", "2147483600"}},
      // Float32 rounds the neighbours onto -9999 and onto -inf; below
      // -DBL_MAX only -inf is left, on the same float.
      {"float64 -9999", "Float64", "-9999", {"-9998.999999999998", "-9999.000000000002"}},
      {"float64 -DBL_MAX", "Float64", "-1.7976931348623157e308", {"-1.7976931348623155e308", "-inf"}},
  };
  return edges;
}

std::vector<NodataEdge> extreme_eight_byte_edges() {
  std::vector<NodataEdge> out;
  for (const char* name : {"INT64_MAX - 1", "INT64_MIN + 1", "UINT64_MAX - 1", "2^64 / 3"}) {
    for (const NodataEdge& edge : nodata_edges()) {
      if (edge.name == name) out.push_back(edge);
    }
  }
  return out;
}

void write_nodata_edge(const NodataEdge& edge, const std::filesystem::path& dir) {
  std::vector<std::string> args{"dated", dir.string(), "--frames", "1", "--bands", "1",
                                "--size", std::to_string(edge.beside.size() + 1) + "x1", "--type", edge.type,
                                "--nodata", edge.nodata, "--no-patch", "--sample-at", "0,0,0,0",
                                "--sample", edge.nodata};
  for (std::size_t i = 0; i < edge.beside.size(); ++i) {
    args.insert(args.end(), {"--sample-at", "0,0," + std::to_string(i + 1) + ",0", "--sample", edge.beside[i]});
  }
  make_fixture(args);
}

}  // namespace zorvkit::testing
