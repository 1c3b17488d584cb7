// Eight-lane float vectors for the kernels. The lanes are a fixed part of
// the arithmetic's definition (a lane-wise accumulator is reduced lane 0 to
// 7 in order), so every instruction set computes the same bits: a build
// without AVX lowers each operation to two 4-lane SSE operations.
#pragma once

#include <cstring>

// The vector helpers below are inlined into the kernels of the including
// file and never cross a library boundary, so the note that 32-byte vector
// arguments change the calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace zorvkit::native::detail {

using v8f = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store8(float* p, v8f v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline v8f splat8(float x) { return v8f{x, x, x, x, x, x, x, x}; }
// Lane 0 + lane 1 + ... + lane 7, left to right.
inline float sum_lanes(v8f v) {
  float s = v[0];
  for (int i = 1; i < 8; ++i) s += v[i];
  return s;
}

// Kernels that profit from AVX2 get a second clone; the loader picks it on
// machines that have it. No FMA: products and sums stay separately rounded.
// Under a sanitizer the clones are left out: their resolvers run before the
// sanitizer's runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZORV_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ZORV_KERNEL
#endif

}  // namespace zorvkit::native::detail
