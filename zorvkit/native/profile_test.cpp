/*
 * Pins down which configurations validate_native_config lets through and how it refuses the
 * others. One test runs configurations that must pass, one compares the whole refusal text, and
 * the last separates values that cannot be converted from values that convert but are unsupported.
 */
#include "zorvkit/native/profile.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvkit/core/errors.hpp"

namespace zorvkit::native {
namespace {

using core::Json;

TEST(NativeProfile, AcceptsTheProfile) {
  // An empty object passes, so absent keys count as supported. Values are judged after conversion:
  // 3.0 and the text "3" both pass as norm_mode, and 0 passes as a false flag.
  const std::vector<Json> accepted = {
      Json::object(),
      Json{{"type", "HashField"}, {"spatial_dims", 2}, {"norm_mode", nullptr},
           {"enable_deformation", false}, {"temporal_mode", "hash3d"}},
      Json{{"norm_mode", 3.0}, {"spatial_dims", 2.0}},
      Json{{"norm_mode", "3"}, {"disable_temporal", true}, {"enable_deformation", 0}},
  };
  for (const auto& config : accepted) {
    EXPECT_NO_THROW(validate_native_config(config)) << config.dump();
  }
}

TEST(NativeProfile, NamesEveryDeviationInOrder) {
  const std::string tail = "; this native-only build supports norm_mode=3 hash3d models only.";
  // Number formatting depends on the field: norm_mode 2.0 keeps its fraction in the message, while
  // spatial_dims 3.0 is reported as 3.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"type", "MLP"}, {"spatial_dims", 3}}, "model type 'MLP', spatial_dims=3"},
      {Json{{"norm_mode", 2}, {"enable_deformation", true}, {"temporal_mode", "latent"}},
       "norm_mode=2, deformation network, temporal_mode='latent'"},
      {Json{{"norm_mode", 2.0}}, "norm_mode=2.0"},
      {Json{{"spatial_dims", 3.0}}, "spatial_dims=3"},
      // A non-empty text is true.
      {Json{{"enable_deformation", "false"}}, "deformation network"},
      {Json{{"type", 7}}, "model type '7'"},
      {Json{{"type", "it's"}}, "model type \"it's\""},
      {Json{{"spatial_dims", 3}, {"enable_deformation", true}},
       "spatial_dims=3, deformation network"},
  };
  for (const auto& [config, issues] : cases) {
    try {
      validate_native_config(config);
      ADD_FAILURE() << "accepted " << config.dump();
    } catch (const core::NativeCapabilityError& e) {
      EXPECT_EQ(e.what(), "Native V1 cannot interpret " + issues + tail);
    }
  }
}

TEST(NativeProfile, ConversionAndTypeErrors) {
  // A value error of the conversion itself, not a capability error.
  try {
    // Type MLP alone would raise a capability error, so a ValueError here shows that the failed
    // conversion of "two" takes precedence.
    validate_native_config(Json{{"type", "MLP"}, {"spatial_dims", "two"}});
    ADD_FAILURE();
  } catch (const core::NativeCapabilityError&) {
    ADD_FAILURE() << "conversion error expected";
  } catch (const core::ValueError&) {
  }
  EXPECT_THROW(validate_native_config(Json{{"norm_mode", "x"}}), core::ValueError);
  EXPECT_THROW(validate_native_config(Json::array()), core::TypeError);
}

}  // namespace
}  // namespace zorvkit::native
