/*
 * Turns one 64-bit seed into a stream of random numbers. The constructor expands the seed into
 * four state words, next_u64() steps them, and the other draws reach the state through it:
 * uniform() feeds its ranged overload and normal(), while below() feeds integers() and distinct().
 * Each step changes what later calls return, so a seed repeats its numbers just when the same
 * calls come in the same order.
 */
#include "zorvkit/core/random.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {

namespace {

__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t rotl(std::uint64_t x, int k) noexcept {
  // k must stay within 1 to 63: with 0 the right shift would be by 64 bits, which is undefined.
  return (x << k) | (x >> (64 - k));
}

std::uint64_t splitmix64(std::uint64_t& state) noexcept {
  // The state is advanced through the reference, so the next call continues from here; the
  // constructor passes its own copy of the seed.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

Random::Random(std::uint64_t seed) noexcept {
  // splitmix64 never yields four zero words in a row, so the state is never
  // the all-zero fixed point of xoshiro.
  for (auto& word : s_) word = splitmix64(seed);
}

std::uint64_t Random::next_u64() noexcept {
  const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
  // Both result and t need s_[1] as it was before this step. The later XOR lines read words
  // updated just above them, so changing their order changes the stream.
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double Random::uniform() noexcept {
  // Dropping 11 bits leaves 53, which a double holds exactly; the largest result is 1 - 2^-53.
  return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
}

double Random::uniform(double low, double high) noexcept {
  return low + (high - low) * uniform();
}

double Random::normal() noexcept {
  // 1 - u lies in (0, 1], so the logarithm is finite.
  const double u1 = 1.0 - uniform();
  const double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::uint64_t Random::below(std::uint64_t bound) {
  if (bound == 0) {
    throw ValueError("random integer range is empty (bound 0)");
  }
  // Lemire: the high word of x * bound is uniform once the low word clears
  // the threshold 2^64 mod bound.
  U128 m = static_cast<U128>(next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    // 0 - bound wraps to 2^64 - bound, which has the same remainder as 2^64. For bound 10 the
    // threshold is 6, so low words under 6 are redrawn. The threshold is smaller than bound, so a
    // low word of at least bound skips this division.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<U128>(next_u64()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::int64_t Random::integers(std::int64_t low, std::int64_t high) {
  if (high <= low) {
    throw ValueError("random integer range is empty (low=" + std::to_string(low) +
                     ", high=" + std::to_string(high) + ")");
  }
  // The width fits uint64 even for the full int64 range; wrap-around
  // unsigned arithmetic maps the offset back exactly.
  const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  // With low -3 and high 4 the width is 7; an offset of 6 wraps past zero to give 3.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + below(width));
}

std::vector<std::uint64_t> Random::distinct(std::uint64_t n, std::uint64_t k) {
  if (k > n) {
    throw ValueError("cannot draw " + std::to_string(k) + " distinct integers from " +
                     std::to_string(n));
  }
  std::vector<std::uint64_t> slots(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) slots[static_cast<std::size_t>(i)] = i;
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(k));
  for (std::uint64_t i = 0; i < k; ++i) {
    // Slots before i are not touched again, so no value repeats. i < k <= n keeps n - i at 1 or
    // more, so below() does not throw.
    const std::uint64_t j = i + below(n - i);
    std::swap(slots[static_cast<std::size_t>(i)], slots[static_cast<std::size_t>(j)]);
    out.push_back(slots[static_cast<std::size_t>(i)]);
  }
  return out;
}

void Random::jump() noexcept {
  static constexpr std::uint64_t kJump[] = {0x180ec6d33cfd0abaULL, 0xd5a61266f0c9392cULL,
                                            0xa9582618e03fc9aaULL, 0x39abdc4529b1661cULL};
  // Collects the XOR of the states met at the set bits of kJump. The state must step once for each
  // of the 256 bits, set or not, so the sum is kept apart until the loops end.
  std::uint64_t t[4] = {0, 0, 0, 0};
  for (const std::uint64_t word : kJump) {
    for (int b = 0; b < 64; ++b) {
      if (word & (std::uint64_t{1} << b)) {
        for (int i = 0; i < 4; ++i) t[i] ^= s_[i];
      }
      next_u64();
    }
  }
  for (int i = 0; i < 4; ++i) s_[i] = t[i];
}

}  // namespace zorvkit::core
