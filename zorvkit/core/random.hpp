// The toolkit's one random generator: xoshiro256** (Blackman and Vigna), its
// 256-bit state filled from a 64-bit seed by splitmix64. Every draw is fully
// specified here, never through the standard library's distributions (whose
// algorithms differ between implementations), so a seed gives the same
// numbers on every platform and compiler.
//
// Thread contract: one thread at a time per generator; give each thread its
// own generator (different seeds, or `jump()` copies of one).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zorvkit::core {

class Random {
 public:
  explicit Random(std::uint64_t seed) noexcept;

  // The next 64 raw bits.
  std::uint64_t next_u64() noexcept;
  // Uniform in [0, 1): the top 53 bits times 2^-53.
  double uniform() noexcept;
  // Uniform in [low, high): low + (high - low) * uniform().
  double uniform(double low, double high) noexcept;
  // Standard normal draw (Box-Muller over two uniform() draws, cosine branch;
  // one normal per call).
  double normal() noexcept;
  // Unbiased integer in [0, bound) (Lemire's multiply-and-reject).
  // ValueError when bound is 0 (an empty range).
  std::uint64_t below(std::uint64_t bound);
  // Unbiased integer in [low, high). ValueError when high <= low.
  std::int64_t integers(std::int64_t low, std::int64_t high);
  // Fisher-Yates shuffle, from the last element down, drawing with below().
  template <class T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      const auto j = static_cast<std::size_t>(below(i));
      using std::swap;
      swap(items[i - 1], items[j]);
    }
  }
  // `k` distinct integers of [0, n), uniformly without replacement, in draw
  // order (partial Fisher-Yates over 0 .. n-1: draw i swaps slot i with a
  // slot of [i, n) drawn with below()). Takes k draws; O(n) memory.
  // ValueError when k > n.
  std::vector<std::uint64_t> distinct(std::uint64_t n, std::uint64_t k);
  // Advances the state by 2^128 draws: a copy taken before the jump and the
  // generator after it give non-overlapping streams for parallel work.
  void jump() noexcept;

 private:
  std::uint64_t s_[4];
};

}  // namespace zorvkit::core
