// Wrapping, span output and whole-screen paints, read back through a small
// screen model that understands the sequences the client writes.
#include <gtest/gtest.h>

#include <regex>

#include "support/tui_text.h"
#include "tui/render.h"
#include "tui/state.h"
#include "tui/ui.h"
#include "util/utf8.h"

namespace moxel::tui::ui {
namespace {

namespace k = fs::kind;

using testing::texts_of;

// A terminal of a fixed size: cursor moves, line clears and text; every
// other sequence is skipped. Rows come back with trailing blanks removed.
struct Screen {
  // The model's state: w and h are the size in cells, each cell holds the bytes of one UTF-8 code
  // point (so a multi-byte glyph such as "─" fills a single cell), x and y are the zero-based
  // cursor, and cursor_visible tracks the DECTCEM show and hide sequences.
  std::size_t w, h;
  std::vector<std::vector<std::string>> cells;
  std::size_t x = 0, y = 0;
  bool cursor_visible = true;

  Screen(std::size_t w_, std::size_t h_) : w(w_), h(h_), cells(h_, std::vector<std::string>(w_, " ")) {}

  // Walks the bytes once. A CSI sequence runs from ESC '[' to its final byte; its parameters are
  // the bytes between. Any other code point is written at the cursor, which then moves one column
  // right.
  void feed(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
        const std::string params(s.substr(i + 2, j - i - 2));
        const char f = s[j];
        if (f == 'H') {
          const auto semi = params.find(';');
          // The 1-based "row;col" of a cursor move becomes zero-based, e.g. "\x1b[3;5H" puts y at
          // 2 and x at 4. Only the row is clamped to the screen; a column past the width is left
          // as it is and text written there is dropped by the width check below.
          y = std::min<std::size_t>(std::stoul(params.substr(0, semi)) - 1, h - 1);
          x = std::stoul(params.substr(semi + 1)) - 1;
        } else if (f == 'K' && params == "2") {
          // "2K" erases the whole current row; the cursor does not move.
          for (auto& c : cells[y]) c = " ";
        } else if (f == 'h' && params == "?25") {
          cursor_visible = true;
        } else if (f == 'l' && params == "?25") {
          cursor_visible = false;
        }
        i = j + 1;
        continue;
      }
      const std::size_t start = i;
      // Advances i past one whole code point, so one character takes one cell, the same unit
      // utf8::char_count counts in the assertions.
      utf8::next_code_point(s, i);
      if (x < w) cells[y][x] = std::string(s.substr(start, i - start));
      // x keeps growing past the width, so the rest of an over-long row stays off the screen until
      // the next cursor move.
      ++x;
    }
  }
  // Trailing blanks are trimmed, so an untouched row, a cleared row and a row of spaces all read
  // back as "".
  std::string row(std::size_t r) const {
    std::string out;
    for (const auto& c : cells[r]) out += c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < h; ++r) out.push_back(row(r));
    return out;
  }
};

// The model is never smaller than 20 by 5, the same floor the frame is painted at (see the
// small-terminal test), so the frame's cursor moves land inside it.
Screen paint(const App& app, std::size_t cols, std::size_t rows, bool no_color = false) {
  Screen screen(std::max<std::size_t>(cols, 20), std::max<std::size_t>(rows, 5));
  screen.feed(paint_frame(app, cols, rows, no_color));
  return screen;
}

// Applies a numbered journal entry directly through apply_entry, without going through the daemon
// event path.
void add(App& app, fs::EntryKind kind) { apply_entry(app, testing::numbered_entry(std::move(kind))); }

// An L2 session whose replay has finished, the state the header and layout assertions below are
// written for.
App idle_app() {
  App app;
  app.autonomy = "L2";
  app.replaying = false;
  return app;
}

// Width 9: "aaaa bbbb" is exactly 9 columns and stays whole; "aaaa bbbbb" is 10, so it breaks
// after the space, which stays on the first row; a word longer than the row is cut at the width,
// 11 letters at 5 giving 5, 5 and 1.
TEST(TuiWrap, WidthsWordsAndLongWords) {
  const Line exact{span("aaaa bbbb")};
  EXPECT_EQ(texts_of(wrap_text(exact, 9)), std::vector<std::string>{"aaaa bbbb"});
  EXPECT_EQ(texts_of(wrap_text(Line{span("aaaa bbbbb")}, 9)), (std::vector<std::string>{"aaaa ", "bbbbb"}));
  EXPECT_EQ(texts_of(wrap_text(Line{span("abcdefghijk")}, 5)), (std::vector<std::string>{"abcde", "fghij", "k"}));
  // A long word that starts mid-row fills that row first.
  EXPECT_EQ(texts_of(wrap_text(Line{span("ab cdefghij")}, 5)), (std::vector<std::string>{"ab cd", "efghi", "j"}));
  // Styles survive the cut; blanks at a row start are dropped.
  auto rows = wrap_text(Line{span("red ", Style::Red), span("   blue-text", Style::Cyan)}, 6);
  EXPECT_EQ(texts_of(rows), (std::vector<std::string>{"red ", "blue-t", "ext"}));
  // The second row starts inside the cyan span, so its first span keeps the cyan style.
  EXPECT_EQ(rows[1][0].style, Style::Cyan);
  // An empty line still wraps to one empty row, not to none.
  EXPECT_EQ(texts_of(wrap_text(Line{}, 5)), std::vector<std::string>{""});
}

TEST(TuiSpans, ColourNoColourAndTheEnvironment) {
  const Line line{span("ab", Style::Bold), span("cd", Style::Dim), span("ef")};
  std::string out;
  // Width 3 cuts the output after "abc": "ab" bold, then "c" in the 256-colour palette's index 8
  // for the dim span; "d" and "ef" are never written.
  write_spans(out, line, 3, false);
  EXPECT_EQ(out, "\x1b[39m\x1b[1mab\x1b[22m\x1b[38;5;8mc\x1b[0m\x1b[0m");
  out.clear();
  // With no_color set, only the text comes out, with no escape sequences at all.
  write_spans(out, line, 80, true);
  EXPECT_EQ(out, "abcdef");
  // The environment's no-colour setting is global; it is switched back before the check, so a
  // failing expectation cannot leave it set for later tests.
  set_env_no_color(true);
  out.clear();
  write_spans(out, line, 80, false);
  set_env_no_color(false);
  // Under the environment setting, colours become a bare "\x1b[m" while bold and its "22" reset
  // stay.
  EXPECT_EQ(out, "\x1b[m\x1b[1mab\x1b[22m\x1b[mcd\x1b[mef\x1b[0m\x1b[0m");
}

TEST(TuiSpans, ControlCharactersNeverReachTheTerminal) {
  std::string out;
  write_spans(out, Line{span("a\nb\tc\x1b[2Jd\x7f\xc2\x9b")}, 80, true);
  EXPECT_EQ(out, "a↵b c␛[2Jd␡\xEF\xBF\xBD");
  // a ↵ b space c ␛ [ 2 J d ␡ and U+FFFD: 12 code points.
  EXPECT_EQ(utf8::char_count(out), 12u);
}

// A 10 by 3 request is painted on a 20 by 5 layout: header, rule, one transcript row, rule,
// composer.
TEST(TuiPaint, SmallTerminalIsPaintedAsTwentyByFive) {
  App app = idle_app();
  app.composer.text = "hi";
  app.composer.cursor = 2;
  add(app, k::UserIntent{"question"});
  const auto frame = paint_frame(app, 10, 3, true);
  Screen s(20, 5);
  s.feed(frame);
  EXPECT_EQ(s.row(0), "moxel · L2 · agent:");
  EXPECT_EQ(s.row(1), std::string("───────────────────").substr(0));
  // The rule is one column shorter than the 20-column width.
  EXPECT_EQ(utf8::char_count(s.row(1)), 19u);
  EXPECT_EQ(s.row(2), "> user: question");
  EXPECT_EQ(s.row(3), s.row(1));
  EXPECT_EQ(s.row(4), "ask> hi");
  // "ask> " is 5 columns and "hi" 2 more, so the cursor is left after the composer text at column
  // 7 of the last row.
  EXPECT_EQ(s.x, 7u);
  EXPECT_EQ(s.y, 4u);
}

// At 80 by 24: row 0 header, row 1 rule, rows 2 to 21 the transcript, row 22 a rule, row 23 the
// composer; blocks are separated by one blank row.
TEST(TuiPaint, EightyByTwentyFourLayoutAndBlocks) {
  App app = idle_app();
  add(app, k::UserIntent{"one"});
  add(app, k::CellStarted{"done", "python", "1+1"});
  add(app, k::CellExec{"done", "python", "1+1", {}});
  add(app, k::CellStarted{"lost", "python", "print(2)"});
  app.running_cells.clear();  // a cell with neither end nor run: its start line shows
  app.finished_cells.erase("lost");
  add(app, k::CellStarted{"run", "python", "x"});
  // Output ending in a newline gives two lines, o1 on row 13 and o2 on row 14, indented under
  // "stdout:".
  app.cell_stdout["run"] = "o1\no2\n";
  auto s = paint(app, 80, 24);
  const auto rows = s.rows();
  // The prompt opened an agent run that has not ended yet.
  EXPECT_TRUE(rows[0].starts_with("moxel · L2 · agent: running · cell: running")) << rows[0];
  EXPECT_EQ(rows[2], "> user: one");
  EXPECT_EQ(rows[3], "");
  EXPECT_EQ(rows[4], "[cell done python · ok]");
  EXPECT_EQ(rows[5], "│   1+1");
  EXPECT_EQ(rows[7], "[cell lost python · running]");
  EXPECT_EQ(rows[8], "│   print(2)");
  EXPECT_EQ(rows[10], "[cell run python · running]");
  EXPECT_EQ(rows[11], "│   x");
  EXPECT_EQ(rows[12], "│   stdout:");
  EXPECT_EQ(rows[14], "│     o2");
  EXPECT_EQ(rows[15], "");  // no blank row after the last block... nor anything else
  EXPECT_EQ(rows[22], std::string(rows[1]));
  EXPECT_EQ(rows[23], "ask>");
}

// 30 blocks and 29 blanks make 59 transcript rows, m_i on row 2i. At the bottom the window shows
// rows 39 to 58: m29 on screen row 21, m20 on row 3 and a blank on row 2.
TEST(TuiPaint, ScrollCountsRowsUpFromTheBottom) {
  App app = idle_app();
  for (int i = 0; i < 30; ++i) add(app, k::UserIntent{"m" + std::to_string(i)});
  // 30 blocks and 29 blank rows; the window is 20 rows.
  auto rows = paint(app, 80, 24).rows();
  EXPECT_EQ(rows[21], "> user: m29");
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[3], "> user: m20");
  // Scroll beyond the top is clamped to 39: the window shows rows 0 to 19, m0 on screen row 2, m9
  // on row 20 and the blank after it on row 21.
  app.scroll = 1000;
  rows = paint(app, 80, 24).rows();
  EXPECT_EQ(rows[2], "> user: m0");
  EXPECT_EQ(rows[21], "");
  EXPECT_EQ(rows[20], "> user: m9");
  // Two rows up the last screen row shows transcript row 56, which is m28.
  app.scroll = 2;
  EXPECT_EQ(paint(app, 80, 24).rows()[21], "> user: m28");
}

TEST(TuiPaint, AgentStreamHasACursorMark) {
  App app = idle_app();
  // A streamed reply is shown with a "▎" mark after it.
  app.agent_stream = "thinking";
  EXPECT_EQ(paint(app, 80, 24).row(2), "> agent: thinking▎");
}

TEST(TuiPaint, PlanBoxOverTheTranscript) {
  App app = idle_app();
  // Scroll SIZE_MAX is clamped like the transcript's; a request id makes this an approval box,
  // with "approval" in the title and approve and deny keys at the bottom.
  app.overlay = Overlay{"# Plan\n\n**Goal:** ship\nline", std::string("P1"), SIZE_MAX};
  auto s = paint(app, 20, 12);
  EXPECT_FALSE(s.cursor_visible);
  // bw 20, bh 8 at the top left; the title fills the top row exactly.
  EXPECT_EQ(s.row(2), "┌─ Plan — approval ┐");
  EXPECT_EQ(s.row(3), "│ Plan             │");
  EXPECT_EQ(s.row(4), "│                  │");
  // The markdown is rendered: the heading loses its "#", and "**Goal:** ship" loses its asterisks,
  // leaving two spaces.
  EXPECT_EQ(s.row(5), "│ Goal:  ship      │");
  EXPECT_EQ(s.row(6), "│ line             │");
  // The key hints are cut to fit the box's inner width.
  EXPECT_EQ(s.row(7), "│ [a]pprove  [d]en │");
  EXPECT_EQ(s.row(8), "└──────────────────┘");

  // Without a request id the box is a plain viewer: title "Plan", 74 columns wide from column 3 at
  // 80 by 24, with an "Esc close" hint near the bottom.
  app.overlay->request_id.reset();
  s = paint(app, 80, 24);
  EXPECT_TRUE(s.row(2).starts_with("   ┌─ Plan ─────")) << s.row(2);
  EXPECT_TRUE(s.row(2).ends_with("─┐")) << s.row(2);
  EXPECT_EQ(utf8::char_count(s.row(2)), 3u + 74u);
  EXPECT_NE(s.row(19).find("Esc close"), std::string::npos);
}

TEST(TuiPaint, NoColourMeansNoSgrAtAll) {
  App app = idle_app();
  add(app, k::Error{"bad", std::nullopt});
  app.overlay = Overlay{"## x", std::nullopt, 0};
  const auto plain = paint_frame(app, 80, 24, true);
  // The no_color argument removes every SGR sequence, including resets.
  EXPECT_FALSE(std::regex_search(plain, std::regex("\x1b\\[[0-9;]*m")));
  set_env_no_color(true);
  const auto env = paint_frame(app, 80, 24, false);
  set_env_no_color(false);
  // Under the environment setting SGR may still appear, but only reset ("" or "0"), bold "1" and
  // its end "22": no colour codes.
  const std::regex sgr("\x1b\\[([0-9;]*)m");
  for (auto it = std::sregex_iterator(env.begin(), env.end(), sgr);
       it != std::sregex_iterator(); ++it) {
    const std::string p = (*it)[1];
    EXPECT_TRUE(p.empty() || p == "0" || p == "1" || p == "22") << p;
  }
}

// The help is longer than any composer row under about 260 columns: it is
// shown at the bottom of the transcript instead, wrapped.
TEST(TuiPaint, HelpGoesIntoTheTranscriptWhenTheComposerRowCannotHoldIt) {
  App app = idle_app();
  // The whole help line is set as the status message, which is normally shown on the composer row.
  app.status_message = std::string(kHelpLine);
  auto s = paint(app, 80, 24);
  std::string shown;
  // Rows 2 to 21 are the transcript window at 24 rows.
  for (std::size_t r = 2; r < 22; ++r) shown += s.row(r) + "\n";
  EXPECT_NE(shown.find("[help]"), std::string::npos);
  EXPECT_NE(shown.find("│ Enter send · Tab mode"), std::string::npos);
  EXPECT_NE(shown.find("/quit (/exit)"), std::string::npos);
  EXPECT_EQ(s.row(23), "ask>");
  // Wide enough: on the composer row as any message, not in the transcript.
  s = paint(app, 300, 24);
  EXPECT_TRUE(s.row(23).ends_with("/quit (/exit)"));
  EXPECT_EQ(s.row(2), "");
}

}  // namespace
}  // namespace moxel::tui::ui
