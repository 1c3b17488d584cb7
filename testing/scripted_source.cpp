/*
 * Serves windows copied out of frames in memory, with faults injected at chosen reads. A read
 * takes its number from the length of the log, so one counter drives the hold, the failure and the
 * wrong shape, checked in that order. One mutex guards the log, the close count and the two gate
 * flags, while the copying runs outside it. To inspect a held read, a test starts it on another
 * thread, calls wait_until_held, looks, then calls release.
 */
#include "testing/scripted_source.hpp"

#include <utility>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::testing {

// Only the first frame's shape is consulted. With no frames T is 0, so read_window rejects every
// time index.
ScriptedSource::ScriptedSource(std::vector<core::HostArray> frames) : frames_(std::move(frames)) {
  T = static_cast<std::int64_t>(frames_.size());
  if (!frames_.empty()) {
    const auto& shape = frames_.front().shape();
    H = static_cast<std::int64_t>(shape.at(0));
    W = static_cast<std::int64_t>(shape.at(1));
    C = static_cast<std::int64_t>(shape.at(2));
  }
}

std::vector<core::HostArray> ScriptedSource::ramp_frames(std::int64_t T, std::int64_t H,
                                                         std::int64_t W, std::int64_t C) {
  std::vector<core::HostArray> frames;
  for (std::int64_t t = 0; t < T; ++t) {
    // Frame 1, row 2, column 3, band 0 holds 1230.
    std::vector<float> values;
    for (std::int64_t r = 0; r < H; ++r)
      for (std::int64_t c = 0; c < W; ++c)
        for (std::int64_t b = 0; b < C; ++b)
          values.push_back(static_cast<float>(1000 * t + 100 * r + 10 * c + b));
    frames.push_back(core::HostArray::from_vector<float>(
        {static_cast<std::size_t>(H), static_cast<std::size_t>(W), static_cast<std::size_t>(C)},
        std::move(values)));
  }
  return frames;
}

core::HostArray ScriptedSource::read_window(std::int64_t t, std::int64_t r0, std::int64_t r1,
                                            std::int64_t c0, std::int64_t c1) {
  std::int64_t index = 0;
  {
    std::unique_lock lock(mutex_);
    index = static_cast<std::int64_t>(reads_.size());
    // Logged before any fault is raised, so a read that throws still uses up a number.
    reads_.push_back({std::this_thread::get_id(), t, r0, r1, c0, c1});
    if (hold_at == index) {
      held_ = true;
      cv_.notify_all();
      // Waiting gives up the mutex, so release() and reads() can run meanwhile. released_ is never
      // reset: an early release lets the read straight through.
      cv_.wait(lock, [&] { return released_; });
    }
  }
  if (fail_at == index) throw core::OSError("scripted read failure");
  if (t < 0 || t >= T) throw core::IndexError("time index " + std::to_string(t) + " outside [0, T)");
  const std::int64_t extra = wrong_shape_at == index ? 1 : 0;
  const auto h = static_cast<std::size_t>(r1 - r0);
  const auto w = static_cast<std::size_t>(c1 - c0 + extra);
  const auto channels = static_cast<std::size_t>(C);
  core::HostArray out(core::DType::f32, {h, w, channels});
  const auto src = frames_[static_cast<std::size_t>(t)].span<const float>();
  auto dst = out.span<float>();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t b = 0; b < channels; ++b) {
        // The extra column can fall past the right edge, so the source column is clamped: with W =
        // 4 and c0 = 2, c1 = 4, the output takes columns 2, 3, 3.
        const auto col = std::min<std::size_t>(static_cast<std::size_t>(c0) + x,
                                               static_cast<std::size_t>(W) - 1);
        dst[(y * w + x) * channels + b] =
            src[((static_cast<std::size_t>(r0) + y) * static_cast<std::size_t>(W) + col) *
                    channels +
                b];
      }
  return out;
}

void ScriptedSource::close() noexcept {
  std::lock_guard lock(mutex_);
  ++closes_;
}

void ScriptedSource::wait_until_held() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return held_; });
}

void ScriptedSource::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

std::vector<ScriptedRead> ScriptedSource::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int ScriptedSource::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

}  // namespace zorvkit::testing
