// The main() of the benchmarks that drive Tk: the runs get a private X
// server of their own (testing/gui/x_server.hpp).
#pragma once

#include <benchmark/benchmark.h>

#include "testing/gui/x_server.hpp"

namespace zorvkit::bench {

inline int run_on_private_display(int argc, char** argv) {
  zorvkit::testing::PrivateXServer server;
  if (!server.export_display()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace zorvkit::bench
