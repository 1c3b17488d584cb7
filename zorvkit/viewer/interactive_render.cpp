// Frame rendering and display of the viewer.
#include <iostream>

#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/viewer/colormaps.hpp"
#include "zorvkit/viewer/interactive.hpp"
#include "zorvkit/viewer/interactive_render.hpp"

namespace zorvkit::viewer {

void ZORVInteractiveViewer::render_image_fast() {
  if (!is_loaded) return;
  not_implemented("render_image_fast");
}

std::vector<float> ZORVInteractiveViewer::stretch_sample(std::span<const float> pixels,
                                                         std::size_t bands) const {
  return render::stretch_sample(pixels, bands);
}

std::pair<double, double> ZORVInteractiveViewer::compute_stretch_bounds(const std::vector<float>& sample) const {
  return render::compute_stretch_bounds(sample, stretch_mode->get(), stretch_pcts_);
}

core::HostArray ZORVInteractiveViewer::render_composite_image(const core::HostArray& vals, const std::string& mode,
                                                              const std::optional<core::HostArray>& nodata_dec,
                                                              std::int64_t render_H, std::int64_t render_W) {
  if (mode != "RGB" && mode != "NDVI") throw core::ValueError("Unknown mode " + mode);
  const core::HostArray frame = render::as_bands(vals);
  const core::HostArray* nodata = nodata_dec ? &*nodata_dec : nullptr;
  const std::size_t c = frame.dim(2);
  if (mode == "NDVI") {
    if (c < 2) return render_composite_image(vals, "RGB", nodata_dec, render_H, render_W);
    const core::HostArray ndvi = render::ndvi_band(frame, nodata);
    return show_colorbar->get_bool() ? render_with_colorbar(ndvi, "RdYlGn", -1.0, 1.0)
                                     : render_without_colorbar(ndvi, "RdYlGn", -1.0, 1.0);
  }
  if (c < 3) return render::grey_image(frame, nodata);
  const std::vector<std::int64_t> bands = bands_idx ? *bands_idx : std::vector<std::int64_t>{};
  const std::string stretch = stretch_mode->get();
  if (stretch == "None") return render::rgb_image(frame, bands, std::nullopt, nodata);
  if (!global_vmax || !global_vmin) {
    const std::vector<float> sample = stretch_sample(render::composite_sample(frame, bands, nodata), 3);
    if (!sample.empty()) {
      const auto [lo, hi] = compute_stretch_bounds(sample);
      global_vmin = lo;
      global_vmax = hi;
      std::cout << "Stretch [" << stretch << "]: [" << core::format_fixed(lo, 4) << ", "
                << core::format_fixed(hi, 4) << "]" << std::endl;
    }
  }
  return render::rgb_image(frame, bands,
                           std::pair<double, double>{global_vmin.value_or(0.0), global_vmax.value_or(1.0)},
                           nodata);
}

core::HostArray ZORVInteractiveViewer::render_without_colorbar(const core::HostArray& arr,
                                                               const std::string& cmap_name,
                                                               std::optional<double> vmin,
                                                               std::optional<double> vmax) const {
  if (arr.ndim() != 2) {
    throw core::ValueError("band image must have 2 axes, got " + std::to_string(arr.ndim()));
  }
  const core::HostArray band = arr.dtype() == core::DType::f32 ? arr : arr.astype(core::DType::f32);
  const auto [lo, hi] = render::band_range(band, vmin, vmax);
  return render::colorize_band(band, colormap(cmap_name), lo, hi);
}

core::HostArray ZORVInteractiveViewer::render_with_colorbar(const core::HostArray& arr,
                                                            const std::string& cmap_name,
                                                            std::optional<double> vmin,
                                                            std::optional<double> vmax) {
  if (arr.ndim() != 2) {
    throw core::ValueError("band image must have 2 axes, got " + std::to_string(arr.ndim()));
  }
  const core::HostArray band = arr.dtype() == core::DType::f32 ? arr : arr.astype(core::DType::f32);
  const auto [lo, hi] = render::band_range(band, vmin, vmax);
  const core::HostArray plain = render::colorize_band(band, colormap(cmap_name), lo, hi);
  if (!show_colorbar->get_bool()) return plain;
  const auto bar = get_cached_colorbar(cmap_name, lo, hi, static_cast<std::int64_t>(band.dim(0)));
  return render::compose_with_bar(plain, *bar);
}

std::shared_ptr<const core::HostArray> ZORVInteractiveViewer::get_cached_colorbar(const std::string& cmap_name,
                                                                                  double vmin, double vmax,
                                                                                  std::int64_t height) {
  const render::ColorbarLayout layout = render::colorbar_layout(height);
  const auto key = std::make_tuple(cmap_name, vmin, vmax, layout.h_bucket);
  if (const auto it = cbar_cache_.find(key); it != cbar_cache_.end()) return it->second;
  // A failed lookup caches nothing.
  const Colormap& cmap = colormap(cmap_name);
  core::HostArray bar = render::colorbar_strip(cmap, layout);
  try {
    if (!label_font_) label_font_ = label_font();
    const int x = static_cast<int>(layout.cb_width) + 5;
    draw_text(bar, x, 5, core::format_general(vmax, 3), {255, 255, 255}, *label_font_);
    draw_text(bar, x, static_cast<int>(layout.h_bucket) - 50, core::format_general(vmin, 3), {255, 255, 255},
              *label_font_);
  } catch (const core::Error& e) {
    // The bar is kept with whatever labels were drawn.
    std::cout << "Warning: Could not add colorbar text labels: " << e.what() << std::endl;
  }
  auto shared = std::make_shared<const core::HostArray>(std::move(bar));
  cbar_cache_.emplace(key, shared);
  return shared;
}

void ZORVInteractiveViewer::display_cropped_image(const core::HostArray& image) {
  const auto canvas_w = static_cast<std::int64_t>(root.get_double(root.call({"winfo", "width", main_canvas})));
  const auto canvas_h = static_cast<std::int64_t>(root.get_double(root.call({"winfo", "height", main_canvas})));
  const render::Placement p = render::placement(canvas_w, canvas_h, static_cast<std::int64_t>(image.dim(1)),
                                                static_cast<std::int64_t>(image.dim(0)));
  const core::HostArray resized = resize_bilinear(image, p.width, p.height);
  const std::string photo = root.call({"image", "create", "photo"});
  try {
    put_photo(root, photo, resized);
    const std::string x = std::to_string(p.offset_x), y = std::to_string(p.offset_y);
    if (!canvas_image_id) {
      canvas_image_id =
          root.call({main_canvas, "create", "image", x, y, "-image", photo, "-anchor", "nw"});
    } else {
      root.call({main_canvas, "itemconfigure", *canvas_image_id, "-image", photo});
      root.call({main_canvas, "coords", *canvas_image_id, x, y});
    }
  } catch (...) {
    root.call({"image", "delete", photo});
    throw;
  }
  // The canvas item shows the new photo now: the old one is released, so
  // the viewer holds one photo however many frames it shows.
  if (tk_image_ref && *tk_image_ref != photo) root.call({"image", "delete", *tk_image_ref});
  tk_image_ref = photo;
  img_scale = p.scale;
  img_offset_x = static_cast<double>(p.offset_x);
  img_offset_y = static_cast<double>(p.offset_y);
}

}  // namespace zorvkit::viewer
