// The lines of a plan report that the planner alone decides: what
// `estimate_config` prints adds notes from the sampled input and puts the
// CPU trainer's memory and time lines, measured on the running machine, in
// place of the planner's GPU figures, and the memory this machine has
// available beside the host memory a chunk needs.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace zorvkit::testing {

inline std::vector<std::string> report_outline(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("  Note:") || line.starts_with("  GPU memory:") ||
        line.starts_with("  wall time:") || line.starts_with("  host memory:")) {
      continue;
    }
    // What follows the report (the dry run's closing line, a saved file).
    if (line.empty() && in.peek() == '(') break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace zorvkit::testing
