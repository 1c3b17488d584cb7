// The viewer's observation step against the decode inside it: the facade
// benchmark's 2048 x 2048 container (bench/facade_container.hpp, reference
// layout, no overview) open in a viewer in "native_cpu" with a 1600 x 900
// canvas under a private Xvfb, chunk readers warm. Each iteration presses
// "Next Obs >" or "< Prev Obs" (alternately) and times it until drawn
// (`update idletasks`), then times render_decimated_window with the
// render plan's arguments for the same frame. Reports step / decode
// ("ratio"); the goal is at most 1.30.
//
// Run: build/bench/viewer_step_bench
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include <benchmark/benchmark.h>

#include "bench/facade_container.hpp"
#include "bench/private_display_main.hpp"
#include "zorvkit/core/spread.hpp"
#include "zorvkit/utils/time_axis.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace {

using namespace zorvkit::bench::facade;
namespace viewer = zorvkit::viewer;
namespace core = zorvkit::core;

constexpr int kReferenceLayout = 0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The viewer's prompts: the benchmark never expects a question.
class NoPrompts final : public viewer::Prompts {
 public:
  void show_info(const std::string&, const std::string&) override {}
  void show_warning(const std::string&, const std::string&) override {}
  void show_error(const std::string& title, const std::string& message) override {
    std::cerr << title << ": " << message << "\n";
    std::abort();
  }
  std::optional<std::string> ask_open_filename(const viewer::FileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask_save_filename(const viewer::FileDialog&) override { return std::nullopt; }
  std::optional<std::string> ask_directory(const std::string&) override { return std::nullopt; }
  std::optional<std::int64_t> ask_integer(const viewer::IntegerPrompt&) override { return std::nullopt; }
};

void BM_ObservationStep(benchmark::State& state) {
  const fs::path& path = containers().of(kReferenceLayout);
  viewer::TkInterp tk;
  tk.call({"wm", "geometry", ".", "1600x1100+0+0"});
  viewer::ZORVInteractiveViewer v(&tk, "native_cpu", std::make_shared<NoPrompts>());
  tk.update();
  // The canvas takes what the toolbar and the control bar leave: grow the
  // window until it is 1600 x 900.
  const auto canvas_h = static_cast<std::int64_t>(tk.get_double(tk.call({"winfo", "height", v.main_canvas})));
  tk.call({"wm", "geometry", ".", "1600x" + std::to_string(1100 + 900 - canvas_h)});
  tk.update();
  {
    std::ostringstream quiet;
    auto* saved = std::cout.rdbuf(quiet.rdbuf());
    v.load_model(path.string());  // frame 0 decoded: readers warm
    std::cout.rdbuf(saved);
  }
  viewer::MultiChunkReaderShim& facade = *v.reader->facade();
  const core::Json& meta = facade.dataset_meta();
  const core::DateTime start = viewer::naive_iso(meta["global_start_date"].get<std::string>());
  const core::DateTime end = viewer::naive_iso(meta["global_end_date"].get<std::string>());
  const std::int64_t side = std::min<std::int64_t>(v.max_render_dim, kSide);
  const auto rows = core::spread(side, 0, kSide - 1);
  const std::string next = ".control_frame.slider_frame.step_frame.next";
  const std::string prev = ".control_frame.slider_frame.step_frame.prev";

  double step_seconds = 0.0;
  double decode_seconds = 0.0;
  std::int64_t frame = 0;
  std::ostringstream quiet;
  auto* saved = std::cout.rdbuf(quiet.rdbuf());
  for (auto _ : state) {
    frame = 1 - frame;
    auto t0 = std::chrono::steady_clock::now();
    tk.call({frame == 1 ? next : prev, "invoke"});
    tk.update_idletasks();
    const double step = seconds_since(t0);
    step_seconds += step;
    state.SetIterationTime(step);

    const double t_norm = zorvkit::utils::normalize_time(v.obs_datetimes[static_cast<std::size_t>(frame)], start, end);
    viewer::RenderOptions options;
    options.apply_mask = v.has_mask && v.apply_mask->get_bool();
    options.add_residuals = facade.has_residuals();
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(facade.render_decimated_window(t_norm, frame, rows, rows, options));
    decode_seconds += seconds_since(t0);
  }
  std::cout.rdbuf(saved);
  state.counters["decode_s"] = decode_seconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = step_seconds / decode_seconds;
  state.SetLabel("step / decode");
}

BENCHMARK(BM_ObservationStep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

int main(int argc, char** argv) { return zorvkit::bench::run_on_private_display(argc, argv); }
