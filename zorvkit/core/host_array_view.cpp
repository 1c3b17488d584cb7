/*
 * Walks an array through per-axis strides and an offset, both counted in elements. The constructor
 * derives row-major strides, `index` fixes one axis by moving the offset and dropping that axis,
 * and `copy` gathers the selected elements into a new contiguous array. `broadcast_shape` stands
 * apart from the views and works on shapes alone.
 */
#include "zorvkit/core/host_array_view.hpp"

#include <cstring>
#include <string>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::core {
namespace {

// "(3)", "(2, 1)", "()": shapes as the broadcast message shows them.
std::string shape_list(const HostArray::Shape& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + ")";
}

}  // namespace

ArrayView::ArrayView(const HostArray& array)
    : base_(array), shape_(array.shape()), strides_(array.ndim()) {
  // Built from the last axis inwards: shape (2, 3, 4) gives strides 12, 4, 1.
  std::ptrdiff_t step = 1;
  for (std::size_t axis = shape_.size(); axis-- > 0;) {
    strides_[axis] = step;
    step *= static_cast<std::ptrdiff_t>(shape_[axis]);
  }
}

std::size_t ArrayView::size() const noexcept {
  std::size_t count = 1;
  for (const std::size_t d : shape_) count *= d;
  return count;
}

const std::byte* ArrayView::data() const noexcept {
  return base_.bytes().data() + offset_ * static_cast<std::ptrdiff_t>(dtype_size(dtype()));
}

ArrayView ArrayView::index(std::size_t axis, std::size_t index) const {
  if (axis >= shape_.size()) {
    throw IndexError("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                     std::to_string(shape_.size()));
  }
  if (index >= shape_[axis]) {
    throw IndexError("index " + std::to_string(index) + " is out of bounds for axis " +
                     std::to_string(axis) + " with size " + std::to_string(shape_[axis]));
  }
  ArrayView out = *this;
  // Removing an axis can leave gaps between elements. Fixing axis 1 at index 2 in a fresh (2, 3)
  // view gives offset 2, shape (2) and stride 3, which selects elements 2 and 5.
  out.offset_ += static_cast<std::ptrdiff_t>(index) * strides_[axis];
  out.shape_.erase(out.shape_.begin() + static_cast<std::ptrdiff_t>(axis));
  out.strides_.erase(out.strides_.begin() + static_cast<std::ptrdiff_t>(axis));
  return out;
}

HostArray ArrayView::copy() const {
  HostArray out = HostArray::uninitialized(dtype(), shape_);
  const std::size_t width = dtype_size(dtype());
  std::byte* dst = out.bytes().data();
  const std::size_t count = out.size();
  std::vector<std::size_t> idx(shape_.size(), 0);
  const std::byte* src = data();
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(dst + i * width, src, width);
    // Advances like an odometer, last axis first. With no axes, the single element is copied and
    // this loop does nothing.
    for (std::size_t axis = shape_.size(); axis-- > 0;) {
      const std::ptrdiff_t step = strides_[axis] * static_cast<std::ptrdiff_t>(width);
      if (++idx[axis] < shape_[axis]) {
        src += step;
        break;
      }
      // This axis has made `shape_[axis] - 1` steps, so undoing them returns to its start before
      // the carry moves to the axis on its left.
      src -= step * static_cast<std::ptrdiff_t>(shape_[axis] - 1);
      idx[axis] = 0;
    }
  }
  return out;
}

HostArray::Shape broadcast_shape(std::span<const HostArray::Shape> shapes, std::string_view what) {
  // The empty shape is the neutral start: the first shape merges to itself, and an empty list
  // yields ().
  HostArray::Shape out;
  for (const HostArray::Shape& shape : shapes) {
    HostArray::Shape merged(std::max(out.size(), shape.size()), 1);
    for (std::size_t k = 0; k < merged.size(); ++k) {
      // Axis k from the end of each shape; missing leading axes count as 1.
      const std::size_t a = k < out.size() ? out[out.size() - 1 - k] : 1;
      const std::size_t b = k < shape.size() ? shape[shape.size() - 1 - k] : 1;
      if (a != b && a != 1 && b != 1) {
        throw ValueError(std::string(what) + " of shapes " + shape_list(out) + " and " +
                         shape_list(shape) + " cannot be broadcast together");
      }
      // A length of 1 gives way to the other one, including 0. Shapes (3, 1) and (4) become (3,
      // 4).
      merged[merged.size() - 1 - k] = a == 1 ? b : a;
    }
    out = std::move(merged);
  }
  return out;
}

}  // namespace zorvkit::core
