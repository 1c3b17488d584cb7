// The settings and information dialogs under the private X server.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "testing/chunk_containers.hpp"
#include "testing/fake_cuda_devices.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/gui/gui.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_config.hpp"
#include "testing/viewer_containers.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/runtime_eval.hpp"
#include "zorvkit/reader/runtime_eval_internal.hpp"
#include "zorvkit/viewer/cuda_devices.hpp"
#include "zorvkit/viewer/viewer_test_peer.hpp"

namespace zorvkit::viewer {
namespace {

using Peer = ZORVInteractiveViewerTestPeer;
using Strings = std::vector<std::string>;

// The scripted prompts, also keeping the integer prompt's bounds and the
// last file dialog.
class Prompter final : public Prompts {
 public:
  // Receives each prompt the viewer raises, since every override below forwards to it. Tests queue
  // the expected kind, with an answer where needed, before triggering the prompt.
  zorvkit::testing::ScriptedPrompts script;
  // Neither this nor last_file_dialog is cleared between tests, so a test that reads one must
  // either trigger a prompt first or reset it.
  std::optional<IntegerPrompt> last_integer;
  std::optional<FileDialog> last_file_dialog;

  void show_info(const std::string& t, const std::string& m) override { script.show_info(t, m); }
  void show_warning(const std::string& t, const std::string& m) override { script.show_warning(t, m); }
  void show_error(const std::string& t, const std::string& m) override { script.show_error(t, m); }
  // The request is copied before the script answers, so a test can inspect its filters even when
  // the scripted answer is a cancel.
  std::optional<std::string> ask_open_filename(const FileDialog& d) override {
    last_file_dialog = d;
    return script.ask_open_filename(d);
  }
  std::optional<std::string> ask_save_filename(const FileDialog& d) override {
    last_file_dialog = d;
    return script.ask_save_filename(d);
  }
  std::optional<std::string> ask_directory(const std::string& t) override { return script.ask_directory(t); }
  std::optional<std::int64_t> ask_integer(const IntegerPrompt& p) override {
    last_integer = p;
    return script.ask_integer(p);
  }
};

// The interpreter, prompter and viewer are static and shared by a whole suite, while the fake
// runtime, its binding and the temporary directory are new for each test. Whatever a test changes
// on the viewer therefore reaches the next test unless TearDown or the test itself puts it back.
class Dialogs : public ::testing::Test {
 protected:
  // The interpreter comes first because the viewer is given a raw pointer to it. The final update
  // lets Tk work through its pending events before the first test looks at any window.
  static void SetUpTestSuite() {
    tk = std::make_unique<TkInterp>();
    prompts = std::make_shared<Prompter>();
    viewer = std::make_unique<ZORVInteractiveViewer>(tk.get(), "native_cpu", prompts);
    tk->update();
  }
  // The viewer goes before the interpreter it points to.
  static void TearDownTestSuite() {
    viewer.reset();
    tk.reset();
  }
  // The number of registered commands before the test body is the reference for TearDown's leak
  // check.
  void SetUp() override { baseline_commands_ = Peer::commands(*viewer).size(); }
  // Cleans up even after a failed assertion left dialogs open. Dialogs are destroyed before the
  // command count is compared, because their commands are expected to go with them.
  void TearDown() override {
    for (const std::string& d : dialogs()) tk->call({"destroy", d});
    close_file();
    // A closed dialog leaves none of its commands behind.
    EXPECT_EQ(Peer::commands(*viewer).size(), baseline_commands_);
    // Catches a scripted prompt that was expected but never raised.
    EXPECT_TRUE(prompts->script.exhausted());
    // close_file() leaves C alone, so it is put back here, and the adapter choice is reset because
    // it lives outside the viewer and would carry over into the next test.
    viewer->C = 0;
    reader::detail::reset_wgpu_adapter_choice();
  }

  // The open dialogs, oldest first.
  static Strings dialogs() {
    Strings out;
    for (const std::string& w : tk->split_list(tk->call({"winfo", "children", "."}))) {
      if (w.rfind(".zorv_dialog", 0) == 0) out.push_back(w);
    }
    // Shorter names sort first, so a name ending in 10 comes after one ending in 9, which plain
    // string order would reverse.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
  }
  // Returns a value, so it can't use a fatal assertion. With no dialog open it records a failure
  // and returns an empty string instead of calling back() on an empty vector.
  static std::string only_dialog() {
    const Strings open = dialogs();
    EXPECT_EQ(open.size(), 1u);
    return open.empty() ? std::string() : open.back();
  }
  static bool exists(const std::string& w) { return tk->call({"winfo", "exists", w}) == "1"; }
  // Splitting by Tcl list rules keeps an entry with a space, such as "Band 1", in one piece.
  static Strings list(const std::string& w, const std::string& option) {
    return tk->split_list(tk->call({w, "cget", option}));
  }
  // Asks for the children of the root item, whose id is the empty string, and flattens each row to
  // one string such as "0 | GPU A | 12.0 GB | 8.6", so a whole table can be compared at once.
  static Strings tree_rows(const std::string& tree) {
    Strings rows;
    for (const std::string& id : tk->split_list(tk->call({tree, "children", ""}))) {
      Strings cells = tk->split_list(tk->call({tree, "item", id, "-values"}));
      std::string joined;
      for (const std::string& c : cells) joined += (joined.empty() ? "" : " | ") + c;
      rows.push_back(joined);
    }
    return rows;
  }

  // Opens a one-chunk 2 x 3 x 4 x `bands` container in the viewer, with
  // `metrics` as its metrics.json when given.
  void open_file(std::int64_t bands, const std::optional<std::string>& metrics = std::nullopt) {
    // The counter belongs to the test instance, so the first file of a test is c1.zorv, a name the
    // model information test relies on.
    const auto path = dir_ / ("c" + std::to_string(++files_) + ".zorv");
    // One chunk covers the full 2 x 3 x 4 extent, and its n_bands is set to the same count that
    // goes into the container's metadata.
    zorvkit::testing::TestChunk chunk;
    chunk.core = {{0, 2}, {0, 3}, {0, 4}};
    chunk.model_config = zorvkit::testing::tiny_config();
    chunk.model_config["n_bands"] = bands;
    chunk.weights = {1.0f};
    zorvkit::testing::write_test_container(path, zorvkit::testing::test_meta(2, 3, 4, bands),
                                           reader::Manifest{}, {chunk});
    // The sidecar has to be in place before the dataset below opens the path.
    if (metrics) reader::put_sidecar(path, "metrics.json", *metrics);
    auto ds = std::make_shared<dataset::ZORVDataset>(path, "native_cpu");
    // Installs the reader and sets the loaded state by hand instead of going through load_model,
    // so a test gets an open file without depending on the loading path.
    viewer->reader = std::make_unique<ViewerReader>(std::make_unique<MultiChunkReaderShim>(ds));
    viewer->loaded_path = path.string();
    viewer->is_loaded = true;
    viewer->C = bands;
  }
  // Puts a fresh, empty reader in place, so viewer->reader is never left null. TearDown calls this
  // whether or not a file is open, so it has to work in both states.
  static void close_file() {
    viewer->reader->reset();
    viewer->reader = std::make_unique<ViewerReader>(std::make_unique<reader::ZORVReader>("native_cpu"));
    viewer->loaded_path.reset();
    viewer->is_loaded = false;
  }

  inline static std::unique_ptr<TkInterp> tk;
  inline static std::shared_ptr<Prompter> prompts;
  inline static std::unique_ptr<ZORVInteractiveViewer> viewer;
  // Declared before bind_, so it is built first and outlives the binding that points to it.
  zorvkit::testing::FakeNativeRuntime runtime_;
  native::ScopedRuntimeBinding bind_{&runtime_};
  zorvkit::testing::TempDir dir_;
  int files_ = 0;
  std::size_t baseline_commands_ = 0;
};

// Follows the dialog through Cancel, reopening with other band counts, and Apply. The entry and
// the combo boxes are tied to the viewer's variables, so edits count at once, whichever button
// closes the window.
TEST_F(Dialogs, TimeSeriesSettingsEditTheViewersVariables) {
  viewer->show_timeseries_settings_dialog();
  std::string dlg = only_dialog();
  EXPECT_EQ(tk->call({"wm", "title", dlg}), "TimeSeries Settings");
  EXPECT_EQ(tk->call({"wm", "transient", dlg}), ".");
  EXPECT_EQ(tk->call({"grab", "current"}), dlg);
  // C is still 0 here, which leaves "ALL" as the single choice.
  EXPECT_EQ(list(dlg + ".band.combo", "-values"), Strings{"ALL"});
  EXPECT_EQ(list(dlg + ".smooth.combo", "-values"), (Strings{"None", "Simple", "Savitzky-Golay"}));
  EXPECT_EQ(tk->call({dlg + ".help.text", "cget", "-text"}),
            "TimeSeries Settings:\n\n• Res (Days): Time interval for time series reconstruction.\n"
            "  0 = use original observation dates only.\n\n• Smooth: Smoothing method for time series.\n"
            "  - None: No smoothing\n  - Simple: Moving average\n  - Savitzky-Golay: Polynomial smoothing\n\n"
            "• TS Band: Band to display in time series chart.");
  tk->call({dlg + ".res.entry", "delete", "0", "end"});
  tk->call({dlg + ".res.entry", "insert", "0", "16"});
  tk->call({dlg + ".smooth.combo", "set", "Simple"});
  // Cancel closes the window and releases the grab but doesn't roll back: "16" and "Simple" are
  // expected in the viewer's variables afterwards.
  tk->call({dlg + ".buttons.cancel", "invoke"});
  EXPECT_FALSE(exists(dlg));
  EXPECT_EQ(tk->call({"grab", "current"}), "");
  EXPECT_EQ(viewer->res_var->get(), "16");
  EXPECT_EQ(viewer->smooth_method->get(), "Simple");

  // The list is "ALL" followed by one entry per band, so 3 bands give 4 entries and 12 give 13.
  // The resolution typed in the cancelled dialog above must still show each time.
  for (const std::int64_t bands : {3, 12}) {
    viewer->C = bands;
    viewer->show_timeseries_settings_dialog();
    dlg = only_dialog();
    const Strings values = list(dlg + ".band.combo", "-values");
    ASSERT_EQ(values.size(), static_cast<std::size_t>(bands + 1));
    EXPECT_EQ(values[1], "Band 1");
    EXPECT_EQ(values.back(), "Band " + std::to_string(bands));
    EXPECT_EQ(tk->call({dlg + ".res.entry", "get"}), "16");
    tk->call({dlg + ".band.combo", "set", "Band 2"});
    // Checked before Apply is pressed: the combo box alone has already written the variable.
    EXPECT_EQ(viewer->ts_band_var->get(), "Band 2");
    tk->call({dlg + ".buttons.apply", "invoke"});
    EXPECT_EQ(viewer->ts_band_var->get(), "Band 2");
  }
  viewer->show_timeseries_settings_dialog();  // reopening starts on "ALL" again
  EXPECT_EQ(viewer->ts_band_var->get(), "ALL");
  EXPECT_EQ(tk->call({only_dialog() + ".band.combo", "get"}), "ALL");
  // The viewer outlives this test, so the two variables edited above go back to the values other
  // tests start from.
  viewer->res_var->set("0");
  viewer->smooth_method->set("None");
}

TEST_F(Dialogs, ModelInfoWithoutAFileOnlyTellsSo) {
  // Queued before the call because the prompt is raised while show_model_info_dialog() runs.
  prompts->script.expect("info");
  viewer->show_model_info_dialog();
  EXPECT_EQ(prompts->script.calls().back().text, "No model loaded. Open a .zorv file first.");
  EXPECT_TRUE(dialogs().empty());
}

// Covers a file without metrics, where a note replaces the table, and then three metrics files
// that vary the row count and the pre-residual values.
TEST_F(Dialogs, ModelInfoLaysOutSummaryTableAndNotes) {
  open_file(2);  // no metrics.json
  viewer->show_model_info_dialog();
  std::string dlg = only_dialog();
  EXPECT_EQ(tk->call({"wm", "title", dlg}), "Model Info — Accuracy Metrics");
  EXPECT_EQ(tk->call({"wm", "minsize", dlg}), "600 300");
  EXPECT_EQ(tk->call({"grab", "current"}), dlg);
  // Without metrics.json the table isn't built at all, and the minimum height stays at the bare
  // 300.
  EXPECT_FALSE(exists(dlg + ".table"));
  EXPECT_EQ(tk->call({dlg + ".summary.k0", "cget", "-text"}), "File:");
  // The file's name without its directory, as numbered by open_file().
  EXPECT_EQ(tk->call({dlg + ".summary.v0", "cget", "-text"}), "c1.zorv");
  EXPECT_EQ(tk->call({dlg + ".summary.v2", "cget", "-text"}), "2 × 3 × 4 × 2");
  EXPECT_EQ(tk->call({dlg + ".summary.v7", "cget", "-text"}), "no");
  EXPECT_EQ(tk->call({dlg + ".summary.v6", "cget", "-text"}), "(per-chunk)");
  EXPECT_EQ(tk->call({dlg + ".note0", "cget", "-text"}),
            "No per-band quality metrics (metrics.json) stored in this file.");
  tk->call({dlg + ".close", "invoke"});
  EXPECT_FALSE(exists(dlg));
  // Returns the viewer to its empty state before the loop opens its own files.
  close_file();

  // Builds a metrics.json that exercises each cell format: 31.456 is rounded to 31.46, 0.5 is
  // padded to 0.5000, the string "x" passes through unchanged, 2500 gains a thousands separator,
  // and the metric left out of the record becomes a dash. Pre-residual data is given for B1 alone.
  auto bands_json = [](int n, bool pre_first) {
    std::string rows, pre;
    for (int i = 1; i <= n; ++i) {
      rows += std::string(i > 1 ? "," : "") + R"({"band": "B)" + std::to_string(i) +
              R"(", "psnr": 31.456, "rmse": 0.5, "mae": "x", "n_valid": 2500})";
    }
    if (pre_first) pre = R"(, "pre_residual": {"bands": [{"band": "B1", "rmse": 0.75}]})";
    return R"({"unit": "physical", "bands": [)" + rows + "]" + pre + "}";
  };
  struct Case {
    int rows;
    bool pre;
    const char* minsize;
    const char* height;
  };
  // The minimum height follows 300 plus 26 per row, counting at most 12 rows: 1 row gives 326, 2
  // give 352, and 13 give 300 + 12 * 26 = 612. The table's own height is the row count held
  // between 3 and 12. Pre-residual values widen the window from 600 to 820.
  const Case cases[] = {{1, false, "600 326", "3"}, {2, false, "600 352", "3"},
                        {13, true, "820 612", "12"}};
  for (const Case& c : cases) {
    open_file(2, bands_json(c.rows, c.pre));
    viewer->show_model_info_dialog();
    dlg = only_dialog();
    EXPECT_EQ(tk->call({"wm", "minsize", dlg}), c.minsize) << c.rows;
    const std::string tree = dlg + ".table.tree";
    EXPECT_EQ(tk->call({tree, "cget", "-height"}), c.height) << c.rows;
    // The column is wider with pre-residual data because a cell then holds two numbers, as in
    // "0.5000 (0.7500)".
    EXPECT_EQ(tk->call({tree, "column", "rmse", "-width"}), c.pre ? "150" : "90");
    EXPECT_EQ(tk->call({tree, "heading", "n_valid", "-text"}), "N valid");
    EXPECT_EQ(tk->call({dlg + ".table", "cget", "-text"}),
              c.pre ? "Per-band accuracy (physical units) — value = post-residual, (parens) = pre-residual"
                    : "Per-band accuracy (physical units)");
    const Strings rows = tree_rows(tree);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    EXPECT_EQ(rows[0], c.pre ? "B1 | 31.46 | 0.5000 (0.7500) | x | — | 2,500" : "B1 | 31.46 | 0.5000 | x | — | 2,500");
    // The last row has no parentheses even in the 13-row case, since B13 has no pre-residual
    // record.
    EXPECT_EQ(rows.back(), "B" + std::to_string(c.rows) + " | 31.46 | 0.5000 | x | — | 2,500");
    // The window must be gone before the next round, where only_dialog() expects exactly one.
    tk->call({"destroy", dlg});
    close_file();
  }
}

// Runs with no file loaded, so Apply changes the settings without a redraw and the cleared stretch
// bounds stay empty afterwards.
TEST_F(Dialogs, DisplaySettingsChooseModeAndBands) {
  struct Case {
    std::int64_t bands;
    Strings values;
    Strings initial;  // red, green, blue
    const char* red;  // set before Apply, or nullptr
    std::vector<std::int64_t> applied;
  };
  // Zero bands still offer "Band 1". With fewer than three bands the applied list holds the red
  // choice alone, so "Band 2" becomes {1}. With five bands all three channels are stored as
  // zero-based indices, so Bands 1, 3 and 2 become {0, 2, 1}.
  const Case cases[] = {
      {0, {"Band 1"}, {"Band 1", "Band 1", "Band 1"}, nullptr, {0}},
      {2, {"Band 1", "Band 2"}, {"Band 1", "Band 1", "Band 1"}, "Band 2", {1}},
      {5, {"Band 1", "Band 2", "Band 3", "Band 4", "Band 5"}, {"Band 1", "Band 3", "Band 2"}, nullptr, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    viewer->C = c.bands;
    // Differs from what the dialog is expected to open on: with five bands it shows Bands 1, 3 and
    // 2, so the starting selection isn't read from this stored list.
    viewer->bands_idx = std::vector<std::int64_t>{0, 3, 2};
    // Filled in so that the check after Apply can see them being cleared.
    viewer->global_vmin = 1.0;
    viewer->global_vmax = 2.0;
    viewer->show_display_settings_dialog();
    const std::string dlg = only_dialog();
    EXPECT_EQ(tk->call({"wm", "title", dlg}), "Display Settings");
    EXPECT_EQ(tk->call({"grab", "current"}), dlg);
    const std::string row = dlg + ".content.bands";
    EXPECT_EQ(list(row + ".r_combo", "-values"), c.values) << c.bands;
    EXPECT_EQ((Strings{tk->call({row + ".r_combo", "get"}), tk->call({row + ".g_combo", "get"}),
                       tk->call({row + ".b_combo", "get"})}),
              c.initial);
    // Changed through the widget, as a user would, to show that Apply reads the combo box and not
    // the starting value.
    if (c.red) tk->call({row + ".r_combo", "set", c.red});
    tk->call({dlg + ".buttons.apply", "invoke"});
    EXPECT_FALSE(exists(dlg));
    EXPECT_EQ(viewer->bands_idx, c.applied) << c.bands;
    EXPECT_FALSE(viewer->global_vmin.has_value());
    EXPECT_FALSE(viewer->global_vmax.has_value());
  }

  // NDVI keeps the bands; the mode radio buttons write display_mode at
  // once, and Cancel keeps what they wrote.
  viewer->show_display_settings_dialog();
  std::string dlg = only_dialog();
  tk->call({dlg + ".content.mode_NDVI", "invoke"});
  EXPECT_EQ(viewer->display_mode->get(), "NDVI");
  tk->call({dlg + ".buttons.apply", "invoke"});
  // Still the list applied by the five-band case above, because Apply in NDVI mode leaves it as it
  // was.
  EXPECT_EQ(viewer->bands_idx, (std::vector<std::int64_t>{0, 2, 1}));
  viewer->show_display_settings_dialog();
  dlg = only_dialog();
  tk->call({dlg + ".content.mode_RGB", "invoke"});
  tk->call({dlg + ".buttons.cancel", "invoke"});
  EXPECT_FALSE(exists(dlg));
  EXPECT_EQ(viewer->display_mode->get(), "RGB");
  EXPECT_EQ(viewer->bands_idx, (std::vector<std::int64_t>{0, 2, 1}));
  // Drops the selection so that later tests on the shared viewer start without one.
  viewer->bands_idx.reset();
}

// Through an opened container: Apply draws afresh with fresh stretch bounds,
// Cancel draws nothing, and the model information is the facade's.
TEST_F(Dialogs, SettingsOfAnOpenedContainer) {
  const auto path = dir_ / "opened.zorv";
  zorvkit::testing::write_viewer_container(path, zorvkit::testing::ViewerContainer{});
  {
    // Keeps what loading prints out of the test's output.
    zorvkit::testing::CaptureStream out(std::cout);
    viewer->load_model(path.string());
  }
  ASSERT_TRUE(viewer->is_loaded);
  ASSERT_TRUE(viewer->tk_image_ref.has_value());
  viewer->global_vmin = 1e9;  // bounds of bands drawn before
  viewer->global_vmax = 2e9;
  // Copied as a string, because the reference itself is replaced once Apply draws again.
  const std::string before = *viewer->tk_image_ref;
  viewer->show_display_settings_dialog();
  std::string dlg = only_dialog();
  // Selects by zero-based position, so 2 is the third band. Green and blue keep their starting
  // choices, which gives {2, 2, 1} below.
  tk->call({dlg + ".content.bands.r_combo", "current", "2"});
  {
    zorvkit::testing::CaptureStream out(std::cout);  // the stretch line of the render
    tk->call({dlg + ".buttons.apply", "invoke"});
  }
  EXPECT_EQ(viewer->bands_idx, (std::vector<std::int64_t>{2, 2, 1}));
  ASSERT_TRUE(viewer->global_vmin.has_value());
  // A value under the planted 1e9 shows that the bounds were worked out again from the drawn data
  // rather than reused.
  EXPECT_LT(*viewer->global_vmin, 1e9);
  EXPECT_NE(viewer->tk_image_ref, before);

  const std::string drawn = *viewer->tk_image_ref;
  viewer->show_display_settings_dialog();
  dlg = only_dialog();
  tk->call({dlg + ".content.mode_NDVI", "invoke"});
  tk->call({dlg + ".buttons.cancel", "invoke"});
  // The mode changes although the picture doesn't: the radio button writes the variable
  // immediately, and Cancel neither restores it nor draws.
  EXPECT_EQ(viewer->display_mode->get(), "NDVI");
  EXPECT_EQ(viewer->tk_image_ref, drawn);
  // Cancel left NDVI in the shared variable, so the test restores RGB itself.
  viewer->display_mode->set("RGB");

  viewer->show_model_info_dialog();
  dlg = only_dialog();
  EXPECT_EQ(tk->call({dlg + ".summary.v0", "cget", "-text"}), "opened.zorv");
  EXPECT_EQ(tk->call({dlg + ".summary.v2", "cget", "-text"}), "2 × 8 × 8 × 3");
  EXPECT_EQ(tk->call({dlg + ".summary.v6", "cget", "-text"}), "(per-chunk)");
  tk->call({dlg + ".close", "invoke"});
  viewer->bands_idx.reset();
}

// Adds control over the adapter list the runtime reports. The binding made here is nested inside
// the one held by Dialogs.
class WgpuDialog : public Dialogs {
 protected:
  // Binds a runtime listing `json` for the rest of the test.
  void list_adapters(const std::string& json) {
    zorvkit::testing::FakeNativeRuntime::Options options;
    options.adapters_json = json;
    // The old binding goes first: it restores the binding it replaced.
    binding_.reset();
    // Assigning here destroys the previous fake, which is why no binding may still refer to it at
    // this point.
    listing_ = std::make_unique<zorvkit::testing::FakeNativeRuntime>(options);
    binding_ = std::make_unique<native::ScopedRuntimeBinding>(listing_.get());
  }
  // Marks the adapter with index 1 as preferred, so a list of one adapter has no preferred entry.
  static std::string adapters(int n) {
    std::string json = "[";
    for (int i = 0; i < n; ++i) {
      json += std::string(i ? "," : "") + R"({"index": )" + std::to_string(i) +
              R"(, "backend": "Vulkan", "name": "GPU )" + std::to_string(i) +
              R"(", "device_type": "DiscreteGpu", "max_storage_buffers_per_shader_stage": 8, "preferred": )" +
              (i == 1 ? "true" : "false") + "}";
    }
    return json + "]";
  }
  // Declared before binding_ so that the binding is released first. Both go before the base
  // fixture's own binding, so the bindings unwind in the reverse of the order they were made.
  std::unique_ptr<zorvkit::testing::FakeNativeRuntime> listing_;
  std::unique_ptr<native::ScopedRuntimeBinding> binding_;
};

// Each bad or empty list must end in a single prompt, with no dialog left behind.
TEST_F(WgpuDialog, ListingFailuresAndEmptyListsOpenNoWindow) {
  struct Case {
    std::string json;
    const char* kind;
    std::string message;
  };
  // Taken from the same JSON parser at run time, so the test doesn't depend on the exact wording
  // of its message.
  std::string parse_error;
  try {
    (void)core::json_loads("[{");
  } catch (const core::ValueError& e) {
    parse_error = e.what();
  }
  // Records are counted from zero, so the second entry without an index is "record 1". The last
  // case has one adapter numbered 1, while a list of one permits index 0 and nothing else, hence
  // "0 to 0".
  const Case cases[] = {
      {"[{", "error", parse_error},
      {"[]", "warning", "No WGPU adapters were found."},
      {R"([{"index": 0}, {"name": "no index"}])", "error", "adapter record 1 has no index"},
      {R"([{"index": 1}])", "error",
       "adapter record 0 has the index 1; adapters must be numbered 0 to 0 in list order"},
  };
  for (const Case& c : cases) {
    // Replaces the list from the round before, so each case sees its own JSON.
    list_adapters(c.json);
    prompts->script.expect(c.kind);
    viewer->show_wgpu_adapter_dialog();
    EXPECT_EQ(prompts->script.calls().back().title, "WGPU Adapter");
    EXPECT_EQ(prompts->script.calls().back().text, c.message) << c.json;
    EXPECT_TRUE(dialogs().empty());
  }
}

// Checks which entry is selected on opening, then the table's contents and its height.
TEST_F(WgpuDialog, ListsAdaptersAndPreselectsTheChoice) {
  list_adapters(adapters(4));
  struct Case {
    std::optional<std::int64_t> index;
    std::optional<std::string> filter;
    const char* shown;
  };
  // A stored index wins over the filter, so {2, "gpu 3"} shows adapter 2. An index beyond the
  // list, such as 7 of 4, falls back to the preferred adapter even though the filter would match.
  // Without an index, the filter is compared with the backend and name together, ignoring case.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "[1] Vulkan: GPU 1 (DiscreteGpu) [preferred]"},
      {2, "gpu 3", "[2] Vulkan: GPU 2 (DiscreteGpu)"},
      {7, "gpu 3", "[1] Vulkan: GPU 1 (DiscreteGpu) [preferred]"},
      {std::nullopt, "VULKAN: gpu 3", "[3] Vulkan: GPU 3 (DiscreteGpu)"},
  };
  for (const Case& c : cases) {
    // Clears the index left by the round before; otherwise the last case would never get as far as
    // its filter.
    reader::detail::reset_wgpu_adapter_choice();
    if (c.index) reader::set_wgpu_adapter_index(*c.index);
    reader::set_wgpu_adapter(c.filter);
    viewer->show_wgpu_adapter_dialog();
    const std::string dlg = only_dialog();
    EXPECT_EQ(tk->call({dlg + ".frame.combo", "get"}), c.shown);
    tk->call({"destroy", dlg});
  }
  viewer->show_wgpu_adapter_dialog();
  const std::string dlg = only_dialog();
  EXPECT_EQ(tk->call({"wm", "title", dlg}), "WGPU Adapter");
  EXPECT_EQ(tk->call({"grab", "current"}), dlg);
  EXPECT_EQ(list(dlg + ".frame.combo", "-values").size(), 4u);
  const std::string tree = dlg + ".frame.table.tree";
  // The preferred mark is part of the name cell here, while in the combo box it follows the device
  // type.
  EXPECT_EQ(tree_rows(tree), (Strings{"0 | Vulkan | DiscreteGpu | 8 | GPU 0", "1 | Vulkan | DiscreteGpu | 8 | GPU 1 [preferred]",
                                      "2 | Vulkan | DiscreteGpu | 8 | GPU 2", "3 | Vulkan | DiscreteGpu | 8 | GPU 3"}));
  EXPECT_EQ(tk->call({tree, "heading", "storage", "-text"}), "Storage Buffers");
  tk->call({"destroy", dlg});

  // The table shows as many rows as there are adapters, held between 4 and 8: 1 gives 4, 6 gives 6
  // and 9 gives 8. The combo box still lists all of them.
  const std::pair<int, const char*> heights[] = {{1, "4"}, {6, "6"}, {9, "8"}};
  for (const auto& [n, height] : heights) {
    list_adapters(adapters(n));
    viewer->show_wgpu_adapter_dialog();
    const std::string d = only_dialog();
    EXPECT_EQ(tk->call({d + ".frame.table.tree", "cget", "-height"}), height) << n;
    EXPECT_EQ(list(d + ".frame.combo", "-values").size(), static_cast<std::size_t>(n));
    tk->call({"destroy", d});
  }
}

// Goes through Cancel, Apply with no file open, and Apply with one open, the last of which also
// raises a message.
TEST_F(WgpuDialog, ApplyStoresTheIndexAndSwitchesTheMode) {
  list_adapters(adapters(4));
  viewer->mode_var->set("native_cpu");
  viewer->show_wgpu_adapter_dialog();
  std::string dlg = only_dialog();
  tk->call({dlg + ".frame.buttons.cancel", "invoke"});
  EXPECT_FALSE(exists(dlg));
  // Cancel stores nothing, unlike in the time series and display dialogs, where edits take effect
  // before a button is pressed.
  EXPECT_EQ(reader::get_wgpu_adapter_index(), std::nullopt);
  EXPECT_EQ(viewer->mode_var->get(), "native_cpu");

  viewer->show_wgpu_adapter_dialog();
  dlg = only_dialog();
  // A position in the combo box equals an adapter index because adapters have to be numbered in
  // list order.
  tk->call({dlg + ".frame.combo", "current", "3"});
  tk->call({dlg + ".frame.buttons.apply", "invoke"});
  EXPECT_FALSE(exists(dlg));
  EXPECT_EQ(reader::get_wgpu_adapter_index(), 3);
  EXPECT_EQ(viewer->mode_var->get(), "native_wgpu");

  // With a file open, Apply still stores the choice and closes the window, but also tells the user
  // that a restart is needed for a device already in use.
  open_file(1);
  viewer->show_wgpu_adapter_dialog();
  dlg = only_dialog();
  // The index stored by the Apply above decides the selection now, ahead of the preferred adapter
  // 1.
  EXPECT_EQ(tk->call({dlg + ".frame.combo", "get"}), "[3] Vulkan: GPU 3 (DiscreteGpu)");
  prompts->script.expect("info");
  tk->call({dlg + ".frame.buttons.apply", "invoke"});
  EXPECT_EQ(prompts->script.calls().back().text,
            "Adapter preference saved. Restart the viewer to switch an already initialized WGPU device.");
  EXPECT_FALSE(exists(dlg));
  viewer->mode_var->set("native_cpu");
}

// Installs a fake device source with three devices, the second being current, and puts the
// previous source back afterwards.
class CudaDialog : public Dialogs {
 protected:
  void SetUp() override {
    Dialogs::SetUp();
    // Sizes are given in bytes and shown divided by 2^30 with one decimal, so 11.994 appears as
    // "12.0 GB" and 23.69 as "23.7 GB". The last two numbers of each device are joined with a dot,
    // 8 and 6 becoming "8.6".
    const double gib = 1073741824.0;
    fake_->devices = {{"GPU A", static_cast<std::int64_t>(11.994 * gib), 8, 6},
                      {"GPU X", static_cast<std::int64_t>(23.69 * gib), 8, 9},
                      {"GPU B", static_cast<std::int64_t>(8 * gib), 7, 5}};
    fake_->current = 1;
    // The call hands back the source it replaces, which TearDown needs to restore it.
    previous_ = set_cuda_devices(fake_);
  }
  // The device source lives outside the viewer, so it is restored here before the shared cleanup
  // runs.
  void TearDown() override {
    set_cuda_devices(previous_);
    Dialogs::TearDown();
  }
  // Shared with the code under test, so a test can alter the devices or flags while the fake is
  // installed and the next dialog sees the change.
  std::shared_ptr<zorvkit::testing::FakeCudaDevices> fake_ = std::make_shared<zorvkit::testing::FakeCudaDevices>();
  std::shared_ptr<CudaDevices> previous_;
};

// Walks through the checks in the order the dialog makes them: device source present, CUDA
// available, at least one device, and a current device within the list.
TEST_F(CudaDialog, RefusalsOpenNoWindow) {
  // A null source stands for an environment without libtorch.
  set_cuda_devices(nullptr);
  prompts->script.expect("error");
  viewer->show_cuda_device_dialog();
  EXPECT_EQ(prompts->script.calls().back().text,
            "libtorch is not installed.\n\ntcnn_cuda needs a user-installed environment with libtorch's CUDA "
            "build and tiny-cuda-nn.");
  set_cuda_devices(fake_);

  fake_->available = false;
  prompts->script.expect("warning");
  viewer->show_cuda_device_dialog();
  EXPECT_EQ(prompts->script.calls().back().text, "CUDA is not available to libtorch in this environment.");
  // The exact list also shows that the call with a null source never reached this fake.
  EXPECT_EQ(fake_->calls, Strings{"is_available"});  // devices never counted

  fake_->available = true;
  // A copy, because the list is emptied for the next check and needed again for the one after it.
  auto devices = fake_->devices;
  fake_->devices.clear();
  prompts->script.expect("warning");
  viewer->show_cuda_device_dialog();
  EXPECT_EQ(prompts->script.calls().back().text, "No CUDA devices were found.");

  fake_->devices = devices;
  // Valid indices for three devices are 0 to 2, so 5 is reported instead of being silently
  // replaced by another device.
  fake_->current = 5;
  prompts->script.expect("error");
  viewer->show_cuda_device_dialog();
  EXPECT_EQ(prompts->script.calls().back().text, "The current CUDA device 5 is not one of the 3 devices found.");
  for (const auto& call : prompts->script.calls()) EXPECT_EQ(call.title, "CUDA Device");
  EXPECT_TRUE(dialogs().empty());
}

// Opens the dialog first without tiny-cuda-nn, then with it, and finally with a file loaded.
TEST_F(CudaDialog, ListsDevicesAndAppliesOnlyWithTinyCudaNn) {
  viewer->mode_var->set("native_cpu");
  viewer->show_cuda_device_dialog();
  std::string dlg = only_dialog();
  EXPECT_EQ(tk->call({"wm", "title", dlg}), "CUDA Device");
  EXPECT_EQ(tk->call({"grab", "current"}), dlg);
  // The selection starts on the current device, which the fixture set to 1.
  EXPECT_EQ(tk->call({dlg + ".frame.combo", "get"}), "[1] GPU X (23.7 GB)");
  EXPECT_EQ(tree_rows(dlg + ".frame.table.tree"),
            (Strings{"0 | GPU A | 12.0 GB | 8.6", "1 | GPU X | 23.7 GB | 8.9", "2 | GPU B | 8.0 GB | 7.5"}));

  tk->call({dlg + ".frame.combo", "current", "2"});
  prompts->script.expect("error");
  tk->call({dlg + ".frame.buttons.apply", "invoke"});
  EXPECT_EQ(prompts->script.calls().back().text, "tiny-cuda-nn is not installed in this environment.");
  // A refused Apply leaves the window open, and neither the current device nor the mode changes,
  // so the user can still cancel.
  EXPECT_TRUE(exists(dlg));
  EXPECT_EQ(fake_->current, 1);
  EXPECT_EQ(viewer->mode_var->get(), "native_cpu");
  tk->call({dlg + ".frame.buttons.cancel", "invoke"});
  EXPECT_FALSE(exists(dlg));

  // From here on the fake reports tiny-cuda-nn as installed, and the same choice goes through.
  fake_->tcnn = true;
  viewer->show_cuda_device_dialog();
  dlg = only_dialog();
  tk->call({dlg + ".frame.combo", "current", "2"});
  tk->call({dlg + ".frame.buttons.apply", "invoke"});
  EXPECT_FALSE(exists(dlg));
  EXPECT_EQ(fake_->current, 2);
  EXPECT_EQ(viewer->mode_var->get(), "tcnn_cuda");

  open_file(1);
  viewer->show_cuda_device_dialog();
  dlg = only_dialog();
  // The device applied above is now the current one, so the dialog opens on it.
  EXPECT_EQ(tk->call({dlg + ".frame.combo", "get"}), "[2] GPU B (8.0 GB)");
  // An open file keeps its present setup, so Apply adds a message asking the user to reopen it.
  prompts->script.expect("info");
  tk->call({dlg + ".frame.buttons.apply", "invoke"});
  EXPECT_EQ(prompts->script.calls().back().text,
            "CUDA device selected. Reopen the .zorv file to use tcnn_cuda on this device.");
  EXPECT_FALSE(exists(dlg));
  viewer->mode_var->set("native_cpu");
}

// The mask dialog as Tk draws it on X11, opened in a folder of four files:
// both GeoTIFF extensions under the first filter, and every file (a name
// without a dot too) under "All Files", offered second.
TEST_F(Dialogs, MaskDialogListsBothGeoTiffExtensionsAndAllFilesSecond) {
  // The Tcl form of the filter list: the given type comes first, and "All Files" is appended with
  // its name in braces because of the space.
  EXPECT_EQ(file_types_option(*tk, {"GeoTIFF", {"*.tif", "*.tiff"}}), "{GeoTIFF {*.tif *.tiff}} {{All Files} *}");
  for (const char* name : {"a.tif", "b.tiff", "c.txt", "notes"}) std::ofstream(dir_ / name) << "x";
  // The working directory belongs to the whole process, so it is saved here and restored once the
  // dialog has closed.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());  // where Tk's dialog starts
  // The scripted prompts are set aside for real Tk ones, because this test reads the window that
  // Tk draws.
  const std::shared_ptr<Prompts> scripted = viewer->prompts;
  viewer->prompts = std::make_shared<TkPrompts>(*tk);
  // Set without opening a file; close_file() in TearDown clears it again.
  viewer->is_loaded = true;

  const std::string w = ".__tk_filedialog";
  // Reads the names shown at the moment of the call and sorts them, so the result doesn't depend
  // on the order in which the dialog arranges them.
  const auto listed = [&] {
    const std::string icons = w + ".contents.icons";  // the dialog's list of names
    Strings names;
    for (int i = 0; i < std::stoi(tk->call({icons, "index", "end"})); ++i) {
      names.push_back(tk->call({icons, "get", std::to_string(i)}));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // These locals are captured by reference in the callback, so they have to outlive the command
  // registered below.
  Strings filters, geotiffs, everything;
  int waits = 0;
  std::string look;
  // load_mask() blocks until the dialog closes, so the inspection has to run from Tk's event loop.
  // The command's name is stored in a variable declared beforehand, which lets the callback
  // schedule itself again.
  look = tk->create_command("::zorv_test_look", [&](const TkInterp::Args&) {
    // Polls every 25 ms until the window is visible. After 199 further tries, about five seconds,
    // it stops waiting and goes on, so a dialog that never appears can't keep the test polling
    // forever.
    if ((tk->call({"winfo", "exists", w}) != "1" || tk->call({"winfo", "viewable", w}) != "1") && ++waits < 200) {
      tk->call({"after", "25", look});
      return;
    }
    try {
      // Lets Tk finish its idle work before the widgets are read; the same is done again after the
      // filter changes.
      tk->call({"update", "idletasks"});
      const std::string menu = w + ".contents.f2.menu.m";
      // The bound is inclusive because a menu's "end" is the index of its last entry, whereas the
      // icon list above treats "end" as a count.
      for (int i = 0; i <= std::stoi(tk->call({menu, "index", "end"})); ++i) {
        filters.push_back(tk->call({menu, "entrycget", std::to_string(i), "-label"}));
      }
      geotiffs = listed();
      // Entry 1 is the second filter, "All Files", so the list read next should also hold c.txt
      // and notes.
      tk->call({menu, "invoke", "1"});
      tk->call({"update", "idletasks"});
      everything = listed();
      // Closes the dialog, which lets load_mask() return to the test.
      tk->call({w + ".contents.f2.cancel", "invoke"});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      // Ends the dialog's wait all the same, as a cancel would.
      tk->call({"set", "::tk::Priv(selectFilePath)", ""});
    }
  });
  // Scheduled before load_mask(), which doesn't return until the callback has ended the dialog.
  tk->call({"after", "25", look});
  viewer->load_mask();
  // The callback refers to locals of this test, so it is removed before they go out of scope.
  tk->delete_command(look);
  viewer->prompts = scripted;
  // Leaves the temporary directory before it is cleaned up at the end of the test.
  std::filesystem::current_path(cwd);

  EXPECT_EQ(filters, (Strings{"GeoTIFF (*.tif,*.tiff)", "All Files (*)"}));
  EXPECT_EQ(geotiffs, (Strings{"a.tif", "b.tiff"}));
  EXPECT_EQ(everything, (Strings{"a.tif", "b.tiff", "c.txt", "notes"}));
  EXPECT_FALSE(viewer->external_mask_bool.has_value()) << "cancelled";
}

// Every dialog that opens or saves a GeoTIFF lists both extensions first.
TEST_F(Dialogs, EveryGeoTiffDialogListsBothExtensions) {
  viewer->is_loaded = true;
  // Gives the viewer one date, a current date and a small cached 2 x 2 RGB picture, so the two
  // save commands have something to offer without a real file.
  viewer->obs_datetimes = {core::DateTime(2021, 3, 15)};
  viewer->current_dt = viewer->obs_datetimes.front();
  viewer->cached_view_img = core::HostArray(core::DType::u8, {2, 2, 3});
  struct Case {
    const char* command;
    const char* kind;
    void (ZORVInteractiveViewer::*run)();
  };
  const Case cases[] = {{"load_mask", "open", &ZORVInteractiveViewer::load_mask},
                        {"save_current_view_as_tif", "save", &ZORVInteractiveViewer::save_current_view_as_tif},
                        {"save_current_frame_raw", "save", &ZORVInteractiveViewer::save_current_frame_raw}};
  for (const Case& c : cases) {
    // Cleared each round, so a command that opens no file dialog can't pass on the request left by
    // the one before it.
    prompts->last_file_dialog.reset();
    prompts->script.expect(c.kind);  // cancelled
    ((*viewer).*c.run)();
    ASSERT_TRUE(prompts->last_file_dialog.has_value()) << c.command;
    ASSERT_TRUE(prompts->last_file_dialog->file_type.has_value()) << c.command;
    EXPECT_EQ(prompts->last_file_dialog->file_type->label, "GeoTIFF") << c.command;
    EXPECT_EQ(prompts->last_file_dialog->file_type->patterns, (Strings{"*.tif", "*.tiff"})) << c.command;
  }
  // Undoes the hand-made state, since the viewer is shared with the tests that follow.
  viewer->cached_view_img.reset();
  viewer->current_dt.reset();
  viewer->obs_datetimes.clear();
  viewer->is_loaded = false;
  EXPECT_TRUE(prompts->script.exhausted());
}

// Covers Cancel, a change with no file open, and lowering the capacity while a dataset holds three
// chunk readers.
TEST_F(Dialogs, ChunkCacheChangesTheCapacityNowAndForLaterFiles) {
  const std::int64_t before = viewer->max_cached_chunk_readers;
  {
    zorvkit::testing::CaptureStream out(std::cout);
    prompts->script.expect("integer");  // Cancel
    viewer->show_chunk_cache_dialog();
    // Cancel prints nothing and, as checked next, leaves the capacity alone.
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(viewer->max_cached_chunk_readers, before);
  ASSERT_TRUE(prompts->last_integer.has_value());
  EXPECT_EQ(prompts->last_integer->title, "Chunk Cache");
  // An empty JSON value stands for the missing cache information when no dataset is open.
  EXPECT_EQ(prompts->last_integer->text, chunk_cache_prompt(core::Json()));
  EXPECT_EQ(prompts->last_integer->initial, before);
  EXPECT_EQ(prompts->last_integer->minimum, 1);
  EXPECT_EQ(prompts->last_integer->maximum, 256);
  // The prompt itself refuses what lies outside 1 .. 256.
  for (const char* entry : {"0", "257", "x"}) {
    EXPECT_FALSE(TkPrompts::check_integer(entry, *prompts->last_integer).first.has_value()) << entry;
  }
  EXPECT_EQ(TkPrompts::check_integer("256", *prompts->last_integer).first, 256);

  {
    zorvkit::testing::CaptureStream out(std::cout);
    prompts->script.expect("integer", "12");
    viewer->show_chunk_cache_dialog();
    // No dataset is open, so nothing is released, but the new value is kept for files opened
    // later.
    EXPECT_EQ(out.str(), "[viewer] chunk reader LRU cache changed to 12; released 0 resident model(s)\n");
  }
  EXPECT_EQ(viewer->max_cached_chunk_readers, 12);

  // A file of three chunks, all resident: lowering to 1 releases two.
  const auto path = dir_ / "three.zorv";
  reader::Manifest layout;
  layout.chunk_grid.x.n = 3;
  std::vector<zorvkit::testing::TestChunk> chunks;
  for (std::int64_t x = 0; x < 3; ++x) {
    zorvkit::testing::TestChunk chunk;
    chunk.id = {0, 0, x};
    // Each chunk is two columns wide: x = 0, 1, 2 cover columns 0 to 2, 2 to 4 and 4 to 6, which
    // fills the width of 6 given in the metadata.
    chunk.core = {{0, 1}, {0, 2}, {2 * x, 2 * x + 2}};
    chunk.model_config = zorvkit::testing::tiny_config();
    chunk.model_config["n_bands"] = 1;
    chunk.weights = {1.0f};
    chunks.push_back(chunk);
  }
  zorvkit::testing::write_test_container(path, zorvkit::testing::test_meta(1, 2, 6, 1), layout, chunks);
  // Opened with the capacity of 12 set above, so all three chunk readers fit and none is dropped
  // before the dialog runs.
  auto ds = std::make_shared<dataset::ZORVDataset>(path, "native_cpu", viewer->max_cached_chunk_readers);
  // Asking for a reader is what makes a chunk resident; without this loop there would be nothing
  // to release.
  for (const reader::ChunkEntry& entry : ds->manifest().chunks) ds->chunk_reader(entry);
  viewer->reader = std::make_unique<ViewerReader>(std::make_unique<MultiChunkReaderShim>(ds));
  // Built before the capacity is lowered, because the prompt states the resident count and that
  // count changes with the first Apply.
  const std::string expected_prompt = chunk_cache_prompt(ds->chunk_reader_cache_info());
  EXPECT_NE(expected_prompt.find("Currently resident: 3 model(s)"), std::string::npos);
  // The same value again still reaches the dataset and prints its line.
  for (const char* released : {"2", "0"}) {
    zorvkit::testing::CaptureStream out(std::cout);
    prompts->script.expect("integer", "1");
    viewer->show_chunk_cache_dialog();
    EXPECT_EQ(out.str(), std::string("[viewer] chunk reader LRU cache changed to 1; released ") + released +
                             " resident model(s)\n");
    // By the second round one reader is resident, so the text built for three applies to the first
    // round alone.
    if (released == std::string("2")) {
      EXPECT_EQ(prompts->last_integer->text, expected_prompt);
    }
  }
  EXPECT_EQ(ds->cached_chunk_ids().size(), 1u);
  EXPECT_EQ(viewer->max_cached_chunk_readers, 1);
  // The capacity is a setting of the shared viewer, and TearDown doesn't restore it.
  viewer->max_cached_chunk_readers = before;
}

}  // namespace
}  // namespace zorvkit::viewer
