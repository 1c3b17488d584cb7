// The Tk layer and the real dialogs of ours.
#include "zorvkit/viewer/tk_interp.hpp"

#include <gtest/gtest.h>

#include "testing/capture.hpp"
#include "zorvkit/viewer/prompts.hpp"

namespace zorvkit::viewer {
namespace {

// One interpreter for the whole suite: each Tk start costs a display
// connection and a main window.
class TkLayer : public ::testing::Test {
 protected:
  // Both hooks run once around the suite, so commands and variables a test leaves behind stay
  // visible to the tests after it.
  static void SetUpTestSuite() { tk = std::make_unique<TkInterp>(); }
  static void TearDownTestSuite() { tk.reset(); }
  // Static, so the callbacks below can use `tk` without capturing it.
  inline static std::unique_ptr<TkInterp> tk;
};

TEST_F(TkLayer, WordsTravelAsTheyAreWritten) {
  // Run as a script, this text would call `exit`, read a variable and group on braces; the C++
  // `\\n` is a backslash and an n, not a line break.
  const std::string hostile = "a[exit 3]$HOME {x} \\n.zorv";
  tk->call({"wm", "title", ".", hostile});
  EXPECT_EQ(tk->call({"wm", "title", "."}), hostile);
  TkVar var(*tk, "::test_var", hostile);
  EXPECT_EQ(var.get(), hostile);
  // `list` quotes the element with spaces and brackets, and split_list undoes that, so two words
  // come back as two.
  EXPECT_EQ(tk->split_list(tk->call({"list", hostile, "b"})), (std::vector<std::string>{hostile, "b"}));
}

TEST_F(TkLayer, CallbackErrorsBecomeTclErrorsAndBackgroundLines) {
  const std::string boom = tk->create_command("::test_boom", [](const TkInterp::Args& args) {
    throw core::ValueError("bad " + (args.empty() ? std::string() : args[0]));
  });
  const std::string echo =
      tk->create_command("::test_echo", [](const TkInterp::Args& args) { return args.at(0) + "!"; });
  EXPECT_EQ(tk->call({echo, "x y"}), "x y!");
  try {
    tk->call({boom, "arg"});
    ADD_FAILURE() << "no error";
  } catch (const TkError& e) {
    EXPECT_STREQ(e.what(), "bad arg");
  }
  // Read before anything else fails, since the next Tcl error replaces ::errorCode.
  EXPECT_EQ(tk->call({"set", "::errorCode"}), "ZORV ValueError");

  // The same error from the event loop: one line, and the loop goes on.
  zorvkit::testing::CaptureStream err(std::cerr);
  // `after` keeps its words as a script to evaluate later; `list` quotes them so that script
  // splits back into the same words.
  tk->call({"after", "idle", tk->call({"list", boom, "later"})});
  tk->call({"after", "idle", tk->call({"list", "error", "plain tcl"})});
  // Idle callbacks run in the order they were queued, which the expected text relies on.
  tk->update();
  EXPECT_EQ(err.str(),
            "Exception in viewer callback: ValueError: bad later\n"
            "Exception in viewer callback: TclError: plain tcl\n");
  EXPECT_EQ(tk->call({echo, "still"}), "still!");
  tk->delete_command(boom);
  // `info commands` gives an empty result for a name that no longer exists.
  EXPECT_EQ(tk->call({"info", "commands", boom}), "");
}

TEST_F(TkLayer, MainLoopEndsOnQuit) {
  const std::string stop = tk->create_command("::test_stop", [](const TkInterp::Args&) { tk->quit(); });
  // Queued before mainloop, which blocks; the timer fires from inside the loop and ends it.
  tk->call({"after", "20", stop});
  tk->mainloop();
  // quit() ends only the loop; the main window stays for the tests that follow.
  EXPECT_TRUE(tk->alive());
}

// Needs no interpreter, hence a plain TEST. Both bounds are inclusive: 256 passes, while 0 and 300
// each get their own complaint.
TEST(IntegerPromptCheck, AcceptsWholeNumbersInTheBounds) {
  const IntegerPrompt prompt{"Chunk Cache", "text", 9, 1, 256};
  struct Case {
    const char* entry;
    std::optional<std::int64_t> value;
    const char* complaint;
  };
  const Case cases[] = {
      {"12", 12, ""},
      {" 7 ", 7, ""},
      {"256", 256, ""},
      {"x", std::nullopt, "Not an integer.\nPlease try again."},
      {"2.5", std::nullopt, "Not an integer.\nPlease try again."},
      {"0", std::nullopt, "The allowed minimum value is 1. Please try again."},
      {"300", std::nullopt, "The allowed maximum value is 256. Please try again."},
  };
  for (const Case& c : cases) {
    const auto [value, complaint] = TkPrompts::check_integer(c.entry, prompt);
    EXPECT_EQ(value, c.value) << c.entry;
    EXPECT_EQ(complaint, c.complaint) << c.entry;
  }
}

TEST_F(TkLayer, IntegerPromptAnswersOkAndCancel) {
  TkPrompts prompts(*tk);
  struct Case {
    const char* entry;  // nullptr: press Cancel
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : {Case{"42", 42}, Case{nullptr, std::nullopt}}) {
    // Plays the user: finds the open dialog among the children of "." by its name prefix and
    // presses a button in it.
    const std::string answer = tk->create_command("::test_answer", [&](const TkInterp::Args&) {
      for (const std::string& w : tk->split_list(tk->call({"winfo", "children", "."}))) {
        if (w.rfind(".zorv_prompt", 0) != 0) continue;
        if (c.entry == nullptr) {
          tk->call({w + ".buttons.cancel", "invoke"});
        } else {
          // Emptied first, or the inserted digits would join whatever the entry already shows.
          tk->call({w + ".entry", "delete", "0", "end"});
          tk->call({w + ".entry", "insert", "0", c.entry});
          tk->call({w + ".buttons.ok", "invoke"});
        }
      }
    });
    // Must be queued before ask_integer, which returns only once the dialog is answered.
    tk->call({"after", "100", answer});
    EXPECT_EQ(prompts.ask_integer({"Chunk Cache", "How many?", 9, 1, 256}), c.expected);
    // The command holds references to this round's locals, so it goes before they do.
    tk->delete_command(answer);
  }
}

}  // namespace
}  // namespace zorvkit::viewer
