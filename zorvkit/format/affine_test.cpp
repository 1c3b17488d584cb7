/*
 * Checks the affine transform's arithmetic, its conversions between forms, the error raised for
 * each kind of bad input, and the agreement of hashing with equality. The coefficients are small
 * whole numbers in the arithmetic cases, so results are exact and can be compared without a
 * tolerance.
 */
#include "zorvkit/format/affine.hpp"

#include <string>

#include <gtest/gtest.h>

#include "testing/expect_error.hpp"
#include "zorvkit/core/errors.hpp"

namespace zorvkit::format {
namespace {

using core::Json;
using testing::expect_error;

// Stands in for the raster I/O layer's affine value: coefficients as members.
struct RasterAffine {
  double a, b, c, d, e, f;
};

TEST(Affine, MapsAndTranslatesPixels) {
  const Affine t(2, 0, 10, 0, -2, 20);
  // x = 2*3 + 0*4 + 10 = 16 and y = 0*3 - 2*4 + 20 = 12. The sub-window's origin must land on the
  // same point.
  EXPECT_EQ(t.map_pixel_to_world(3, 4), std::make_pair(16.0, 12.0));
  const Affine sub = t.translate_pixel(3, 4);
  EXPECT_EQ(sub, Affine(2, 0, 16, 0, -2, 12));
  EXPECT_EQ(sub.map_pixel_to_world(0, 0), std::make_pair(16.0, 12.0));
  EXPECT_EQ(t.translate_pixel(0, 0), t);
  // Six different coefficients expose a swapped pair that the zeros above could hide: 1+2+3 = 6
  // and 4+5+6 = 15.
  EXPECT_EQ(Affine(1, 2, 3, 4, 5, 6).map_pixel_to_world(1, 1), std::make_pair(6.0, 15.0));
}

TEST(Affine, ConvertsBetweenForms) {
  const Affine t(1, 2, 3, 4, 5, 6);
  const std::array<double, 6> gdal = {3, 1, 2, 6, 4, 5};
  EXPECT_EQ(t.to_gdal(), gdal);
  EXPECT_EQ(Affine::from_gdal(gdal), t);
  EXPECT_EQ(Affine::from_gdal(Json(gdal)), t);
  // The same six numbers read in a..f order are a different transform.
  EXPECT_EQ(Affine::from_iterable(gdal), Affine(3, 1, 2, 6, 4, 5));
  EXPECT_EQ(t.to_list(), (std::array<double, 6>{1, 2, 3, 4, 5, 6}));

  const Json obj = t.to_object();
  // Joining the keys as they are iterated tests their order as well as their presence.
  std::string keys;
  for (const auto& [k, v] : obj.items()) keys += k;
  EXPECT_EQ(keys, "abcdef");
  EXPECT_TRUE(obj["a"].is_number_float());
  EXPECT_EQ(Affine::from_object(obj), t);

  const auto raster = t.to_raster_affine<RasterAffine>();
  EXPECT_EQ(raster.c, 3.0);
  EXPECT_EQ(raster.f, 6.0);
  EXPECT_EQ(Affine::from_raster_affine(raster), t);
}

TEST(Affine, FromObjectReadsKeysInOrder) {
  // The keys are stored in reverse and one value is text, so the match must be by name and go
  // through the float conversion. The extra key must not matter.
  Json obj = {{"z", "ignored"}, {"f", 6}, {"e", 5}, {"d", 4}, {"c", 3}, {"b", 2}, {"a", "2.5"}};
  EXPECT_EQ(Affine::from_object(obj), Affine(2.5, 2, 3, 4, 5, 6));

  Json no_d = obj;
  no_d.erase("d");
  expect_error<core::KeyError>([&] { Affine::from_object(no_d); }, "'d'");
  // The bad value under "a" is met before the missing "f".
  Json bad_a = {{"a", "x"}, {"b", 1}};
  expect_error<core::ValueError>([&] { Affine::from_object(bad_a); });
  // The key is present but null, so the error is about the value's type and not about a missing
  // key.
  expect_error<core::TypeError>([&] { Affine::from_object(Json{{"a", nullptr}}); });
  expect_error<core::TypeError>([&] { Affine::from_object(Json::array({1, 2, 3, 4, 5, 6})); });
}

TEST(Affine, SequencesNeedExactlySixElements) {
  // The lengths lie on both sides of six, and 9 also passes the seven-element conversion limit.
  // All elements are valid numbers, so only the count can fail.
  for (int n : {0, 1, 5, 7, 9}) {
    Json seq = Json::array();
    for (int i = 0; i < n; ++i) seq.push_back(i);
    expect_error<core::ValueError>([&] { Affine::from_iterable(seq); });
    expect_error<core::ValueError>([&] { Affine::from_gdal(seq); });
  }
  expect_error<core::TypeError>([] { Affine::from_iterable(Json(3)); });
  expect_error<core::TypeError>([] { Affine::from_iterable(Json("123456")); });
  expect_error<core::ValueError>([] { Affine::from_iterable(Json{1, 2, "x", 4, 5, 6}); });
  // Numeric text and booleans pass the float conversion; true becomes 1.
  EXPECT_EQ(Affine::from_iterable(Json{1, "2", 3.0, true, 5, 6}), Affine(1, 2, 3, 1, 5, 6));
}

TEST(Affine, CoerceAcceptsEveryFormInOrder) {
  const Affine t(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(coerce_affine(t), t);
  EXPECT_EQ(coerce_affine(t.to_object()), t);
  EXPECT_EQ(coerce_affine(Json{1, 2, 3, 4, 5, 6}), t);
  EXPECT_EQ(coerce_affine(RasterAffine{1, 2, 3, 4, 5, 6}), t);
  // An object with six keys is read by name, never as a sequence.
  EXPECT_EQ(coerce_affine(Json{{"f", 6}, {"e", 5}, {"d", 4}, {"c", 3}, {"b", 2}, {"a", 1}}), t);

  expect_error<core::ValueError>([] { coerce_affine(Json(nullptr)); }, "affine is None");
  const struct {
    Json value;
    const char* message;
  } rejected[] = {
      {Json{1, 2, 3, 4}, "cannot coerce list to Affine"},
      {Json::array(), "cannot coerce list to Affine"},
      // Six characters are not six coefficients.
      {Json("123456"), "cannot coerce str to Affine"},
      {Json(2.0), "cannot coerce float to Affine"},
      {Json(true), "cannot coerce bool to Affine"},
  };
  for (const auto& c : rejected) {
    expect_error<core::TypeError>([&] { coerce_affine(c.value); }, c.message);
  }
}

TEST(Affine, EqualValuesHashAlike) {
  const std::hash<Affine> hash;
  // The two zeros differ in their sign bit yet compare equal, so hashing the raw bits would break
  // this.
  EXPECT_EQ(hash(Affine(0.0, 1, 2, 3, 4, 5)), hash(Affine(-0.0, 1, 2, 3, 4, 5)));
  EXPECT_EQ(Affine(0.0, 1, 2, 3, 4, 5), Affine(-0.0, 1, 2, 3, 4, 5));
  EXPECT_NE(Affine(1, 2, 3, 4, 5, 6), Affine(1, 2, 3, 4, 5, 7));
}

}  // namespace
}  // namespace zorvkit::format
