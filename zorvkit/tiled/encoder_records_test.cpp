/*
 * Checks the band and sensor records using a scripted source whose name and sensors the tests set
 * by hand. The frames in that source play no part, because the functions under test look only at
 * its name and sensors. Band cases cover the fixed table, the run's own names and too few names;
 * sensor cases cover absent, empty and filled lists.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "testing/scripted_source.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/encoder/twinsat.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

std::unique_ptr<testing::ScriptedSource> source_named(const std::string& name) {
  auto src = std::make_unique<testing::ScriptedSource>(testing::ScriptedSource::ramp_frames(1, 2, 2, 4));
  src->source_name = name;
  return src;
}

std::vector<std::string> names_of(const std::vector<format::BandInfo>& bands) {
  std::vector<std::string> names;
  for (const auto& b : bands) names.push_back(b.name);
  return names;
}

TEST(BandInfoFromSource, GranuleTableOnlyForExactlyTwinsat) {
  const std::vector<std::string> names{"a", "b", "c", "d"};
  {
    auto src = source_named("twinsat");
    // The table decides, whatever the run's names and band count.
    const auto bands = _band_info_from_source(*src, {"x"}, 3);
    ASSERT_EQ(bands.size(), encoder::TWINSAT_BANDS.size());
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const auto& record = encoder::TWINSAT_BANDS[i];
      EXPECT_EQ(bands[i].name, record.name);
      EXPECT_EQ(bands[i].common_name, record.common_name);
      EXPECT_EQ(bands[i].unit, record.unit);
      EXPECT_EQ(bands[i].center_wavelength, record.center_wavelength);
      EXPECT_EQ(bands[i].scale_factor, encoder::TWINSAT_SCALE);
      EXPECT_EQ(bands[i].add_offset, 0.0);
      EXPECT_TRUE(bands[i].description.is_null());
    }
    EXPECT_EQ(bands[0].to_dict().size(), 6u);  // name, scales, unit, wavelength, common name
  }
  for (const std::string name : {"Twinsat", "folder", ""}) {
    auto src = source_named(name);
    // Four names for three bands: the surplus "d" is ignored.
    const auto bands = _band_info_from_source(*src, names, 3);
    EXPECT_EQ(names_of(bands), (std::vector<std::string>{"a", "b", "c"})) << name;
    EXPECT_EQ(bands[1], format::BandInfo{.name = "b"});
    EXPECT_EQ(bands[1].to_dict(), (core::Json{{"name", "b"}, {"scale_factor", 1.0}, {"add_offset", 0.0}}));
  }
  auto src = source_named("folder");
  EXPECT_TRUE(_band_info_from_source(*src, names, 0).empty());
  // With zero bands no name is read, so an empty name list is no error.
  EXPECT_TRUE(_band_info_from_source(*src, {}, 0).empty());
  testing::expect_error<core::IndexError>([&] { _band_info_from_source(*src, {"a", "b"}, 4); },
                                          "band_names has 2 entries for 4 bands");
}

TEST(SensorsFromSource, NoneForAbsentOrEmptyElseTheRecordsInOrder) {
  auto src = source_named("folder");
  EXPECT_EQ(_sensors_from_source(*src), std::nullopt);
  src->sensors = std::vector<format::SensorInfo>{};
  EXPECT_EQ(_sensors_from_source(*src), std::nullopt);
  // The two records are put in reverse table order, so sorting them or reading them from the table
  // again would fail the comparison.
  src->sensors = std::vector<format::SensorInfo>{encoder::TWINSAT_SENSORS[1],
                                                 encoder::TWINSAT_SENSORS[0]};
  EXPECT_EQ(_sensors_from_source(*src), src->sensors);
}

}  // namespace
}  // namespace zorvkit::tiled
