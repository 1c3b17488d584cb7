/*
 * Implements a typed array handle over a shared byte buffer. The paths that build an array from a
 * caller's shape run it through `checked_count`, so an accepted element count has a byte size
 * within the signed address range. Views start as a copy of an existing handle and adjust shape,
 * size or pointer while sharing its control block. Element conversion goes through `visit_dtype`,
 * which turns the runtime tag into a C++ type; `astype` nests two such visits to pair source and
 * destination types.
 */
#include "zorvkit/core/host_array.hpp"

#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {

std::size_t dtype_size(DType dtype) noexcept {
  switch (dtype) {
    case DType::f16: return 2;
    case DType::f32: return 4;
    case DType::f64: return 8;
    case DType::boolean: return 1;
    case DType::u8: return 1;
    case DType::i16: return 2;
    case DType::u16: return 2;
    case DType::i32: return 4;
    case DType::u32: return 4;
    case DType::i64: return 8;
  }
  // Reached only when `dtype` holds a value outside the enumerators; a nonzero width keeps the
  // division in `checked_count` defined.
  return 1;
}

std::string_view dtype_name(DType dtype) noexcept {
  switch (dtype) {
    case DType::f16: return "float16";
    case DType::f32: return "float32";
    case DType::f64: return "float64";
    case DType::boolean: return "bool";
    case DType::u8: return "uint8";
    case DType::i16: return "int16";
    case DType::u16: return "uint16";
    case DType::i32: return "int32";
    case DType::u32: return "uint32";
    case DType::i64: return "int64";
  }
  return "?";
}

bool dtype_is_float(DType dtype) noexcept {
  return dtype == DType::f16 || dtype == DType::f32 || dtype == DType::f64;
}

std::string shape_text(const HostArray::Shape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  if (shape.size() == 1) out += ",";
  out += ")";
  return out;
}

namespace {

// Element count of a shape, checked so that the byte size fits a signed
// address difference (spans and pointer arithmetic need that bound).
std::size_t checked_count(const HostArray::Shape& shape, DType dtype) {
  const std::size_t limit =
      static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / dtype_size(dtype);
  // Starting at 1 gives a zero-dimensional shape its single element.
  std::size_t count = 1;
  for (const std::size_t d : shape) {
    // Dividing the limit tests the product before it can wrap, and `d != 0` avoids a division by
    // zero. For f64 with a 64-bit `ptrdiff_t` the limit is 2^60 - 1, so shape (2^40, 2^40) passes
    // its first axis and fails at the second, where 2^40 > 2^20 - 1.
    if (d != 0 && count > limit / d) {
      throw OverflowError("array of shape " + shape_text(shape) + " and type " +
                          std::string(dtype_name(dtype)) + " is too large");
    }
    count *= d;
  }
  return count;
}

// Calls fn(T{}) with T the storage type of `dtype` (booleans as uint8).
template <class Fn>
decltype(auto) visit_dtype(DType dtype, Fn&& fn) {
  // `fn` must return the same type for every tag, because one return type is deduced from all
  // branches. Boolean and u8 arrive as the same C++ type, so a callback that treats them
  // differently must also look at the runtime tag, as `astype` does.
  switch (dtype) {
    case DType::f16: return fn(Half{});
    case DType::f32: return fn(float{});
    case DType::f64: return fn(double{});
    case DType::boolean:
    case DType::u8: return fn(std::uint8_t{});
    case DType::i16: return fn(std::int16_t{});
    case DType::u16: return fn(std::uint16_t{});
    case DType::i32: return fn(std::int32_t{});
    case DType::u32: return fn(std::uint32_t{});
    case DType::i64: return fn(std::int64_t{});
  }
  return fn(std::uint8_t{});
}

// Halves widen through float without loss. Only 64-bit integers beyond 2^53 in magnitude can be
// rounded here.
template <class T>
double as_double(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return static_cast<double>(v.to_float());
  } else {
    return static_cast<double>(v);
  }
}

template <class T>
bool is_nonzero(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return (v.bits & 0x7fffu) != 0;  // +0 and -0 are false; NaN is true
  } else {
    return v != T{};
  }
}

}  // namespace

HostArray::HostArray() = default;

// `size_` is computed from the member `shape_`, since the parameter has been moved from by then;
// this relies on `shape_` being declared before `size_`.
HostArray::HostArray(DType dtype, Shape shape)
    : dtype_(dtype), shape_(std::move(shape)), size_(checked_count(shape_, dtype)) {
  // `make_shared` value-initialises the bytes, which is the zero fill. At least one byte is
  // requested so that an empty array still gets a real allocation.
  auto block = std::make_shared<std::byte[]>(std::max<std::size_t>(nbytes(), 1));
  data_ = std::shared_ptr<std::byte>(block, block.get());
}

HostArray HostArray::uninitialized(DType dtype, Shape shape) {
  HostArray out;
  out.dtype_ = dtype;
  out.shape_ = std::move(shape);
  out.size_ = checked_count(out.shape_, dtype);
  // This form skips the zero fill, so every element must be written before it is read.
  auto block = std::make_shared_for_overwrite<std::byte[]>(std::max<std::size_t>(out.nbytes(), 1));
  out.data_ = std::shared_ptr<std::byte>(block, block.get());
  return out;
}

HostArray HostArray::adopt(DType dtype, Shape shape, std::shared_ptr<std::byte> data,
                           std::size_t count) {
  HostArray out;
  out.dtype_ = dtype;
  out.shape_ = std::move(shape);
  out.size_ = checked_count(out.shape_, dtype);
  if (out.size_ != count) {
    throw ValueError("cannot hold " + std::to_string(count) + " elements in shape " +
                     shape_text(out.shape_));
  }
  out.data_ = std::move(data);
  return out;
}

HostArray HostArray::from_bools(Shape shape, std::vector<std::uint8_t> values) {
  for (auto& v : values) v = v != 0 ? 1 : 0;
  HostArray out = from_vector(std::move(shape), std::move(values));
  // `from_vector` tagged the bytes as u8. Both kinds take one byte, so changing the tag leaves the
  // size and buffer valid.
  out.dtype_ = DType::boolean;
  return out;
}

std::size_t HostArray::dim(std::size_t axis) const {
  if (axis >= shape_.size()) {
    throw IndexError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                     std::to_string(shape_.size()));
  }
  return shape_[axis];
}

std::size_t HostArray::leading_stride() const noexcept {
  std::size_t stride = 1;
  for (std::size_t i = 1; i < shape_.size(); ++i) stride *= shape_[i];
  return stride;
}

void HostArray::check_type(DType requested) const {
  if (requested == dtype_) return;
  // A one-way exception: `dtype_of` has no C++ type that maps to boolean, so u8 is the request
  // through which boolean arrays are read.
  if (requested == DType::u8 && dtype_ == DType::boolean) return;
  throw TypeError("host array holds " + std::string(dtype_name(dtype_)) + ", not " +
                  std::string(dtype_name(requested)));
}

HostArray HostArray::slice(std::size_t begin, std::size_t end) const {
  if (shape_.empty()) {
    throw IndexError("cannot slice a zero-dimensional array");
  }
  // `begin == end` is accepted, even at the end of the axis, and gives an empty view.
  if (begin > end || end > shape_[0]) {
    throw IndexError("rows [" + std::to_string(begin) + ", " + std::to_string(end) +
                     ") are outside an axis of length " + std::to_string(shape_[0]));
  }
  HostArray out = *this;
  out.shape_[0] = end - begin;
  out.size_ = (end - begin) * leading_stride();
  // The aliasing constructor shares ownership of the whole buffer while pointing into it. For a
  // (3, 2) int32 array, `slice(1, 3)` has stride 2, so it starts 1 * 2 * 4 = 8 bytes in and holds
  // 4 elements.
  out.data_ = std::shared_ptr<std::byte>(
      data_, data_.get() + begin * leading_stride() * dtype_size(dtype_));
  return out;
}

HostArray HostArray::row(std::size_t index) const {
  if (shape_.empty() || index >= shape_[0]) {
    throw IndexError("index " + std::to_string(index) + " is out of bounds for shape " +
                     shape_text(shape_));
  }
  HostArray out = slice(index, index + 1);
  // The leading length is 1 here, so dropping that axis leaves the element count and pointer
  // correct. A row of a one-dimensional array becomes a zero-dimensional array of one element.
  out.shape_.erase(out.shape_.begin());
  return out;
}

HostArray HostArray::reshape(Shape shape) const {
  const std::size_t count = checked_count(shape, dtype_);
  if (count != size_) {
    throw ValueError("cannot reshape array of size " + std::to_string(size_) + " into shape " +
                     shape_text(shape));
  }
  HostArray out = *this;
  out.shape_ = std::move(shape);
  return out;
}

HostArray HostArray::copy() const {
  HostArray out = uninitialized(dtype_, shape_);
  // A default-constructed array has no buffer, and `memcpy` must not be given a null pointer even
  // for zero bytes.
  if (size_ > 0) std::memcpy(out.data_.get(), data_.get(), nbytes());
  return out;
}

HostArray HostArray::astype(DType dtype) const {
  if (dtype == dtype_) return copy();
  // Refusing here also covers the type pairs for which the loop below has no assignment and would
  // leave elements unset.
  if (dtype_is_float(dtype_) && !dtype_is_float(dtype) && dtype != DType::boolean) {
    throw TypeError("cannot convert " + std::string(dtype_name(dtype_)) + " to " +
                    std::string(dtype_name(dtype)) + " without a rounding rule");
  }
  HostArray out = uninitialized(dtype, shape_);
  visit_dtype(dtype_, [&](auto src_tag) {
    using S = decltype(src_tag);
    const auto* src = reinterpret_cast<const S*>(data_.get());
    visit_dtype(dtype, [&](auto dst_tag) {
      using D = decltype(dst_tag);
      auto* dst = reinterpret_cast<D*>(out.data_.get());
      for (std::size_t i = 0; i < size_; ++i) {
        if constexpr (std::is_same_v<D, std::uint8_t>) {
          // u8 shares this C++ type, so the runtime tag decides. Only booleans skip the range
          // check below.
          if (dtype == DType::boolean) {
            dst[i] = is_nonzero(src[i]) ? 1 : 0;
            continue;
          }
        }
        if constexpr (std::is_same_v<D, Half>) {
          dst[i] = Half(as_double(src[i]));
        } else if constexpr (std::is_floating_point_v<D>) {
          dst[i] = static_cast<D>(as_double(src[i]));
        } else if constexpr (!std::is_same_v<S, Half> && !std::is_floating_point_v<S>) {
          // Integer to integer: compare in the wider signed/unsigned sense.
          const auto v = src[i];
          // `in_range` compares mathematical values, so -1 is refused for u32 instead of wrapping.
          // A throw discards the partly filled `out` and leaves the source untouched.
          if (!std::in_range<D>(v)) {
            throw OverflowError("value " + std::to_string(v) + " does not fit " +
                                std::string(dtype_name(dtype)));
          }
          dst[i] = static_cast<D>(v);
        }
      }
    });
  });
  return out;
}

bool HostArray::shares_memory_with(const HostArray& other) const noexcept {
  if (!data_ || !other.data_) return false;
  // Neither owner ordering before the other means one shared control block. Comparing the data
  // pointers would not show this, as views of one buffer can start at different addresses.
  if (data_.owner_before(other.data_) || other.data_.owner_before(data_)) return false;
  const auto a = std::less<>{};
  const std::byte* a0 = data_.get();
  const std::byte* a1 = a0 + nbytes();
  const std::byte* b0 = other.data_.get();
  const std::byte* b1 = b0 + other.nbytes();
  // The ranges are half-open, so adjacent rows do not overlap: bytes [0, 8) and [8, 16) fail
  // because 8 < 8 is false.
  return a(a0, b1) && a(b0, a1);
}

}  // namespace zorvkit::core
