// Per-band accuracy of a decoded cube against its source, counted at the
// source's valid pixels, and the size and accuracy report that the example
// programs and the codec comparison print.
//
// PSNR is 20 log10(range / RMSE) with the band's valid source range
// (largest minus smallest valid value). A valid source pixel that decodes
// to NaN is counted as missing, never folded into the error sums.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "zorvkit/core/pyformat.hpp"

namespace zorvkit::examples {

struct BandAccuracy {
  std::int64_t n_valid = 0;
  std::int64_t n_missing = 0;
  double sse = 0.0;
  double sae = 0.0;
  double max_error = 0.0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();

  void add(double source, double decoded) {
    lo = std::min(lo, source);
    hi = std::max(hi, source);
    if (std::isnan(decoded)) {
      ++n_missing;
      return;
    }
    const double e = std::fabs(decoded - source);
    ++n_valid;
    sse += e * e;
    sae += e;
    max_error = std::max(max_error, e);
  }
  double rmse() const { return n_valid > 0 ? std::sqrt(sse / double(n_valid)) : 0.0; }
  double mae() const { return n_valid > 0 ? sae / double(n_valid) : 0.0; }
  double range() const { return hi > lo ? hi - lo : 0.0; }
  double psnr() const {
    const double r = rmse();
    if (r == 0.0) return std::numeric_limits<double>::infinity();
    return 20.0 * std::log10(range() / r);
  }
};

// The valid range of each band of a (T, H, W, C) float32 cube whose
// (T, H, W) nodata flags are `nodata` (non-zero = nodata); NaN values do
// not count.
inline std::vector<BandAccuracy> source_ranges(const float* values, const std::uint8_t* nodata,
                                               std::size_t pixels, std::size_t bands) {
  std::vector<BandAccuracy> out(bands);
  for (std::size_t p = 0; p < pixels; ++p) {
    if (nodata[p]) continue;
    for (std::size_t b = 0; b < bands; ++b) {
      const double v = values[p * bands + b];
      if (std::isnan(v)) continue;
      out[b].lo = std::min(out[b].lo, v);
      out[b].hi = std::max(out[b].hi, v);
    }
  }
  return out;
}

inline std::string psnr_text(double psnr) {
  return std::isinf(psnr) ? std::string("inf") : core::format_fixed(psnr, 2);
}

// "size:", "raw:" and "ratio:" lines.
inline void print_sizes(std::ostream& out, const std::string& label, std::uintmax_t stored_bytes,
                        std::uintmax_t raw_bytes) {
  out << label << core::format_thousands(static_cast<std::int64_t>(stored_bytes)) << " bytes\n";
  out << "raw size:       " << core::format_thousands(static_cast<std::int64_t>(raw_bytes))
      << " bytes\n";
  out << "ratio:          "
      << core::format_fixed(stored_bytes > 0 ? double(raw_bytes) / double(stored_bytes) : 0.0, 2)
      << "\n";
}

// One line per band: name, n_valid, RMSE, MAE, max error, PSNR (and the
// missing count when a valid pixel decoded to nothing).
inline void print_band_table(std::ostream& out, const std::vector<std::string>& names,
                             const std::vector<BandAccuracy>& bands) {
  out << "band      n_valid         RMSE          MAE    max error   PSNR (dB)\n";
  for (std::size_t b = 0; b < bands.size(); ++b) {
    const BandAccuracy& a = bands[b];
    std::string name = b < names.size() ? names[b] : "B" + std::to_string(b + 1);
    name.resize(std::max<std::size_t>(name.size(), 6), ' ');
    auto pad = [](std::string s, std::size_t w) {
      return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
    };
    out << name << pad(std::to_string(a.n_valid), 11) << pad(core::format_general(a.rmse(), 6), 13)
        << pad(core::format_general(a.mae(), 6), 13)
        << pad(core::format_general(a.max_error, 6), 13) << pad(psnr_text(a.psnr()), 12);
    if (a.n_missing > 0) out << "   (" << a.n_missing << " valid pixels not decoded)";
    out << "\n";
  }
}

}  // namespace zorvkit::examples
