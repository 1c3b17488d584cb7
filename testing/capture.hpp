// Captures what code under test writes to a std::ostream (std::cout,
// std::cerr) for the lifetime of the object. One thread at a time: the
// stream's buffer is swapped, not the file descriptor.
#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace zorvkit::testing {

class CaptureStream {
 public:
  explicit CaptureStream(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(buffer_.rdbuf())) {}
  ~CaptureStream() { stream_.rdbuf(saved_); }
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Everything written so far.
  std::string str() const { return buffer_.str(); }

 private:
  std::ostream& stream_;
  std::ostringstream buffer_;
  std::streambuf* saved_;
};

}  // namespace zorvkit::testing
