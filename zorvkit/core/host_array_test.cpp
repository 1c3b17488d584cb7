/*
 * Exercises the array handle through its public interface: construction, typed access, views,
 * refused arguments and element conversion. Small literal arrays make the expected offsets and
 * values easy to work out by hand. Refusals are checked by exception type and, in some cases, with
 * the expected message text, so rewording those messages means updating the tests too.
 */
#include "zorvkit/core/host_array.hpp"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

TEST(HostArray, ShapeSizeAndZeroFill) {
  HostArray a(DType::f32, {2, 3, 4});
  EXPECT_EQ(a.ndim(), 3u);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.nbytes(), 96u);
  // Skips the leading axis: 3 * 4 = 12 elements per step.
  EXPECT_EQ(a.leading_stride(), 12u);
  for (const float v : a.span<const float>()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(shape_text(a.shape()), "(2, 3, 4)");
  EXPECT_EQ(shape_text({7}), "(7,)");
  // The default array has shape (0) and no buffer, yet asking for a span must still work and yield
  // nothing.
  const HostArray empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.span<const float>().empty());
  // An empty shape means one element and no axes, so even axis 0 is out of bounds.
  const HostArray scalar(DType::i64, {});
  EXPECT_EQ(scalar.size(), 1u);
  testing::expect_error<IndexError>([&] { (void)scalar.dim(0); });
}

TEST(HostArray, SpansCheckTheElementType) {
  HostArray mask(DType::boolean, {4});
  EXPECT_EQ(mask.span<std::uint8_t>().size(), 4u);  // booleans read as bytes
  HostArray h(DType::f16, {2});
  EXPECT_EQ(h.span<const Half>().size(), 2u);
  testing::expect_error<TypeError>([&] { (void)h.span<float>(); },
                                   "host array holds float16, not float32");
  testing::expect_error<TypeError>([&] { (void)HostArray(DType::u8, {1}).span<std::int16_t>(); });
}

// Rows 1 and 2 of the 3 by 2 array hold {2, 3} and {4, 5}, so `rows` and `last` overlap in row 2.
TEST(HostArray, ViewsShareTheBufferAndOutliveTheOriginal) {
  auto a = HostArray::from_vector<std::int32_t>({3, 2}, {0, 1, 2, 3, 4, 5});
  HostArray rows = a.slice(1, 3);
  HostArray last = a.row(2);
  EXPECT_EQ(rows.shape(), (HostArray::Shape{2, 2}));
  EXPECT_EQ(last.shape(), (HostArray::Shape{2}));
  EXPECT_EQ(rows.span<const std::int32_t>()[0], 2);
  // Element 5 is row 2, column 1, so the write must show up as `last[1]`.
  a.span<std::int32_t>()[5] = 50;
  EXPECT_EQ(last.span<const std::int32_t>()[1], 50);
  EXPECT_TRUE(rows.shares_memory_with(a));
  // Same buffer but separate bytes, [0, 8) against [16, 24), so common ownership alone must not
  // count as sharing.
  EXPECT_FALSE(a.slice(0, 1).shares_memory_with(last));
  EXPECT_FALSE(a.copy().shares_memory_with(a));
  EXPECT_TRUE(a.slice(3, 3).empty());

  // A thread keeps its view alive after every other handle is gone.
  std::int64_t sum = 0;
  {
    HostArray view = a.slice(1, 3);
    a = HostArray();
    rows = HostArray();
    // Capturing `view` by value copies the handle, giving the thread its own share of the buffer.
    // `sum` is captured by reference, so the join has to come before it is read.
    std::thread reader([view, &sum] {
      for (const auto v : view.span<const std::int32_t>()) sum += v;
    });
    reader.join();
  }
  // The view covers elements 2 to 5, and the last of them was changed from 5 to 50 above.
  EXPECT_EQ(sum, 2 + 3 + 4 + 50);
}

TEST(HostArray, BadShapesAndRangesAreRefused) {
  const auto a = HostArray::from_vector<float>({2, 2}, {1, 2, 3, 4});
  testing::expect_error<IndexError>([&] { (void)a.slice(1, 3); },
                                    "rows [1, 3) are outside an axis of length 2");
  testing::expect_error<IndexError>([&] { (void)a.slice(2, 1); });
  // The index equals the axis length, the first value out of range.
  testing::expect_error<IndexError>([&] { (void)a.row(2); });
  testing::expect_error<ValueError>([&] { (void)a.reshape({3}); },
                                    "cannot reshape array of size 4 into shape (3,)");
  EXPECT_EQ(a.reshape({4, 1}).shape(), (HostArray::Shape{4, 1}));
  testing::expect_error<ValueError>([] { (void)HostArray::from_vector<float>({3}, {1, 2}); });
  // Each length fits on its own, but the product is 2^80, which would wrap to 0 in an unchecked
  // 64-bit multiplication.
  testing::expect_error<OverflowError>(
      [] { (void)HostArray(DType::f64, {std::size_t{1} << 40, std::size_t{1} << 40}); });
}

TEST(HostArray, ConversionsFollowTheirRules) {
  // Covers both zeros, an exactly representable fraction, and the smallest magnitude that rounds
  // to infinity as a half.
  const auto f = HostArray::from_vector<float>({4}, {0.0f, -0.0f, 1.5f, 65520.0f});
  const auto halves = f.astype(DType::f16);
  const auto h = halves.span<const Half>();
  EXPECT_EQ(h[2].to_float(), 1.5f);
  EXPECT_EQ(h[3].bits, 0x7c00);  // rounds to infinity, as the half type does
  const auto b = f.astype(DType::boolean);
  EXPECT_EQ(b.dtype(), DType::boolean);
  EXPECT_EQ(std::vector<std::uint8_t>(b.span<const std::uint8_t>().begin(),
                                      b.span<const std::uint8_t>().end()),
            (std::vector<std::uint8_t>{0, 0, 1, 1}));
  EXPECT_EQ(HostArray::from_bools({3}, {0, 7, 1}).span<const std::uint8_t>()[1], 1);
  const auto i = HostArray::from_vector<std::int32_t>({2}, {-1, 300});
  EXPECT_EQ(i.astype(DType::f64).span<const double>()[0], -1.0);
  EXPECT_EQ(i.astype(DType::i16).span<const std::int16_t>()[1], 300);
  // -1 already fails at the first element, and 300 would not fit u8 either.
  testing::expect_error<OverflowError>([&] { (void)i.astype(DType::u8); });
  // The refusal depends on the two types alone, not on whether the values are whole numbers.
  testing::expect_error<TypeError>([&] { (void)f.astype(DType::i32); });
}

}  // namespace
}  // namespace zorvkit::core
