#pragma once
// The terminal client's styled text: a span is a piece of text in one of
// eight looks, a line an ordered list of spans (one logical line before
// wrapping), a block the lines that belong together (one journal entry, one
// running cell, the streaming agent text). Builders in render.h make them;
// ui.h wraps and draws them.

#include <string>
#include <vector>

namespace moxel::tui {

enum class Style { Plain, Bold, Dim, Red, Yellow, Green, Cyan, Magenta };

struct Span {
  std::string text;  // drawn as is: no escaping, line breaks not interpreted
  Style style = Style::Plain;
  friend bool operator==(const Span&, const Span&) = default;
};

using Line = std::vector<Span>;
using Block = std::vector<Line>;

inline Span span(std::string text, Style style = Style::Plain) { return Span{std::move(text), style}; }

}  // namespace moxel::tui
