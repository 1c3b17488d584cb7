/*
 * Runs the five pipeline stages in order on one shared run record; an exception of any type from a
 * stage goes through the clean-up, then on to the caller.
 */
#include "zorvkit/tiled/encoder.hpp"

#include "zorvkit/tiled/encoder_run_internal.hpp"

namespace zorvkit::tiled {

std::filesystem::path encode_tiled(const EncodeTiledOptions& options, std::ostream& out,
                                   const EncodeTiledHooks& hooks) {
  detail::TiledRun run(options, out, hooks);
  try {
    detail::set_up(run);
    detail::resolve_scales_and_grid(run);
    detail::plan_chunk_jobs(run);
    detail::train_chunks(run);
    detail::assemble(run);
  } catch (...) {
    detail::clean_up_failed_run(run);
    throw;
  }
  return run.out_path;
}

}  // namespace zorvkit::tiled
