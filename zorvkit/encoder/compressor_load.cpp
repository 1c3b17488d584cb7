// Loading a cube into the compressor: GeoTIFF folders and Zarr stores.
#include <cmath>
#include <limits>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/cube_loads.hpp"
#include "zorvkit/encoder/loaders.hpp"
#include "zorvkit/encoder/zarr_veva.hpp"

namespace zorvkit::encoder {
// Keys already present are overwritten and keys that the loaded object lacks stay, so metadata
// from an earlier load survives unless the new one sets the same key. For example, {"a": 1, "b":
// 2} merged with {"b": 3} becomes {"a": 1, "b": 3}.
void merge_into(core::Json& meta_info, const core::Json& loaded) {
  for (const auto& [key, value] : loaded.items()) meta_info[key] = value;
}

// An absent variable prints as the bare literal and a present one in quotes, so a variable that
// happens to be called None still reads differently in the banner.
std::string variable_repr(const std::optional<std::string>& variable) {
  return variable ? core::quote(*variable) : std::string(core::kNoneLiteral);
}

namespace {

// Non-finite values of the in-memory cube become finite: NaN 0.0, an
// infinity the largest finite value of the type with its sign.
template <class T, class ToDouble, class FromDouble>
void replace_non_finite(std::span<T> values, double largest, ToDouble to_double, FromDouble from_double) {
  // The change is made in place, so every handle that shares this buffer sees it. The largest
  // value must be finite in T, or the conversion back could yield an infinity again.
  for (T& v : values) {
    const double d = to_double(v);
    if (std::isnan(d)) {
      v = from_double(0.0);
    } else if (std::isinf(d)) {
      v = from_double(d > 0 ? largest : -largest);
    }
  }
}

}  // namespace

// The lambda holds its own copy of the path because the locator stays with the owner after this
// call returns. Indices pass through unchanged and the band is ignored: all bands of a pixel are
// found in the same store.
void place_pixels_in(Compressor& owner, const std::filesystem::path& file) {
  owner.set_pixel_locator([file](std::int64_t frame, std::int64_t row, std::int64_t column, std::int64_t) {
    return SourcePixel{frame, row, column, file};
  });
}

std::shared_ptr<ZORVDatasetLoader> ZORVCompressor::make_dataset_loader(core::DType dtype) {
  return std::make_shared<ZORVDatasetLoader>(dtype);
}

// Picks a loader call by the exact, case-sensitive mode and then installs its result through the
// references in the state, which is why a const state can still be written to. A mode that matches
// neither name is read as a standard folder, not refused.
std::pair<core::HostArray, core::HostArray> load_folder_cube(const CubeLoadState& state,
                                                             const std::filesystem::path& folder_path,
                                                             const FolderLoadOptions& options) {
  std::ostream& out = state.out;
  ZORVDatasetLoader& loader = state.loader;
  LoadedCube cube;
  if (options.mode == "higlass") {
    out << ">>> Using HiGLASS Loader Mode <<<\n";
    cube = loader.load_folder_HiGLASS(folder_path, {.scale_factor = core::to_float(options.scale_factor),
                                                      .valid_range = options.valid_range,
                                                      .p99_removal = options.p99_removal,
                                                      .global_start_date = state.global_start_date,
                                                      .global_end_date = state.global_end_date});
  } else if (options.mode == "higlass_lai_fpar") {
    // Checked before the banner and before the loader runs, so a refused call prints nothing and
    // leaves the held cube as it was. The dereferences of tile_name below depend on it.
    if (!options.tile_name) throw core::ValueError("Mode 'higlass_lai_fpar' requires 'tile_name' to be specified.");
    out << ">>> Using HiGLASS Pair Loader (LAI + FPAR) for Tile " << *options.tile_name << " <<<\n";
    PairScaleFactor scale = 1.0;
    // An array hands the pair loader a list of factors, such as [0.1, 0.01], while a single number
    // stays a scalar.
    if (options.scale_factor.is_array()) {
      std::vector<double> list;
      for (const auto& v : options.scale_factor) list.push_back(core::to_float(v));
      scale = std::move(list);
    } else {
      scale = core::to_float(options.scale_factor);
    }
    std::optional<std::pair<int, int>> years;
    if (options.year_range) {
      // The option holds 64-bit years but the loader takes int. Clamping keeps an open-ended bound
      // at the edge: 9999999999 becomes 2147483647, where a plain cast would wrap to 1410065407.
      const auto clamp_year = [](std::int64_t y) {
        return static_cast<int>(std::clamp<std::int64_t>(y, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      };
      years = std::pair{clamp_year(options.year_range->first), clamp_year(options.year_range->second)};
    }
    cube = loader.load_folder_HiGLASS_LAI_FPAR(folder_path, *options.tile_name,
                                                 {.scale_factor = std::move(scale),
                                                  .valid_range = options.valid_range,
                                                  .p99_removal = options.p99_removal,
                                                  .global_start_date = state.global_start_date,
                                                  .global_end_date = state.global_end_date,
                                                  .year_range = years});
  } else {
    cube = loader.load_folder(folder_path, {.expected_bands = options.expected_bands,
                                              .scale_factor = core::to_float(options.scale_factor),
                                              .valid_range = options.valid_range,
                                              .p99_removal = options.p99_removal,
                                              .global_start_date = state.global_start_date,
                                              .global_end_date = state.global_end_date});
  }
  out.flush();
  // None of the state's cube fields is assigned before the loader has returned, so an exception
  // from it leaves the previous volume, mask and metadata in place.
  state.volume = cube.volume;
  state.nodata_mask_vol = cube.nodata_mask;
  // An earlier in-memory Zarr load may have left this flag true, and it must not carry over to a
  // folder cube.
  state.volume_prenormalized = false;
  merge_into(state.meta_info, cube.meta_info);
  if (state.meta_info.contains("trans_matrix")) state.trans_matrix = state.meta_info["trans_matrix"];
  // Written after the merge so that the caller's value wins over a key of the same name from the
  // loader. The JSON is stored as given, so a list of factors stays a list.
  state.meta_info["scale_factor"] = options.scale_factor;
  // The file lookup is moved into the locator, which outlives the local cube. It takes the band as
  // well as the frame, since bands of one frame may come from different files. With no lookup, the
  // pixel's position is still returned, but without a file.
  state.owner.set_pixel_locator(
      [files = std::move(cube.file_of)](std::int64_t frame, std::int64_t row, std::int64_t column, std::int64_t band) {
        return SourcePixel{frame, row, column,
                           files ? std::optional(files(static_cast<std::size_t>(frame), static_cast<std::size_t>(band)))
                                 : std::nullopt};
      });
  return {*state.volume, *state.nodata_mask_vol};
}

// The initialisers are positional, so their order must follow the members of CubeLoadState. The
// result refers to this compressor's own fields and must not outlive it, and both out_ and loader_
// must be set because they are dereferenced here.
CubeLoadState ZORVCompressor::load_state() {
  return {*out_,   *loader_, global_start_date_, global_end_date_, dtype_np_,       meta_info, volume,
          nodata_mask_vol, trans_matrix, volume_prenormalized, streaming_source, *this};
}

std::pair<core::HostArray, core::HostArray> ZORVCompressor::load_dataset_folder(
    const std::filesystem::path& folder_path, const FolderLoadOptions& options) {
  return load_folder_cube(load_state(), folder_path, options);
}

// Unlike the loaders, this replaces the metadata as a whole instead of merging it, and an absent
// transform clears the one held before.
void take_cube_into(const CubeLoadState& state, core::HostArray cube, core::HostArray nodata_mask,
                    std::optional<core::Json> transform, core::Json metadata) {
  state.volume = std::move(cube);
  state.nodata_mask_vol = std::move(nodata_mask);
  state.volume_prenormalized = false;
  state.trans_matrix = std::move(transform);
  state.meta_info = std::move(metadata);
  // An empty locator drops the one set by an earlier load, which would otherwise point pixels of
  // this cube at the files of another.
  state.owner.set_pixel_locator({});
}

void ZORVCompressor::take_cube(core::HostArray cube, core::HostArray nodata_mask,
                               std::optional<core::Json> transform, core::Json metadata) {
  take_cube_into(load_state(), std::move(cube), std::move(nodata_mask), std::move(transform),
                 std::move(metadata));
}



// Reads the whole store into memory, derives the mask, makes the samples finite and only then
// publishes cube, ranges and metadata. The source is local and goes away on return, unlike in
// streaming mode.
void ZORVCompressor::load_dataset_zarr(const std::filesystem::path& zarr_path, const ZarrLoadOptions& options) {
  out() << ">>> Using Zarr In-Memory Loader (variable=" << variable_repr(options.variable) << ") <<<\n";
  // The range is dereferenced further down, so it has to be present. The banner is already out at
  // this point, but the store has not been opened and no field has changed.
  if (!options.valid_range) {
    throw core::ValueError(
        "load_dataset_zarr requires input_valid_range (used as both physical-unit clip and normalisation "
        "endpoints).");
  }
  ZarrVevaSource source(zarr_path.string(), options.variable, global_start_date_, global_end_date_,
                        options.scale_factor, options.valid_range, dtype_np_);
  const std::int64_t T = source.n_timesteps(), H = source.height(), W = source.width(), C = source.n_bands();
  // The samples as loaded, clipped to the valid range and kept at single
  // precision: preparation normalises them over that range, and the
  // residual scan and the quality figures compare the decoded model with
  // them.
  const double gigabytes = static_cast<double>(T) * static_cast<double>(H) * static_cast<double>(W) *
                           static_cast<double>(C) * static_cast<double>(sizeof(float)) / 1e9;
  // The size is worked out in double, so large dimensions can't overflow an integer product. It is
  // in decimal gigabytes: 1000 x 500 x 400 x 2 samples of 4 bytes print as 1.6.
  out() << "  Loading full volume into RAM: (" << T << ", " << H << ", " << W << ", " << C << ") "
        << "float32 ~" << core::format_fixed(gigabytes, 1)
        << " GB, clipped to valid_range\n";
  // Asking for timesteps 0 to T-1 in order makes cube frame t the source's timestep t, which the
  // locator relies on when it returns the frame unchanged.
  std::vector<std::int64_t> indices(static_cast<std::size_t>(T));
  for (std::int64_t t = 0; t < T; ++t) indices[static_cast<std::size_t>(t)] = t;
  core::HostArray cube = source.read_samples(indices);

  // The mask is taken before non-finite values are replaced in place.
  const std::size_t pixels = static_cast<std::size_t>(T * H * W), bands = static_cast<std::size_t>(C);
  core::HostArray mask(core::DType::boolean, {static_cast<std::size_t>(T), static_cast<std::size_t>(H),
                                              static_cast<std::size_t>(W)});
  auto mask_values = mask.span<std::uint8_t>();
  // Bands of a pixel lie next to each other, so with 2 bands pixel 3 owns values 6 and 7. One
  // non-finite band is enough to mark the pixel, because the mask has one flag per frame, row and
  // column and none per band.
  const auto mark = [&](auto values, auto to_double) {
    for (std::size_t p = 0; p < pixels; ++p) {
      bool bad = false;
      for (std::size_t b = 0; b < bands; ++b) bad = bad || !std::isfinite(to_double(values[p * bands + b]));
      mask_values[p] = bad ? 1 : 0;
    }
  };
  const auto to_double = [](float f) { return static_cast<double>(f); };
  mark(cube.span<float>(), to_double);
  replace_non_finite(cube.span<float>(), static_cast<double>(std::numeric_limits<float>::max()), to_double,
                     [](double d) { return static_cast<float>(d); });
  volume = cube;
  nodata_mask_vol = mask;
  // The samples are still in physical units here, only clipped. The flag belongs with the
  // channel_ranges set below, which give the end points for normalising.
  volume_prenormalized = true;
  const auto [vmin, vmax] = *options.valid_range;
  // Each band gets the same pair: 3 bands with a valid range of 0 to 10 give three entries of {0,
  // 10}.
  channel_ranges = std::vector<std::array<double, 2>>(bands, std::array<double, 2>{vmin, vmax});

  merge_into(meta_info, source.build_meta_info());
  if (meta_info.contains("trans_matrix")) trans_matrix = meta_info["trans_matrix"];
  // Taken from the source and not from the options, so the metadata records the factor the source
  // itself reports.
  meta_info["scale_factor"] = source.scale_factor();
  // Mirrors channel_ranges as one [low, high] pair per band, so the two must change together.
  core::Json ranges = core::Json::array();
  for (const auto& r : *channel_ranges) ranges.push_back(core::Json::array({r[0], r[1]}));
  meta_info["data_range"] = std::move(ranges);
  meta_info["use_log"] = false;
  place_pixels_in(*this, zarr_path);
}

// Opens the store and keeps the source instead of a cube. A valid range is optional here and is
// passed on as it is.
void open_streaming_cube(const CubeLoadState& state, const std::filesystem::path& zarr_path,
                         const ZarrLoadOptions& options) {
  std::ostream& out = state.out;
  auto& streaming_source = state.streaming_source;
  core::Json& meta_info = state.meta_info;
  out << ">>> Using Zarr Streaming Mode (variable=" << variable_repr(options.variable) << ") <<<\n";
  // Shared ownership keeps the source alive after this call. If its construction throws, the
  // assignment never happens and the previous source, cube and metadata remain.
  streaming_source = std::make_shared<ZarrVevaSource>(zarr_path.string(), options.variable, state.global_start_date,
                                                      state.global_end_date, options.scale_factor, options.valid_range,
                                                      state.dtype_np);
  merge_into(meta_info, streaming_source->build_meta_info());
  if (meta_info.contains("trans_matrix")) state.trans_matrix = meta_info["trans_matrix"];
  meta_info["scale_factor"] = streaming_source->scale_factor();
  out << "  Streaming source: " << streaming_source->n_timesteps() << " timesteps, " << streaming_source->height()
        << " x " << streaming_source->width() << " grid, " << streaming_source->n_bands() << " channel(s)\n";
  // A cube from an earlier load would describe other data than the new source, so the volume and
  // mask are dropped along with the flag that qualifies them.
  state.volume.reset();
  state.nodata_mask_vol.reset();
  state.volume_prenormalized = false;
  place_pixels_in(state.owner, zarr_path);
}

void ZORVCompressor::load_dataset_zarr_streaming(const std::filesystem::path& zarr_path,
                                                 const ZarrLoadOptions& options) {
  open_streaming_cube(load_state(), zarr_path, options);
}

}  // namespace zorvkit::encoder
