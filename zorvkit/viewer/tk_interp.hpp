// The Tk layer: one Tcl interpreter with Tk, owned by C++.
//
// Every Tk command travels as an argument vector (Tcl_EvalObjv): no Tcl
// script is ever assembled from text, so a title, path or label holding
// brackets, dollars or braces reaches Tk as those very characters. A Tcl
// failure becomes a TkError. C++ callbacks are Tcl commands that turn any
// C++ error into a Tcl error (no exception crosses into C); an error that
// reaches Tk's event loop is printed on standard error as one line,
// "Exception in viewer callback: <kind>: <message>", never in Tk's dialog.
//
// Thread contract: one thread, the one that created the interpreter (Tcl
// binds an interpreter to its creating thread).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"

struct Tcl_Interp;

namespace zorvkit::viewer {

// A Tcl or Tk command failed; the message is Tcl's result text.
class TkError : public core::RuntimeError {
 public:
  explicit TkError(const std::string& message) : core::RuntimeError(message) {}
  const char* kind() const noexcept override { return "TclError"; }
};

class TkInterp {
 public:
  // Arguments of a C++ command: the words after the command name.
  using Args = std::vector<std::string>;
  using Command = std::function<std::string(const Args&)>;

  // Creates the interpreter and loads Tcl and Tk into it (its main window
  // ".", withdrawn until the first update shows it). TkError when Tk cannot
  // start, for example without a display.
  TkInterp();
  // Destroys the main window and deletes the interpreter.
  ~TkInterp();
  TkInterp(const TkInterp&) = delete;
  TkInterp& operator=(const TkInterp&) = delete;

  Tcl_Interp* raw() const noexcept { return interp_; }

  // Runs one command given as words; returns its result text. TkError on
  // failure.
  std::string call(const std::vector<std::string>& words);
  std::string call(std::initializer_list<std::string> words) {
    return call(std::vector<std::string>(words));
  }

  // Creates a Tcl command named `prefix` + a unique number that runs `fn`
  // with its arguments; returns the name. `fn` may return a text (the
  // command's result) or nothing. Any exception of `fn` becomes a Tcl error
  // whose error code is {ZORV <kind>}.
  template <class F>
  std::string create_command(std::string_view prefix, F&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Args&>>) {
      return create_command_raw(prefix, [f = std::forward<F>(fn)](const Args& a) mutable {
        f(a);
        return std::string();
      });
    } else {
      return create_command_raw(prefix, Command(std::forward<F>(fn)));
    }
  }
  // Deletes a command made by create_command (nothing when it is gone).
  void delete_command(const std::string& name) noexcept;

  // A new global variable named `prefix` + a unique number, set to `value`.
  std::string new_variable(std::string_view prefix, const std::string& value);
  std::string get_var(const std::string& name) const;
  void set_var(const std::string& name, const std::string& value);
  void unset_var(const std::string& name) noexcept;

  // Tcl's reading of a truth value ("1", "true", "yes", "on", ...);
  // TkError for another text.
  bool get_boolean(const std::string& text) const;
  double get_double(const std::string& text) const;
  // The elements of a Tcl list.
  std::vector<std::string> split_list(const std::string& list) const;

  // Processes pending events (`update`) or only idle work.
  void update();
  void update_idletasks();
  // Dispatches events until quit() is called or the main window is gone.
  void mainloop();
  void quit() noexcept { quit_ = true; }
  // True while the main window "." exists.
  bool alive() const noexcept;

 private:
  std::string create_command_raw(std::string_view prefix, Command fn);
  [[noreturn]] void fail() const;

  Tcl_Interp* interp_ = nullptr;
  std::uint64_t next_id_ = 0;
  bool quit_ = false;
};

// A Tk variable of the interpreter (string or boolean use), unset when the
// object goes. One thread, as the interpreter.
class TkVar {
 public:
  TkVar(TkInterp& tk, std::string_view prefix, const std::string& value);
  ~TkVar();
  TkVar(const TkVar&) = delete;
  TkVar& operator=(const TkVar&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::string get() const { return tk_->get_var(name_); }
  void set(const std::string& value) { tk_->set_var(name_, value); }
  bool get_bool() const { return tk_->get_boolean(get()); }
  void set_bool(bool value) { set(value ? "1" : "0"); }

 private:
  TkInterp* tk_;
  std::string name_;
};

}  // namespace zorvkit::viewer
