#include "zorvkit/encoder/source_scan.hpp"

#include <gtest/gtest.h>

namespace zorvkit::encoder {
namespace {

ProbeResult minimal_record() {
  ProbeResult r;
  r.input_folder = "chunk";
  r.input_files = {"chunk/a.tif"};
  r.H = 64;
  r.W = 96;
  r.T = 1;
  r.n_bands = 4;
  r.dtype = "uint8";
  r.dates = {core::DateTime(2020, 1, 1)};
  r.has_nodata = true;
  return r;
}

TEST(ProbeResult, OptionalFieldsDefaultAndRecordsCompareByEveryField) {
  ProbeResult a = minimal_record();
  EXPECT_FALSE(a.crs);
  EXPECT_FALSE(a.bounds);
  EXPECT_EQ(a.file_size_total, 0);
  EXPECT_TRUE(a.notes.empty());
  ProbeResult b = a;
  EXPECT_EQ(a, b);
  b.notes.push_back("x");
  EXPECT_TRUE(a.notes.empty());  // each record owns its notes
  EXPECT_NE(a, b);
  b = a;
  b.bounds = std::array<double, 4>{0.0, -64.0, 96.0, 0.0};
  EXPECT_NE(a, b);
}

TEST(ProbeResult, TextFormListsEveryFieldInOrder) {
  ProbeResult r = minimal_record();
  EXPECT_EQ(to_string(r),
            "ProbeResult(input_folder='chunk', input_files=['chunk/a.tif'], H=64, W=96, T=1, "
            "n_bands=4, dtype='uint8', dates=['2020-01-01 00:00:00'], has_nodata=True, "
            "crs=None, bounds=None, file_size_total=0, notes=[])");
  r.crs = "EPSG:4326";
  r.bounds = std::array<double, 4>{0.5, -64.0, 96.0, 1e20};
  r.file_size_total = 1234;
  r.notes = {"it's"};
  r.has_nodata = false;
  EXPECT_EQ(to_string(r),
            "ProbeResult(input_folder='chunk', input_files=['chunk/a.tif'], H=64, W=96, T=1, "
            "n_bands=4, dtype='uint8', dates=['2020-01-01 00:00:00'], has_nodata=False, "
            "crs='EPSG:4326', bounds=(0.5, -64.0, 96.0, 1e+20), file_size_total=1234, "
            "notes=[\"it's\"])");
}

}  // namespace
}  // namespace zorvkit::encoder
