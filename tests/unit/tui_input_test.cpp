// Keys, the composer and the slash commands.
#include <gtest/gtest.h>

#include "tui/input.h"
#include "tui/ui.h"

namespace moxel::tui::input {
namespace {

using keys::ch;
using keys::Code;
using keys::key;
using Clock = std::chrono::steady_clock;

// Types the text key by key, as the terminal would send it.
TuiAction type(App& app, std::string_view text) {
  // decode takes a mutable buffer and consumes it, so the view is copied first; passing true
  // flushes, so a trailing lone byte is emitted instead of held back for a later read.
  std::string bytes(text);
  TuiAction last = action::None{};
  // std::get<keys::Key> throws if the text decodes into a paste, focus or mouse event, so only
  // plain keystroke text belongs here; only the last dispatch result is returned.
  for (auto& e : keys::decode(bytes, true)) last = dispatch(app, std::get<keys::Key>(e));
  return last;
}

// Skips key dispatch: the text is placed straight into the composer and parse_slash_command turns
// it into an action, whether it is a plain prompt, a code cell or a slash command.
TuiAction submit(App& app, std::string_view text) {
  app.composer.text = std::string(text);
  // Cursor reset to 0 so it is in range whatever the length of the new text.
  app.composer.cursor = 0;
  return parse_slash_command(app);
}

// The composer cursor counts characters, not bytes: after inserting é, 日 and x the text is 6 bytes
// (2 + 3 + 1) but the cursor is 3.
TEST(TuiComposer, MultiByteCharactersMoveAndDeleteWhole) {
  Composer c;
  for (char32_t x : {U'é', U'日', U'x'}) c.insert(x);
  EXPECT_EQ(c.text, "é日x");
  EXPECT_EQ(c.cursor, 3u);
  // Each backspace removes one whole character, first x and then the three-byte 日, leaving é and
  // cursor 1.
  c.backspace();
  c.backspace();
  EXPECT_EQ(c.text, "é");
  EXPECT_EQ(c.cursor, 1u);
  c.move_left();
  c.insert(U'ß');
  EXPECT_EQ(c.text, "ßé");
  EXPECT_EQ(c.cursor, 1u);
  // remove_at_cursor deletes the character after the cursor: with "ßé" and cursor 1 that is é.
  c.remove_at_cursor();
  EXPECT_EQ(c.text, "ß");
  c.remove_at_cursor();  // at the end: nothing
  EXPECT_EQ(c.text, "ß");
  // move_right stops at the end: with one character the cursor stays at 1 after two moves.
  c.move_right();
  c.move_right();
  EXPECT_EQ(c.cursor, 1u);
  // Backspace at position 0 has nothing before it and leaves the text alone.
  c.cursor = 0;
  c.backspace();
  EXPECT_EQ(c.text, "ß");
}

// A paste is text, not keys: its line breaks do not submit, in either mode,
// and it lands at the cursor whole.
TEST(TuiPaste, GoesIntoTheComposerWithItsLineBreaks) {
  // before and cursor give the composer state ahead of the paste; text and cursor_after are what
  // it must hold afterwards.
  struct Case {
    ComposerMode mode;
    std::string before;
    std::size_t cursor;
    std::string pasted;
    std::string text;
    std::size_t cursor_after;
  };
  // A lone \r and a \r\n pair both become one \n; the cursor moves by the pasted character count
  // (22, then 8); pasting "é\r" at cursor 1 of "日x" lands between the two and moves it to 3; the
  // invalid byte becomes one U+FFFD, so 4 + 1 + 5 = 10.
  const Case cases[] = {
      {ComposerMode::Code, "", 0, "a = 1\rb = 2\rprint(a+b)", "a = 1\nb = 2\nprint(a+b)", 22},
      {ComposerMode::Ask, "", 0, "one\r\ntwo\n", "one\ntwo\n", 8},
      {ComposerMode::Ask, "日x", 1, "é\r", "日é\nx", 3},
      {ComposerMode::Code, "", 0, "bad \xff byte", "bad \uFFFD byte", 10},
  };
  for (const auto& c : cases) {
    App app;
    app.composer.mode = c.mode;
    app.composer.text = c.before;
    app.composer.cursor = c.cursor;
    // The paste markers around the text make decode yield a single Paste event, so the decoder and
    // paste are exercised together.
    std::string bytes = "\x1b[200~" + c.pasted + "\x1b[201~";
    auto events = keys::decode(bytes, true);
    // ASSERT rather than EXPECT, since the std::get below would throw on any other event count or
    // kind.
    ASSERT_EQ(events.size(), 1u);
    paste(app, std::get<keys::Paste>(events[0]).text);
    EXPECT_EQ(app.composer.text, c.text);
    EXPECT_EQ(app.composer.cursor, c.cursor_after) << c.text;
    EXPECT_EQ(app.composer.mode, c.mode);
  }
  // Behind an open overlay the composer is left alone.
  App app;
  // An overlay with no request id, the viewer form, scrolled to 0.
  app.overlay = Overlay{"# Plan", std::nullopt, 0};
  paste(app, "x");
  EXPECT_EQ(app.composer.text, "");
}

TEST(TuiKeysDispatch, EditingKeys) {
  App app;
  // Typed through the decoder, é arrives as one key, leaving the cursor at 5.
  type(app, "héllo");
  dispatch(app, key(Code::Home));
  EXPECT_EQ(app.composer.cursor, 0u);
  dispatch(app, key(Code::Delete));
  EXPECT_EQ(app.composer.text, "éllo");
  // With text in the composer Ctrl-D deletes forward like Delete; only with an empty composer does
  // it quit.
  dispatch(app, ch('d', keys::kControl));
  EXPECT_EQ(app.composer.text, "llo");
  dispatch(app, key(Code::Right));
  // Right steps past the first l, so Backspace removes it: "llo" becomes "lo".
  dispatch(app, key(Code::Backspace));
  EXPECT_EQ(app.composer.text, "lo");
  // End scrolls the transcript back to its end; it does not move the cursor.
  app.scroll = 7;
  dispatch(app, key(Code::End));
  EXPECT_EQ(app.scroll, 0u);
  EXPECT_EQ(app.composer.cursor, 0u);
  // PageUp moves the transcript by 5; the second PageDown proves scroll is held at 0 rather than
  // wrapping below it.
  dispatch(app, key(Code::PageUp));
  EXPECT_EQ(app.scroll, 5u);
  dispatch(app, key(Code::PageDown));
  dispatch(app, key(Code::PageDown));
  EXPECT_EQ(app.scroll, 0u);
  // Esc clears the composer, which sets up the empty-composer case for Ctrl-D next.
  dispatch(app, key(Code::Esc));
  EXPECT_EQ(app.composer.text, "");
  EXPECT_TRUE(std::holds_alternative<action::Quit>(dispatch(app, ch('d', keys::kControl))));
}

TEST(TuiKeysDispatch, EnterSubmitsOrBreaksTheLine) {
  App app;
  type(app, "a");
  // Alt-Enter inserts a line break instead of submitting.
  dispatch(app, key(Code::Enter, keys::kAlt));
  type(app, "b");
  EXPECT_EQ(app.composer.text, "a\nb");
  // With a line break already there, Enter adds another.
  dispatch(app, key(Code::Enter));
  EXPECT_EQ(app.composer.text, "a\nb\n");
  // Shift-Enter adds a third break; Ctrl-S submits whatever the text holds, and ask mode trims the
  // trailing breaks to "a\nb".
  dispatch(app, key(Code::Enter, keys::kShift));
  auto sent = dispatch(app, ch('s', keys::kControl));
  ASSERT_TRUE(std::holds_alternative<action::Prompt>(sent));
  EXPECT_EQ(std::get<action::Prompt>(sent).text, "a\nb");
  EXPECT_EQ(app.composer.text, "");

  type(app, "hi");
  // Single-line text with plain Enter submits at once.
  sent = dispatch(app, key(Code::Enter));
  ASSERT_TRUE(std::holds_alternative<action::Prompt>(sent));
  EXPECT_EQ(std::get<action::Prompt>(sent).text, "hi");
}

TEST(TuiKeysDispatch, CodeModeKeepsBlanksAskModeTrims) {
  App app;
  // Tab toggles the mode from ask to code; the second Tab below switches back.
  dispatch(app, key(Code::Tab));
  EXPECT_EQ(app.composer.mode, ComposerMode::Code);
  // In code mode the submission becomes a RunCell with the code verbatim, surrounding blanks kept.
  auto a = submit(app, "  x = 1  ");
  ASSERT_TRUE(std::holds_alternative<action::RunCell>(a));
  EXPECT_EQ(std::get<action::RunCell>(a).code, "  x = 1  ");
  dispatch(app, key(Code::Tab));
  a = submit(app, "  x = 1  ");
  EXPECT_EQ(std::get<action::Prompt>(a).text, "x = 1");
  // Whitespace-only text in ask mode sends nothing, yet the composer is still emptied.
  EXPECT_TRUE(std::holds_alternative<action::None>(submit(app, "   \n ")));
  EXPECT_EQ(app.composer.text, "");
}

TEST(TuiKeysDispatch, CtrlCCancelsWhenBusyAndQuitsWhenTwice) {
  App app;
  // dispatch takes the time of the press, so the double-press window is checked with fixed
  // instants instead of the real clock.
  const auto t0 = Clock::now();
  // An idle first Ctrl-C only arms the quit and says so in the status message.
  EXPECT_TRUE(std::holds_alternative<action::None>(dispatch(app, ch('c', keys::kControl), t0)));
  EXPECT_EQ(app.status_message, "press Ctrl-C again to quit");
  EXPECT_TRUE(std::holds_alternative<action::Quit>(
      dispatch(app, ch('c', keys::kControl), t0 + std::chrono::milliseconds(500))));

  App busy;
  busy.agent_busy = true;
  // While the agent is busy the first press cancels instead.
  EXPECT_TRUE(std::holds_alternative<action::Cancel>(dispatch(busy, ch('c', keys::kControl), t0)));
  EXPECT_EQ(busy.status_message, "cancelling… press Ctrl-C again to quit");
  // Any other key in between disarms; a second press a second later is a
  // first press again.
  dispatch(busy, ch('x'), t0);
  EXPECT_TRUE(std::holds_alternative<action::Cancel>(dispatch(busy, ch('c', keys::kControl), t0)));
  // One second after the last press is outside the window, so this counts as a first press and
  // cancels rather than quits; 500 ms above was still inside.
  EXPECT_TRUE(std::holds_alternative<action::Cancel>(
      dispatch(busy, ch('c', keys::kControl), t0 + std::chrono::seconds(1))));
}

TEST(TuiKeysDispatch, PermissionKeysOnlyWithAnEmptyComposer) {
  App app;
  // Last flag false: the plain permission form, answered by a, s, w and d.
  app.pending_permission = PendingPermission{"R1", "file_delete", "x.py", std::nullopt, std::nullopt, false};
  struct Case {
    char32_t key;
    fs::PermissionChoice choice;
  } cases[] = {{'a', fs::PermissionChoice::AllowOnce},
               {'s', fs::PermissionChoice::AllowSession},
               {'w', fs::PermissionChoice::AllowAlways},
               {'d', fs::PermissionChoice::Deny}};
  // Each key yields a Decide for the pending request id; the pending permission is left in place,
  // so all four keys can be tried in turn.
  for (const auto& c : cases) {
    auto a = dispatch(app, ch(c.key));
    ASSERT_TRUE(std::holds_alternative<action::Decide>(a));
    EXPECT_EQ(std::get<action::Decide>(a).request_id, "R1");
    EXPECT_EQ(std::get<action::Decide>(a).choice, c.choice);
  }
  // A non-permission key on an empty composer does nothing.
  EXPECT_TRUE(std::holds_alternative<action::None>(dispatch(app, key(Code::Up))));
  // Once the composer holds text, s is typed rather than taken as AllowSession.
  dispatch(app, ch('x'));
  dispatch(app, ch('s'));
  EXPECT_EQ(app.composer.text, "xs");

  App plan;
  // Flag true with plan markdown: a, d and e become approve, deny and edit.
  plan.pending_permission = PendingPermission{"P1", "plan.create", "plan", std::nullopt, std::string("# P"), true};
  EXPECT_EQ(std::get<action::ApprovePlan>(dispatch(plan, ch('a'))).request_id, "P1");
  EXPECT_EQ(std::get<action::DenyPlan>(dispatch(plan, ch('d'))).request_id, "P1");
  // EditPlan carries the pending plan's markdown.
  EXPECT_EQ(std::get<action::EditPlan>(dispatch(plan, ch('e'))).markdown, "# P");
}

TEST(TuiKeysDispatch, OverlayTakesTheKeyboard) {
  App app;
  // An overlay carrying a request id is an approval.
  app.overlay = Overlay{"body", std::string("P1"), 0};
  EXPECT_TRUE(std::holds_alternative<action::None>(dispatch(app, key(Code::Esc))));
  EXPECT_TRUE(app.overlay.has_value());  // an approval stays
  // F10 and Tab are swallowed while the overlay is open: no quit, no mode change.
  EXPECT_TRUE(std::holds_alternative<action::None>(dispatch(app, keys::fkey(10))));
  EXPECT_TRUE(std::holds_alternative<action::None>(dispatch(app, key(Code::Tab))));
  EXPECT_EQ(app.composer.mode, ComposerMode::Ask);
  dispatch(app, key(Code::PageDown));
  dispatch(app, key(Code::Up));
  // PageDown adds 10 and Up takes 1, giving 9.
  EXPECT_EQ(app.overlay->scroll, 9u);
  dispatch(app, key(Code::End));
  // End jumps to SIZE_MAX; Down from there stays at SIZE_MAX instead of wrapping.
  EXPECT_EQ(app.overlay->scroll, SIZE_MAX);
  dispatch(app, key(Code::Down));
  EXPECT_EQ(app.overlay->scroll, SIZE_MAX);
  dispatch(app, key(Code::Home));
  // Home goes to 0 and PageUp at 0 stays there.
  dispatch(app, key(Code::PageUp));
  EXPECT_EQ(app.overlay->scroll, 0u);
  EXPECT_EQ(std::get<action::ApprovePlan>(dispatch(app, ch('a'))).request_id, "P1");
  // Edit hands over the overlay body as the plan markdown.
  EXPECT_EQ(std::get<action::EditPlan>(dispatch(app, ch('e'))).markdown, "body");

  // With the request id cleared the same overlay behaves as a viewer.
  app.overlay->request_id.reset();  // a viewer: a, d, e do nothing, Esc closes
  EXPECT_TRUE(std::holds_alternative<action::None>(dispatch(app, ch('a'))));
  dispatch(app, key(Code::Esc));
  EXPECT_FALSE(app.overlay.has_value());
}

TEST(TuiSlashCommands, ResultsAndMessages) {
  // Commands are case-sensitive (/Help and "/auto l3" are rejected); extra words after a known
  // /cancel target are accepted, an unknown target is not.
  struct Case {
    std::string text;
    std::string message;  // empty: no message
    // Position of the expected alternative within the TuiAction variant, so these cases depend on
    // the order of its alternatives.
    std::size_t action_index;
  } cases[] = {
      {"/help", "", 14},
      {"/h", "", 14},
      {"/quit", "", 1},
      {"/exit", "", 1},
      {"/q", "", 1},
      {"/status", "", 11},
      {"/backlog", "", 13},
      {"/auto L3", "", 6},
      {"/auto l3", "usage: /auto L2|L3", 0},
      {"/auto", "usage: /auto L2|L3", 0},
      {"/plan", "no plan yet", 0},
      {"/show", "usage: /show <entry_id>", 0},
      {"/show ZZZ", "no entry matches `ZZZ`", 0},
      {"/deny", "usage: /deny <request_id>", 0},
      {"/deny R9", "", 7},
      {"/allow", "usage: /allow <request_id> [once|session|always]", 0},
      {"/allow R9 later", "unknown allow scope `later` (once|session|always)", 0},
      {"/allow R9", "", 7},
      {"/cancel", "", 4},
      {"/cancel cell", "", 4},
      {"/cancel agent extra words", "", 4},
      {"/cancel everything", "unknown cancel target: everything", 0},
      {"/Help", "unknown command: /Help (try /help)", 0},
      {"/", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh App for each case, so no status message carries over from the previous command.
    App app;
    auto a = submit(app, c.text);
    EXPECT_EQ(a.index(), c.action_index);
    // value_or("") lets "no message" compare equal to the empty expectation.
    EXPECT_EQ(app.status_message.value_or(""), c.message);
    // The composer is cleared for every command, usage errors and unknown ones included.
    EXPECT_EQ(app.composer.text, "");
  }
  App app;
  auto allow = std::get<action::Decide>(submit(app, "/allow R9 always"));
  EXPECT_EQ(allow.choice, fs::PermissionChoice::AllowAlways);
  EXPECT_EQ(std::get<action::Decide>(submit(app, "/allow R9 session")).choice, fs::PermissionChoice::AllowSession);
  // With no scope given, /allow means once.
  EXPECT_EQ(std::get<action::Decide>(submit(app, "/allow R9")).choice, fs::PermissionChoice::AllowOnce);
}

TEST(TuiSlashCommands, ShowAndPlanChangeTheView) {
  App app;
  // Both ids start with "01", so a lookup by "01" matches both.
  app.entries.push_back(fs::Entry{"01AAAAAAAAAAAAAAAAAAAAAAAA", "t", fs::kind::UserIntent{"x"}});
  app.entries.push_back(fs::Entry{"01BBBBBBBBBBBBBBBBBBBBBBBB", "t", fs::kind::AgentReasoning{"r"}});
  // /show matches by substring of the id, records the full id in expanded and returns a ShowEntry
  // for it.
  auto shown = submit(app, "/show BBB");
  EXPECT_EQ(std::get<action::ShowEntry>(shown).id, "01BBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_TRUE(app.expanded.contains("01BBBBBBBBBBBBBBBBBBBBBBBB"));
  // The first entry in arrival order whose id contains the word.
  EXPECT_EQ(std::get<action::ShowEntry>(submit(app, "/show 01")).id, "01AAAAAAAAAAAAAAAAAAAAAAAA");

  // With a plan present, /plan opens a viewer overlay (no request id) whose body includes the
  // goal; without one it only reports "no plan yet".
  app.plan = plans::Plan{};
  app.plan->goal = "G";
  submit(app, "/plan");
  ASSERT_TRUE(app.overlay.has_value());
  EXPECT_FALSE(app.overlay->request_id.has_value());
  EXPECT_NE(app.overlay->body.find("G"), std::string::npos);
}

}  // namespace
}  // namespace moxel::tui::input
