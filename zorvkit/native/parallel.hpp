// The native runtime's worker threads: one process-wide pool that runs
// fixed-size work items. Results never depend on how many threads take
// part: callers cut their work into items whose boundaries do not depend on
// the thread count, and reduce item results in item order.
//
// Thread contract: parallel_for may be called from any thread, also from
// several at once (each call's items are shared between its caller and the
// free workers). It must not be called from inside a work item.
#pragma once

#include <cstddef>
#include <functional>

namespace zorvkit::native {

// Threads a runtime call uses by default: the machine's hardware threads.
int default_thread_count();

// Runs item(i) for every i in [0, count) on at most `max_threads` threads,
// the calling thread included, and returns when all items are done. An
// exception thrown by an item is rethrown here after the others finished
// (the one of the lowest item index).
void parallel_for(std::size_t count, int max_threads,
                  const std::function<void(std::size_t)>& item);

}  // namespace zorvkit::native
