// A data source over frames held in memory, for tests of code that reads
// sources (slab reading, prefetch). Its attributes (nodata, scales, name,
// keep_channel_nan, ...) are plain fields the test sets. It can fail a
// chosen read, hold a chosen read at a gate until the test releases it,
// return a window of the wrong shape, and it logs every read (thread and
// window) and counts closes.
//
// Thread contract: like every source, read by one thread at a time; the
// log, the close count and the gate may be inspected from another thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/encoder/sources.hpp"

namespace zorvkit::testing {

struct ScriptedRead {
  std::thread::id thread;
  std::int64_t t, r0, r1, c0, c1;
};

class ScriptedSource : public encoder::DataSource {
 public:
  // `frames`: T float32 arrays of one shape (H, W, C).
  explicit ScriptedSource(std::vector<core::HostArray> frames);
  // T frames of H x W x C where value(t, r, c, b) = 1000 t + 100 r + 10 c + b.
  static std::vector<core::HostArray> ramp_frames(std::int64_t T, std::int64_t H, std::int64_t W,
                                                  std::int64_t C);

  std::string source_name = "source";
  // The read with this 0-based index throws core::OSError "scripted read failure".
  std::optional<std::int64_t> fail_at;
  // The read with this index returns one column too many.
  std::optional<std::int64_t> wrong_shape_at;
  // The read with this index waits at the gate until `release` (after
  // logging itself).
  std::optional<std::int64_t> hold_at;

  std::string_view name() const override { return source_name; }
  core::HostArray read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                              std::int64_t c1) override;
  void close() noexcept override;

  // Blocks until the held read has reached the gate.
  void wait_until_held();
  void release();
  std::vector<ScriptedRead> reads() const;
  int closes() const;

 private:
  std::vector<core::HostArray> frames_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ScriptedRead> reads_;
  int closes_ = 0;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace zorvkit::testing
