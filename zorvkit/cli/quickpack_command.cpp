// `zorvkit quickpack INPUT`: probes a GeoTIFF or a folder of them, plans
// every parameter from its size, prints the plan and compresses; the plan
// can be saved as an editable YAML configuration for `zorvkit compress -c`.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "zorvkit/cli/commands.hpp"
#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/yaml.hpp"
#include "zorvkit/encoder/quickpack.hpp"

namespace zorvkit::cli {
namespace {

struct QuickpackArgs {
  std::string input;
  std::optional<std::string> output;
  std::optional<double> gpu_mem_gb;
  std::optional<std::int64_t> xy_tile_size;
  std::optional<std::int64_t> t_tile_size;
  std::vector<std::int64_t> block_size;
  std::optional<std::string> save_config;
  bool dry_run = false;
};

void run_quickpack(const QuickpackArgs& args) {
  encoder::EstimateConfigOptions options;
  options.gpu_mem_gb = args.gpu_mem_gb;
  options.xy_tile_size = args.xy_tile_size;
  options.t_tile_size = args.t_tile_size;
  if (!args.block_size.empty()) options.block_size = args.block_size;
  // Options that contradict each other are bad usage, refused before the
  // input is read.
  try {
    encoder::check_estimate_options(options);
  } catch (const core::ValueError& e) {
    throw CLI::ValidationError(e.what());
  }
  // A run killed while it saved the configuration left its temporary
  // beside it; the save below removes such files too, but a run that
  // fails before it saves should not keep them either.
  if (args.save_config) {
    core::remove_left_temporaries(*args.save_config, core::AtomicFile::kTempSuffix);
  }
  std::optional<std::filesystem::path> output;
  if (args.output) output = *args.output;
  const encoder::PlannedRun run = encoder::plan_run(args.input, output, options);
  if (args.save_config) {
    core::write_file_atomically(*args.save_config, core::yaml_dumps(run.config.to_dict()));
    std::cout << "Config saved to " << *args.save_config << "\n";
  }
  if (args.dry_run) {
    std::cout << "\n(dry-run: not training)\n";
    return;
  }
  const std::string written = encoder::compress(run);
  std::cout << "Wrote " << written << "\n";
}

}  // namespace

void add_quickpack_command(CLI::App& app) {
  auto args = std::make_shared<QuickpackArgs>();
  CLI::App* sub = app.add_subcommand(
      "quickpack", "Plan every parameter from the size of a GeoTIFF or a folder of GeoTIFFs, "
                   "print the plan and compress it");
  sub->add_option("INPUT", args->input, "GeoTIFF file or folder of GeoTIFFs")->required();
  sub->add_option("-o,--output", args->output,
                  "container to write (default: INPUT with .zorv, or FOLDER/FOLDER.zorv)");
  sub->add_option("--gpu-mem-gb", args->gpu_mem_gb, "GPU memory budget of the plan, in GB")
      ->transform(positive_number_check());
  sub->add_option("--xy-tile-size", args->xy_tile_size,
                  "spatial tile edge in pixels (0 or less: no spatial tiling)")
      ->transform(integer_check());
  sub->add_option("--t-tile-size", args->t_tile_size,
                  "time segment length in frames (0 or less: no temporal tiling)")
      ->transform(integer_check());
  sub->add_option("--block-size", args->block_size, "decoder pixel block: N, or ROWS COLS")
      ->expected(1, 2)
      ->transform(at_least_check(1));
  sub->add_option("--save-config", args->save_config,
                  "write the plan as a YAML configuration for `zorvkit compress -c`");
  sub->add_flag("--dry-run", args->dry_run,
                "print the plan only (a few windows of the input are read); write nothing");
  sub->footer(
      "Every other setting (residuals and their threshold, valid range, data scale, dates, "
      "model sizes, training) is a key of the configuration: --save-config FILE --dry-run "
      "writes the plan's, edit FILE, then run `zorvkit compress -c FILE`. The README's "
      "configuration section gives each key's unit; residual_threshold, for one, is in the "
      "data's units after data_scale, one value or one per band.\n\n"
      "Environment: ZORVKIT_NATIVE_WORKLOAD_CAP=on sizes each chunk's training batch to its "
      "data (at least 2005 steps over the epochs) instead of the plan's 524288 samples, which "
      "makes small inputs train in a fraction of the time on the CPU trainer; the plan's wall "
      "time says what it would give.");
  sub->callback([args] { run_quickpack(*args); });
}

}  // namespace zorvkit::cli
