// Test access to the viewer's private members (GUI tests only).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/spread.hpp"
#include "zorvkit/viewer/interactive.hpp"

namespace zorvkit::viewer {

// Static forwarders that hold no state of their own: each call acts on the viewer passed in, so
// changes last in that viewer between calls. The viewer has to name this struct as a friend for
// the private names to compile; renaming one of those members means changing it here as well.
struct ZORVInteractiveViewerTestPeer {
  static void reset_app_state(ZORVInteractiveViewer& v) { v.reset_app_state(); }
  static void sync_crop_btn(ZORVInteractiveViewer& v) { v.sync_crop_btn(); }
  static void set_probe(ZORVInteractiveViewer& v, std::function<void(std::string_view)> probe) {
    v.command_probe_ = std::move(probe);
  }
  // This and the next two return references into the viewer, so they show later changes and must
  // not outlive it.
  static const std::string& disp_combo(const ZORVInteractiveViewer& v) { return v.disp_combo_; }
  static const std::string& stretch_combo(const ZORVInteractiveViewer& v) { return v.stretch_combo_; }
  static const std::vector<std::string>& commands(const ZORVInteractiveViewer& v) { return v.commands_; }
  static core::HostArray render_composite_image(ZORVInteractiveViewer& v, const core::HostArray& vals,
                                                const std::string& mode,
                                                const std::optional<core::HostArray>& nodata) {
    // Height and width come from the values' first two dimensions: a 40 x 60 array passes h = 40
    // and w = 60.
    const auto h = static_cast<std::int64_t>(vals.dim(0)), w = static_cast<std::int64_t>(vals.dim(1));
    return v.render_composite_image(vals, mode, nodata, h, w);
  }
  static core::HostArray render_with_colorbar(ZORVInteractiveViewer& v, const core::HostArray& arr,
                                              const std::string& cmap, std::optional<double> lo,
                                              std::optional<double> hi) {
    return v.render_with_colorbar(arr, cmap, lo, hi);
  }
  static core::HostArray render_without_colorbar(ZORVInteractiveViewer& v, const core::HostArray& arr,
                                                 const std::string& cmap, std::optional<double> lo,
                                                 std::optional<double> hi) {
    return v.render_without_colorbar(arr, cmap, lo, hi);
  }
  static std::shared_ptr<const core::HostArray> colorbar(ZORVInteractiveViewer& v, const std::string& cmap,
                                                         double lo, double hi, std::int64_t height) {
    return v.get_cached_colorbar(cmap, lo, hi, height);
  }
  // Reads the size only, so a test can compare counts around colorbar() calls.
  static std::size_t colorbar_entries(const ZORVInteractiveViewer& v) { return v.cbar_cache_.size(); }
  // The extent is first column, first row, end column, end row, with the ends exclusive; dims is
  // columns, then rows. Extent {10, 20, 50, 80} with dims {40, 60} spreads 40 columns over 10 to
  // 49 and 60 rows over 20 to 79. All four members are set together so that the cell lists match
  // the extent.
  static void set_render_extent(ZORVInteractiveViewer& v, std::array<std::int64_t, 4> extent,
                                std::array<std::int64_t, 2> dims) {
    v.render_extent_ = extent;
    v.render_dims_ = dims;
    // The cells a decoded render of that extent draws.
    v.render_cols_ = core::spread(dims[0], extent[0], extent[2] - 1);
    v.render_rows_ = core::spread(dims[1], extent[1], extent[3] - 1);
  }
  static navigation::ViewMapping view_mapping(const ZORVInteractiveViewer& v) { return v.view_mapping(); }
  static std::string show_trend_chart(ZORVInteractiveViewer& v, std::int64_t row, std::int64_t col,
                                      const core::HostArray& vals) {
    return v.show_trend_chart(row, col, vals);
  }
  static std::optional<std::string> gif_dialog(const ZORVInteractiveViewer& v) {
    // Without an open dialog there is nothing to dereference, so the result is empty.
    if (!v.gif_dialog_) return std::nullopt;
    return v.gif_dialog_->window;
  }
  static void set_label_font(ZORVInteractiveViewer& v, LabelFont font) { v.label_font_ = std::move(font); }
};

}  // namespace zorvkit::viewer
