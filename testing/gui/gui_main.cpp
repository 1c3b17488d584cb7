// Main of the GUI test programs: a private X server for the whole run
// (testing/gui/x_server.hpp). Listing the tests starts no server.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/gui/x_server.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  zorvkit::testing::PrivateXServer server;
  if (server.display().empty()) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", server.display().c_str(), 1);
  return RUN_ALL_TESTS();
}
