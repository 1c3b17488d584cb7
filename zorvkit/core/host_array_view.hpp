// Read-only strided views of host array elements, and the broadcast shape
// of several arrays.
//
// An ArrayView names an element tag, a shape and a step per axis over a
// HostArray's buffer, which it keeps alive; any view of one index along any
// axis (band c of an (H, W, C) frame, say) is again a view, without a copy.
// Immutable value; safe to share between threads while nobody writes the
// buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "zorvkit/core/host_array.hpp"

namespace zorvkit::core {

class ArrayView {
 public:
  // The whole array, in its row-major layout.
  ArrayView(const HostArray& array);  // NOLINT(google-explicit-constructor)

  DType dtype() const noexcept { return base_.dtype(); }
  const HostArray::Shape& shape() const noexcept { return shape_; }
  std::size_t ndim() const noexcept { return shape_.size(); }
  // Element count (1 for a zero-dimensional view).
  std::size_t size() const noexcept;
  // Step between neighbours along each axis, in elements.
  const std::vector<std::ptrdiff_t>& strides() const noexcept { return strides_; }
  // Address of the first element (index 0 on every axis).
  const std::byte* data() const noexcept;

  // The view at `index` along `axis`, without that axis. IndexError when
  // the axis or the index is out of range.
  ArrayView index(std::size_t axis, std::size_t index) const;
  // A new contiguous array with the view's elements.
  HostArray copy() const;

 private:
  HostArray base_;
  HostArray::Shape shape_;
  std::vector<std::ptrdiff_t> strides_;
  std::ptrdiff_t offset_ = 0;  // elements from the buffer's start
};

// The common shape of `shapes` under broadcasting: trailing axes aligned,
// each pair of lengths equal or one of them 1; no shapes give (). Throws
// ValueError "<what> of shapes (3) and (4) cannot be broadcast together".
HostArray::Shape broadcast_shape(std::span<const HostArray::Shape> shapes,
                                 std::string_view what = "arrays");

}  // namespace zorvkit::core
