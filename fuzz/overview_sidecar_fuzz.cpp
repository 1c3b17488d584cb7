// Hostile "overview.tif" sidecars: the bytes go through the GDAL layer's
// GeoTIFF reader inside a well-formed container of a 3 x 40 x 50 x 2 cube.
// A sidecar larger than that image is refused before anything is
// allocated; every failure is a toolkit error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/scratch_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/zip_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  static const fuzz::ScratchFile scratch("overview-fuzz", ".zorv");
  static const std::string meta_json = [] {
    format::Meta meta;
    meta.shape = {3, 40, 50, 2};
    meta.axes = {"time", "y", "x", "band"};
    meta.dtype = "float32";
    meta.crs = "EPSG:32633";
    return meta.to_json();
  }();
  static const std::string manifest_json = reader::Manifest{}.to_json();
  try {
    {
      reader::ZipWriter writer(scratch.path());
      writer.add(std::string(reader::kMetaMember), reader::bytes_content(meta_json));
      writer.add(std::string(reader::kManifestMember), reader::bytes_content(manifest_json));
      writer.add(std::string(SIDECAR_NAME),
                 reader::bytes_content({reinterpret_cast<const char*>(data), size}));
      writer.close();
    }
    const reader::Container container = reader::Container::open(scratch.path());
    const auto image = read_overview(container);
    if (image && image->array.size() > std::size_t{40} * 50 * 2) __builtin_trap();
  } catch (const core::Error&) {
  }
  return 0;
}
