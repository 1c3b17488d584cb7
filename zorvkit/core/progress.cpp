/*
 * Keeps the count, label and fields of a progress line and repaints it on a stream. Changes mark
 * the line dirty and redraw it only if the last drawing is at least 100 ms old; what was held back
 * is drawn by close. Each drawing goes through the static format_line, which depends on its
 * arguments alone, so the layout can be checked without a clock. Closing ends the line, and from
 * then on nothing more is written.
 */
#include "zorvkit/core/progress.hpp"

#include <algorithm>
#include <cmath>

#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::core {
namespace {

using Clock = std::chrono::steady_clock;

// Redraws closer together than this only cost terminal time.
constexpr auto kMinRedraw = std::chrono::milliseconds(100);
constexpr int kBarWidth = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// "mm:ss", or "h:mm:ss" from one hour on.
std::string clock_text(double seconds) {
  // The fraction of a second is dropped, not rounded, and negative times count as 0.
  const auto total = static_cast<std::int64_t>(std::max(0.0, seconds));
  // 3725 s gives h = 1, m = 62 % 60 = 2 and s = 5, shown as "1:02:05".
  const std::int64_t h = total / 3600, m = (total / 60) % 60, s = total % 60;
  std::string text = h > 0 ? std::to_string(h) + ":" : "";
  return text + format_int(m, 2) + ":" + format_int(s, 2);
}

}  // namespace

// last_draw_ copies start_, which works because the class declares start_ first and members are
// initialised in that order.
ProgressBar::ProgressBar(std::string label, std::optional<std::int64_t> total, std::ostream& out,
                         std::string unit)
    : label_(std::move(label)), unit_(std::move(unit)), total_(total), out_(out), start_(Clock::now()), last_draw_(start_) {
  draw();
}

ProgressBar::~ProgressBar() {
  try {
    close();
  } catch (...) {
    // A stream failure while closing must not escape a destructor.
  }
}

void ProgressBar::update(std::int64_t n) {
  if (closed_) return;
  count_ += n;
  dirty_ = true;
  const auto now = Clock::now();
  // Reaching the total skips the time limit, so the full bar shows at once.
  const bool finished = total_ && count_ >= *total_;
  if (finished || now - last_draw_ >= kMinRedraw) draw();
}

void ProgressBar::set_postfix(ProgressFields fields) {
  fields_ = std::move(fields);
  changed();
}

void ProgressBar::set_label(std::string label) {
  label_ = std::move(label);
  changed();
}

void ProgressBar::changed() {
  dirty_ = true;
  if (!closed_ && Clock::now() - last_draw_ >= kMinRedraw) draw();
}

void ProgressBar::close() {
  if (closed_) return;
  // If the last change is already on screen, drawing again would only repeat the line.
  if (dirty_) draw();
  closed_ = true;
  out_ << '\n' << std::flush;
}

double ProgressBar::rate() const {
  const double elapsed = seconds_since(start_);
  return elapsed > 0.0 ? static_cast<double>(count_) / elapsed : 0.0;
}

void ProgressBar::draw() {
  last_draw_ = Clock::now();
  dirty_ = false;
  // There is no newline to push the text out, so it is flushed explicitly.
  out_ << '\r' << format_line(label_, count_, total_, seconds_since(start_), fields_, unit_) << std::flush;
}

std::string ProgressBar::format_line(const std::string& label, std::int64_t count,
                                     const std::optional<std::int64_t>& total, double elapsed_seconds,
                                     const ProgressFields& fields, const std::string& unit) {
  std::string line = label.empty() ? "" : label + ": ";
  // No elapsed time gives rate 0, which the first branch below catches, as it does a count of 0,
  // before 1.0 / rate could divide by zero.
  const double rate = elapsed_seconds > 0.0 ? static_cast<double>(count) / elapsed_seconds : 0.0;
  std::string rate_text;
  if (elapsed_seconds <= 0.0 || count <= 0) {
    rate_text = "?" + unit + "/s";
  } else if (rate >= 1.0) {
    rate_text = format_fixed(rate, 2) + unit + "/s";
  } else {
    rate_text = format_fixed(1.0 / rate, 2) + "s/" + unit;
  }
  // A total of 0 takes the open-count form, which avoids dividing by it.
  if (total && *total > 0) {
    // A count beyond the total stays at 100% and 20 cells.
    const double frac = std::clamp(static_cast<double>(count) / static_cast<double>(*total), 0.0, 1.0);
    const int filled = static_cast<int>(std::floor(frac * kBarWidth));
    // Rounded down, so 999 of 1000 reads 99% and 100% appears only when the work is done.
    std::string pct = format_fixed(std::floor(frac * 100.0), 0);
    line += std::string(3 - std::min<std::size_t>(3, pct.size()), ' ') + pct + "%|";
    line += std::string(static_cast<std::size_t>(filled), '#') + std::string(static_cast<std::size_t>(kBarWidth - filled), ' ');
    line += "| " + std::to_string(count) + "/" + std::to_string(*total) + " [" + clock_text(elapsed_seconds) + "<";
    // With 2 of 5 done at 2 per second, 3 / 2 = 1.5 s remain, shown as 00:01. Capping the count at
    // the total keeps the remainder from going negative.
    line += (rate > 0.0 && count > 0) ? clock_text(static_cast<double>(*total - std::min(count, *total)) / rate) : "?";
    line += ", " + rate_text;
  } else {
    line += std::to_string(count) + unit + " [" + clock_text(elapsed_seconds) + ", " + rate_text;
  }
  for (const auto& [key, value] : fields) line += ", " + key + "=" + value;
  return line + "]";
}

}  // namespace zorvkit::core
