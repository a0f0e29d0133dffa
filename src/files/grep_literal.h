#pragma once
// The literal that every match of a grep expression must hold, so that grep
// can skip, with a plain byte search, the lines that cannot match.
//
// The expression's text is read in RE2's syntax with its default options.
// Only what is certain counts: the runs of plain characters at the top level
// of an expression without top-level alternation, each character neither
// optional nor repeated into the next. Anything this reader does not follow
// for sure (flags such as case folding, \Q...\E, numeric escapes, a brace
// that is not a counted repetition) gives no literal at all, and grep then
// tests every line as before.

#include <string>
#include <string_view>

namespace moxel::files::grep {

// The longest such run (the first of equal ones), or empty when there is
// none. `pattern` must be an expression RE2 compiles.
std::string required_literal(std::string_view pattern);

}  // namespace moxel::files::grep
