// The console reporter of the ratio benchmarks: prints every run as usual
// and keeps each run's items/s, so that main() can print the figures and
// their ratio after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zorvkit::bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second;
    }
  }
  // The items/s of the first run whose name starts with `prefix`; 0 when
  // none ran.
  double rate(const std::string& prefix) const {
    for (const auto& [name, value] : rates_) {
      if (name.rfind(prefix, 0) == 0) return value;
    }
    return 0.0;
  }

 private:
  std::map<std::string, double> rates_;
};

// The main() of a ratio benchmark: runs the benchmarks the command line
// selects, then hands their rates to `print`.
inline int run_ratio_benchmarks(int argc, char** argv,
                                const std::function<void(const RateReporter&)>& print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print(reporter);
  return 0;
}

}  // namespace zorvkit::bench
