// The pipeline's stages around a stand-in for the chunk training: the
// stand-in writes a small valid blob and logs what it was handed, so these
// tests train nothing.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "testing/allocation_peak.hpp"
#include "testing/capture.hpp"
#include "testing/expect_error.hpp"
#include "testing/fixtures.hpp"
#include "testing/testing.hpp"
#include "testing/tiny_tiled.hpp"
#include "testing/zero_frames.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_save_internal.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"
#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled {
namespace {

namespace fs = std::filesystem;
using core::DateTime;
using core::Json;

// The fourteen model keys of the tiny configuration, so that no chunk
// consults the planner.
Json model_override(const Json& extra = Json::object()) { return testing::tiny_model_override(extra); }

// One record per chunk handed to training, filled from the TrainChunkArgs before the blob is
// written. The tests compare these fields with the window, dates and parameters the pipeline
// should have prepared.
struct Call {
  reader::ChunkId id{};
  core::HostArray::Shape shape;
  core::DType dtype = core::DType::f16;
  std::vector<DateTime> dates;
  DateTime start{1970, 1, 1};
  DateTime end{1970, 1, 1};
  Json model_params;
  std::optional<std::array<double, 6>> transform;
  std::optional<std::vector<double>> band_scales;
};

// Writes a parsing blob whose record matches the chunk (bands, block, time
// window), optionally padded to a given size, with one delivered metrics
// record (RMSE 0.01 on a [0, 1] range) per band.
struct StandIn {
  // Appended in training order and not cleared between runs, so a StandIn used for two runs holds
  // the calls of both. Its length is also the index into the size cycle below, which therefore
  // carries on across runs too.
  std::vector<Call> calls;
  std::vector<std::int64_t> sizes;  // blob size per call, cycled; empty: natural

  // Takes the place of chunk training: records the arguments, builds a record that agrees with
  // them, and writes the blob to the path the pipeline chose. The returned byte count is what the
  // pipeline prints as the chunk's size.
  std::int64_t operator()(TrainChunkArgs& a) {
    Call call;
    // The chunk id is read back from the blob's file name, so an id that the tests check also
    // proves that the staged file was named for the right chunk. For example
    // t0000_y0000_x0001.zorvc gives {0, 0, 1}.
    const auto [axes, idx] = format::decode_chunk_filename(a.blob_path.filename().string());
    call.id = {idx[0], idx[1], idx[2]};
    call.shape = a.vol.shape();
    call.dtype = a.vol.dtype();
    call.dates = a.dates_seg;
    call.start = a.seg_start;
    call.end = a.seg_end;
    call.model_params = a.model_params;
    call.transform = a.transform_list;
    call.band_scales = a.band_scales;

    // The volume is laid out as frames, rows, columns, bands, so the band count is the last of its
    // four dimensions.
    const auto C = static_cast<std::int64_t>(a.vol.dim(3));
    format::ChunkMeta cm;
    cm.model_config = {{"n_bands", C},
                       {"block_size", Json::array({a.block_size.first, a.block_size.second})}};
    // The model keys it was handed, as a trained chunk's record keeps them.
    for (std::string_view key : _MODEL_KEYS) {
      // A rerun compares these keys of a staged record with its own before it reuses the blob;
      // without them each staged blob would be refused and reuse could not be tested.
      cm.model_config[std::string(key)] = a.model_params.at(std::string(key));
    }
    cm.quantization_info.mode = "float16";
    cm.train_data_range = Json::array();
    Json bands = Json::array();
    for (std::int64_t b = 0; b < C; ++b) {
      cm.train_data_range.push_back(Json::array({0.0, 1.0}));
      // An RMSE of 0.01 on a range of width 1 is 20 * log10(1 / 0.01) = 40 dB, the PSNR the
      // quality lines print. The 100 valid pixels add up over the chunks: four chunks give n=400.
      bands.push_back({{"rmse", 0.01}, {"mae", 0.005}, {"max", 0.02}, {"n_valid", 100}});
    }
    cm.train_time_range = format::TrainTimeRange{encoder::detail::isoize(a.seg_start),
                                                 encoder::detail::isoize(a.seg_end),
                                                 static_cast<std::int64_t>(a.dates_seg.size())};
    cm.extras["quality_metrics"] = {{"source", "stored_model"}, {"n_valid", 100}, {"bands", bands}};
    // A static mask of the window, so its size is on record.
    std::vector<std::uint8_t> valid;
    // The argument marks nodata with a nonzero byte, while the mask builder is given 1 for a valid
    // pixel, so the sense is turned round here.
    for (std::uint8_t nodata : a.mask.span<std::uint8_t>()) valid.push_back(nodata == 0 ? 1 : 0);
    // A stream of its own takes what the helpers print, so that none of it can end up in the log
    // text the tests compare.
    std::ostringstream quiet;
    const std::string mask = encoder::build_mask_bytes(
        "static", static_cast<std::int64_t>(a.mask.dim(0)), static_cast<std::int64_t>(a.mask.dim(1)),
        static_cast<std::int64_t>(a.mask.dim(2)),
        encoder::MaskSource{std::span<const std::uint8_t>(valid), std::span<const std::uint8_t>(valid)}, cm.model_config,
        quiet);
    encoder::PackagingResult packed;
    packed.chunk_meta_std = cm;
    packed.weights_bytes = "w";
    packed.mask_bytes = mask;
    // Indexed before the call is recorded, so the first call takes sizes[0]; with two sizes the
    // third call starts over with the first.
    if (!sizes.empty()) {
      const std::int64_t want = sizes[calls.size() % sizes.size()];
      const std::size_t natural = format::write_chunk_bytes(cm, "w", mask).size();
      // The natural size already counts one weight byte, hence the + 1: with a natural size of 600
      // and 1000 wanted, 401 bytes of weights give 599 + 401 = 1000. A wanted size must not be
      // smaller than the natural size less one, because the unsigned subtraction would wrap to a
      // huge length.
      packed.weights_bytes.assign(static_cast<std::size_t>(want) - natural + 1, 'w');
    }
    // Recorded before the write, so that a chunk whose blob cannot be written still counts as a
    // call.
    calls.push_back(std::move(call));
    // Through the pipeline's own blob writer, so that its failures are the
    // real ones.
    return encoder::detail::write_chunk_blob(a.blob_path, packed, false, quiet).n_bytes;
  }

  // The chunk ids in the order they were trained; a chunk that was skipped or reused does not
  // appear, which is how the tests tell reuse from training.
  std::vector<reader::ChunkId> ids() const {
    std::vector<reader::ChunkId> out;
    for (const Call& c : calls) out.push_back(c.id);
    return out;
  }
};

// What a successful run gives back: the path encode_tiled returned, which may be spelled
// differently from the one asked for, and the whole log.
struct Result {
  fs::path path;
  std::string log;
};

// Runs the pipeline with the given StandIn as its training and lets errors through, in which case
// the log is lost; run_failing keeps it. A train_chunk hook set by the caller is overwritten here,
// so tests with a training hook of their own call encode_tiled directly.
Result run(const EncodeTiledOptions& o, StandIn& stand_in, EncodeTiledHooks hooks = {}) {
  // Passed by reference: a std::function would otherwise hold its own copy of the StandIn, and the
  // caller's list of calls would stay empty.
  hooks.train_chunk = std::ref(stand_in);
  std::ostringstream log;
  Result r;
  r.path = encode_tiled(o, log, hooks);
  r.log = log.str();
  return r;
}

// Runs and returns the log of a run that fails, rethrowing its error after
// the log was kept in `log`.
std::string run_failing(const EncodeTiledOptions& o, StandIn& stand_in, EncodeTiledHooks hooks,
                        std::exception_ptr& error) {
  hooks.train_chunk = std::ref(stand_in);
  std::ostringstream log;
  try {
    encode_tiled(o, log, hooks);
  } catch (...) {
    // The error is only set when the run throws. After a run that succeeds it keeps its former
    // value, which is why callers that use the same variable again first set it to nullptr and
    // then assert on it.
    error = std::current_exception();
  }
  return log.str();
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Moves on by one character after each hit, so overlapping matches count as well: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Makes a folder of dated images and returns its path. A second call with the same folder and
// another prefix adds frames to it, which is how a folder with two frames of one date is built.
fs::path dated(const testing::TempDir& dir, const std::string& name,
               const std::vector<std::string>& extra) {
  std::vector<std::string> args{"dated", (dir / name).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  testing::make_fixture(args);
  return dir / name;
}

// The same for a single image file: the kind and the path come first, then the fixture options of
// the test.
fs::path single(const testing::TempDir& dir, const std::string& name,
                const std::vector<std::string>& extra) {
  std::vector<std::string> args{"single", (dir / name).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  testing::make_fixture(args);
  return dir / name;
}

// The override always holds a value here, so a test may write single keys through
// *o.params_override without checking for it first.
EncodeTiledOptions options(const fs::path& in, const fs::path& out) {
  EncodeTiledOptions o;
  o.input_path = in;
  o.output_path = out;
  o.params_override = model_override();
  return o;
}

TEST(EncodeTiledRun, TiledFolderRunReadsHaloWindowsAndAssemblesTheContainer) {
  testing::TempDir dir;
  const fs::path in = dated(dir, "in", {"--frames", "4", "--size", "48x40", "--bands", "2",
                                        "--type", "UInt16", "--nodata", "0"});
  EncodeTiledOptions o = options(in, dir / "out" / "cube.zorv");
  // The size is given as width x height: 48 columns are cut into 24 + 24 and 40 rows into 24 + 16.
  // With the overlap of 4, a window grows only towards a neighbour, so the last row of tiles is
  // read from row 20 to 40.
  o.xy_tile_size = 24;
  o.overlap = 4;
  StandIn s;
  const Result r = run(o, s);

  // The run returns its output path with the directory resolved, so the expected path has to start
  // from the canonical temporary directory; a link in that path would otherwise make the two texts
  // differ.
  EXPECT_EQ(r.path, fs::canonical(dir.path()) / "out" / "cube.zorv");
  EXPECT_TRUE(r.log.starts_with(
      "[encode_tiled] folder input 4x40x48x2 (uint16) -> 1 t-seg x 2 row x 2 col = 4 chunks\n"
      "[encode_tiled]   row sizes: [24, 16]\n"
      "[encode_tiled]   col sizes: [24, 24]\n"
      "[encode_tiled] chunk [0, 0, 0] 4x28x28 +4px halo -> 0.0 MB / "))
      << r.log;
  EXPECT_EQ(count(r.log, " +4px halo -> "), 4u);
  EXPECT_TRUE(contains(r.log, "\n\n[encode_tiled] 4 chunks trained, 0.0 MB, ")) << r.log;
  EXPECT_TRUE(contains(r.log, "[encode_tiled] assembling -> " + r.path.string() + "\n"));
  EXPECT_TRUE(contains(r.log, "[encode_tiled]   quality B1: RMSE=0.0100 PSNR=40.00dB n=400 "
                              "(stored_model)\n[encode_tiled]   quality B2: "));
  // The stand-in's blobs hold no network a reader can build (their weights
  // are one byte): the real bake fails, says so and leaves the container as
  // written, whose size ends the run.
  EXPECT_TRUE(r.log.ends_with(
      "[encode_tiled] overview bake skipped (ValueError: '" + r.path.string() +
      "': member 'chunks/t0000_y0000_x0000.zorvc': weights section is invalid: truncated zstd "
      "frame)\n[encode_tiled] done. " + r.path.string() + "  (0.0 MB)\n"))
      << r.log;

  // Windows: the core widened by 4 pixels and clipped; transforms follow.
  ASSERT_EQ(s.ids(), (std::vector<reader::ChunkId>{{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1}}));
  EXPECT_EQ(s.calls[0].shape, (core::HostArray::Shape{4, 28, 28, 2}));
  EXPECT_EQ(s.calls[1].shape, (core::HostArray::Shape{4, 28, 28, 2}));
  // The core of rows 24 to 40 and columns 24 to 48 is widened on its upper and left side only, to
  // rows 20 to 40 and columns 20 to 48: 20 x 28 pixels.
  EXPECT_EQ(s.calls[3].shape, (core::HostArray::Shape{4, 20, 28, 2}));
  EXPECT_EQ(s.calls[0].dtype, core::DType::f16);
  ASSERT_TRUE(s.calls[3].transform);
  // Elements 2 and 5 are the position of the window's corner. The image starts at (10, 50) with
  // pixels of 0.01 and the window starts at column 20 and row 20, so the corner is at 10.2 and
  // 49.8; the second value falls as rows go down.
  EXPECT_DOUBLE_EQ((*s.calls[3].transform)[2], 10.0 + 0.01 * 20);
  EXPECT_DOUBLE_EQ((*s.calls[3].transform)[5], 50.0 - 0.01 * 20);
  EXPECT_EQ(s.calls[0].band_scales, (std::vector<double>{0.0001, 0.0001}));
  EXPECT_EQ(s.calls[0].dates.size(), 4u);

  const reader::Container c = reader::Container::open(r.path);
  const reader::Manifest& m = c.manifest();
  EXPECT_EQ(m.chunk_grid.time, (reader::AxisChunking{1, true, 4}));
  // The grid records the tile size without the halo, and it stays 24 for the rows although the
  // last row of tiles is only 16 high.
  EXPECT_EQ(m.chunk_grid.y, (reader::AxisChunking{2, true, 24}));
  EXPECT_EQ(m.chunk_grid.x, (reader::AxisChunking{2, true, 24}));
  EXPECT_EQ(m.overlap, 4);
  EXPECT_EQ(m.t_overlap, 0);
  ASSERT_EQ(m.chunks.size(), 4u);
  // The manifest holds the cores, not the windows that were trained: this chunk saw rows from 20
  // on but answers only for 24 to 40. Neighbouring bounds therefore meet without overlapping.
  EXPECT_EQ(m.chunks[3].bounds, (reader::ChunkBounds{{0, 4}, {24, 40}, {24, 48}}));
  EXPECT_EQ(m.chunks[3].file, "chunks/t0000_y0001_x0001.zorvc");
  for (const reader::ChunkEntry& e : m.chunks) {
    EXPECT_EQ(static_cast<std::int64_t>(c.read_chunk(e.file).size()), e.size_bytes);
  }
  const format::Meta& meta = c.meta();
  EXPECT_EQ(meta.shape, (std::vector<std::int64_t>{4, 40, 48, 2}));
  EXPECT_EQ(meta.dtype, "uint16");
  ASSERT_EQ(meta.bands.size(), 2u);
  EXPECT_EQ(meta.bands[1].name, "B2");
  EXPECT_EQ(meta.time->values[0], "2024-01-01T10:30:00Z");
  // The four frames lie 16 days apart, so the last is 48 days after January 1, on February 18.
  // With no global dates given, the span ends at the last frame.
  EXPECT_EQ(meta.time->global_end, "2024-02-18T10:30:00Z");
  const Json metrics = core::json_loads(c.read_sidecar("metrics.json"));
  EXPECT_EQ(metrics["bands"].size(), 2u);
  EXPECT_FALSE(c.has_sidecar("overview.tif"));
  // The staging directory goes although the overview could not be baked: the container was
  // complete by then, so the run counts as finished.
  EXPECT_FALSE(fs::exists(dir / "out" / "cube.zorv.parts"));
}

TEST(EncodeTiledRun, SynthesisesFrameDatesAndTheRunSpan) {
  testing::TempDir dir;
  const fs::path one = single(dir, "one.tif", {"--size", "4x3", "--bands", "2"});
  const fs::path stack = single(dir, "stack.tif", {"--size", "4x3", "--bands", "5"});
  const fs::path same = dated(dir, "same", {"--frames", "1", "--size", "4x3", "--prefix", "a"});
  // Adds a second frame of the same date to the same folder; only the prefix keeps the two files
  // apart.
  dated(dir, "same", {"--frames", "1", "--size", "4x3", "--prefix", "b"});
  const fs::path folder = dated(dir, "folder", {"--frames", "2", "--size", "4x3"});
  struct Case {
    const char* name;
    fs::path input;
    bool bands_as_time;
    std::optional<DateTime> start, end;
    std::vector<std::string> stamps;
    const char* g_start;
    const char* g_end;
  };
  // An undated single image starts on 2025-01-01 and spans one day. Bands taken as time are spread
  // evenly: with only a start they lie one day apart, so five end on January 5, and with an end
  // one day later the step is 24 h / 4 = 6 h. A folder keeps the dates of its files, and given
  // global dates change only the span. Frames that share one date get a span of one day, so that
  // it is never empty.
  const std::vector<Case> cases = {
      {"single, no dates", one, false, std::nullopt, std::nullopt,
       {"2025-01-01T00:00:00Z"}, "2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z"},
      {"single, both dates", one, false, DateTime(2020, 6, 1), DateTime(2020, 6, 30),
       {"2020-06-01T00:00:00Z"}, "2020-06-01T00:00:00Z", "2020-06-30T00:00:00Z"},
      {"stack, start only", stack, true, DateTime(2020, 1, 1), std::nullopt,
       {"2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z", "2020-01-03T00:00:00Z",
        "2020-01-04T00:00:00Z", "2020-01-05T00:00:00Z"},
       "2020-01-01T00:00:00Z", "2020-01-05T00:00:00Z"},
      {"stack, one day", stack, true, DateTime(2020, 1, 1), DateTime(2020, 1, 2),
       {"2020-01-01T00:00:00Z", "2020-01-01T06:00:00Z", "2020-01-01T12:00:00Z",
        "2020-01-01T18:00:00Z", "2020-01-02T00:00:00Z"},
       "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z"},
      {"folder, one date", same, false, std::nullopt, std::nullopt,
       {"2024-01-01T10:30:00Z", "2024-01-01T10:30:00Z"}, "2024-01-01T10:30:00Z",
       "2024-01-02T10:30:00Z"},
      {"folder, both dates", folder, false, DateTime(2019, 1, 1), DateTime(2021, 1, 1),
       {"2024-01-01T10:30:00Z", "2024-01-17T10:30:00Z"}, "2019-01-01T00:00:00Z",
       "2021-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one output path, so each run also replaces the container of the case before
    // it.
    EncodeTiledOptions o = options(c.input, dir / "out.zorv");
    o.bands_as_time = c.bands_as_time;
    o.global_start_date = c.start;
    o.global_end_date = c.end;
    StandIn s;
    run(o, s);
    const format::Meta meta = reader::Container::open(dir / "out.zorv").meta();
    std::vector<std::string> stamps;
    for (const Json& v : meta.time->values) stamps.push_back(v.get<std::string>());
    EXPECT_EQ(stamps, c.stamps);
    EXPECT_EQ(meta.time->global_start, c.g_start);
    EXPECT_EQ(meta.time->global_end, c.g_end);
    // A one-frame window trains without the time grid over one day.
    ASSERT_EQ(s.calls.size(), 1u);
    if (c.stamps.size() == 1) {
      EXPECT_EQ(s.calls[0].model_params["disable_temporal"], true);
      // This window is one day even in the case with global dates of June 1 and June 30: the
      // chunk's own end follows its only frame, not the span of the run.
      EXPECT_EQ(s.calls[0].end, s.calls[0].start.plus_days(std::int64_t{1}));
    } else {
      EXPECT_EQ(s.calls[0].model_params["disable_temporal"], false);
    }
  }
}

TEST(EncodeTiledRun, ResolvesReadMultiplierBandScalesAndNames) {
  testing::TempDir dir;
  const fs::path u16 = single(dir, "u16.tif", {"--size", "4x3", "--bands", "2", "--type", "UInt16",
                                               "--no-nodata", "--no-patch"});
  const fs::path u8 = single(dir, "u8.tif", {"--size", "4x3", "--bands", "2", "--type", "Byte",
                                             "--no-nodata", "--no-patch"});
  // Despite the variable's name the file is Int32, which stands for the types without a multiplier
  // of their own; these are read with a scale of 1.
  const fs::path i8 = single(dir, "i8.tif", {"--size", "4x3", "--bands", "2", "--type", "Int32",
                                             "--no-nodata", "--no-patch"});
  struct Case {
    const char* name;
    fs::path input;
    Json data_scale;
    Json band_names;  // override entry, null = none
    std::vector<double> band_scales;
    std::vector<std::string> names;
  };
  // Without a data_scale the type decides: 0.0001 for uint16, 1/255 for uint8, otherwise 1. A
  // number or a list of one applies to both bands, and a numeric string counts as a number. Names
  // beyond the band count are dropped, so "extra" disappears, while an empty list falls back to B1
  // and B2.
  const std::vector<Case> cases = {
      {"uint16 table", u16, nullptr, nullptr, {0.0001, 0.0001}, {"B1", "B2"}},
      {"uint8 table", u8, nullptr, Json::array(), {1.0 / 255, 1.0 / 255}, {"B1", "B2"}},
      {"other type", i8, nullptr, nullptr, {1.0, 1.0}, {"B1", "B2"}},
      {"integer scale", u16, 2, Json::array({"red", "nir", "extra"}), {2.0, 2.0}, {"red", "nir"}},
      {"one-element list", u16, Json::array({0.5}), nullptr, {0.5, 0.5}, {"B1", "B2"}},
      {"per band", u16, Json::array({0.5, "0.25"}), nullptr, {0.5, 0.25}, {"B1", "B2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeTiledOptions o = options(c.input, dir / "out.zorv");
    o.data_scale = c.data_scale;
    // The key is left out altogether for null, so that the default names are tested with no entry
    // at all and, in the uint8 case, with an empty one.
    if (!c.band_names.is_null()) (*o.params_override)["band_names"] = c.band_names;
    StandIn s;
    run(o, s);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].band_scales, c.band_scales);
    const format::Meta meta = reader::Container::open(dir / "out.zorv").meta();
    std::vector<std::string> names;
    for (const format::BandInfo& b : meta.bands) names.push_back(b.name);
    EXPECT_EQ(names, c.names);
  }

  // Lists that do not fit the bands stop the run before anything is staged.
  StandIn s;
  EncodeTiledOptions o = options(u16, dir / "bad.zorv");
  // Three values fit neither the one-for-all form nor the two bands. For names only a list that is
  // too short is refused; one that is too long passed above.
  o.data_scale = Json::array({1.0, 2.0, 3.0});
  testing::expect_error<core::ValueError>([&] { run(o, s); }, "data_scale has 3 values for 2 bands");
  // Cleared again, so that the list of names is the only thing wrong with the next run.
  o.data_scale = nullptr;
  (*o.params_override)["band_names"] = Json::array({"red"});
  testing::expect_error<core::ValueError>([&] { run(o, s); }, "band_names has 1 entries for 2 bands");
  EXPECT_FALSE(fs::exists(dir / "bad.zorv.parts"));
  EXPECT_TRUE(s.calls.empty());
}

TEST(EncodeTiledRun, SummaryOfAnUntiledSingleImage) {
  testing::TempDir dir;
  // No tile size is set, so the whole 12 x 10 image is one chunk, and its log line carries no halo
  // text because there is no neighbour to read from.
  const fs::path in = single(dir, "in.tif", {"--size", "12x10", "--bands", "3", "--type", "Byte", "--no-nodata"});
  StandIn s;
  const Result r = run(options(in, dir / "out.zorv"), s);
  EXPECT_TRUE(r.log.starts_with(
      "[encode_tiled] single input 1x10x12x3 (uint8) -> 1 t-seg x 1 row x 1 col = 1 chunks\n"
      "[encode_tiled]   row sizes: [10]\n"
      "[encode_tiled]   col sizes: [12]\n"
      "[encode_tiled] chunk [0, 0, 0] 1x10x12 -> "))
      << r.log;
  // One chunk is never baked.
  EXPECT_FALSE(contains(r.log, "overview"));
}

TEST(EncodeTiledRun, PrintsBlobSizesInMebibytes) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  o.xy_tile_size = 2;
  StandIn s;
  // 1048576 bytes are 2^20 and print as 1.0, while 999 bytes print as 0.0. The sum of 1049575
  // still rounds to 1.0 in the closing line.
  s.sizes = {1048576, 999};
  const Result r = run(o, s);
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 0] 1x2x2 -> 1.0 MB / 0.0 min\n")) << r.log;
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 1] 1x2x2 -> 0.0 MB / 0.0 min\n"));
  EXPECT_TRUE(contains(r.log, "[encode_tiled] 2 chunks trained, 1.0 MB, "));
}

TEST(EncodeTiledRun, SkipsAllNodataChunksAndKeepsTheOrder) {
  testing::TempDir dir;
  // The nodata patch covers pixel (0, 0) of a 6 x 1 image.
  const fs::path in = single(dir, "in.tif", {"--size", "6x1", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  o.xy_tile_size = 1;
  // Two of the six one-pixel tiles are selected: the first lies in the nodata patch, the second
  // does not, so one run shows both outcomes.
  o.only_tiles = Json::array({Json::array({0, 0}), Json::array({0, 1})});
  StandIn s;
  const Result r = run(o, s);
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 0] 1x1x1 -> all nodata, skipped\n"));
  // The skipped chunk never reached training, and the other one keeps its place in the grid: it is
  // still column 1, not renumbered to 0.
  EXPECT_EQ(s.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}}));
  EXPECT_EQ(reader::Container::open(r.path).manifest().chunks.size(), 1u);

  // Every chunk all nodata: nothing valid, so the container of the first
  // run stays as it was, and no staging directory is left.
  const auto bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes(r.path);
  // Pixels outside the valid range count as nodata, and no pixel of this image lies between -2 and
  // -1. Both selected chunks thus become empty without a change to the input file.
  o.valid_range = Json::array({-2.0, -1.0});
  StandIn none;
  bool baked = false;
  EncodeTiledHooks hooks;
  // Replaces the real bake and only notes that it was reached; the run has to fail before that
  // point.
  hooks.bake = [&](const fs::path&, std::int64_t) { baked = true; };
  testing::expect_error<core::ValueError>(
      [&] { run(o, none, hooks); },
      "no valid pixel found in " + (fs::canonical(dir.path()) / "in.tif").string() +
          ": every chunk is nodata; " + r.path.string() + " was not written");
  EXPECT_EQ(bytes(r.path), before);
  EXPECT_FALSE(fs::exists(dir / "out.zorv.parts"));
  EXPECT_FALSE(baked);
}

TEST(EncodeTiledRun, SettingChecksAndSelectionCases) {
  testing::TempDir dir;
  const fs::path grid = single(dir, "grid.tif", {"--size", "8x6", "--bands", "1"});
  StandIn s;

  // The input does not exist either. Were it opened before the settings are checked, the error
  // would name the input instead of the overlap.
  EncodeTiledOptions bad = options(dir / "missing-input", dir / "made" / "out.zorv");
  bad.overlap = -1;
  testing::expect_error<core::ValueError>([&] { run(bad, s); }, "overlap must be >= 0");
  EXPECT_TRUE(fs::is_directory(dir / "made"));  // parent made, the input never opened
  bad.overlap = 0;
  bad.t_overlap = -1;
  testing::expect_error<core::ValueError>([&] { run(bad, s); }, "t_overlap must be >= 0");
  // A directory in the place of the output is refused up front, before a chunk is trained.
  fs::create_directories(dir / "taken.zorv");
  testing::expect_error<core::OSError>([&] { run(options(grid, dir / "taken.zorv"), s); },
                                       (fs::canonical(dir.path()) / "taken.zorv").string() +
                                           " is a directory");

  // Lists of two integers select tiles (in every segment); others never match.
  EncodeTiledOptions o = options(grid, dir / "sel.zorv");
  o.xy_tile_size = 2;
  // The 8 x 6 image has 3 rows and 4 columns of tiles, so {2, 3} is the last one. The pair given
  // twice selects its tile once, and the string and the list of three are passed over without an
  // error.
  o.only_tiles = Json::array({Json::array({0, 1}), Json::array({0, 1}), Json::array({2, 3}),
                              "x", Json::array({1, 2, 3})});
  run(o, s);
  // The failed runs above used the same StandIn but trained nothing, so these are the calls of
  // this run alone.
  EXPECT_EQ(s.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}, {0, 2, 3}}));

  // An empty list selects no tile, unlike a selection that is not set. This is a valid request and
  // gives an empty container without metrics or preview, whereas a run whose selected chunks are
  // all nodata fails.
  o.only_tiles = Json::array();
  bool baked = false;
  EncodeTiledHooks hooks;
  hooks.bake = [&](const fs::path&, std::int64_t) { baked = true; };
  StandIn none;
  const Result empty = run(o, none, hooks);
  EXPECT_TRUE(none.calls.empty());
  EXPECT_TRUE(reader::Container::open(empty.path).manifest().chunks.empty());
  EXPECT_FALSE(reader::Container::open(empty.path).has_sidecar("metrics.json"));
  EXPECT_FALSE(baked);
}

TEST(EncodeTiledRun, StagingDirectoryNameAndSlabPrecision) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  struct Case {
    const char* output;
    const char* parts;
    Json train_dtype;  // null: key absent
    core::DType dtype;
  };
  // The staging name is the output's file name with .parts added, whether or not it has an
  // extension. The dtype is compared as written: only "float32" gives full-precision slabs, while
  // "FLOAT32" or a missing key gives half precision.
  const Case cases[] = {
      {"veva.zorv", "veva.zorv.parts", "float32", core::DType::f32},
      {"veva", "veva.parts", "FLOAT32", core::DType::f16},
      {"cube.zorv", "cube.zorv.parts", nullptr, core::DType::f16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EncodeTiledOptions o = options(in, dir / c.output);
    if (!c.train_dtype.is_null()) (*o.params_override)["train_dtype"] = c.train_dtype;
    StandIn s;
    bool staged = false;
    EncodeTiledHooks hooks;
    // A finished run removes its staging directory, so the blob can only be seen from inside the
    // run, right after its chunk was staged.
    hooks.after_chunk = [&](const reader::ChunkId&) {
      staged = fs::is_regular_file(dir / c.parts / "t0000_y0000_x0000.zorvc");
    };
    run(o, s, hooks);
    EXPECT_TRUE(staged);
    EXPECT_FALSE(fs::exists(dir / c.parts));
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].dtype, c.dtype);
  }
}

TEST(EncodeTiledRun, HaloWindowsAndTheRecordedGrid) {
  testing::TempDir dir;
  const fs::path tall = single(dir, "tall.tif", {"--size", "2x500", "--bands", "1"});
  const fs::path odd = single(dir, "odd.tif", {"--size", "2x46", "--bands", "1"});
  const fs::path stack = single(dir, "stack.tif", {"--size", "2x2", "--bands", "4"});

  EncodeTiledOptions o = options(tall, dir / "tall.zorv");
  // 500 rows make two tiles of 250. The first window reads rows 0 to 266 and the second 234 to
  // 500, so both are 266 high although only one side of each is widened.
  o.xy_tile_size = 250;
  o.overlap = 16;
  StandIn s;
  Result r = run(o, s);
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0].shape[1], 266u);
  EXPECT_EQ(s.calls[1].shape[1], 266u);  // rows 234 to 500
  EXPECT_DOUBLE_EQ((*s.calls[1].transform)[5], 50.0 - 0.01 * 234);
  reader::Manifest m = reader::Container::open(r.path).manifest();
  EXPECT_EQ(m.chunks[0].bounds.y, (reader::AxisRange{0, 250}));
  EXPECT_EQ(m.chunks[1].bounds.y, (reader::AxisRange{250, 500}));

  o = options(odd, dir / "odd.zorv");
  // 46 rows by 15 would leave a tile of a single row; it is joined to the last one, which then
  // covers rows 30 to 46. The recorded grid still says three tiles of 15, so the true extent has
  // to come from the chunk's bounds.
  o.xy_tile_size = 15;
  r = run(o, s);
  m = reader::Container::open(r.path).manifest();
  EXPECT_EQ(m.chunk_grid.y, (reader::AxisChunking{3, true, 15}));
  EXPECT_EQ(m.chunks.back().bounds.y, (reader::AxisRange{30, 46}));

  // The temporal halo only with several segments.
  o = options(stack, dir / "stack.zorv");
  o.bands_as_time = true;
  // All four frames form one segment here, so there is no neighbour in time: the overlap of 3
  // widens nothing and the manifest records 0 instead of the requested value.
  o.t_overlap = 3;
  o.overlap = 1;
  r = run(o, s);
  EXPECT_TRUE(contains(r.log, " 4x2x2 +1px halo -> ")) << r.log;
  EXPECT_EQ(reader::Container::open(r.path).manifest().t_overlap, 0);
  o.t_tile_size = 2;
  // Two segments of two frames now exist. The second has frames 2 and 3 as its core and reads one
  // frame before them, which gives the three frames in its log line.
  o.t_overlap = 1;
  StandIn segs;
  r = run(o, segs);
  EXPECT_TRUE(contains(r.log, "[encode_tiled]   t  sizes: [2, 2]\n"));
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [1, 0, 0] 3x2x2 +1px+1f halo -> ")) << r.log;
  EXPECT_EQ(reader::Container::open(r.path).manifest().t_overlap, 1);
  ASSERT_EQ(segs.calls.size(), 2u);
  EXPECT_EQ(segs.calls[1].dates.size(), 3u);  // frames 1 to 4
}

TEST(EncodeTiledRun, ReusesOnlyStagedBlobsThatParseAndMatch) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  o.xy_tile_size = 2;
  const fs::path parts = dir / "out.zorv.parts";
  // A failing container write keeps the staging directory.
  EncodeTiledHooks failing;
  // The hook runs as the container is about to receive a member. By then every chunk is staged, so
  // the error leaves a complete staging directory and no output.
  failing.archive.before_member = [](std::string_view) { throw core::OSError("disk full"); };
  StandIn first;
  std::exception_ptr error;
  run_failing(o, first, failing, error);
  ASSERT_TRUE(error);
  ASSERT_EQ(first.calls.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "out.zorv"));

  // One blob cut short before the rerun is trained again.
  fs::resize_file(parts / "t0000_y0000_x0001.zorvc", 10);
  StandIn second;
  Result r = run(o, second);
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 0] skip existing (0.0 MB)\n"));
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 1] staged blob unreadable, training "
                              "again (chunk blob truncated"))
      << r.log;
  EXPECT_EQ(second.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}}));
  // The closing line counts the chunks of the container, the reused one included, although only
  // one was trained in this run.
  EXPECT_TRUE(contains(r.log, "[encode_tiled] 2 chunks trained, "));

  // A blob cut short after its record: assembly refuses, the rerun redoes it.
  o.skip_existing = true;
  EncodeTiledHooks cutting;
  // Cuts the blob after its chunk is done, when the check for reuse is already past. Only the
  // assembly reads the file again, so it is the one that has to notice.
  cutting.after_chunk = [&](const reader::ChunkId& id) {
    if (id == reader::ChunkId{0, 0, 1}) fs::resize_file(parts / "t0000_y0000_x0001.zorvc", 10);
  };
  StandIn third;
  error = nullptr;
  run_failing(o, third, cutting, error);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const core::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "staged chunk blob " + (fs::canonical(dir.path()) / "out.zorv.parts" /
                                "t0000_y0000_x0001.zorvc").string() +
        " is unreadable: "))
        << e.what();
  }
  EXPECT_TRUE(fs::exists(parts / "t0000_y0000_x0000.zorvc"));
  StandIn fourth;
  r = run(o, fourth);
  // The failed assembly kept the staging directory, so the intact chunk is reused and only the one
  // that was cut is trained.
  EXPECT_EQ(fourth.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}}));

  // Blobs staged under another tiling are not assembled into this one.
  o.skip_existing = true;
  StandIn staged;
  error = nullptr;
  run_failing(o, staged, failing, error);
  // Tiles of 3 also split the 4 columns in two, so both tilings use the same blob names. The names
  // alone cannot tell them apart; the grid and the input files' description in the fingerprint
  // decide which run a blob belongs to.
  o.xy_tile_size = 3;
  StandIn retiled;
  r = run(o, retiled);
  EXPECT_EQ(count(r.log, " belong to another run (settings, tiling or input differ); training "
                         "them again\n"),
            1u)
      << r.log;
  EXPECT_EQ(retiled.calls.size(), 2u);

  // Reuse off trains every chunk again.
  o.xy_tile_size = 2;
  StandIn again;
  error = nullptr;
  run_failing(o, again, failing, error);
  // The staged blobs match this run in every setting, so it is the switch alone that has them
  // trained again.
  o.skip_existing = false;
  StandIn forced;
  r = run(o, forced);
  EXPECT_FALSE(contains(r.log, "skip existing"));
  EXPECT_EQ(forced.calls.size(), 2u);

  // A planted blob whose mask declares two frames of 30,000 x 30,000 (1.8 GB
  // once inflated) is turned away from its header, before a frame inflates.
  o.skip_existing = true;
  StandIn staging;
  error = nullptr;
  run_failing(o, staging, failing, error);
  ASSERT_TRUE(error);
  const fs::path blob = parts / "t0000_y0000_x0001.zorvc";
  std::ifstream in_blob(blob, std::ios::binary);
  const format::ChunkSections sections =
      format::read_chunk_bytes(std::string(std::istreambuf_iterator<char>(in_blob), {}));
  // Closed before the same file is truncated and written anew below.
  in_blob.close();
  const std::string planted = format::write_chunk_bytes(
      sections.chunk_meta, sections.weights_bytes, testing::vast_mask_section(2, 30000, 30000));
  std::ofstream(blob, std::ios::binary | std::ios::trunc)
      .write(planted.data(), static_cast<std::streamsize>(planted.size()));
  StandIn resumed;
  {
    // Lives only for this run, so the peak does not include the blob prepared above. The limit of
    // 64 << 20 bytes is 64 MiB, far below the size of the inflated mask but ample for the run
    // itself.
    const testing::AllocationPeak peak;
    r = run(o, resumed);
    EXPECT_LT(peak.peak_bytes(), std::int64_t{64} << 20);
  }
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 1] staged blob does not match this "
                              "run, training again\n"))
      << r.log;
  EXPECT_EQ(resumed.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}}));
}

// An interrupted run leaves one staged chunk; a rerun takes it over only
// when nothing about the run changed.
TEST(EncodeTiledRun, StagedChunksBelongToTheirRun) {
  testing::TempDir dir;
  // Rebuilds the folder under the same path, so the seed changes the files but not the input path.
  // Even the same seed gives the files new times, which are part of the fingerprint.
  const auto make_input = [&](const std::string& seed) {
    fs::remove_all(dir / "in");
    return dated(dir, "in", {"--frames", "2", "--size", "4x2", "--type", "Float32", "--range",
                             "0", "1", "--no-patch", "--seed", seed});
  };
  const fs::path in = make_input("1");
  EncodeTiledOptions base = options(in, dir / "out.zorv");
  base.xy_tile_size = 2;
  const fs::path parts = dir / "out.zorv.parts";
  EncodeTiledHooks interrupt;
  // Stops the run after its first chunk. As the folder then holds a blob besides the lock and the
  // fingerprint, the clean-up of a failed run leaves it for the rerun.
  interrupt.after_chunk = [](const reader::ChunkId&) { throw core::Interrupted(); };
  const auto interrupted_run = [&](const EncodeTiledOptions& o) {
    StandIn s;
    EXPECT_THROW(run(o, s, interrupt), core::Interrupted);
    EXPECT_TRUE(fs::exists(parts / "t0000_y0000_x0000.zorvc"));
    EXPECT_TRUE(fs::exists(parts / std::string(detail::kFingerprintName)));
  };
  const std::string foreign =
      " belong to another run (settings, tiling or input differ); training them again\n";

  // Environment settings of the rerun only; the interrupted run has none.
  const testing::ScopedEnv no_cap("ZORVKIT_NATIVE_WORKLOAD_CAP", std::nullopt);
  const testing::ScopedEnv no_threads("ZORVKIT_NATIVE_PREP_THREADS", std::nullopt);
  struct Case {
    const char* what;
    // Applied to a copy of the options for the rerun only; the interrupted run always uses the
    // base options.
    std::function<void(EncodeTiledOptions&)> change;
    std::optional<std::pair<std::string, std::string>> env;
    bool reused;
    const char* why;  // the line naming what differs, when not reused
  };
  // Each case changes one thing between the interrupted run and its rerun. The cap is given as "
  // On" but reported as 'on', because the fingerprint stores settings trimmed and in lower case.
  // The thread count is not among the recorded environment settings, so it leaves the fingerprint
  // equal and the chunk is reused.
  const std::vector<Case> cases{
      {"nothing changed", [](EncodeTiledOptions&) {}, std::nullopt, true, ""},
      {"another valid range", [](EncodeTiledOptions& o) { o.valid_range = Json::array({0, 2}); },
       std::nullopt, false, "valid_range"},
      {"another residual threshold",
       [](EncodeTiledOptions& o) { o.residual_threshold = 0.25; }, std::nullopt, false,
       "residual_threshold"},
      {"the input rewritten", [&](EncodeTiledOptions&) { make_input("7"); }, std::nullopt, false,
       "input files"},
      // The cap changes every chunk's batch: chunks of both regimes must
      // never meet in one container.
      {"the workload cap switched on", [](EncodeTiledOptions&) {},
       std::pair<std::string, std::string>{"ZORVKIT_NATIVE_WORKLOAD_CAP", " On"}, false,
       "ZORVKIT_NATIVE_WORKLOAD_CAP (was unset, now 'on')"},
      // A thread count changes the speed, not the chunk.
      {"fewer preparation threads", [](EncodeTiledOptions&) {},
       std::pair<std::string, std::string>{"ZORVKIT_NATIVE_PREP_THREADS", "1"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_input("1");
    // Comes after the input is rebuilt and before anything is changed. Rebuilding the input
    // between the two runs would alter its file times and make every case look like another run.
    interrupted_run(base);
    EncodeTiledOptions o = base;
    c.change(o);
    // Set only now, so that the interrupted run recorded the variable as unset. It ends with this
    // pass of the loop, before the next case starts its own interrupted run.
    std::optional<testing::ScopedEnv> env;
    if (c.env) env.emplace(c.env->first, c.env->second);
    StandIn s;
    const Result r = run(o, s);
    EXPECT_EQ(contains(r.log, "[encode_tiled] chunk [0, 0, 0] skip existing"), c.reused) << r.log;
    EXPECT_EQ(count(r.log, foreign), c.reused ? 0u : 1u) << r.log;
    if (!c.reused) {
      EXPECT_TRUE(contains(r.log, foreign + "[encode_tiled]   that run differs in: " + c.why +
                                      "\n"))
          << r.log;
    }
    // The image has two chunks and one was staged: a rerun that takes it over trains the other,
    // and one that does not trains both.
    EXPECT_EQ(s.calls.size(), c.reused ? 1u : 2u);
    EXPECT_FALSE(fs::exists(parts));
  }

  // A second run on the same output stops at once and says who writes.
  fs::create_directories(parts);
  {
    // The lock belongs to the open file, not to the process, so a lock taken here stops a run in
    // this same process, and the reported pid is the test's own. The directory must exist
    // beforehand, since the lock creates only its file.
    const detail::StagingLock held(fs::canonical(parts));
    StandIn s;
    testing::expect_error<core::RuntimeError>(
        [&] { run(base, s); }, "another run is writing " +
                                   core::quote(fs::canonical(parts).string()) + " (pid " +
                                   std::to_string(::getpid()) + ")");
    EXPECT_TRUE(s.calls.empty());
  }
  // Releasing the lock closes the file but does not delete it. A lock file that nobody holds does
  // not stop the next run.
  StandIn after;
  run(base, after);
  EXPECT_EQ(after.calls.size(), 2u);
}

// Kill, rerun with another configuration, kill, rerun: the container holds
// chunks of the last configuration only, whether the staging folder was
// left by this version (the other run's blobs go before its fingerprint is
// replaced) or half-replaced by an older one (a blob of the first
// configuration beside the last one's fingerprint).
TEST(EncodeTiledRun, ConfigurationsNeverMixInOneContainer) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "6x2", "--bands", "1"});
  EncodeTiledOptions first = options(in, dir / "out.zorv");
  first.xy_tile_size = 2;
  // The two configurations differ in one model key only, with the same tiles and the same blob
  // names, so a mix of them would show in nothing but the records of the chunks.
  first.params_override = model_override({{"xy_hash_size", 17}});
  EncodeTiledOptions last = first;
  last.params_override = model_override({{"xy_hash_size", 16}});
  const fs::path parts = dir / "out.zorv.parts";
  const std::vector<std::string> blobs{"t0000_y0000_x0000.zorvc", "t0000_y0000_x0001.zorvc",
                                       "t0000_y0000_x0002.zorvc"};
  const auto hash_size = [](const std::string& blob) {
    return format::read_chunk_bytes(blob).chunk_meta.model_config.at("xy_hash_size");
  };
  const auto kill_after = [](int chunks) {
    EncodeTiledHooks hooks;
    // The hooks are copied on their way into the run, and so is the function in them. The shared
    // pointer keeps one count for all copies, so the interruption comes after exactly the given
    // number of chunks.
    auto done = std::make_shared<int>(0);
    hooks.after_chunk = [done, chunks](const reader::ChunkId&) {
      if (++*done == chunks) throw core::Interrupted();
    };
    return hooks;
  };
  const auto expect_only_last = [&](const fs::path& container) {
    const reader::Container c = reader::Container::open(container);
    ASSERT_EQ(c.manifest().chunks.size(), 3u);
    for (const reader::ChunkEntry& e : c.manifest().chunks) {
      EXPECT_EQ(hash_size(c.read_chunk(e.file)), 16) << e.file;
    }
  };

  // The first configuration stages every chunk and is killed.
  StandIn a;
  // All three chunks are staged by then, but the interruption after the last comes before the
  // assembly, so no container exists yet.
  EXPECT_THROW(run(first, a, kill_after(3)), core::Interrupted);
  // Read now because the next run deletes it; it is planted again further down.
  const std::string first_blob = testing::read_file(parts / blobs[2]);

  // The last one is killed after one chunk: the first one's blobs are gone.
  StandIn b;
  std::exception_ptr error;
  const std::string log = run_failing(last, b, kill_after(1), error);
  EXPECT_TRUE(contains(log, " belong to another run (settings, tiling or input differ); training "
                            "them again\n[encode_tiled]   that run differs in: params_override\n"))
      << log;
  EXPECT_EQ(hash_size(testing::read_file(parts / blobs[0])), 16);
  // Neither of these chunks was reached by the second run. They are gone because the blobs of the
  // other run are deleted together beforehand, rather than overwritten one at a time.
  EXPECT_FALSE(fs::exists(parts / blobs[1]));
  EXPECT_FALSE(fs::exists(parts / blobs[2]));

  // A blob of the first configuration planted beside the last one's
  // fingerprint is caught by its record.
  std::ofstream(parts / blobs[2], std::ios::binary) << first_blob;
  StandIn c;
  const Result r = run(last, c);
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 0] skip existing"));
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 2] staged blob does not match this run "
                              "(xy_hash_size 17, not 16), training again\n"))
      << r.log;
  // Chunk 0 was staged by the last configuration and is reused, chunk 1 was never staged by it,
  // and chunk 2 is the planted blob that was refused.
  EXPECT_EQ(c.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}, {0, 0, 2}}));
  expect_only_last(r.path);
}

// A run of other settings takes a staging folder over: the other run's
// blobs and the temporaries its blob writer left go before anything of its
// own is staged, so a run stopped right after that clean-up leaves none of
// them (and the clean-up at the end of a finished run is not what removed
// them).
TEST(EncodeTiledRun, AnotherRunsStagingGoesWithItsTemporaries) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions first = options(in, dir / "out.zorv");
  first.xy_tile_size = 2;
  EncodeTiledOptions other = first;
  other.params_override = model_override({{"xy_hash_size", 7}});
  const fs::path parts = dir / "out.zorv.parts";
  EncodeTiledHooks interrupt;
  interrupt.after_chunk = [](const reader::ChunkId&) { throw core::Interrupted(); };
  StandIn staged;
  EXPECT_THROW(run(first, staged, interrupt), core::Interrupted);
  ASSERT_TRUE(fs::exists(parts / "t0000_y0000_x0000.zorvc"));
  // What kills inside the blob writer leave, of a staged chunk and of one
  // not yet staged.
  for (const char* name :
       {".t0000_y0000_x0000.zorvc.a1B2c3.tmp", ".t0000_y0000_x0001.zorvc.Zz09aA.tmp"}) {
    std::ofstream(parts / name) << "killed";
  }

  EncodeTiledHooks stop_at_training;
  // Stops at the first training call, before a blob of this run exists. What the folder then holds
  // is exactly what the clean-up left.
  stop_at_training.train_chunk = [](TrainChunkArgs&) -> std::int64_t {
    throw core::Interrupted();
  };
  std::ostringstream log;
  EXPECT_THROW(encode_tiled(other, log, stop_at_training), core::Interrupted);
  EXPECT_TRUE(contains(log.str(), " belong to another run (settings, tiling or input differ); "
                                  "training them again\n"))
      << log.str();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(parts)) left.insert(e.path().filename().string());
  // The new run's fingerprint and the lock stay. The clean-up of a failed run takes them away only
  // when that run created the directory, and this one was left by the first run.
  EXPECT_EQ(left, (std::set<std::string>{std::string(detail::kFingerprintName),
                                         std::string(detail::kLockName)}));
}

// A staged blob whose record lacks a model key the run gives its chunk (as
// one left by an older version, or by hand, beside a matching fingerprint
// has) is trained again, and the log says why.
TEST(EncodeTiledRun, AStagedBlobWithoutAModelKeyIsTrainedAgain) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  o.xy_tile_size = 2;
  const fs::path blob = dir / "out.zorv.parts" / "t0000_y0000_x0001.zorvc";
  EncodeTiledHooks failing;
  failing.archive.before_member = [](std::string_view) { throw core::OSError("disk full"); };
  StandIn staging;
  std::exception_ptr error;
  run_failing(o, staging, failing, error);
  ASSERT_TRUE(error);
  ASSERT_EQ(staging.calls.size(), 2u);

  format::ChunkSections sections = format::read_chunk_bytes(testing::read_file(blob));
  // The erase returns the number of keys it removed, so the 1 also proves that the record had the
  // key in the first place.
  ASSERT_EQ(sections.chunk_meta.model_config.erase("xy_hash_size"), 1u);
  // Written again as a complete blob: it parses, and the fingerprint beside it still matches. Only
  // the comparison of the model keys can turn it away.
  const std::string planted = format::write_chunk_bytes(
      sections.chunk_meta, sections.weights_bytes, sections.mask_bytes);
  std::ofstream(blob, std::ios::binary | std::ios::trunc)
      .write(planted.data(), static_cast<std::streamsize>(planted.size()));

  StandIn resumed;
  const Result r = run(o, resumed);
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 0] skip existing"));
  // Taken from the override and printed as JSON, so the expected message follows the tiny
  // configuration if its value changes.
  const std::string want = core::json_dumps(model_override()["xy_hash_size"]);
  EXPECT_TRUE(contains(r.log, "[encode_tiled] chunk [0, 0, 1] staged blob does not match this run "
                              "(xy_hash_size missing, not " + want + "), training again\n"))
      << r.log;
  EXPECT_EQ(resumed.ids(), (std::vector<reader::ChunkId>{{0, 0, 1}}));
}

// A staged blob the disk has no room for fails the run with the reason and
// keeps the chunks staged before it.
TEST(EncodeTiledRun, BlobWriteFailureSaysWhy) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  o.xy_tile_size = 2;
  StandIn s;
  s.sizes = {1000, 1 << 20};  // the second blob passes the limit below
  // A file-size limit stands in for a full disk: writes past it fail with
  // a reason of their own (EFBIG), as a full disk's do with ENOSPC.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit returns EFBIG instead, which the blob writer can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // 256 << 10 is 262144 bytes: the first blob of 1000 bytes fits, the second of 1048576 does not.
  // Only the soft limit is lowered, so the old value can be set again without special rights.
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::exception_ptr error;
  // The error is caught and kept rather than thrown on, so that the limit and the signal handler,
  // which hold for the whole process, are restored before it is examined.
  run_failing(o, s, {}, error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  const fs::path parts = fs::canonical(dir.path()) / "out.zorv.parts";
  testing::expect_error<core::OSError>(
      [&] { std::rethrow_exception(error); },
      "cannot write chunk blob " + (parts / "t0000_y0000_x0001.zorvc").string() + ": " +
          std::strerror(EFBIG));
  // The blob staged before the failure keeps the folder in place for a rerun, and the failed one
  // left no partial file under its final name.
  EXPECT_TRUE(fs::exists(parts / "t0000_y0000_x0000.zorvc"));
  EXPECT_FALSE(fs::exists(parts / "t0000_y0000_x0001.zorvc"));
}

// A failed run leaves no empty staging directory behind, and the container
// writer's temporaries of a killed run go with the next run.
TEST(EncodeTiledRun, LeavesNoLitter) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  EncodeTiledHooks failing;
  // Fails before a blob is written, so the staging directory holds at most the run's own lock and
  // fingerprint and is removed as a whole.
  failing.train_chunk = [](TrainChunkArgs&) -> std::int64_t {
    throw core::RuntimeError("training failed");
  };
  std::ostringstream log;
  testing::expect_error<core::RuntimeError>([&] { encode_tiled(o, log, failing); },
                                            "training failed");
  EXPECT_FALSE(fs::exists(dir / "out.zorv.parts"));
  EXPECT_FALSE(fs::exists(dir / "out.zorv"));

  std::ofstream(dir / ".out.zorv.Ab3xYz.zorv") << "killed";
  // Has the same form but belongs to another output in the same directory, so it must survive a
  // run that cleans up after its own.
  std::ofstream(dir / ".other.zorv.Ab3xYz.zorv") << "not ours";
  StandIn s;
  run(o, s);
  EXPECT_FALSE(fs::exists(dir / ".out.zorv.Ab3xYz.zorv"));
  EXPECT_TRUE(fs::exists(dir / ".other.zorv.Ab3xYz.zorv"));
}

// Whatever temporaries a kill leaves, in the staging folder and beside the
// output, the next successful run removes: the staging folder goes and only
// the container stays beside the output, with the user's look-alikes.
TEST(EncodeTiledRun, EveryTemporaryAKillLeavesGoesWithTheRerun) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  const fs::path out_dir = dir / "out";
  const fs::path parts = out_dir / "out.zorv.parts";
  EncodeTiledOptions o = options(in, out_dir / "out.zorv");
  o.xy_tile_size = 2;
  o.bake_preview = false;  // one container write to watch
  const auto names = [](const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) found.insert(e.path().filename().string());
    return found;
  };
  // The container writer's temporaries as they are while it writes, which
  // is what a kill then leaves: the first level and the zip library's own.
  std::set<std::string> writing;
  EncodeTiledHooks watch;
  // Called for each member of the archive; the set keeps every name once, however often it is
  // seen.
  watch.archive.before_member = [&](std::string_view) {
    for (const std::string& name : names(out_dir)) {
      if (name != "out.zorv" && name != "out.zorv.parts") writing.insert(name);
    }
  };
  StandIn first;
  run(o, first, watch);
  ASSERT_EQ(writing.size(), 2u);
  // The set is sorted and a string comes before any longer one that begins with it. The first name
  // is therefore the container writer's file and the last is the zip library's, which adds a dot
  // and a part of its own.
  EXPECT_TRUE(writing.rbegin()->starts_with(*writing.begin() + "."))
      << *writing.begin() << " " << *writing.rbegin();

  struct Left {
    const char* kind;
    fs::path folder;
    std::string name;
  };
  std::vector<Left> left{
      {"a blob writer's", parts, ".t0000_y0000_x0000.zorvc.a1B2c3.tmp"},
      {"the fingerprint writer's", parts, ".run.fingerprint.Qw3rT9.tmp"},
      {"the lock's", parts, ".run.lock.Qw3rT9.tmp"},
      {"the container writer's", out_dir, ".out.zorv.Ab3xYz.zorv"},
      {"the zip library's", out_dir, ".out.zorv.Ab3xYz.zorv.Q1w2E3"},
  };
  // The names seen during a real write join the ones spelled out above, so the test still covers
  // what the writer leaves if its naming changes.
  for (const std::string& name : writing) left.push_back({"captured", out_dir, name});
  // Each name misses the pattern in one respect: another output, an ending of another form, no
  // leading dot, or one level more than the writer makes. All of them have to stay.
  const std::set<std::string> alike{".other.zorv.Ab3xYz.zorv", ".other.zorv.Ab3xYz.zorv.Q1w2E3",
                                    ".out.zorv.Ab3xYz.zorv.bak", "out.zorv.Ab3xYz.zorv",
                                    ".out.zorv.Ab3xYz.zorv.Q1w2E3.R4t5Y6"};
  // The first run finished and removed its staging directory, so it is made again for the planted
  // files.
  fs::create_directories(parts);
  for (const Left& l : left) std::ofstream(l.folder / l.name) << "killed";
  for (const std::string& name : alike) std::ofstream(out_dir / name) << "the user's";

  StandIn second;
  run(o, second);
  EXPECT_FALSE(fs::exists(parts));
  std::set<std::string> expected = alike;
  expected.insert("out.zorv");
  EXPECT_EQ(names(out_dir), expected);
  for (const Left& l : left) EXPECT_FALSE(fs::exists(l.folder / l.name)) << l.kind << " " << l.name;
}

TEST(EncodeTiledRun, RemovesOnlyWhatItStaged) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  const fs::path parts = dir / "out.zorv.parts";
  fs::create_directories(parts);
  // A file the run does not know. The clean-up deletes only names it recognises and then tries to
  // remove the directory, which fails without an error as long as this file is in it.
  std::ofstream(parts / "notes.txt") << "mine";
  std::ofstream(parts / ".t0000_y0000_x0000.zorvc.a1B2c3.tmp") << "left over";
  StandIn s;
  run(options(in, dir / "out.zorv"), s);
  EXPECT_TRUE(fs::exists(parts / "notes.txt"));
  EXPECT_FALSE(fs::exists(parts / ".t0000_y0000_x0000.zorvc.a1B2c3.tmp"));
  EXPECT_FALSE(fs::exists(parts / "t0000_y0000_x0000.zorvc"));
  // The leftover temporary file was never taken for a blob.
  EXPECT_EQ(s.calls.size(), 1u);
}

TEST(EncodeTiledRun, BakeFailuresAndInterruptions) {
  testing::TempDir dir;
  const fs::path in = single(dir, "in.tif", {"--size", "4x2", "--bands", "1"});
  EncodeTiledOptions o = options(in, dir / "out.zorv");
  o.xy_tile_size = 2;
  o.preview_max_dim = 64;
  EncodeTiledHooks hooks;
  std::int64_t asked = 0;
  hooks.bake = [&](const fs::path&, std::int64_t max_dim) {
    asked = max_dim;
    // An ordinary error of the bake costs only the preview: the run still succeeds and logs the
    // reason.
    throw core::ValueError("cannot render");
  };
  StandIn s;
  Result r = run(o, s, hooks);
  EXPECT_EQ(asked, 64);
  // The size is the file's as the run leaves it, after the bake.
  const std::string size = detail::mb_text(static_cast<std::int64_t>(fs::file_size(r.path)));
  EXPECT_TRUE(r.log.ends_with("[encode_tiled] overview bake skipped (ValueError: cannot render)\n"
                              "[encode_tiled] done. " + r.path.string() + "  (" + size + " MB)\n"))
      << r.log;

  // A bake that adds its sidecar: the line gives the whole file and the
  // preview's share of it.
  hooks.bake = [](const fs::path& path, std::int64_t) {
    // 3 << 20 bytes of sidecar are the 3.0 MB the last line gives as the overview's share; the
    // size before it is that of the whole file.
    reader::put_sidecar(path, "overview.tif", std::string(std::size_t{3} << 20, 'p'));
  };
  r = run(o, s, hooks);
  const auto whole = static_cast<std::int64_t>(fs::file_size(r.path));
  EXPECT_GT(whole, std::int64_t{3} << 20);
  EXPECT_TRUE(r.log.ends_with("[encode_tiled] done. " + r.path.string() + "  (" +
                              detail::mb_text(whole) + " MB, overview 3.0 MB)\n"))
      << r.log;

  // An interruption, unlike other errors of the bake, ends the run. The container was already in
  // place and stays.
  hooks.bake = [](const fs::path&, std::int64_t) { throw core::Interrupted(); };
  EXPECT_THROW(run(o, s, hooks), core::Interrupted);
  EXPECT_TRUE(fs::exists(dir / "out.zorv"));

  // The hook from above would still throw, so a run that succeeds here shows that the bake is not
  // called at all.
  o.bake_preview = false;
  r = run(o, s, hooks);
  EXPECT_FALSE(contains(r.log, "overview"));
}

TEST(EncodeTiledRun, QualityLines) {
  // The first band has every field and shows the rounding: 0.012345 becomes 0.0123 and 38.2071
  // becomes 38.21. The second lacks a PSNR and a pixel count, so it prints nan without dB and no n
  // at all. The third has an infinite PSNR, which also prints as nan, and a count of 12.0, which
  // prints as 12.
  const Json doc = {
      {"unit", "physical"},
      {"source", "residual"},
      {"bands",
       {{{"band", "B04"}, {"rmse", 0.012345}, {"psnr", 38.2071}, {"n_valid", 1048576}},
        {{"band", "B05"}, {"rmse", std::nan("")}},
        {{"band", "B06"}, {"rmse", 0.5}, {"psnr", INFINITY}, {"n_valid", 12.0}}}}};
  EXPECT_EQ(detail::quality_lines(core::json_dumps(doc)),
            "[encode_tiled]   quality B04: RMSE=0.0123 PSNR=38.21dB n=1048576 (residual)\n"
            "[encode_tiled]   quality B05: RMSE=nan PSNR=nan (residual)\n"
            "[encode_tiled]   quality B06: RMSE=0.5000 PSNR=nan n=12 (residual)\n");
  // A null source is printed as None, and the line is still written.
  EXPECT_EQ(detail::quality_lines(R"({"source": null, "bands": [{"band": "B1", "rmse": 1.0}]})"),
            "[encode_tiled]   quality B1: RMSE=1.0000 PSNR=nan (None)\n");
  // Without a list of bands the result is an empty text rather than an error.
  EXPECT_EQ(detail::quality_lines(R"({"source": "x"})"), "");
}

}  // namespace
}  // namespace zorvkit::tiled
