#pragma once
// Server-sent events as the model services send them.
//
// A response body is a sequence of blocks, each ended by a blank line:
// "\n\n", or "\r\n\r\n" when the body has no "\n\n". A block's lines
// beginning "data:" carry its data; event names, ids, retry hints and
// comments (lines starting with ":") are not used. Bytes after the last
// blank line, when the body ends, are an unfinished block and are dropped.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace moxel::agent::provider::sse {

// The data of one block (without its blank line): the values of its
// "data:" lines, leading white space removed, joined by "\n"; nothing when
// the block has no data line.
std::optional<std::string> sse_data(std::string_view block);

// A block may grow to this many bytes before its blank line; no service
// sends events of anything near that size, so a body that does is broken.
inline constexpr std::size_t kMaxPending = 16u << 20;

// Cuts a body that arrives in arbitrary pieces into blocks.
class Framer {
 public:
  void push(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete block, or nothing until more bytes arrive.
  std::optional<std::string> next_block();
  // Bytes received that no blank line has closed yet.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  // The front of the buffer already searched in vain: a long block is
  // searched once, not again with every piece.
  std::size_t searched_ = 0;
};

}  // namespace moxel::agent::provider::sse
