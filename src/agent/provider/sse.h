#pragma once
// Server-sent events as the model services send them.
//
// A response body is a sequence of blocks, each ended by a blank line:
// "\n\n", or "\r\n\r\n" when the body has no "\n\n". A block's lines
// beginning "data:" carry its data; event names, ids, retry hints and
// comments (lines starting with ":") are not used. Bytes after the last
// blank line, when the body ends, are an unfinished block and are dropped.

#include <optional>
#include <string>
#include <string_view>

namespace moxel::agent::provider::sse {

// The data of one block (without its blank line): the values of its
// "data:" lines, leading white space removed, joined by "\n"; nothing when
// the block has no data line.
std::optional<std::string> sse_data(std::string_view block);

// Cuts a body that arrives in arbitrary pieces into blocks.
class Framer {
 public:
  void push(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete block, or nothing until more bytes arrive.
  std::optional<std::string> next_block();

 private:
  std::string buffer_;
};

}  // namespace moxel::agent::provider::sse
