/*
 * Cuts a server-sent-event body into blocks ended by a blank line and pulls the joined data out of
 * one block. The Framer buffers bytes as they arrive and remembers how far it has already searched
 * for a separator.
 */
#include "agent/provider/sse.h"

#include "util/utf8.h"

namespace moxel::agent::provider::sse {

std::optional<std::string> sse_data(std::string_view block) {
  std::string out;
  bool any = false;
  std::size_t pos = 0;
  // The bound is `pos <= size`, so a block whose last line has no "\n" still yields that line;
  // setting pos to size+1 stops the loop. For example, "data: a\ndata:b" gives "a\nb".
  while (pos <= block.size()) {
    const auto nl = block.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = block.substr(pos);
      pos = block.size() + 1;
    } else {
      line = block.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = nl + 1;
      if (pos == block.size()) pos = block.size() + 1;  // nothing after the last "\n"
    }
    if (!line.starts_with("data:")) continue;
    out += utf8::trim_start(line.substr(5));
    out += '\n';
    any = true;
  }
  if (!any) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> Framer::next_block() {
  if (buffer_.size() < 2) return std::nullopt;
  // Neither separator lies wholly in the searched front, but one may begin
  // in its last bytes.
  std::size_t at = buffer_.find("\n\n", searched_ < 1 ? 0 : searched_ - 1);
  // sep is the separator's length, which is erased together with the block.
  std::size_t sep = 2;
  if (at == std::string::npos) {
    // CRLF separators are looked for only when the buffer holds no "\n\n" at all.
    at = buffer_.find("\r\n\r\n", searched_ < 3 ? 0 : searched_ - 3);
    sep = 4;
  }
  if (at == std::string::npos) {
    // The whole buffer now counts as searched. The next call resumes 1 or 3 bytes earlier, so a
    // separator split across two pushes is still found.
    searched_ = buffer_.size();
    return std::nullopt;
  }
  std::string block = buffer_.substr(0, at);
  buffer_.erase(0, at + sep);
  // The bytes left after the erased separator have not been searched yet.
  searched_ = 0;
  return block;
}

}  // namespace moxel::agent::provider::sse
