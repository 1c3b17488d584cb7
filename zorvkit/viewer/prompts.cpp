/*
 * Builds Tk commands as lists of words and sends them through the interpreter to show message
 * boxes, file and folder choosers and an integer prompt. The stock dialogs are single Tk calls
 * whose text result is turned into an optional, an empty result meaning no choice. The integer
 * prompt is assembled from widgets instead, and its callbacks pass the answer back through local
 * variables while a nested event loop waits for the window to go.
 */
#include "zorvkit/viewer/prompts.hpp"

#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/viewer/tk_interp.hpp"

namespace zorvkit::viewer {

std::string file_types_option(TkInterp& tk, const FileType& type) {
  // The first word of each vector is Tcl's list command, not an element. Patterns are joined
  // first, then paired with their label, then the pairs are joined, so each level is quoted once.
  std::vector<std::string> types{"list"};
  for (const FileType& t : {type, FileType{"All Files", {"*"}}}) {
    std::vector<std::string> patterns{"list"};
    patterns.insert(patterns.end(), t.patterns.begin(), t.patterns.end());
    types.push_back(tk.call({"list", t.label, tk.call(patterns)}));
  }
  return tk.call(types);
}

// With a single OK button there is nothing to choose between, so the result of the call is
// dropped.
void TkPrompts::message_box(const char* icon, const std::string& title, const std::string& message) {
  tk_.call({"tk_messageBox", "-parent", parent_, "-icon", icon, "-type", "ok", "-title", title,
            "-message", message});
}

void TkPrompts::show_info(const std::string& title, const std::string& message) {
  message_box("info", title, message);
}

void TkPrompts::show_warning(const std::string& title, const std::string& message) {
  message_box("warning", title, message);
}

void TkPrompts::show_error(const std::string& title, const std::string& message) {
  message_box("error", title, message);
}

// Options left empty are omitted, so Tk's own defaults apply to them.
std::optional<std::string> TkPrompts::file_dialog(const char* command, const FileDialog& dialog) {
  std::vector<std::string> words{command, "-parent", parent_};
  if (!dialog.title.empty()) words.insert(words.end(), {"-title", dialog.title});
  if (!dialog.default_extension.empty()) {
    words.insert(words.end(), {"-defaultextension", dialog.default_extension});
  }
  if (!dialog.initial_file.empty()) words.insert(words.end(), {"-initialfile", dialog.initial_file});
  if (dialog.file_type) words.insert(words.end(), {"-filetypes", file_types_option(tk_, *dialog.file_type)});
  std::string chosen = tk_.call(words);
  // Tk's choosers return an empty string on cancel.
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

std::optional<std::string> TkPrompts::ask_open_filename(const FileDialog& dialog) {
  return file_dialog("tk_getOpenFile", dialog);
}

std::optional<std::string> TkPrompts::ask_save_filename(const FileDialog& dialog) {
  return file_dialog("tk_getSaveFile", dialog);
}

std::optional<std::string> TkPrompts::ask_directory(const std::string& title) {
  std::string chosen = tk_.call({"tk_chooseDirectory", "-parent", parent_, "-title", title});
  if (chosen.empty()) return std::nullopt;
  return chosen;
}

// Exactly one half of the pair carries meaning: a value with empty text, or no value with the
// complaint. With bounds 1 to 10, "0" gets the minimum message, "11" the maximum one, and "10" is
// accepted.
std::pair<std::optional<std::int64_t>, std::string> TkPrompts::check_integer(
    const std::string& entry, const IntegerPrompt& prompt) {
  std::int64_t value = 0;
  try {
    value = core::to_int(core::Json(entry));
  } catch (const core::Error&) {
    return {std::nullopt, "Not an integer.\nPlease try again."};
  }
  if (value < prompt.minimum) {
    return {std::nullopt, "The allowed minimum value is " + std::to_string(prompt.minimum) +
                              ". Please try again."};
  }
  if (value > prompt.maximum) {
    return {std::nullopt, "The allowed maximum value is " + std::to_string(prompt.maximum) +
                              ". Please try again."};
  }
  return {value, std::string()};
}

std::optional<std::int64_t> TkPrompts::ask_integer(const IntegerPrompt& prompt) {
  TkVar entry(tk_, "::zorv_prompt_entry", std::to_string(prompt.initial));
  // The main window's path is already a dot, so it is dropped to avoid a double one: "." gives
  // ".zorv_prompt1", while ".a" gives ".a.zorv_prompt1". The counter gives each prompt of this
  // object a new path.
  const std::string win = (parent_ == "." ? std::string() : parent_) + ".zorv_prompt" +
                          std::to_string(++next_prompt_);
  std::optional<std::int64_t> answer;
  const std::string ok = tk_.create_command("::zorv_prompt_ok", [&](const TkInterp::Args&) {
    auto [value, complaint] = check_integer(entry.get(), prompt);
    if (!value) {
      tk_.call({"tk_messageBox", "-parent", win, "-icon", "warning", "-type", "ok", "-title",
                "Illegal value", "-message", complaint});
      // The window stays open and the answer unset, so the wait below goes on and the user can
      // correct the entry.
      return;
    }
    // Stored before the window is destroyed, because that ends the wait.
    answer = value;
    tk_.call({"destroy", win});
  });
  const std::string cancel = tk_.create_command(
      "::zorv_prompt_cancel", [&](const TkInterp::Args&) { tk_.call({"destroy", win}); });
  // The commands refer to this frame's locals: they go before it returns,
  // whichever way it returns.
  struct Drop {
    // Declared after both names, so it is destroyed before them and its references are still valid
    // in the destructor.
    TkInterp& tk;
    const std::string& a;
    const std::string& b;
    ~Drop() {
      tk.delete_command(a);
      tk.delete_command(b);
    }
  } drop{tk_, ok, cancel};

  tk_.call({"toplevel", win});
  tk_.call({"wm", "title", win, prompt.title});
  tk_.call({"wm", "transient", win, parent_});
  tk_.call({"wm", "protocol", win, "WM_DELETE_WINDOW", cancel});
  tk_.call({"ttk::label", win + ".text", "-text", prompt.text, "-justify", "left"});
  tk_.call({"pack", win + ".text", "-padx", "8", "-pady", "6", "-anchor", "w"});
  tk_.call({"ttk::entry", win + ".entry", "-textvariable", entry.name()});
  tk_.call({"pack", win + ".entry", "-padx", "8", "-pady", "4", "-fill", "x"});
  tk_.call({"ttk::frame", win + ".buttons"});
  tk_.call({"pack", win + ".buttons", "-pady", "6"});
  tk_.call({"ttk::button", win + ".buttons.ok", "-text", "OK", "-command", ok});
  tk_.call({"ttk::button", win + ".buttons.cancel", "-text", "Cancel", "-command", cancel});
  tk_.call({"pack", win + ".buttons.ok", win + ".buttons.cancel", "-side", "left", "-padx", "4"});
  tk_.call({"bind", win, "<Return>", ok});
  tk_.call({"bind", win, "<Escape>", cancel});
  tk_.call({"focus", win + ".entry"});
  // Lets Tk lay out and map the new window first, as it refuses a grab on one that is not
  // viewable.
  tk_.call({"update", "idletasks"});
  try {
    tk_.call({"grab", "set", win});
  } catch (const TkError&) {
    // Another application holds the grab: the prompt still works, only
    // not modally.
  }
  // Runs the event loop until the window is destroyed; the callbacks fire in here, while the
  // locals they capture are alive. Cancelling leaves the answer empty.
  tk_.call({"tkwait", "window", win});
  return answer;
}

}  // namespace zorvkit::viewer
