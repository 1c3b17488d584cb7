// An n-dimensional array in host memory: element tag, shape, and one
// row-major contiguous buffer with shared ownership.
//
// Copying a HostArray copies the handle, not the elements: copies, views
// (`slice`, `row`, `reshape`) and spans all address the same buffer, and the
// buffer lives as long as any handle does. That makes a HostArray safe to
// hand to another thread (the thread keeps the buffer alive); concurrent
// readers are fine, a writer needs the caller's own synchronisation. Use
// `copy()` for an independent array.
//
// Booleans are stored as one byte holding 0 or 1 and read through
// `span<std::uint8_t>`; halves are `core::Half` (IEEE binary16 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zorvkit/core/half.hpp"

namespace zorvkit::core {

enum class DType : std::uint8_t { f16, f32, f64, boolean, u8, i16, u16, i32, u32, i64 };

// Bytes per element (boolean: 1).
std::size_t dtype_size(DType dtype) noexcept;
// The element kind's usual name: "float16", "float32", "float64", "bool",
// "uint8", "int16", "uint16", "int32", "uint32", "int64".
std::string_view dtype_name(DType dtype) noexcept;
bool dtype_is_float(DType dtype) noexcept;

// The element tag of a C++ element type (std::uint8_t maps to u8; it also
// reads boolean arrays).
template <class T>
constexpr DType dtype_of() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, Half>) return DType::f16;
  else if constexpr (std::is_same_v<U, float>) return DType::f32;
  else if constexpr (std::is_same_v<U, double>) return DType::f64;
  else if constexpr (std::is_same_v<U, std::uint8_t>) return DType::u8;
  else if constexpr (std::is_same_v<U, std::int16_t>) return DType::i16;
  else if constexpr (std::is_same_v<U, std::uint16_t>) return DType::u16;
  else if constexpr (std::is_same_v<U, std::int32_t>) return DType::i32;
  else if constexpr (std::is_same_v<U, std::uint32_t>) return DType::u32;
  else if constexpr (std::is_same_v<U, std::int64_t>) return DType::i64;
  else static_assert(sizeof(T) == 0, "not a host array element type");
}

class HostArray {
 public:
  using Shape = std::vector<std::size_t>;

  // An empty float32 array of shape (0).
  HostArray();
  // A zero-filled array. Throws OverflowError when the byte size does not
  // fit the address space.
  HostArray(DType dtype, Shape shape);
  // An array whose elements are left unset (for buffers filled at once).
  static HostArray uninitialized(DType dtype, Shape shape);
  // Takes over `values` without copying; `values.size()` must equal the
  // shape's element count (ValueError otherwise).
  template <class T>
  static HostArray from_vector(Shape shape, std::vector<T> values) {
    auto holder = std::make_shared<std::vector<T>>(std::move(values));
    auto* bytes = reinterpret_cast<std::byte*>(holder->data());
    const std::size_t count = holder->size();
    return adopt(dtype_of<T>(), std::move(shape),
                 std::shared_ptr<std::byte>(std::move(holder), bytes), count);
  }
  // A view of `count` elements at `data`, a buffer owned elsewhere (a file
  // mapping, say) that `data` keeps alive through its control block.
  // ValueError when `count` differs from the shape's element count.
  static HostArray view_of(DType dtype, Shape shape, std::shared_ptr<std::byte> data,
                           std::size_t count) {
    return adopt(dtype, std::move(shape), std::move(data), count);
  }
  // A boolean array from 0/1 bytes (any nonzero byte is stored as 1).
  static HostArray from_bools(Shape shape, std::vector<std::uint8_t> values);

  DType dtype() const noexcept { return dtype_; }
  const Shape& shape() const noexcept { return shape_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  // Length along `axis`; IndexError past the last axis.
  std::size_t dim(std::size_t axis) const;
  // Element count (1 for a zero-dimensional array).
  std::size_t size() const noexcept { return size_; }
  std::size_t nbytes() const noexcept { return size_ * dtype_size(dtype_); }
  bool empty() const noexcept { return size_ == 0; }
  // Elements per step along the leading axis.
  std::size_t leading_stride() const noexcept;

  // The elements as a typed span. TypeError when T is not the element type
  // (std::uint8_t reads u8 and boolean arrays).
  template <class T>
  std::span<T> span() {
    check_type(dtype_of<T>());
    return {reinterpret_cast<T*>(data_.get()), size_};
  }
  template <class T>
  std::span<const T> span() const {
    check_type(dtype_of<T>());
    return {reinterpret_cast<const T*>(data_.get()), size_};
  }
  std::span<std::byte> bytes() noexcept { return {data_.get(), nbytes()}; }
  std::span<const std::byte> bytes() const noexcept { return {data_.get(), nbytes()}; }

  // A view of rows [begin, end) of the leading axis (same buffer).
  // IndexError when the range is outside the axis or the array has no axis.
  HostArray slice(std::size_t begin, std::size_t end) const;
  // A view of row `index`, without the leading axis (same buffer).
  HostArray row(std::size_t index) const;
  // A view with another shape of the same element count (ValueError
  // otherwise).
  HostArray reshape(Shape shape) const;
  // An independent copy of the elements.
  HostArray copy() const;
  // A new array with every element converted: to a float kind from any kind
  // (halves round to nearest even), to boolean as "nonzero", between integer
  // kinds with a range check (OverflowError). Float to integer is refused
  // (TypeError): callers choose their own rounding.
  HostArray astype(DType dtype) const;

  // True when both handles address overlapping bytes of one buffer.
  bool shares_memory_with(const HostArray& other) const noexcept;

 private:
  static HostArray adopt(DType dtype, Shape shape, std::shared_ptr<std::byte> data,
                         std::size_t count);
  void check_type(DType requested) const;

  DType dtype_ = DType::f32;
  Shape shape_{0};
  std::size_t size_ = 0;
  std::shared_ptr<std::byte> data_;
};

// "(3, 4, 5)" style text of a shape, as messages show it ("(7,)" for one axis).
std::string shape_text(const HostArray::Shape& shape);

}  // namespace zorvkit::core
