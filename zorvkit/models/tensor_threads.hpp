// The tensor library's thread count. libtorch otherwise picks its own count
// from the OpenMP environment, which oversubscribes a machine shared with the
// native trainer's own worker threads; the toolkit always sets it.
//
// Thread contract: the count is process-wide. Set it before evaluating or
// training on several threads; changing it while another thread runs a
// tensor operation is not supported by the tensor library.
#pragma once

namespace zorvkit::models {

// Sets the number of threads the tensor library uses inside one operation.
// Throws ValueError when `n` < 1.
void set_tensor_threads(int n);

// The tensor library's current thread count.
int tensor_threads();

// Called by the networks' constructors: unless set_tensor_threads was called
// before, sets the count once to the machine's hardware thread count.
void ensure_tensor_threads();

}  // namespace zorvkit::models
