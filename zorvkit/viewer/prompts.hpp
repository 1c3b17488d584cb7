// The viewer's questions to the user: message boxes, the open and save
// file dialogs, the folder chooser and an integer prompt. The viewer asks
// only through this interface, so tests answer from a script
// (testing::ScriptedPrompts) instead of real modal windows.
//
// Thread contract: the GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvkit::viewer {

class TkInterp;

// A kind of file a dialog lists: its label and glob patterns, for example
// "GeoTIFF" with {"*.tif", "*.tiff"}. Each pattern is one word: Tk on X11
// takes a word such as "*.tif;*.tiff" as a single glob that matches
// nothing.
struct FileType {
  std::string label;
  std::vector<std::string> patterns;
};

struct FileDialog {
  std::string title;
  // Appended by the save dialog to a name typed without one (".tif").
  std::string default_extension;
  std::string initial_file;
  // The files listed first; "All Files" is always offered second. None:
  // the dialog lists every file and offers no choice.
  std::optional<FileType> file_type;
};

// The -filetypes value of Tk's file dialogs for `type`: the Tcl list
// {label {pattern ...}} {{All Files} *}, quoted by `tk` so labels and
// patterns with blanks or brackets stay intact. "*", not "*.*": on X11 the
// pattern is a glob, and "*.*" would hide names without a dot. Every file
// dialog's filters are built here.
std::string file_types_option(TkInterp& tk, const FileType& type);

struct IntegerPrompt {
  std::string title;
  std::string text;
  std::int64_t initial = 0;
  // Inclusive bounds of an accepted answer.
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
};

class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void show_info(const std::string& title, const std::string& message) = 0;
  virtual void show_warning(const std::string& title, const std::string& message) = 0;
  virtual void show_error(const std::string& title, const std::string& message) = 0;
  // The chosen path; none when the user cancels.
  virtual std::optional<std::string> ask_open_filename(const FileDialog& dialog) = 0;
  virtual std::optional<std::string> ask_save_filename(const FileDialog& dialog) = 0;
  virtual std::optional<std::string> ask_directory(const std::string& title) = 0;
  // An integer within the prompt's bounds; none on Cancel or when the
  // window is closed.
  virtual std::optional<std::int64_t> ask_integer(const IntegerPrompt& prompt) = 0;
};

// The real dialogs, children of the window `parent` of `tk`: Tk's message
// boxes and file and folder choosers, and a modal integer prompt of ours
// that asks again, after a warning, while the entry is no whole number in
// the bounds. `tk` must outlive the object.
class TkPrompts final : public Prompts {
 public:
  explicit TkPrompts(TkInterp& tk, std::string parent = ".") : tk_(tk), parent_(std::move(parent)) {}

  void show_info(const std::string& title, const std::string& message) override;
  void show_warning(const std::string& title, const std::string& message) override;
  void show_error(const std::string& title, const std::string& message) override;
  std::optional<std::string> ask_open_filename(const FileDialog& dialog) override;
  std::optional<std::string> ask_save_filename(const FileDialog& dialog) override;
  std::optional<std::string> ask_directory(const std::string& title) override;
  std::optional<std::int64_t> ask_integer(const IntegerPrompt& prompt) override;

  // The answer check of the integer prompt: the entry read as a whole
  // number within the bounds, or the warning text that asks again.
  static std::pair<std::optional<std::int64_t>, std::string> check_integer(
      const std::string& entry, const IntegerPrompt& prompt);

 private:
  void message_box(const char* icon, const std::string& title, const std::string& message);
  std::optional<std::string> file_dialog(const char* command, const FileDialog& dialog);

  TkInterp& tk_;
  std::string parent_;
  std::uint64_t next_prompt_ = 0;
};

}  // namespace zorvkit::viewer
