// Main of the GUI test programs: a private X server for the whole run
// (testing/gui/x_server.hpp). Listing the tests starts no server.
#include <gtest/gtest.h>

#include "testing/gui/x_server.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  zorvkit::testing::PrivateXServer server;
  if (!server.export_display()) return 1;
  return RUN_ALL_TESTS();
}
