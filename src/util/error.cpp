/*
 * Builds and prints error chains: context puts a new outermost message in front, chain_text joins
 * the chain on one line, and format_error_report lays it out over several lines.
 */
#include "util/error.h"

#include <fmt/format.h>

namespace moxel {

// Works on a copy, so the lvalue stays unchanged, then reuses the rvalue overload.
Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  // Inserting at the front keeps chain_ outermost first: Error("root").context("outer") holds
  // ["outer", "root"].
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::chain_text() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = error.message();
  const auto& chain = error.chain();
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  // Two or more causes are numbered: a chain of 3 gives "    0: " and "    1: ", and continuation
  // lines get 7 spaces to match the five-wide number plus ": ".
  const bool numbered = chain.size() > 2;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    out += '\n';
    if (numbered) {
      out += fmt::format("{:>5}: ", i - 1);
      append_indented(out, chain[i], 7);
    } else {
      out += "    ";
      append_indented(out, chain[i], 4);
    }
  }
  return out;
}

}  // namespace moxel
