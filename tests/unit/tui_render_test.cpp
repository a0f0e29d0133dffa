// Transcript lines: the exact spans of entries, agent text, status bar and
// composer.
#include <gtest/gtest.h>

#include "support/tui_text.h"
#include "tui/render.h"
#include "tui/state.h"
#include "util/utf8.h"

namespace moxel::tui::render {
namespace {

namespace k = fs::kind;

using testing::text_of;
using testing::texts_of;

// Renders an entry of the given kind under a fixed 26-character id; ids in expanded are drawn
// open.
Block block_of(fs::EntryKind kind, std::unordered_set<std::string> expanded = {}) {
  return entry_summary_line(fs::Entry{"01JABCDEFGHJKMNPQRSTVWXYZ0", "t", std::move(kind)}, expanded);
}

// Makes n lines word0 … word(n-1), each ending in a newline.
std::string lines_of(int n, std::string_view word = "l") {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(word) + std::to_string(i) + "\n";
  return s;
}

TEST(TuiRender, ShortIdsCutByCharacters) {
  EXPECT_EQ(short_id("0123456789"), "0123456789");
  // Up to 10 characters an id stays whole; past that it keeps the first four and last four around
  // an ellipsis, so 11 characters become "0123…789A".
  EXPECT_EQ(short_id("0123456789A"), "0123…789A");
  // Cut by characters, so a two-byte é is never split.
  EXPECT_EQ(short_id("ééééééééééé"), "éééé…éééé");
  EXPECT_EQ(short_id("01JABCDEFGHJKMNPQRSTVWXYZ0"), "01JA…XYZ0");
}

TEST(TuiRender, CellExecOutputIsCutAtTwentyLines) {
  k::CellExec c{"c1", "python", "x", {}};
  c.envelope.stdout_text = lines_of(20);
  auto b = texts_of(block_of(c));
  // Header, code line, "stdout:" label and 20 output lines: 23 in all.
  EXPECT_EQ(b.size(), 1u + 1u + 1u + 20u);
  EXPECT_EQ(b.back(), "    l19");
  c.envelope.stdout_text = lines_of(21);
  c.envelope.stderr_text = "oops\n";
  c.envelope.duration_ms = 12;
  b = texts_of(block_of(c));
  EXPECT_EQ(b[0], "[cell c1 python · ok · 12ms]");
  EXPECT_EQ(b[1], "  x");
  EXPECT_EQ(b[2], "  stdout:");
  // With 21 lines, the first 20 occupy b[3] to b[22] and the rest collapses to one "…" line.
  EXPECT_EQ(b[22], "    l19");
  EXPECT_EQ(b[23], "    …");
  EXPECT_EQ(b[24], "  stderr:");
  EXPECT_EQ(b[25], "    oops");
}

TEST(TuiRender, CellResultPreviewAndDisplays) {
  k::CellExec c{"c1", "python", "", {}};
  c.envelope.status = fs::CellStatus::Error;
  // Only the first line of the preview is shown, and 200 characters still fit whole.
  c.envelope.result = fs::ResultValue{"int", std::nullopt, std::string(200, 'x') + "\nmore", false, {}, {}};
  c.envelope.displays.push_back(fs::Display{"image/png", {}, {}, 640u, 480u, false});
  c.envelope.displays.push_back(fs::Display{"text/html", {}, {}, {}, {}, false});
  auto block = block_of(c);
  // Error status colours span 3 of the header red.
  EXPECT_EQ(block[0][3].style, Style::Red);
  auto b = texts_of(block);
  EXPECT_EQ(b[1], "  result: int · " + std::string(200, 'x'));
  // Each display gets its index and mime type, plus its size when one is given.
  EXPECT_EQ(b[2], "  display #0 · image/png 640x480 (image rendering planned)");
  EXPECT_EQ(b[3], "  display #1 · text/html (image rendering planned)");
  c.envelope.result->preview = std::string(201, 'y');
  c.envelope.result->title = "Title";
  // 201 characters are over the limit: cut to 199 plus an ellipsis; a title, when given, replaces
  // the type name.
  EXPECT_EQ(texts_of(block_of(c))[1], "  result: Title · " + std::string(199, 'y') + "…");
}

TEST(TuiRender, PermissionBlocks) {
  auto req = texts_of(block_of(k::PermissionRequest{"01REQUESTREQUESTREQUEST000", "file_delete", "a.py", "why"}));
  EXPECT_EQ(req, (std::vector<std::string>{"[perm 01RE…T000] file_delete · a.py", "why",
                                           "[a]llow once  [s]ession  [w]always  [d]eny"}));
  // plan.create gets a single yellow line pointing to the plan window instead of the key hints.
  auto plan = block_of(k::PermissionRequest{"R", "plan.create", "plan", std::nullopt});
  EXPECT_EQ(texts_of(plan), std::vector<std::string>{"[plan create] approval requested — see plan window"});
  EXPECT_EQ(plan[0][0].style, Style::Yellow);

  const std::string s60(60, 's');
  auto d = block_of(k::PermissionDecision{"R", "read", s60, fs::PermissionChoice::AllowSession, "user"});
  // A 60-character target stays on the header line, followed by the choice and who made it.
  EXPECT_EQ(texts_of(d), std::vector<std::string>{"[perm R] read · " + s60 + " → allow_session (user)"});
  EXPECT_EQ(d[0][0].style, Style::Green);
  d = block_of(k::PermissionDecision{"R", "read", s60 + "s", fs::PermissionChoice::Deny, "auto"});
  // At 61 characters the target moves to its own line and the header drops it.
  EXPECT_EQ(texts_of(d), (std::vector<std::string>{"[perm R] read → deny (auto)", s60 + "s"}));
  EXPECT_EQ(d[0][0].style, Style::Red);
  d = block_of(k::PermissionDecision{"R", "read", "a\nb", fs::PermissionChoice::Deny, "auto"});
  // A target with a line break also moves off the header: header plus two lines makes 3.
  EXPECT_EQ(texts_of(d).size(), 3u);
}

TEST(TuiRender, LabelledBlockDetails) {
  // Details of only blanks and line breaks add nothing beyond the header line.
  EXPECT_EQ(entry_block("x", Style::Dim, "", std::string("  \n \n")).size(), 1u);
  auto b = entry_block("x", Style::Dim, "sum", std::string("a\n  \nc"));
  EXPECT_EQ(texts_of(b), (std::vector<std::string>{"[x] sum", "a", "", "c"}));
  // A blank line inside the details becomes a Line with no spans at all.
  EXPECT_TRUE(b[2].empty());
}

TEST(TuiRender, EntryKindsOneLineEach) {
  struct Case {
    fs::EntryKind kind;
    std::string want;
  } cases[] = {
      {k::UserIntent{"hi"}, "> user: hi"},
      {k::ToolCall{"read", {}, {}}, "[tool_call] 01JA…XYZ0"},
      {k::SkillLoaded{"pandas"}, "[skill] pandas"},
      {k::DoomLoop{"glob", 5, "glob::*"}, "[doom loop] glob ×5 [glob::*]"},
      {k::DoomLoop{"glob", 4, ""}, "[doom loop] glob ×4"},
      {k::AgentTurn{"m", 10u, 20u, 300, std::string("end_turn"), 2u, 0u},
       "agent_turn · m · in/out 10/20 · 300ms · stop=end_turn · tools=2"},
      {k::AutonomyChanged{"L2", "L3"}, "[autonomy] L2 → L3"},
      {k::FileRead{"a.py", {}, {}, 10, 5, true}, "[read] a.py · 5/10 lines (truncated)"},
      {k::Glob{"*.py", 3, false}, "[glob] *.py · 3 matches"},
      {k::Grep{"def", std::string("src"), 2, false}, "[grep] /def/ in src · 2 hits"},
      {k::FileCreated{"src/a.py", 12, "s", 3, {}}, "[create] src/a.py · +3 lines, 12B"},
      {k::FileEdited{"src/a.py", 1, 2, "s", 4, 5, {}}, "[edit] src/a.py · +4 -5"},
      {k::FileDeleted{"src/a.py", 9, "s", 2, {}}, "[delete] src/a.py · -2"},
      {k::FileMoved{"a", "b", 1, "s", "t", {}}, "[move] a → b"},
      {k::PlanCreated{"", 3, 2, false}, "[plan v2] 3 steps"},
      {k::PlanUpdated{"S1", "planned", "in_progress", {}, {}, {}}, "[plan] step S1: planned → in_progress"},
      {k::BacklogRead{2, 1}, "[backlog read] 2 open / 1 dropped"},
      {k::GitCommit{fs::CommitKind::Step, "S1", fs::commit_outcome::Clean{}}, "[git clean (step)] step S1 — nothing to commit"},
      {k::TurnBudgetReset{64, 2}, "[budget reset] used=64 resets_left=2"},
      {k::TurnBudgetExhausted{256, 3}, "[budget exhausted] total=256 resets=3"},
      {k::ScriptStarted{"01SCRIPTSCRIPTSCRIPTSCRIPT", "run.py", {"-v", "x"}}, "[script 01SC…RIPT] run.py -v x"},
      {k::ScriptExec{"s", "run.py", {}, {}}, "[script s] run.py · done"},
  };
  // Each of these kinds fits on one line; an empty DoomLoop pattern is left out and ToolCall shows
  // only the short id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto b = texts_of(block_of(c.kind));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], c.want);
  }
  EXPECT_EQ(texts_of(block_of(k::Error{"bad", std::string("agent")})),
            (std::vector<std::string>{"[error: agent]", "bad"}));
  // A cell that could not run shows why, under its line.
  const std::string gone = "kernel is not running (exited with status 1); restart the daemon";
  // The reason a cell could not run goes on its own line under the header.
  EXPECT_EQ(texts_of(block_of(k::CellAborted{"c1", gone})), (std::vector<std::string>{"[cell c1 aborted]", gone}));
  EXPECT_EQ(texts_of(block_of(k::GitCommit{fs::CommitKind::Sync, "S1",
                                        fs::commit_outcome::Committed{"abc", "abc1234", "feat: x", {}}})),
            (std::vector<std::string>{"[git abc1234]", "feat: x"}));
}

TEST(TuiRender, ReasoningCollapsedUntilShown) {
  const fs::EntryKind r = k::AgentReasoning{"one\n\nthree"};
  // Collapsed, reasoning shows only its line count (the blank middle line counts, so 3) and a
  // /show hint with the short id.
  EXPECT_EQ(texts_of(block_of(r)), std::vector<std::string>{"[reasoning] 3 lines · /show 01JA…XYZ0"});
  auto open = texts_of(block_of(r, {"01JABCDEFGHJKMNPQRSTVWXYZ0"}));
  EXPECT_EQ(open, (std::vector<std::string>{"[reasoning] 01JA…XYZ0", "one", "", "three"}));
}

TEST(TuiRender, AgentTextMarkdown) {
  // Leading blank lines are dropped, the first kept line gets the cyan agent prefix, and a #
  // heading loses its marker and turns magenta.
  auto b = agent_text_lines("\n\n# Title\nplain\n");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], (Line{span("> agent: ", Style::Cyan), span("Title", Style::Magenta)}));
  EXPECT_EQ(b[1], (Line{span("plain")}));
  // Whitespace-only text still yields the prefix line alone.
  EXPECT_EQ(agent_text_lines("   \n"), (Block{Line{span("> agent: ", Style::Cyan)}}));
  b = agent_text_lines("x\n### h3\n    code\n- item `c`\n\nz");
  // ### headings are cyan, indented code is dim and kept verbatim, list dashes become bullets, and
  // inline code is yellow.
  EXPECT_EQ(b[1], (Line{span("h3", Style::Cyan)}));
  EXPECT_EQ(b[2], (Line{span("    code", Style::Dim)}));
  EXPECT_EQ(b[3], (Line{span("• "), span("item "), span("c", Style::Yellow)}));
  EXPECT_TRUE(b[4].empty());

  EXPECT_EQ(inline_spans("use `x` and **y**"),
            (Line{span("use "), span("x", Style::Yellow), span(" and "), span("y", Style::Bold)}));
  // An unmatched ** stays literal text; empty input gives one empty span rather than an empty
  // Line.
  EXPECT_EQ(inline_spans("a ** b"), (Line{span("a ** b")}));
  EXPECT_EQ(inline_spans(""), (Line{span("")}));
}

TEST(TuiRender, StatusBar) {
  App app;
  app.session_id = "2026-01-02-030405-calm-fox";
  app.pid = 7;
  app.autonomy = "L3";
  app.replaying = false;
  plans::Plan plan;
  plan.steps.resize(2);
  plan.steps[0].status = plans::StepStatus::Abandoned;
  plan.steps[1].status = plans::StepStatus::Abandoned;
  app.plan = plan;
  auto bar = status_bar(app, false);
  // Abandoned steps do not count as completed, hence 0/2; with no step in progress the plan reads
  // as done; the session id is shortened like other ids.
  EXPECT_EQ(text_of(bar),
            "moxel · session 2026…-fox · pid 7 · L3 · agent: idle · cell: idle · plan: 0/2 · done"
            "   [F2 auto | Tab mode | F10 quit]");
  // The autonomy level is span 4 of the bar, in yellow.
  EXPECT_EQ(bar[4], span("L3", Style::Yellow));
  app.plan->steps[1].status = plans::StepStatus::InProgress;
  app.plan->steps[1].id = "S2";
  app.agent_busy = true;
  // The in-progress step is named with its status, a busy agent reads as running, and true as the
  // second argument appends "replaying…".
  EXPECT_EQ(text_of(status_bar(app, true)),
            "moxel · session 2026…-fox · pid 7 · L3 · agent: running · cell: idle · plan: 0/2 · S2 (in_progress)"
            "  · replaying…   [F2 auto | Tab mode | F10 quit]");
}

TEST(TuiRender, ComposerStatusNeedsEightSpareColumns) {
  Composer c;
  c.text = "abc";
  // prompt 5 + text 3 + message 4 = 12: shown whole when 12 + 7 < width.
  const auto line = composer_spans(c, std::string("oops"), 20);
  // The gap is padded so the line fills the width exactly: 8 + 5 blanks + " · oops" (7) = 20.
  EXPECT_EQ(text_of(line), "ask> abc" + std::string(5, ' ') + " · oops");
  EXPECT_EQ(utf8::char_count(text_of(line)), 20u);
  EXPECT_EQ(line.back().style, Style::Red);
  c.mode = ComposerMode::Code;
  // Code mode switches the prompt to a yellow "code> ".
  EXPECT_EQ(composer_spans(c, std::nullopt, 80).front(), span("code> ", Style::Yellow));
}

// A message longer than the room left is cut to it, never dropped; it still
// ends at the last column after five blanks.
TEST(TuiRender, ComposerStatusTooLongIsCutWithAnEllipsis) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t width;
    // Expected text after "ask> " and the composer text; empty when the message is left out.
    std::string shown;  // after the prompt and the text
  };
  const std::string blanks(5, ' ');
  // Width 19: 8 + 5 blanks + " · " = 16 leaves 3 columns, "oo…"; width 17 leaves 1, only "…". The
  // Japanese case leaves 3 for "日本…", counting characters, not display columns.
  const Case cases[] = {
      {"abc", "oops", 19, blanks + " · oo…"},
      {"abc", "oops", 17, blanks + " · …"},
      {"abc", "oops", 16, ""},  // no room for even the ellipsis
      {"", "日本語のとても長いメッセージ", 16, blanks + " · 日本…"},
      {"", "invalid or unauthorized API key (HTTP 401 Unauthorized): {\"type\":\"error\"}", 40,
       blanks + " · invalid or unauthorized AP…"},
  };
  for (const auto& k : cases) {
    Composer c;
    c.text = k.text;
    const auto line = composer_spans(c, k.message, k.width);
    EXPECT_EQ(text_of(line), "ask> " + k.text + k.shown) << k.message << " at " << k.width;
    // Only when something is shown must the line reach the exact width and end in red.
    if (!k.shown.empty()) {
      EXPECT_EQ(utf8::char_count(text_of(line)), k.width) << k.message;
      EXPECT_EQ(line.back().style, Style::Red);
    }
  }
}

}  // namespace
}  // namespace moxel::tui::render
