#pragma once
// Drawing: styled spans as terminal bytes, wrapping to a width, and the
// whole screen painted from the client state.
//
// The screen, W columns by H rows (at least 20 by 5, whatever the terminal
// says): row 0 the status bar, row 1 a rule, rows 2 to H-3 the transcript,
// row H-2 a rule, row H-1 the composer; a framed plan box is drawn over the
// transcript while a plan is shown or waits for approval. Every paint
// rewrites every row; only the rows in the transcript window are built, from
// the newest block backwards, so a paint costs the same over ten entries or
// ten thousand.
//
// Control characters in texts never reach the terminal as such: a cell's
// output or a prompt could otherwise move the cursor, scroll the screen or
// send the terminal any command. Each is drawn as one visible character in
// its place (a line feed as "↵", a tab as a blank, others as their control
// pictures), so widths and the cursor column stay as counted.

#include <cstddef>
#include <string>
#include <vector>

#include "tui/style.h"

namespace moxel::tui {
struct App;
}

namespace moxel::tui::ui {

// The exact help text of `/help`.
extern const std::string_view kHelpLine;

// NO_COLOR set to a non-empty value: colours are written as the empty
// attribute list (CSI m); bold and resets still are. Read from the
// environment once; tests may set it.
bool env_no_color();
void set_env_no_color(bool on);

// Appends at most `width` characters of the line, styled unless `no_color`.
void write_spans(std::string& out, const Line& line, std::size_t width, bool no_color);

// The screen rows of a line wrapped to `width` (at least 1) characters.
std::vector<Line> wrap_text(const Line& line, std::size_t width);

// "CSI row;col H" for 0-based column x and row y.
void move_to(std::string& out, std::size_t x, std::size_t y);

// The bytes of one whole paint for a terminal of cols x rows.
std::string paint_frame(const App& app, std::size_t cols, std::size_t rows, bool no_color);

}  // namespace moxel::tui::ui
