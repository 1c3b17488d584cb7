// `zorvkit tif2npy INPUT OUTPUT [--overwrite]`: converts a dated GeoTIFF
// series into a frame-array folder.
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/encoder/frame_arrays.hpp"

namespace zorvkit::cli {
namespace {

// Filled by CLI11 through references during parsing, so it has to outlive the function that
// registers the options.
struct Tif2NpyArgs {
  std::string input;
  std::string output;
  bool overwrite = false;
};

}  // namespace

void add_tif2npy_command(CLI::App& app) {
  auto args = std::make_shared<Tif2NpyArgs>();
  CLI::App* sub = app.add_subcommand(
      "tif2npy", "Convert a dated GeoTIFF series (a folder or one file) into a frame-array "
                 "folder of NPY frames and metadata.json; matching frame files are kept");
  sub->add_option("INPUT", args->input, "GeoTIFF folder or file")->required();
  sub->add_option("OUTPUT", args->output, "output folder (created when missing)")->required();
  // A flag takes no value: naming it sets the field to true, leaving it out keeps the false set in
  // the struct.
  sub->add_flag("--overwrite", args->overwrite, "rewrite every frame file");
  // Runs once parsing has succeeded, so both required paths are set; the captured shared_ptr keeps
  // them alive until then.
  sub->callback([args] { encoder::convert_tif_folder_to_npy(args->input, args->output, args->overwrite); });
}

}  // namespace zorvkit::cli
