/*
 * Runs a Tcl interpreter with Tk loaded and lets C++ code call it and be called from it. Outgoing
 * calls pass through call(), which turns a Tcl failure into a TkError through fail(). Incoming
 * calls reach run_command, which turns a C++ exception into a Tcl error whose code carries the
 * exception's kind. If such an error surfaces in the event loop, the background handler installed
 * by the constructor reads that kind back and prints it to stderr.
 */
#include "zorvkit/viewer/tk_interp.hpp"

#include <tcl.h>
#include <tk.h>

#include <iostream>
#include <mutex>
#include <new>

namespace zorvkit::viewer {
namespace {

// Tcl 8.6 counts words and bytes in int.
using TclSize = int;

// Tcl initialises its encodings and library path once per process, before
// the first interpreter.
void init_tcl_once() {
  static std::once_flag once;
  std::call_once(once, [] { Tcl_FindExecutable(nullptr); });
}

// Heap holder for one callable, passed to Tcl as client data and owned by the command registered
// with it.
struct CommandSlot {
  TkInterp::Command fn;
};

void free_slot(char* data) { delete reinterpret_cast<CommandSlot*>(data); }

void delete_slot(ClientData data) {
  // A command may be deleted while it runs (a viewer destroyed from one of
  // its own callbacks): Tcl frees the slot once the last Tcl_Release of a
  // running call has happened.
  Tcl_EventuallyFree(data, free_slot);
}

void set_error(Tcl_Interp* interp, const char* kind, const char* message) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
  // The variadic word list ends at a null char pointer, hence the cast. The resulting code is a
  // two-word list that error_kind picks apart again.
  Tcl_SetErrorCode(interp, "ZORV", kind, static_cast<char*>(nullptr));
}

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* slot = static_cast<CommandSlot*>(data);
  // Keeps the slot alive until the matching release, even if fn deletes its own command.
  Tcl_Preserve(data);
  // Stays an error unless the callable returns and its result is stored, so each catch only has to
  // describe the failure.
  int status = TCL_ERROR;
  // No exception may unwind through Tcl's C frames: every one ends here.
  try {
    TkInterp::Args args;
    // objv[0] is the command name: "cmd a b" arrives with objc 3 and gives two arguments.
    args.reserve(objc > 1 ? static_cast<std::size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; ++i) {
      TclSize len = 0;
      const char* text = Tcl_GetStringFromObj(objv[i], &len);
      args.emplace_back(text, static_cast<std::size_t>(len));
    }
    const std::string result = slot->fn(args);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<TclSize>(result.size())));
    status = TCL_OK;
  } catch (const core::Error& e) {
    set_error(interp, e.kind(), e.what());
  } catch (const core::Interrupted& e) {
    set_error(interp, "Interrupted", e.what());
  } catch (const std::bad_alloc&) {
    // This handler has to come before std::exception, its base class, or the kind would be lost.
    set_error(interp, "MemoryError", "out of memory");
  } catch (const std::exception& e) {
    set_error(interp, "Exception", e.what());
  } catch (...) {
    set_error(interp, "Exception", "unknown error");
  }
  // The slot may be freed here, so nothing after this may touch it.
  Tcl_Release(data);
  return status;
}

// The error kind of a background error: the C++ kind a callback recorded
// in the error code, or "TclError" for an error of Tcl or Tk itself.
std::string error_kind(TkInterp& tk, const std::string& options) {
  try {
    const std::vector<std::string> opts = tk.split_list(options);
    // Options are a flat key and value list. For "-code 1 -errorcode {ZORV Interrupted}" the match
    // is at i = 2, opts[3] splits into two words, and "Interrupted" is returned. The i + 1 bound
    // skips a trailing key without a value.
    for (std::size_t i = 0; i + 1 < opts.size(); i += 2) {
      if (opts[i] != "-errorcode") continue;
      const std::vector<std::string> code = tk.split_list(opts[i + 1]);
      if (code.size() >= 2 && code[0] == "ZORV") return code[1];
    }
  } catch (const TkError&) {
  }
  return "TclError";
}

}  // namespace

TkInterp::TkInterp() {
  init_tcl_once();
  interp_ = Tcl_CreateInterp();
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    // The message is copied first because the result belongs to the interpreter deleted next. The
    // destructor does not run when a constructor throws, so cleanup happens here.
    const std::string message = Tcl_GetStringResult(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TkError(message);
  }
  // Tcl appends the error message and the return options to the handler, which become args[0] and
  // args[1].
  const std::string handler = create_command("::zorv_bgerror", [this](const Args& args) {
    const std::string message = args.empty() ? std::string() : args[0];
    const std::string kind = args.size() > 1 ? error_kind(*this, args[1]) : "TclError";
    std::cerr << "Exception in viewer callback: " << kind << ": " << message << std::endl;
  });
  call({"interp", "bgerror", "", handler});
}

// Destroys the main window while the registered commands still exist, then the interpreter, which
// deletes those commands and so releases their slots. The script is evaluated directly because
// call() would throw on failure, and a destructor must not.
TkInterp::~TkInterp() {
  if (interp_ == nullptr) return;
  if (alive()) {
    Tcl_Obj* words[] = {Tcl_NewStringObj("destroy", -1), Tcl_NewStringObj(".", -1)};
    for (Tcl_Obj* w : words) Tcl_IncrRefCount(w);
    Tcl_EvalObjv(interp_, 2, words, TCL_EVAL_GLOBAL);
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
  }
  Tcl_DeleteInterp(interp_);
}

// Reads the interpreter's current result, so call it before anything else overwrites that message.
void TkInterp::fail() const { throw TkError(Tcl_GetStringResult(interp_)); }

// Each word becomes one Tcl argument with no parsing or substitution, so spaces, "$" or "[" in a
// word need no quoting.
std::string TkInterp::call(const std::vector<std::string>& words) {
  std::vector<Tcl_Obj*> objs;
  objs.reserve(words.size());
  for (const std::string& w : words) {
    Tcl_Obj* obj = Tcl_NewStringObj(w.data(), static_cast<TclSize>(w.size()));
    Tcl_IncrRefCount(obj);
    objs.push_back(obj);
  }
  const int status =
      Tcl_EvalObjv(interp_, static_cast<TclSize>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
  // References are dropped before the status check, since fail() throws and would skip the loop.
  for (Tcl_Obj* obj : objs) Tcl_DecrRefCount(obj);
  if (status != TCL_OK) fail();
  TclSize len = 0;
  const char* text = Tcl_GetStringFromObj(Tcl_GetObjResult(interp_), &len);
  return std::string(text, static_cast<std::size_t>(len));
}

std::string TkInterp::create_command_raw(std::string_view prefix, Command fn) {
  // Commands and variables share one counter: with next_id_ at 4, prefix "cb" yields "cb5" and the
  // next name of either sort ends in 6.
  std::string name = std::string(prefix) + std::to_string(++next_id_);
  auto* slot = new CommandSlot{std::move(fn)};
  Tcl_CreateObjCommand(interp_, name.c_str(), run_command, slot, delete_slot);
  return name;
}

void TkInterp::delete_command(const std::string& name) noexcept {
  if (interp_ != nullptr) Tcl_DeleteCommand(interp_, name.c_str());
}

std::string TkInterp::new_variable(std::string_view prefix, const std::string& value) {
  std::string name = std::string(prefix) + std::to_string(++next_id_);
  set_var(name, value);
  return name;
}

std::string TkInterp::get_var(const std::string& name) const {
  Tcl_Obj* value = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  if (value == nullptr) fail();
  TclSize len = 0;
  const char* text = Tcl_GetStringFromObj(value, &len);
  return std::string(text, static_cast<std::size_t>(len));
}

void TkInterp::set_var(const std::string& name, const std::string& value) {
  Tcl_Obj* obj = Tcl_NewStringObj(value.data(), static_cast<TclSize>(value.size()));
  Tcl_IncrRefCount(obj);
  Tcl_Obj* set = Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
  Tcl_DecrRefCount(obj);
  // The returned pointer is only compared with null, never read, so our reference can be dropped
  // before this test.
  if (set == nullptr) fail();
}

void TkInterp::unset_var(const std::string& name) noexcept {
  if (interp_ != nullptr) Tcl_UnsetVar2(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
}

bool TkInterp::get_boolean(const std::string& text) const {
  int value = 0;
  if (Tcl_GetBoolean(interp_, text.c_str(), &value) != TCL_OK) fail();
  return value != 0;
}

double TkInterp::get_double(const std::string& text) const {
  double value = 0.0;
  if (Tcl_GetDouble(interp_, text.c_str(), &value) != TCL_OK) fail();
  return value;
}

// Splits by Tcl list rules: "a {b c}" gives "a" and "b c". Malformed input, such as an unclosed
// brace, throws TkError.
std::vector<std::string> TkInterp::split_list(const std::string& list) const {
  Tcl_Obj* obj = Tcl_NewStringObj(list.data(), static_cast<TclSize>(list.size()));
  Tcl_IncrRefCount(obj);
  TclSize n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp_, obj, &n, &items) != TCL_OK) {
    Tcl_DecrRefCount(obj);
    fail();
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (TclSize i = 0; i < n; ++i) out.emplace_back(Tcl_GetString(items[i]));
  // The items array belongs to obj, so obj is held until every element has been copied.
  Tcl_DecrRefCount(obj);
  return out;
}

void TkInterp::update() { call({"update"}); }

void TkInterp::update_idletasks() { call({"update", "idletasks"}); }

void TkInterp::mainloop() {
  // Clears a quit left from an earlier run. The flag is tested between events, and each
  // Tcl_DoOneEvent(0) blocks until there is something to handle.
  quit_ = false;
  while (!quit_ && alive()) Tcl_DoOneEvent(0);
}

bool TkInterp::alive() const noexcept {
  if (interp_ == nullptr) return false;
  const bool exists = Tk_MainWindow(interp_) != nullptr;
  // Tk_MainWindow leaves an error message when there is no main window; clearing it keeps a mere
  // query from leaving a stale result.
  if (!exists) Tcl_ResetResult(interp_);
  return exists;
}

// Keeps a plain pointer to the interpreter object, which must outlive this variable because the
// destructor unsets the name through it.
TkVar::TkVar(TkInterp& tk, std::string_view prefix, const std::string& value)
    : tk_(&tk), name_(tk.new_variable(prefix, value)) {}

TkVar::~TkVar() { tk_->unset_var(name_); }

}  // namespace zorvkit::viewer
