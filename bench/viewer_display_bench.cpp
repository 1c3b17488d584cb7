// The viewer's display steps against the decode they follow: frame 0 of the
// facade benchmark's 2048 x 2048 container (bench/facade_container.hpp,
// reference layout, "native_cpu", chunk readers warm). Each iteration times
// the decode (render_decimated_window over every row and column) and, on
// its result, the display steps of one mode, each fitted to a 1600 x 900
// canvas and put into a Tk photo under a private Xvfb:
//   BM_DisplayRgb:  stretch bounds, composite and quantisation;
//   BM_DisplayNdvi: the index, the colour map and the labelled colour bar.
// Each reports display / decode ("ratio"); the goal is at most 0.25.
//
// Run: build/bench/viewer_display_bench
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/facade_container.hpp"
#include "bench/private_display_main.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/viewer/colormaps.hpp"
#include "zorvkit/viewer/display_image.hpp"
#include "zorvkit/viewer/interactive_render.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"
#include "zorvkit/viewer/tk_interp.hpp"

namespace {

using namespace zorvkit::bench::facade;
namespace render = zorvkit::viewer::render;
using zorvkit::core::HostArray;

constexpr int kReferenceLayout = 0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Fits a display image to the 1600 x 900 canvas and puts it into `photo`.
void show(zorvkit::viewer::TkInterp& tk, const std::string& photo, const HostArray& image) {
  const render::Placement p = render::placement(1600, 900, static_cast<std::int64_t>(image.dim(1)),
                                                static_cast<std::int64_t>(image.dim(0)));
  const HostArray resized = zorvkit::viewer::resize_bilinear(image, p.width, p.height, p.scale);
  zorvkit::viewer::put_photo(tk, photo, resized);
}

HostArray rgb_display(const HostArray& frame) {
  const std::map<std::string, double> pcts{{"Linear", 0.0}, {"Linear 1%", 1.0}, {"Linear 2%", 2.0}, {"Linear 5%", 5.0}};
  const std::vector<std::int64_t> bands{0, 3, 2};
  const std::vector<float> sample =
      render::stretch_sample(render::composite_sample(frame, bands, nullptr), 3);
  const auto bounds = render::compute_stretch_bounds(sample, "Linear 2%", pcts);
  return render::rgb_image(frame, bands, bounds, nullptr);
}

HostArray ndvi_display(const HostArray& frame) {
  const zorvkit::viewer::Colormap& map = zorvkit::viewer::colormap("RdYlGn");
  const HostArray ndvi = render::ndvi_band(frame, nullptr);
  const HostArray plain = render::colorize_band(ndvi, map, -1.0, 1.0);
  const render::ColorbarLayout layout = render::colorbar_layout(static_cast<std::int64_t>(ndvi.dim(0)));
  HostArray bar = render::colorbar_strip(map, layout);
  static const zorvkit::viewer::LabelFont font = zorvkit::viewer::label_font();
  zorvkit::viewer::draw_text(bar, static_cast<int>(layout.cb_width) + 5, 5, "1", {255, 255, 255}, font);
  zorvkit::viewer::draw_text(bar, static_cast<int>(layout.cb_width) + 5, static_cast<int>(layout.h_bucket) - 50,
                             "-1", {255, 255, 255}, font);
  return render::compose_with_bar(plain, bar);
}

void run(benchmark::State& state, HostArray (*display)(const HostArray&)) {
  const fs::path& path = containers().of(kReferenceLayout);
  auto ds = std::make_shared<zorvkit::dataset::ZORVDataset>(path, "native_cpu");
  zorvkit::viewer::MultiChunkReaderShim shim(ds);
  std::vector<std::int64_t> all(static_cast<std::size_t>(kSide));
  std::iota(all.begin(), all.end(), 0);
  shim.render_decimated_window(std::nullopt, 0, all, all);  // readers warm
  zorvkit::viewer::TkInterp tk;
  const std::string photo = tk.call({"image", "create", "photo"});

  double decode_seconds = 0.0;
  double display_seconds = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const HostArray frame = shim.render_decimated_window(std::nullopt, 0, all, all);
    decode_seconds += seconds_since(start);
    start = std::chrono::steady_clock::now();
    show(tk, photo, display(render::as_bands(frame)));
    const double shown = seconds_since(start);
    display_seconds += shown;
    state.SetIterationTime(shown);
  }
  state.counters["decode_s"] = decode_seconds / static_cast<double>(state.iterations());
  state.counters["ratio"] = display_seconds / decode_seconds;
  state.SetLabel("display / decode");
}

void BM_DisplayRgb(benchmark::State& state) { run(state, rgb_display); }
void BM_DisplayNdvi(benchmark::State& state) { run(state, ndvi_display); }

BENCHMARK(BM_DisplayRgb)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DisplayNdvi)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return zorvkit::bench::run_on_private_display(argc, argv); }
