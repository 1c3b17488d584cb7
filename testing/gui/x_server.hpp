// A private Xvfb for a test or benchmark program (1920 x 1080 x 24 at
// 96 dpi), found through -displayfd so that parallel runs never pick the
// same display, and killed with the program even when it crashes
// (PR_SET_PDEATHSIG). The destructor stops it by its process id.
#pragma once

#include <sys/types.h>

#include <string>

namespace zorvkit::testing {

class PrivateXServer {
 public:
  // Starts the server; display() is empty when it could not start.
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;
  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }
  // Points this process's DISPLAY at the server; false (and a line on
  // standard error) when it did not start.
  bool export_display() const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace zorvkit::testing
