#pragma once
// Transcript lines: the styled lines of every journal entry kind, the agent
// text with its bit of Markdown, the status bar and the composer line. All
// builders are pure; lengths are counted in characters (Unicode scalar
// values), never bytes or display cells.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/entry.h"
#include "tui/composer.h"
#include "tui/style.h"

namespace moxel::tui {
struct App;
}

namespace moxel::tui::render {

// At most 10 characters unchanged; otherwise the first 4, "…", the last 4.
std::string short_id(std::string_view id);

// "[label]" in `style`, then " summary" when summary is not empty; then one
// plain line per line of a detail that holds more than white space.
Block entry_block(std::string_view label, Style style, std::string_view summary,
                  const std::optional<std::string>& detail);
Block plan_approval_block(std::string_view label);
Block user_block(std::string_view text);
Block agent_text_lines(std::string_view text);
Line inline_spans(std::string_view text);
Span busy_span(bool running);

// The block of one journal entry; `expanded` holds the ids shown in full.
Block entry_summary_line(const fs::Entry& entry, const std::unordered_set<std::string>& expanded);

Line status_bar(const App& app, bool replaying);

// The composer row: the prompt, the text and, where at least 9 columns are
// left, the status message right-aligned to `width`, cut to the room left
// and ending in "…" when it is longer.
Line composer_spans(const Composer& composer, const std::optional<std::string>& status, std::size_t width);
// The same, drawn at the cursor with `ui::write_spans`.
void composer_line(std::string& out, const Composer& composer, const std::optional<std::string>& status,
                   std::size_t width, bool no_color);
// Whether the composer row has room for the whole status message.
bool status_fits(const Composer& composer, std::string_view status, std::size_t width);

std::size_t prompt_length(ComposerMode mode);

}  // namespace moxel::tui::render
