// The toolkit's error types. Every ordinary failure is a `core::Error`; the
// kinds mirror the error kinds of the toolkit's documented behaviour so that
// front ends (CLI exit status, HTTP status, viewer message box) translate
// them in one place.
//
// `Interrupted` is deliberately outside this family (and outside
// std::exception): guards that catch "any ordinary error" to fall back or
// retry catch `core::Error` and must never swallow a user interruption.
#pragma once

#include <stdexcept>
#include <string>

namespace zorvkit::core {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // Short name of the kind, e.g. "ValueError"; used by front ends.
  virtual const char* kind() const noexcept { return "Error"; }
};

#define ZORV_DECLARE_ERROR(Name, Base)                                  \
  class Name : public Base {                                            \
   public:                                                              \
    explicit Name(const std::string& message) : Base(message) {}       \
    const char* kind() const noexcept override { return #Name; }        \
  }

ZORV_DECLARE_ERROR(ValueError, Error);
ZORV_DECLARE_ERROR(TypeError, Error);
ZORV_DECLARE_ERROR(KeyError, Error);
ZORV_DECLARE_ERROR(IndexError, Error);
ZORV_DECLARE_ERROR(RuntimeError, Error);
ZORV_DECLARE_ERROR(NotImplementedError, RuntimeError);
ZORV_DECLARE_ERROR(OSError, Error);
ZORV_DECLARE_ERROR(FileNotFoundError, OSError);
ZORV_DECLARE_ERROR(FileExistsError, OSError);
// Access refused by a rule of the toolkit (a path outside the allowed roots).
ZORV_DECLARE_ERROR(PermissionError, OSError);
// A required optional library (tiny-cuda-nn, the tensor library, ...) is not
// available in this build or on this machine.
ZORV_DECLARE_ERROR(MissingLibraryError, Error);
ZORV_DECLARE_ERROR(ArithmeticError, Error);
ZORV_DECLARE_ERROR(OverflowError, ArithmeticError);
ZORV_DECLARE_ERROR(ZeroDivisionError, ArithmeticError);
// The toolkit's own kinds.
ZORV_DECLARE_ERROR(ZORVError, Error);
ZORV_DECLARE_ERROR(CoordinateError, ZORVError);
ZORV_DECLARE_ERROR(QueryMemoryError, ZORVError);
ZORV_DECLARE_ERROR(NativeCapabilityError, ValueError);
// A chunk whose decoded values would stay beyond its residual threshold.
ZORV_DECLARE_ERROR(ResidualBoundError, ValueError);
// A band whose range float32 cannot span (its width in float32 is not
// finite), refused before training: every value would decode as NaN.
ZORV_DECLARE_ERROR(BandRangeError, OverflowError);
// An environment variable set to a text its setting does not accept; front
// ends report it as bad usage (exit status 2), as they do a bad option.
ZORV_DECLARE_ERROR(SettingError, ValueError);

#undef ZORV_DECLARE_ERROR

// A user interruption (Ctrl-C, a stop request). Not an `Error` and not a
// std::exception, so fallback guards let it pass.
class Interrupted {
 public:
  explicit Interrupted(std::string message = "interrupted")
      : message_(std::move(message)) {}
  const char* what() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace zorvkit::core
