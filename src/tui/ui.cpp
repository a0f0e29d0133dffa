/*
 * Turns the App into one frame of terminal output: status bar, rule, transcript window, rule and
 * composer row, with the plan box drawn over them when one is open. Wrapping splits each span into
 * runs of white space and runs of other characters, then places them on rows of the given width
 * and cuts any run longer than a row. The transcript is built from the newest block backwards and
 * stops once it holds enough rows for the scroll position, so older entries are not wrapped at
 * all. write_spans draws the rows: it cuts each to the width, colours it unless colour is off, and
 * shows control characters as visible ones.
 */
#include "tui/ui.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "plans/render.h"
#include "tui/render.h"
#include "tui/state.h"
#include "util/text.h"
#include "util/utf8.h"

namespace moxel::tui::ui {

// Also recognised as a status message: when the status is exactly this text and does not fit the
// composer row, help_in_transcript moves it into the transcript.
const std::string_view kHelpLine =
    "Enter send · Tab mode · Esc clear · Ctrl-S send (multi) · Ctrl-C cancel/quit · F2 autonomy · F10 quit · "
    "PgUp/PgDn scroll | /status /plan /backlog /auto L2|L3 /cancel /show <id> /allow <id> "
    "[once|session|always] /deny <id> /help /quit (/exit)";

namespace {

std::atomic<int>& env_no_color_state() {
  // -1 until env_no_color first reads NO_COLOR; set_env_no_color stores 0 or 1 and so overrides
  // the environment.
  static std::atomic<int> state{-1};  // -1: not read yet
  return state;
}

constexpr std::string_view kBorderColor = "\x1b[38;5;13m";
constexpr std::string_view kResetAll = "\x1b[0m";

std::string_view color_code(Style style) {
  switch (style) {
    case Style::Plain:
    case Style::Bold: return "\x1b[39m";
    case Style::Dim: return "\x1b[38;5;8m";
    case Style::Red: return "\x1b[38;5;1m";
    case Style::Yellow: return "\x1b[38;5;3m";
    case Style::Green: return "\x1b[38;5;2m";
    case Style::Cyan: return "\x1b[38;5;6m";
    case Style::Magenta: return "\x1b[38;5;5m";
  }
  return "\x1b[39m";
}

// With NO_COLOR set, each colour change becomes a plain attribute reset, so no colour is drawn.
void set_color(std::string& out, std::string_view code) { out += env_no_color() ? std::string_view("\x1b[m") : code; }

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

// Appends text with every control character replaced by one visible one.
void append_visible(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != 0x7f && b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = utf8::next_code_point(text, i);
    if (!is_control(cp)) {
      out.append(text.substr(start, i - start));
    } else if (cp == '\n') {
      out += "↵";
    } else if (cp == '\t') {
      out += ' ';
    } else if (cp < 0x20) {
      // Other C0 controls become a visible code point at a fixed offset from their value, one
      // character each.
      utf8::append_code_point(out, 0x2400 + cp);
    } else if (cp == 0x7f) {
      out += "␡";
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
}

std::size_t line_chars(const Line& line) {
  std::size_t n = 0;
  for (const auto& s : line) n += utf8::char_count(s.text);
  return n;
}

// ---- Wrapping ----

struct Token {
  std::string_view text;
  std::size_t chars;
  // A token is a run of only white space or only other characters; chars is its code point count.
  bool space;
  Style style;
};

class RowBuilder {
 public:
  explicit RowBuilder(std::size_t width) : width_(width) {}
  void append(std::string_view text, std::size_t chars, Style style) {
    if (!row_.empty() && row_.back().style == style) {
      row_.back().text += text;
    } else {
      row_.push_back(span(std::string(text), style));
    }
    col_ += chars;
  }
  void finish() {
    rows_.push_back(std::move(row_));
    row_.clear();
    col_ = 0;
  }
  std::size_t col() const { return col_; }
  std::size_t width() const { return width_; }
  std::vector<Line> done() {
    if (!row_.empty()) finish();
    if (rows_.empty()) rows_.push_back(Line{});
    return std::move(rows_);
  }

 private:
  std::size_t width_;
  std::size_t col_ = 0;
  Line row_;
  std::vector<Line> rows_;
};

void place(RowBuilder& rows, const Token& t) {
  const std::size_t w = rows.width();
  if (t.space) {
    // White space at a row's start is dropped, so wrapped rows never begin indented, the first row
    // included.
    if (rows.col() == 0) return;
    if (rows.col() + t.chars <= w) {
      rows.append(t.text, t.chars, t.style);
    } else {
      // White space that does not fit ends the row and is dropped. Example: width 10, column 8,
      // three spaces: 11 > 10, so the next word starts a new row at column 0.
      rows.finish();
    }
    return;
  }
  if (t.chars <= w) {
    if (rows.col() + t.chars > w) rows.finish();
    rows.append(t.text, t.chars, t.style);
    return;
  }
  // A word longer than a row is cut to fill each row. Example: width 4 and a 10-character word at
  // column 0 give rows of 4, 4 and 2.
  std::string_view rest = t.text;
  std::size_t left = t.chars;
  while (left > 0) {
    if (rows.col() == w) rows.finish();
    const std::size_t n = std::min(left, w - rows.col());
    const std::size_t bytes = utf8::byte_offset_of_char(rest, n);
    rows.append(rest.substr(0, bytes), n, t.style);
    rest.remove_prefix(bytes);
    left -= n;
  }
}

// ---- The transcript window ----

// A block's screen rows: lines after the first of a longer block are
// wrapped narrower and marked with a bar.
void block_rows(const Block& block, std::size_t width, std::vector<Line>& out) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The first line, and the only line of a one-line block, take the full width; later lines lose
    // two columns to the bar.
    if (i == 0 || block.size() < 2) {
      for (auto& row : wrap_text(block[i], width)) out.push_back(std::move(row));
      continue;
    }
    for (auto& row : wrap_text(block[i], width >= 3 ? width - 2 : 1)) {
      Line barred{span("│ ", Style::Dim)};
      for (auto& s : row) barred.push_back(std::move(s));
      out.push_back(std::move(barred));
    }
  }
}

Block running_cell_block(const App& app, const std::string& id) {
  Block block{Line{span("[cell ", Style::Dim), span(render::short_id(id), Style::Dim), span(" python · ", Style::Dim),
                   span("running", Style::Green), span("]", Style::Dim)}};
  // The code comes from the cell's first cell_started entry, when one is held; std::get holds
  // because the index only points at such entries.
  if (auto at = app.cell_started_at.find(id); at != app.cell_started_at.end()) {
    const auto& started = std::get<fs::kind::CellStarted>(app.entries[at->second].kind);
    for (auto line : text::split_lines(started.code)) block.push_back(Line{span(fmt::format("  {}", line))});
  }
  const auto live = [&](const std::unordered_map<std::string, std::string>& map, std::string_view heading, Style style) {
    auto it = map.find(id);
    if (it == map.end() || it->second.empty()) return;
    block.push_back(Line{span(std::string(heading), style)});
    const auto lines = text::split_lines(it->second);
    // Only the last ten lines of each stream are shown. Example: 25 lines of stdout are shown from
    // index 15.
    for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) {
      block.push_back(Line{span(fmt::format("    {}", lines[i]))});
    }
  };
  live(app.cell_stdout, "  stdout:", Style::Dim);
  live(app.cell_stderr, "  stderr:", Style::Yellow);
  return block;
}

Block agent_stream_block(const std::string& text) {
  Block block = render::agent_text_lines(text);
  // The cursor mark goes after the last line, so agent_text_lines must give at least one line.
  block.back().push_back(span("▎", Style::Dim));
  return block;
}

bool hidden_cell_start(const App& app, const fs::Entry& e) {
  const auto* started = std::get_if<fs::kind::CellStarted>(&e.kind);
  if (!started) return false;
  // A cell's start entry is hidden while the cell runs, since running_cell_block shows its code,
  // and also once the cell has finished.
  return app.finished_cells.contains(started->cell_id) ||
         std::find(app.running_cells.begin(), app.running_cells.end(), started->cell_id) != app.running_cells.end();
}

// The help does not fit the composer row: it goes below the transcript.
bool help_in_transcript(const App& app, std::size_t width) {
  return app.status_message && *app.status_message == kHelpLine &&
         !render::status_fits(app.composer, *app.status_message, width);
}

// The last `want` rows of the transcript (fewer when it is shorter), built
// from the newest block backwards.
std::deque<Line> transcript_tail(const App& app, std::size_t width, std::size_t want) {
  std::deque<Line> rows;
  bool first = true;
  std::vector<Line> scratch;
  const auto add = [&](const Block& block) {
    scratch.clear();
    block_rows(block, width, scratch);
    if (!first) rows.emplace_front();  // the blank row after this block
    first = false;
    // Pushed to the front in reverse, so the block's rows keep their order above the newer rows.
    for (auto it = scratch.rbegin(); it != scratch.rend(); ++it) rows.push_front(std::move(*it));
    return rows.size() >= want;
  };
  // Newest first: help, streaming agent text, running cells, then journal entries, so on screen
  // the help is lowest and the entries highest.
  if (help_in_transcript(app, width)) {
    if (add(render::entry_block("help", Style::Cyan, "", std::string(kHelpLine)))) return rows;
  }
  if (app.agent_stream && add(agent_stream_block(*app.agent_stream))) return rows;
  for (auto it = app.running_cells.rbegin(); it != app.running_cells.rend(); ++it) {
    if (add(running_cell_block(app, *it))) return rows;
  }
  for (auto it = app.entries.rbegin(); it != app.entries.rend(); ++it) {
    if (hidden_cell_start(app, *it)) continue;
    if (add(render::entry_summary_line(*it, app.expanded))) return rows;
  }
  return rows;
}

// ---- The plan box ----

Line overlay_line(std::string_view line) {
  line = utf8::trim_end(line);
  if (line.empty()) return Line{};
  if (line.starts_with("### ")) return Line{span(std::string(line.substr(4)), Style::Cyan)};
  if (line.starts_with("## ")) return Line{span(std::string(line.substr(3)), Style::Magenta)};
  if (line.starts_with("# ")) return Line{span(std::string(line.substr(2)), Style::Magenta)};
  // A leading bold run becomes a Bold span with a space added, followed by the rest. Example:
  // "**Goal**: ship" gives Bold "Goal " and plain ": ship"; with no closing ** the line stays as
  // is.
  if (line.starts_with("**")) {
    const auto end = line.find("**", 2);
    if (end != std::string_view::npos) {
      Line l{span(std::string(line.substr(2, end - 2)) + " ", Style::Bold)};
      if (end + 2 < line.size()) l.push_back(span(std::string(line.substr(end + 2))));
      return l;
    }
  }
  return Line{span(std::string(line))};
}

void frame_piece(std::string& out, std::string_view text, bool no_color) {
  if (!no_color) set_color(out, kBorderColor);
  out += text;
  if (!no_color) out += kResetAll;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

void draw_overlay(std::string& out, const Overlay& overlay, std::size_t W, std::size_t H, bool no_color) {
  // The screen less 6 columns and 4 rows, at least 20 by 8, centred. Example: 80 by 24 gives a 74
  // by 20 box at column 3, row 2.
  const std::size_t bw = std::max<std::size_t>(W >= 6 ? W - 6 : 0, 20);
  const std::size_t bh = std::max<std::size_t>(H >= 4 ? H - 4 : 0, 8);
  const std::size_t left = W > bw ? (W - bw) / 2 : 0;
  const std::size_t top = H > bh ? (H - bh) / 2 : 0;
  // Each side takes a border column and a padding column; below the ih body rows come the hint row
  // and the bottom border.
  const std::size_t iw = bw - 4;
  const std::size_t ih = bh - 4;
  const bool approval = overlay.request_id.has_value();
  const std::string_view title = approval ? "Plan — approval" : "Plan";
  const std::string_view hint = approval ? "[a]pprove  [d]eny  [e]dit  ·  ↑/↓ scroll  PgUp/PgDn page  Home/End"
                                         : "↑/↓ scroll  ·  PgUp/PgDn page  ·  Home/End  ·  Esc close";

  std::vector<Line> rows;
  for (auto line : text::split_lines(overlay.body)) {
    for (auto& row : wrap_text(overlay_line(line), iw)) rows.push_back(std::move(row));
  }
  // SIZE_MAX, and any scroll past the last page, stop at the last full page. Example: with 30 rows
  // and 16 shown, the view starts at row 14.
  const std::size_t offset = std::min(overlay.scroll, rows.size() > ih ? rows.size() - ih : 0);

  std::string head = fmt::format("┌─ {} ", title);
  const std::size_t head_chars = 4 + utf8::char_count(title);
  // Dashes fill up to bw - 1 characters, so the corner lands in the box's last column.
  if (head_chars + 1 < bw) head += repeat("─", bw - 1 - head_chars);
  head += "┐";
  move_to(out, left, top);
  frame_piece(out, head, no_color);

  for (std::size_t i = 0; i < ih; ++i) {
    move_to(out, left, top + 1 + i);
    frame_piece(out, "│ ", no_color);
    std::size_t drawn = 0;
    if (offset + i < rows.size()) {
      const Line& row = rows[offset + i];
      write_spans(out, row, iw, no_color);
      drawn = std::min(line_chars(row), iw);
    }
    out.append(iw - drawn, ' ');
    frame_piece(out, " │", no_color);
  }

  move_to(out, left, top + ih + 1);
  frame_piece(out, "│ ", no_color);
  std::string hint_text(hint.substr(0, utf8::byte_offset_of_char(hint, iw)));
  hint_text.append(iw - utf8::char_count(hint_text), ' ');
  write_spans(out, Line{span(std::move(hint_text), Style::Dim)}, iw, no_color);
  frame_piece(out, " │", no_color);

  move_to(out, left, top + ih + 2);
  frame_piece(out, "└" + repeat("─", bw - 2) + "┘", no_color);
}

}  // namespace

// Reads NO_COLOR once; a set, non-empty value turns colour off.
bool env_no_color() {
  auto& state = env_no_color_state();
  int v = state.load(std::memory_order_relaxed);
  if (v < 0) {
    const char* env = std::getenv("NO_COLOR");
    v = env != nullptr && *env != '\0' ? 1 : 0;
    state.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void set_env_no_color(bool on) { env_no_color_state().store(on ? 1 : 0, std::memory_order_relaxed); }

void write_spans(std::string& out, const Line& line, std::size_t width, bool no_color) {
  std::size_t count = 0;
  for (const auto& s : line) {
    if (count >= width) break;
    // The byte end of the first width - count characters, so a span is cut at a character
    // boundary.
    const std::size_t bytes = utf8::byte_offset_of_char(s.text, width - count);
    const std::string_view taken(s.text.data(), bytes);
    if (!no_color) {
      set_color(out, color_code(s.style));
      if (s.style == Style::Bold) out += "\x1b[1m";
    }
    append_visible(out, taken);
    if (!no_color && s.style == Style::Bold) out += "\x1b[22m";
    // Counted before controls are replaced; each becomes one visible character, so the column
    // count holds.
    count += utf8::char_count(taken);
  }
  if (!no_color) {
    out += kResetAll;
    out += kResetAll;
  }
}

std::vector<Line> wrap_text(const Line& line, std::size_t width) {
  if (width == 0) width = 1;
  if (line_chars(line) <= width) return {line};
  RowBuilder rows(width);
  for (const auto& s : line) {
    std::string_view text = s.text;
    std::size_t i = 0;
    while (i < text.size()) {
      const std::size_t start = i;
      std::size_t chars = 0;
      bool space = false;
      while (i < text.size()) {
        std::size_t j = i;
        const bool ws = utf8::is_white_space(utf8::next_code_point(text, j));
        if (chars == 0) {
          space = ws;
        } else if (ws != space) {
          break;
        }
        i = j;
        ++chars;
      }
      // Tokens never cross spans, so a word in two styles can break between them.
      place(rows, Token{text.substr(start, i - start), chars, space, s.style});
    }
  }
  return rows.done();
}

void move_to(std::string& out, std::size_t x, std::size_t y) { fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1); }

std::string paint_frame(const App& app, std::size_t cols, std::size_t rows_total, bool no_color) {
  const std::size_t W = std::max<std::size_t>(cols, 20);
  const std::size_t H = std::max<std::size_t>(rows_total, 5);
  const std::size_t width = W - 1;
  std::string out;
  out.reserve(W * H * 2);
  const Line rule{span(repeat("─", width), Style::Dim)};

  move_to(out, 0, 0);
  out += "\x1b[2K";
  write_spans(out, render::status_bar(app, app.replaying), width, no_color);
  move_to(out, 0, 1);
  out += "\x1b[2K";
  write_spans(out, rule, width, no_color);

  // Two rows above (status bar and rule) and two below (rule and composer) leave h rows for the
  // transcript.
  const std::size_t h = H - 4;
  // Asks for scroll + h rows, held at SIZE_MAX, so the window's top row gets built. Example:
  // scroll 5 and h 20 ask for 25.
  const std::deque<Line> tail = transcript_tail(app, width, app.scroll > SIZE_MAX - h ? SIZE_MAX : app.scroll + h);
  // The tail is the bottom of the transcript; when it is shorter than asked
  // for, it is the whole transcript and the window stops at its top.
  const std::size_t n = tail.size();
  const std::size_t end = n > app.scroll ? n - app.scroll : 0;
  // Example: 25 rows held and scroll 5 give end 20 and start 0, so rows 0 to 19 are drawn. With 12
  // held, start is 0 and all 12 are drawn from the window's top.
  const std::size_t start = end > h ? end - h : 0;
  for (std::size_t i = 0; i < h; ++i) {
    move_to(out, 0, 2 + i);
    out += "\x1b[2K";
    if (start + i < n) write_spans(out, tail[start + i], width, no_color);
  }

  move_to(out, 0, H - 2);
  out += "\x1b[2K";
  write_spans(out, rule, width, no_color);
  move_to(out, 0, H - 1);
  out += "\x1b[2K";
  const bool help_below = help_in_transcript(app, width);
  render::composer_line(out, app.composer, help_below ? std::nullopt : app.status_message, width, no_color);

  if (!app.overlay) {
    // The cursor goes after the prompt at the composer's cursor position, but never past column W
    // - 2.
    const std::size_t col =
        std::min(W - 2, render::prompt_length(app.composer.mode) + app.composer.cursor);
    move_to(out, col, H - 1);
    out += "\x1b[?25h";
  } else {
    // Drawn last, over the transcript, with the cursor hidden while the box is open.
    draw_overlay(out, *app.overlay, W, H, no_color);
    out += "\x1b[?25l";
  }
  return out;
}

}  // namespace moxel::tui::ui
