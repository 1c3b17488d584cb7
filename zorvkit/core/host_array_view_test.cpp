/*
 * Checks strided views and broadcast shapes against small hand-worked cases. The view tests number
 * the elements or use a 2 by 2 array, take views by fixing one index at a time, then read them
 * through copy(), since a view's elements need not be adjacent. The broadcast tests compare shapes
 * alone, except the last, which also constructs an array.
 */
#include "zorvkit/core/host_array_view.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

using testing::expect_error;

TEST(ArrayView, OneIndexAlongAnyAxis) {
  std::vector<std::int32_t> v(2 * 3 * 4);
  // Each element holds its own row-major position, so a value read through a view is also the
  // buffer offset it came from.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int32_t>(i);
  const HostArray a = HostArray::from_vector<std::int32_t>({2, 3, 4}, v);
  const ArrayView whole(a);
  EXPECT_EQ(whole.strides(), (std::vector<std::ptrdiff_t>{12, 4, 1}));

  // Dropping the last axis leaves steps 12 and 4 and starts at offset 3, so [1, 2] reads 12 + 8 +
  // 3 = 23.
  const ArrayView band = whole.index(2, 3);  // element [i, j, 3]
  EXPECT_EQ(band.shape(), (HostArray::Shape{2, 3}));
  EXPECT_EQ(band.strides(), (std::vector<std::ptrdiff_t>{12, 4}));
  const HostArray copy = band.copy();
  EXPECT_EQ(std::vector<std::int32_t>(copy.span<const std::int32_t>().begin(),
                                      copy.span<const std::int32_t>().end()),
            (std::vector<std::int32_t>{3, 7, 11, 15, 19, 23}));
  EXPECT_FALSE(copy.shares_memory_with(a));

  // Axes are renumbered after each call: with axis 1 gone, axis 0 is still i and k has become axis
  // 1.
  const ArrayView column = whole.index(1, 2).index(0, 1);  // element [1, 2, k]
  EXPECT_EQ(column.copy().span<const std::int32_t>()[3], 1 * 12 + 2 * 4 + 3);
  const ArrayView point = column.index(0, 3);
  EXPECT_EQ(point.ndim(), 0U);
  EXPECT_EQ(point.size(), 1U);
  EXPECT_EQ(point.copy().span<const std::int32_t>()[0], 23);

  expect_error<IndexError>([&] { (void)whole.index(3, 0); });
  expect_error<IndexError>([&] { (void)whole.index(0, 2); },
                           "index 2 is out of bounds for axis 0 with size 2");
}

TEST(ArrayView, ViewsKeepTheBufferAlive) {
  ArrayView view(HostArray(DType::f64, {1}));
  {
    const HostArray a = HostArray::from_vector<double>({2, 2}, {1, 2, 3, 4});
    // Column 1 starts at offset 1 with step 2, giving 2 and 4; the view must outlive `a`, which
    // ends with this block.
    view = ArrayView(a).index(1, 1);
  }
  const HostArray copy = view.copy();
  EXPECT_EQ(copy.span<const double>()[0], 2.0);
  EXPECT_EQ(copy.span<const double>()[1], 4.0);
}

TEST(BroadcastShape, TrailingAxesAlignAndMismatchesAreNamed) {
  using S = HostArray::Shape;
  const std::vector<S> ok = {S{5, 1}, S{1, 3}, S{}};
  EXPECT_EQ(broadcast_shape(ok), (S{5, 3}));
  const std::vector<S> frames = {S{4, 5}, S{7, 4, 5}};
  EXPECT_EQ(broadcast_shape(frames), (S{7, 4, 5}));
  EXPECT_EQ(broadcast_shape({}), S{});
  // A length of 1 stretches to 0 as to any other length, so the result is not the larger of the
  // two.
  const std::vector<S> empty = {S{0, 1}, S{1, 3}};
  EXPECT_EQ(broadcast_shape(empty), (S{0, 3}));
  const std::vector<S> bad = {S{3}, S{4}};
  expect_error<ValueError>([&] { broadcast_shape(bad, "bands"); },
                           "bands of shapes (3) and (4) cannot be broadcast together");
  // A broadcast beyond the address space is refused before allocating.
  const std::vector<S> huge = {S{std::size_t{1} << 40, 1}, S{1, std::size_t{1} << 40}};
  // The shape (2^40, 2^40) has 2^80 elements, more than a 64-bit size can count.
  expect_error<OverflowError>([&] { HostArray(DType::f32, broadcast_shape(huge)); });
}

}  // namespace
}  // namespace zorvkit::core
