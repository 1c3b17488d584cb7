// Frame rendering and display of the viewer.
#include <chrono>
#include <cmath>
#include <iostream>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/local_time.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/viewer/colormaps.hpp"
#include "zorvkit/viewer/interactive.hpp"
#include "zorvkit/viewer/interactive_render.hpp"

namespace zorvkit::viewer {

namespace {

double monotonic_seconds() {
  // A steady clock does not jump when the system time is changed. Its zero is arbitrary, so only
  // differences between two readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A date stamp of the metadata (`global_start_date` or `global_end_date`).
core::DateTime meta_date(const core::Json& meta, const char* key) {
  if (!meta.contains(key)) throw core::KeyError(core::quote(key));
  const core::Json& value = meta[key];
  if (!value.is_string()) {
    throw core::TypeError(std::string(key) + " must be date text, got " + core::to_text(value));
  }
  return naive_iso(value.get<std::string>());
}

// The overview's values at rows x cols, every band: (rows, cols, C).
core::HostArray sample_overview(const core::HostArray& overview, const std::vector<std::int64_t>& rows,
                                const std::vector<std::int64_t>& cols) {
  const std::size_t ow = overview.dim(1), bands = overview.dim(2);
  // May start uninitialized because the loops below write each of its rows x cols x bands values
  // once.
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {rows.size(), cols.size(), bands});
  const auto src = overview.span<const float>();
  auto dst = out.span<float>();
  std::size_t at = 0;
  for (const std::int64_t r : rows) {
    for (const std::int64_t c : cols) {
      // Values lie row by row with the bands of a pixel together. In an overview 100 columns wide
      // with 3 bands, row 2 and column 5 start at (2 x 100 + 5) x 3 = 615. Rows and columns must
      // lie inside the overview, as they are not tested here.
      const std::size_t from = (static_cast<std::size_t>(r) * ow + static_cast<std::size_t>(c)) * bands;
      for (std::size_t b = 0; b < bands; ++b) dst[at++] = src[from + b];
    }
  }
  return out;
}

}  // namespace

// Only notes the start time and the day. Nothing shows until busy_status finds that
// busy_after_seconds have passed, so a quick frame never flashes a busy cursor.
void ZORVInteractiveViewer::busy_begin(std::string day) {
  busy_.open = true;
  busy_.held = false;
  busy_.started = monotonic_seconds();
  busy_.day = std::move(day);
}

void ZORVInteractiveViewer::busy_progress(std::int64_t done, std::int64_t total) {
  busy_status("Decoding " + busy_.day + ": chunk " + std::to_string(done) + " of " + std::to_string(total));
}

void ZORVInteractiveViewer::busy_status(const std::string& text) {
  // The time is tested on each report, so the hold begins with the first report after the delay,
  // and the held flag keeps it from being made twice.
  if (!busy_.held && monotonic_seconds() - busy_.started >= busy_after_seconds) {
    root.call({"tk", "busy", "hold", ".", "-cursor", "watch"});
    // Set as soon as the hold exists: if creating the text below throws, busy_end still knows
    // there is a hold to release.
    busy_.held = true;
    // The text is anchored by its lower left corner, ten pixels in from the left and ten above the
    // bottom. A canvas lower than ten pixels gets position 0.
    const double height = root.get_double(root.call({"winfo", "height", main_canvas}));
    root.call({main_canvas, "create", "text", "10", core::float_repr(std::max(height - 10.0, 0.0)), "-anchor",
               "sw", "-fill", "white", "-tags", "busy"});
  }
  // Before the delay is over no text is written and the event loop is not run.
  if (!busy_.held) return;
  root.call({main_canvas, "itemconfigure", "busy", "-text", text});
  // Repaints, resizes and shows the text; input waits under the busy
  // window, and commands that slip past it return at once.
  root.update();
}

// Must not throw, so Tk errors are swallowed inside. The state is reset whether or not the hold
// could be released, which leaves the next decode a clean start.
void ZORVInteractiveViewer::busy_end() noexcept {
  if (busy_.held) {
    try {
      root.call({"tk", "busy", "forget", "."});
      root.call({main_canvas, "delete", "busy"});
    } catch (const std::exception&) {
      // The window is gone: nothing is left to release.
    }
  }
  busy_ = BusyState{};
  // A requested close is carried out only here, after the hold is released and the state reset.
  // The flag is cleared first so that the request acts once.
  if (close_requested_) {
    close_requested_ = false;
    root.quit();
  }
}

// Collects the viewer's state into a request, lets plan_frame choose what to read, then takes the
// values from the overview or the decoder, marks the missing pixels, colours the result and puts
// it on the canvas. Errors pass through to show_frame, which reports them.
void ZORVInteractiveViewer::render_image_fast() {
  if (!is_loaded || !current_dt || !reader) return;
  MultiChunkReaderShim* facade = reader->facade();
  if (facade == nullptr) return;
  const std::string mode = display_mode->get();
  const core::Json& dm = facade->dataset_meta();

  render::FrameRequest request;
  request.current_dt = *current_dt;
  // Made by the same conversion as the observation times below, so the two can be compared.
  request.current_seconds = core::local_timestamp(*current_dt);
  request.global_start = meta_date(dm, "global_start_date");
  request.global_end = meta_date(dm, "global_end_date");
  request.obs_seconds = observation_seconds();
  request.cropped_region = cropped_region;
  request.width = W;
  request.height = H;
  request.max_render_dim = max_render_dim;
  if (overview_) {
    // Given as (rows, columns), while image_dims_ and render_dims_ hold the width first. Stays
    // unset when the container has no usable overview.
    request.overview_dims = std::pair<std::int64_t, std::int64_t>{static_cast<std::int64_t>(overview_->array.dim(0)),
                                                                  static_cast<std::int64_t>(overview_->array.dim(1))};
  }
  request.mask_switch = apply_mask->get_bool();
  request.has_mask = has_mask;
  request.external_mask = external_mask_bool.has_value();
  request.has_residuals = facade->has_residuals();
  const render::FramePlan plan = render::plan_frame(request);
  // The extent, size and cell lists are kept for view_mapping. They must come from the same plan
  // as the picture shown, or a crop or a pick would land on other cells than those under the
  // pointer.
  render_extent_ = plan.extent;
  render_dims_ = {plan.render_w, plan.render_h};
  render_cols_ = plan.shown_cols;
  render_rows_ = plan.shown_rows;

  core::HostArray vals;
  std::optional<core::HostArray> nodata_dec;
  if (plan.use_overview) {
    // No chunk is decoded on this path, so it needs no busy display.
    vals = sample_overview(overview_->array, plan.overview_rows, plan.overview_cols);
  } else {
    // Lives only for this block, so it ends before the colouring below, and also when the decode
    // throws.
    const BusyScope busy(*this, current_dt->strftime("%Y-%m-%d"));
    RenderOptions options;
    options.apply_mask = plan.facade_apply_mask;
    options.add_residuals = plan.add_residuals;
    // Each report goes through busy_status, which may run the Tk event loop. Event handlers can
    // therefore run in the middle of a decode.
    options.after_chunk = [this](std::int64_t done, std::int64_t total) { busy_progress(done, total); };
    vals = facade->render_decimated_window(plan.t_norm, plan.t_idx, plan.rows, plan.cols, options);
  }
  const auto rh = static_cast<std::size_t>(plan.render_h), rw = static_cast<std::size_t>(plan.render_w);
  // The external mask has the size of the whole image while the values cover only the planned rows
  // and columns, so the mask is sampled at those same cells.
  if (plan.nodata == render::NodataSource::kExternalMask) {
    std::vector<std::uint8_t> flags(rh * rw);
    const auto valid = external_mask_bool->span<const std::uint8_t>();
    for (std::size_t i = 0; i < rh; ++i) {
      for (std::size_t j = 0; j < rw; ++j) {
        // The result marks missing pixels, the reverse of the mask's own meaning, hence the
        // comparison with 0. With W = 1000, row 2 and column 30 read flag 2030.
        flags[i * rw + j] = valid[static_cast<std::size_t>(plan.rows[i] * W + plan.cols[j])] == 0;
      }
    }
    nodata_dec = core::HostArray::from_bools({rh, rw}, std::move(flags));
  } else if (plan.nodata == render::NodataSource::kNonFinite) {
    const std::size_t bands = vals.dim(2);
    const auto v = vals.span<const float>();
    std::vector<std::uint8_t> flags(rh * rw, 0);
    for (std::size_t p = 0; p < rh * rw; ++p) {
      for (std::size_t b = 0; b < bands; ++b) {
        // One NaN or infinite band is enough to mark the whole pixel. With 3 bands, pixel 4 looks
        // at values 12 to 14 and stops at the first that is not finite.
        if (!std::isfinite(v[p * bands + b])) {
          flags[p] = 1;
          break;
        }
      }
    }
    nodata_dec = core::HostArray::from_bools({rh, rw}, std::move(flags));
  }
  core::HostArray image = render_composite_image(vals, mode, nodata_dec, plan.render_h, plan.render_w);
  // Set only once a picture exists; on_canvas_release takes it as the sign that there is something
  // to crop.
  cached_view_img = image;
  display_cropped_image(image);
}

// Draws the current date and turns a failure into a message on the canvas, so callers need no
// handling of their own for a frame that cannot be read.
void ZORVInteractiveViewer::show_frame() {
  // A new view replaces what the canvas said of the last pick.
  clear_canvas_error(kPickErrorTag);
  try {
    render_image_fast();
  } catch (const std::exception& e) {
    print_error(e);
    // The picture of another date must not stand under this date's label.
    if (canvas_image_id) root.call({main_canvas, "delete", *canvas_image_id});
    // The photo is a separate Tk object that deleting the canvas item does not free. Both ids are
    // then cleared, so the next frame creates a new item and does not configure one that is gone.
    if (tk_image_ref) root.call({"image", "delete", *tk_image_ref});
    canvas_image_id.reset();
    tk_image_ref.reset();
    cached_view_img.reset();
    const std::string day = current_dt ? current_dt->strftime("%Y-%m-%d") : std::string("this date");
    show_canvas_error(kFrameErrorTag, "Cannot show " + day + ":\n" + e.what());
    // Moving the slider across several dates that fail with the same text opens a single box; the
    // message on the canvas is renewed for each.
    box_error_once(e.what());
    return;
  }
  // A frame that drew removes the message left by one that did not.
  clear_canvas_error(kFrameErrorTag);
}

void ZORVInteractiveViewer::show_canvas_error(const std::string& tag, const std::string& text) {
  // Drawing the same tag again replaces the old message instead of stacking a second one on it.
  clear_canvas_error(tag);
  const double width = root.get_double(root.call({"winfo", "width", main_canvas}));
  const double height = root.get_double(root.call({"winfo", "height", main_canvas}));
  // Centred, with lines wrapped at 40 pixels less than the canvas: 760 on a canvas of 800. The
  // minimum of 100 keeps the text from wrapping at nothing on a very narrow one.
  root.call({main_canvas, "create", "text", core::float_repr(width / 2.0), core::float_repr(height / 2.0), "-text",
             text, "-fill", "white", "-justify", "center", "-width", core::float_repr(std::max(width - 40.0, 100.0)),
             "-tags", tag});
  // The canvas's own colour behind the text keeps it readable over a
  // picture; the text is the only item under `tag`.
  const std::vector<std::string> box = root.split_list(root.call({main_canvas, "bbox", tag}));
  // Tk answers with an empty list when no item carries the tag, and then there is nothing to put a
  // backdrop behind.
  if (box.size() != 4) return;
  const auto at = [&](std::size_t i, double pad) { return core::float_repr(root.get_double(box[i]) + pad); };
  // A text box of 100 200 300 240 gives a rectangle of 92 194 308 246. It gets a tag of its own,
  // so that the first tag still names the text alone.
  root.call({main_canvas, "create", "rectangle", at(0, -8.0), at(1, -6.0), at(2, 8.0), at(3, 6.0), "-fill",
             root.call({main_canvas, "cget", "-background"}), "-outline", "", "-tags", tag + "_backdrop"});
  // Tk puts a new item on top, so the rectangle just made covers the text until the text is
  // raised.
  root.call({main_canvas, "raise", tag});
}

void ZORVInteractiveViewer::clear_canvas_error(const std::string& tag) {
  // Deleting a tag that no item carries does nothing in Tk, so this may be called when no message
  // is shown.
  root.call({main_canvas, "delete", tag, tag + "_backdrop"});
}

void ZORVInteractiveViewer::box_error_once(const std::string& message) {
  // Only the last message is remembered: the same text twice in a row opens one box, while A, B, A
  // opens three.
  if (boxed_error_ == message) return;
  // Stored before the box opens, so the same error raised while the box is up does not open a
  // second.
  boxed_error_ = message;
  prompts->show_error("Error", message);
}

// Keeps the order of obs_datetimes, so an index found in this list is valid for both. step_time
// relies on that.
std::vector<double> ZORVInteractiveViewer::observation_seconds() const {
  std::vector<double> out;
  out.reserve(obs_datetimes.size());
  for (const core::DateTime& dt : obs_datetimes) out.push_back(core::local_timestamp(dt));
  return out;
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
  // The mode is tested before any work, so an unknown name fails the same way whatever the frame
  // holds.
  if (mode != "RGB" && mode != "NDVI") throw core::ValueError("Unknown mode " + mode);
  const core::HostArray frame = render::as_bands(vals);
  const core::HostArray* nodata = nodata_dec ? &*nodata_dec : nullptr;
  const std::size_t c = frame.dim(2);
  if (mode == "NDVI") {
    // NDVI needs two bands. A single-band frame is sent through the RGB path, where it is drawn
    // grey.
    if (c < 2) return render_composite_image(vals, "RGB", nodata_dec, render_H, render_W);
    const core::HostArray ndvi = render::ndvi_band(frame, nodata);
    // The index lies between -1 and 1 by its definition, so the range is fixed and a colour means
    // the same value on every date.
    return show_colorbar->get_bool() ? render_with_colorbar(ndvi, "RdYlGn", -1.0, 1.0)
                                     : render_without_colorbar(ndvi, "RdYlGn", -1.0, 1.0);
  }
  // Fewer than three bands cannot fill red, green and blue, so this returns before the band choice
  // and the stretch are read.
  if (c < 3) return render::grey_image(frame, nodata);
  const std::vector<std::int64_t> bands = bands_idx ? *bands_idx : std::vector<std::int64_t>{};
  const std::string stretch = stretch_mode->get();
  if (stretch == "None") return render::rgb_image(frame, bands, std::nullopt, nodata);
  // The bounds are computed once and then kept, so later dates are drawn on the same scale and can
  // be compared by eye. load_model and on_apply_mask_changed clear them.
  if (!global_vmax || !global_vmin) {
    const std::vector<float> sample = stretch_sample(render::composite_sample(frame, bands, nodata), 3);
    // A frame without a usable pixel gives no sample. The bounds stay unset, this frame is drawn
    // with 0 to 1, and the next one tries again.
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
  // Settles the final limits from the band and whichever of the two were given, so the colouring
  // below always has both.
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
  // The switch is tested here too, so a caller that did not look at it gets the plain image and no
  // strip is built.
  if (!show_colorbar->get_bool()) return plain;
  // The strip gets the same limits as the colouring above, so its labels agree with the colours of
  // the picture.
  const auto bar = get_cached_colorbar(cmap_name, lo, hi, static_cast<std::int64_t>(band.dim(0)));
  return render::compose_with_bar(plain, *bar);
}

std::shared_ptr<const core::HostArray> ZORVInteractiveViewer::get_cached_colorbar(const std::string& cmap_name,
                                                                                  double vmin, double vmax,
                                                                                  std::int64_t height) {
  const render::ColorbarLayout layout = render::colorbar_layout(height);
  // The key holds the layout's height bucket and not the height asked for, so frames whose heights
  // fall in one bucket share a strip.
  const auto key = std::make_tuple(cmap_name, vmin, vmax, layout.h_bucket);
  if (const auto it = cbar_cache_.find(key); it != cbar_cache_.end()) return it->second;
  // A failed lookup caches nothing.
  const Colormap& cmap = colormap(cmap_name);
  core::HostArray bar = render::colorbar_strip(cmap, layout);
  try {
    // The font is loaded for the first strip that needs it and kept. If loading fails it stays
    // unset, and the next new strip tries again.
    if (!label_font_) label_font_ = label_font();
    const int x = static_cast<int>(layout.cb_width) + 5;
    draw_text(bar, x, 5, core::format_general(vmax, 3), {255, 255, 255}, *label_font_);
    // The lower limit is written 50 pixels above the foot of the strip: at 462 for a bucket of
    // 512.
    draw_text(bar, x, static_cast<int>(layout.h_bucket) - 50, core::format_general(vmin, 3), {255, 255, 255},
              *label_font_);
  } catch (const core::Error& e) {
    // The bar is kept with whatever labels were drawn.
    std::cout << "Warning: Could not add colorbar text labels: " << e.what() << std::endl;
  }
  auto shared = std::make_shared<const core::HostArray>(std::move(bar));
  cbar_cache_.emplace(key, shared);
  // Callers share the cached strip; its const type keeps them from drawing on it.
  return shared;
}

void ZORVInteractiveViewer::display_cropped_image(const core::HostArray& image) {
  // The canvas size is asked for on every call, which is why on_window_resize only has to show the
  // frame again.
  const auto canvas_w = static_cast<std::int64_t>(root.get_double(root.call({"winfo", "width", main_canvas})));
  const auto canvas_h = static_cast<std::int64_t>(root.get_double(root.call({"winfo", "height", main_canvas})));
  // The array is stored rows first, so the width is dim(1) and the height is dim(0).
  const render::Placement p = render::placement(canvas_w, canvas_h, static_cast<std::int64_t>(image.dim(1)),
                                                static_cast<std::int64_t>(image.dim(0)));
  const core::HostArray resized = resize_bilinear(image, p.width, p.height, p.scale);
  const std::string photo = root.call({"image", "create", "photo"});
  try {
    put_photo(root, photo, resized);
    const std::string x = std::to_string(p.offset_x), y = std::to_string(p.offset_y);
    // The first frame creates the canvas item and later ones reuse it. Reuse keeps its place in
    // the stacking order, so items drawn over the picture stay on top.
    if (!canvas_image_id) {
      canvas_image_id =
          root.call({main_canvas, "create", "image", x, y, "-image", photo, "-anchor", "nw"});
    } else {
      root.call({main_canvas, "itemconfigure", *canvas_image_id, "-image", photo});
      root.call({main_canvas, "coords", *canvas_image_id, x, y});
    }
  } catch (...) {
    // Tk keeps a photo until it is deleted by name, so one that could not be placed has to be
    // released here or it would stay for good.
    root.call({"image", "delete", photo});
    throw;
  }
  // The canvas item shows the new photo now: the old one is released, so
  // the viewer holds one photo however many frames it shows.
  if (tk_image_ref && *tk_image_ref != photo) root.call({"image", "delete", *tk_image_ref});
  tk_image_ref = photo;
  // The placement is stored only after the picture is in place. The offsets are its upper left
  // corner, matching the "nw" anchor, and the size is that of the unscaled image with any colour
  // bar, which is what cell_along works with.
  img_scale = p.scale;
  image_dims_ = {static_cast<std::int64_t>(image.dim(1)), static_cast<std::int64_t>(image.dim(0))};
  img_offset_x = static_cast<double>(p.offset_x);
  img_offset_y = static_cast<double>(p.offset_y);
}

}  // namespace zorvkit::viewer
