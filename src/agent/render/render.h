#pragma once
// Model-facing text: journal entries and file-tool replies as small
// XML-like elements, the only form in which the model reads the session
// besides its own words and the user's prompts.
//
// An element is "<name", then ` attr="value"` per present attribute, then
// either "/>" or ">" + body + "</name>", each tag line ending in a line feed,
// so renderings concatenate. Attribute values escape & < > and the double
// quote; body text escapes & < > only. Numbers are decimal; JSON is compact
// with sorted keys. Long cell and script output is cut in the middle before
// escaping. Everything here is pure: no state, no files, no failures.

#include <string>
#include <string_view>

#include "fs/entry.h"

namespace moxel::files {
struct ReadOutcome;
struct GlobOutcome;
struct GrepOutcome;
}  // namespace moxel::files

namespace moxel::fs::render {

// ---- Escaping and cutting -------------------------------------------------

// & < > and " replaced by their entity references.
std::string xml_escape_attr(std::string_view s);
// & < > replaced; the double quote stays.
std::string xml_escape_text(std::string_view s);

// Texts of more than 40 lines keep their first and last 20 lines around
// "[… {n} lines / {b} bytes elided …]\n"; shorter ones come back unchanged.
std::string elide_middle(std::string_view s);

// ---- Journal entries ------------------------------------------------------

// Appends the element of one entry (any of the 38 kinds); the time stamp is
// never rendered.
void write_entry(std::string& out, const Entry& entry);

// ---- File-tool replies ------------------------------------------------------

std::string render_read(const files::ReadOutcome& r);
std::string render_glob(const files::GlobOutcome& g);
std::string render_grep(const files::GrepOutcome& g);

}  // namespace moxel::fs::render
