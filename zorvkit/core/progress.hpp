// A text progress bar for long work: a label, a count against an optional
// total, the elapsed time, the rate and optional postfix fields
// ("loss=0.0123, lr=0.001"). It redraws one line in place ('\r') on the
// stream it was given (standard error by default), at most every 0.1 s and
// once more when it closes, and ends that line with '\n' on close.
//
// Thread contract: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvkit::core {

using ProgressFields = std::vector<std::pair<std::string, std::string>>;

class ProgressBar {
 public:
  // `total` absent: an open-ended count. `unit` names what is counted
  // ("2.00frame/s"). Draws the first line at once.
  explicit ProgressBar(std::string label, std::optional<std::int64_t> total = std::nullopt,
                       std::ostream& out = std::cerr, std::string unit = "it");
  // Closes the bar if `close` was not called.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Advances the count by `n` (after close: ignored).
  void update(std::int64_t n = 1);
  // Replaces the postfix fields, shown as "key=value" pairs after the rate.
  void set_postfix(ProgressFields fields);
  // Replaces the label that starts the line.
  void set_label(std::string label);
  // Draws the final line and ends it; later calls do nothing.
  void close();

  std::int64_t count() const { return count_; }
  const std::optional<std::int64_t>& total() const { return total_; }
  const std::string& label() const { return label_; }
  // Items per second since the bar was created; 0 before any time passed.
  double rate() const;

  // The line for a state, without '\r' or '\n':
  //   "label: 40%|########            | 2/5 [00:01<00:01, 2.00it/s, k=v]"
  // and without a total "label: 2it [00:01, 2.00it/s]". A rate below 1/s
  // reads "s/it"; no elapsed time reads "?it/s". Another `unit` replaces
  // "it" in all three.
  static std::string format_line(const std::string& label, std::int64_t count,
                                 const std::optional<std::int64_t>& total, double elapsed_seconds,
                                 const ProgressFields& fields, const std::string& unit = "it");

 private:
  void draw();
  // Marks the line stale and redraws it unless one was drawn just now.
  void changed();

  std::string label_;
  std::string unit_;
  std::optional<std::int64_t> total_;
  std::ostream& out_;
  std::int64_t count_ = 0;
  ProgressFields fields_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool closed_ = false;
  // Something changed since the last line was drawn.
  bool dirty_ = false;
};

}  // namespace zorvkit::core
