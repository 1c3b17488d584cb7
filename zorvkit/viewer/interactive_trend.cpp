// The trend window: a picked pixel's decoded series drawn on a Tk canvas
// from the chart that trend_chart lays out.
#include <cmath>

#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/viewer/interactive.hpp"
#include "zorvkit/viewer/trend_chart.hpp"

namespace zorvkit::viewer {
namespace {

// Tk takes its words as text, so the coordinates and widths drawn below pass through here and keep
// two decimals: 7.126 becomes "7.13".
std::string num(double v) { return core::format_fixed(v, 2); }

// The grid's grey (#b0b0b0) at opacity 0.5 over the white plot.
constexpr const char* kGridColour = "#d8d8d8";

}  // namespace

// Builds the text measurer that the chart layout uses before any window exists. It measures in the
// label font, the one the tick and legend texts are later drawn in, so the space laid out matches
// the text. The width function keeps a reference to the interpreter, which must outlive the
// returned measure; the font name is copied into it because the local goes away. The line height
// is asked for once, here.
trend::TextMeasure trend_text_measure(TkInterp& tk) {
  const std::string font = trend::chart_font(trend::kLabelPoints);
  trend::TextMeasure measure;
  // "-displayof" first, so a text that starts with a hyphen is never read
  // as an option.
  measure.width = [&tk, font](const std::string& text) {
    return tk.get_double(tk.call({"font", "measure", font, "-displayof", ".", text}));
  };
  measure.line_height = tk.get_double(tk.call({"font", "metrics", font, "-displayof", ".", "-linespace"}));
  return measure;
}

// Decodes the pixel's series and passes it on to show_trend_chart. Throws when no container is
// open.
void ZORVInteractiveViewer::popup_trend_window(std::int64_t row, std::int64_t col) {
  MultiChunkReaderShim* facade = reader ? reader->facade() : nullptr;
  if (!facade) throw core::RuntimeError("no container is open");
  const core::HostArray series = facade->reconstruct_pixel_series(row, col);
  std::optional<core::HostArray> mask;
  // The mask series is read only when the mask switch is on and the container has a mask volume;
  // otherwise trend_series gets an empty optional.
  if (apply_mask->get_bool() && facade->mask_vol()) mask = facade->get_pixel_mask_series(row, col);
  show_trend_chart(row, col, trend::trend_series(series, mask));
}

// Lays out the chart, opens a window for it and returns the path of the canvas drawn in it. The
// band choice and the current-time switch are read once, at the call.
std::string ZORVInteractiveViewer::show_trend_chart(std::int64_t row, std::int64_t col, const core::HostArray& vals_obs) {
  const std::string band_choice = ts_band_var->get();
  const bool show_current = show_current_time_on_ts->get_bool();
  // The chart is laid out before its window exists, and a window whose
  // drawing fails goes again: no window stands without its chart.
  const trend::TrendChart chart = trend::build_trend_chart(row, col, obs_datetimes, vals_obs, band_choice, C,
                                                          show_current, current_dt, trend_text_measure(root));
  // The counter moves on even when drawing fails later, so a number is not used twice: trend0,
  // then trend1.
  const std::string win = child("trend" + std::to_string(next_trend_window_++));
  root.call({"toplevel", win});
  try {
    root.call({"wm", "title", win, chart.window_title});
    return draw_trend_chart(win, chart);
  } catch (...) {
    // Destroying the window can itself fail. Without this inner try, that failure would replace
    // the drawing error that the throw below passes on.
    try {
      root.call({"destroy", win});
    } catch (const TkError&) {
      // The window went with the display; the drawing error is the one to tell.
    }
    throw;
  }
}

// Draws the chart in stacking order, since Tk puts later canvas items above earlier ones: grid,
// data, current date, white margins, frame, ticks and titles, legend. Moving the margins later
// would cover the labels; moving them earlier would let data spill over the axes.
std::string ZORVInteractiveViewer::draw_trend_chart(const std::string& win, const trend::TrendChart& chart) {
  const std::string cv = win + ".canvas";
  root.call({"canvas", cv, "-width", num(trend::kFigureWidth), "-height", num(trend::kFigureHeight), "-background",
             "white", "-highlightthickness", "0"});
  const auto& a = chart.area;
  // Takes the words by value, so the prefix is added to the lambda's own copy.
  auto line = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {cv, "create", "line"});
    root.call(words);
  };
  // Grid, dashed, under the data.
  for (const auto& t : chart.x_ticks) {
    const double x = chart.x_pixel(t.value);
    line({num(x), num(a.top), num(x), num(a.bottom), "-fill", kGridColour, "-dash", "4 3"});
  }
  for (const auto& t : chart.y_ticks) {
    const double y = chart.y_pixel(t.value);
    line({num(a.left), num(y), num(a.right), num(y), "-fill", kGridColour, "-dash", "4 3"});
  }
  const std::string line_width = num(trend::points_to_pixels(1.2));
  const double radius = trend::points_to_pixels(4.0) / 2.0;
  auto marker = [&](double x, double y, const std::string& colour) {
    root.call({cv, "create", "oval", num(x - radius), num(y - radius), num(x + radius), num(y + radius), "-fill",
               colour, "-outline", colour});
  };
  for (const auto& e : chart.entries) {
    for (const auto& run : chart.segments(e)) {
      // A run is a flat list of x, y pairs, and a Tk line needs two points, hence four numbers. A
      // run of {10, 20} gets one marker and no line; {10, 20, 30, 40} gets a line and two markers.
      if (run.size() >= 4) {
        std::vector<std::string> coords;
        for (double v : run) coords.push_back(num(v));
        coords.insert(coords.end(), {"-fill", e.colour, "-width", line_width});
        line(coords);
      }
      // Written as i + 1 < size because size() - 1 would wrap round on an empty run.
      for (std::size_t i = 0; i + 1 < run.size(); i += 2) marker(run[i], run[i + 1], e.colour);
    }
  }
  if (chart.current_date) {
    const double x = chart.x_pixel(*chart.current_date);
    line({num(x), num(a.top), num(x), num(a.bottom), "-fill", chart.current_colour, "-width",
          num(trend::points_to_pixels(1.5)), "-dash", "6 4"});
  }
  // The canvas does not clip: white margins hide what lies outside the axes.
  const std::string fw = num(trend::kFigureWidth), fh = num(trend::kFigureHeight);
  for (const auto& r : {std::array<std::string, 4>{"0", "0", fw, num(a.top)},
                        std::array<std::string, 4>{"0", num(a.bottom), fw, fh},
                        std::array<std::string, 4>{"0", "0", num(a.left), fh},
                        std::array<std::string, 4>{num(a.right), "0", fw, fh}}) {
    root.call({cv, "create", "rectangle", r[0], r[1], r[2], r[3], "-fill", "white", "-outline", ""});
  }
  // Drawn after the margins, which would otherwise cover the outer half of its stroke. It has no
  // fill, so the data stays visible.
  root.call({cv, "create", "rectangle", num(a.left), num(a.top), num(a.right), num(a.bottom), "-outline", "black"});
  const std::string tick_font = trend::chart_font(trend::kLabelPoints);
  for (const auto& t : chart.x_ticks) {
    const double x = chart.x_pixel(t.value);
    // Ticks reach 5 pixels out of the plot and labels start at 8, which leaves a gap of 3.
    line({num(x), num(a.bottom), num(x), num(a.bottom + 5), "-fill", "black"});
    // Date labels turned about their right ends, which sit under the ticks.
    root.call({cv, "create", "text", num(x), num(a.bottom + 8), "-text", t.label, "-anchor", "ne", "-angle",
               num(trend::kDateLabelAngle), "-font", tick_font, "-tags", "date_label"});
  }
  for (const auto& t : chart.y_ticks) {
    const double y = chart.y_pixel(t.value);
    line({num(a.left - 5), num(y), num(a.left), num(y), "-fill", "black"});
    root.call({cv, "create", "text", num(a.left - 8), num(y), "-text", t.label, "-anchor", "e", "-font", tick_font,
               "-tags", "value_label"});
  }
  // Centred on the plot's height: with top 50 and bottom 450 it sits at y 250.
  root.call({cv, "create", "text", num(a.left - 75), num((a.top + a.bottom) / 2), "-text", chart.y_label, "-angle",
             "90", "-font", trend::chart_font(14.0)});
  root.call({cv, "create", "text", num((a.left + a.right) / 2), num(a.top - 18), "-text", chart.title, "-font",
             trend::chart_font(16.0, true)});
  if (chart.legend) {
    const auto& lg = *chart.legend;
    root.call({cv, "create", "rectangle", num(lg.box.left), num(lg.box.top), num(lg.box.right), num(lg.box.bottom),
               "-fill", "white", "-outline", "#cccccc", "-tags", "legend_box"});
    // Labels, slots, colours and dash flags are parallel lists, so each must have an entry for
    // every label.
    for (std::size_t i = 0; i < lg.labels.size(); ++i) {
      const trend::LegendSlot& slot = lg.slots[i];
      std::vector<std::string> words{num(slot.x), num(slot.y), num(slot.x_end), num(slot.y), "-fill",
                                     lg.colours[i], "-width", line_width};
      if (lg.dashed[i]) words.insert(words.end(), {"-dash", "6 4"});
      line(words);
      // Solid entries get a marker halfway along their sample, as the data lines have: from x 100
      // to 130 it sits at 115. Dashed ones get none, like the current-date line.
      if (!lg.dashed[i]) marker((slot.x + slot.x_end) / 2.0, slot.y, lg.colours[i]);
      root.call({cv, "create", "text", num(slot.text.left), num(slot.y), "-text", lg.labels[i], "-anchor", "w",
                 "-font", tick_font, "-tags", "legend_text"});
    }
  }
  // Packed last, so the canvas takes its place in the window only once all its items exist.
  root.call({"pack", cv, "-fill", "both", "-expand", "1"});
  return cv;
}

}  // namespace zorvkit::viewer
