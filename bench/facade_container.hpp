// The facade benchmarks' container: a 2 x 2048 x 2048 x 6 cube of two dated
// frames (so the viewer opens it too) in 2 x 2 chunks with a 16-pixel halo,
// each chunk one network of the native runtime benchmark's layouts
// (bench/runtime_layouts.hpp), written once per layout by
// bench/tiled_container.hpp into a temporary directory removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "bench/runtime_layouts.hpp"
#include "bench/tiled_container.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::bench::facade {

namespace fs = std::filesystem;
using zorvkit::core::Json;
namespace reader = zorvkit::reader;

constexpr std::int64_t kFrames = 2, kSide = 2048, kChunk = 1024, kOverlap = 16, kBands = 6;

class Containers {
 public:
  ~Containers() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& of(int layout) {
    auto it = paths_.find(layout);
    if (it != paths_.end()) return it->second;
    fs::create_directories(dir_);
    const fs::path path = dir_ / (std::string(runtime_layout_name(layout)) + ".zorv");
    write_tiled_container(
        path,
        {.frames = kFrames, .side = kSide, .chunk = kChunk, .overlap = kOverlap, .bands = kBands,
         .stamps = {"2020-01-01", "2020-01-11"}},
        runtime_layout(layout));
    return paths_.emplace(layout, path).first->second;
  }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("zorvkit_facade_bench_" + std::to_string(getpid()));
  std::map<int, fs::path> paths_;
};

inline Containers& containers() {
  static Containers instance;
  return instance;
}

}  // namespace zorvkit::bench::facade
