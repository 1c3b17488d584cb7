// Analysis module for ZORV.
//
// Functions for analysing compressed data, including derivatives and
// vegetation indices: four spectral indices and the temporal and spatial
// gradients, computed on band arrays a caller decoded (frames from the
// reader, say) or any other host array.
//
// Inputs are read-only views, never written; every result is a new array.
// Bands carry no unit, mask or nodata value: NaN gives NaN, zero-filled
// nodata gives 0. Inside each call, division by zero and invalid operations
// are silent (their traps off); the caller's floating-point traps and flags
// are in force again on every exit, also on an error. Re-entrant: the
// floating-point environment is per thread.
#pragma once

#include <utility>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/host_array_view.hpp"

namespace zorvkit::analysis {

// The four indices share their rules. Bands broadcast together (trailing
// axes aligned, each pair of lengths equal or 1; ValueError "bands of
// shapes (3) and (4) cannot be broadcast together" otherwise). Element
// types: float32 bands give float32, float64 or mixed float bands the
// widest, float16 bands are computed in float32 and stored as float16, and
// any integer band makes the computation and the result float64. Boolean
// bands are a TypeError naming the band. The quotient's denominator ends
// with the epsilon 1e-08, added last; every non-finite quotient becomes
// NaN; nothing is clipped.

// Compute Normalized Difference Vegetation Index.
//
// Args:
//     red: Red band data
//     nir: Near-infrared band data
//
// Returns:
//     NDVI values in range [-1, 1]
//
// (nir - red) / ((nir + red) + 1e-08).
core::HostArray compute_ndvi(const core::ArrayView& red, const core::ArrayView& nir);

// Compute Enhanced Vegetation Index:
// EVI = G * (NIR - RED) / (NIR + C1*RED - C2*BLUE + L)
//
// Args:
//     blue: Blue band data
//     red: Red band data
//     nir: Near-infrared band data
//     g: Gain factor
//     c1, c2: Coefficient parameters
//     l: Canopy background adjustment
//
// Returns:
//     EVI values
//
// (g * (nir - red)) / ((((nir + c1 * red) - c2 * blue) + l) + 1e-08); the
// coefficients take the computing type.
core::HostArray compute_evi(const core::ArrayView& blue, const core::ArrayView& red,
                            const core::ArrayView& nir, double g = 2.5, double c1 = 6,
                            double c2 = 7.5, double l = 1);

// Compute Normalized Difference Water Index.
//
// Args:
//     green: Green band data
//     nir: Near-infrared band data
//
// Returns:
//     NDWI values in range [-1, 1]
//
// (green - nir) / ((green + nir) + 1e-08).
core::HostArray compute_ndwi(const core::ArrayView& green, const core::ArrayView& nir);

// Compute Normalized Difference Moisture Index.
//
// Args:
//     nir: Near-infrared band data
//     swir: Short-wave infrared band data
//
// Returns:
//     NDMI values in range [-1, 1]
//
// (nir - swir) / ((nir + swir) + 1e-08).
core::HostArray compute_ndmi(const core::ArrayView& nir, const core::ArrayView& swir);

// Change per frame step along the first axis (time), any further axes
// carried along: interior frames (x[t+1] - x[t-1]) / 2, the first frame
// x[1] - x[0], the last x[T-1] - x[T-2]. The result has the input's shape
// and element type. Differences are formed in the element type, so integer
// series wrap (uint8 [3, 2, 1] gives [255, 127, 255]: convert unsigned
// series to a signed or float type first); integer halves are truncated
// toward zero; float16 series are rounded to float16 after each step.
// Throws IndexError "time_series_data has no axes" or "time_series_data
// needs at least 2 frames, got 1", TypeError for a boolean series.
core::HostArray compute_temporal_gradient(const core::ArrayView& time_series_data);

// Horizontal and vertical gradient of an (H, W) image, or band by band of an
// (H, W, C) image: the unscaled 3x3 Sobel kernels applied as a correlation,
// the border extended by repeating its edge pixels. x runs along columns, y
// along rows. Results have the input's shape and element type: float images
// are summed in double and rounded once, integer and boolean images in
// 64-bit integers and wrapped to the type's width (a boolean result is true
// where the sum is non-zero). Throws IndexError "image_data needs at least 2
// axes" (rank 0, or one non-empty axis), ValueError "image_data has an empty
// row or column axis" and "image_data must have 2 or 3 axes, got 4". An
// (H, W, 0) image gives two empty arrays of its shape.
std::pair<core::HostArray, core::HostArray> compute_spatial_gradient(
    const core::ArrayView& image_data);

}  // namespace zorvkit::analysis
