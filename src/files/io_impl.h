/*
 * Splits a descriptor's bytes into lines using one reusable read buffer. A line that lies whole
 * inside one read is passed straight from the buffer, and a line that spans reads is gathered in
 * `carry` first. Lines reach `on_line` in file order, each with `cut` false except for the single
 * oversized line that ends reading.
 */
#pragma once
// Template bodies of files/io.h.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace moxel::files::io {

template <class F>
int for_each_line(int fd, std::size_t buffer_size, F&& on_line, std::size_t max_line) {
  std::vector<char> buf(buffer_size);
  std::string carry;  // a line that spans reads
  auto emit = [&](std::string_view line, bool ended) {
    // Only a line ended by a line feed loses a trailing carriage return, so a last line with no
    // line feed keeps it.
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line, false);
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    for (;;) {
      const void* hit = std::memchr(chunk.data(), '\n', chunk.size());
      if (hit == nullptr) {
        carry.append(chunk);
        // The whole chunk is appended before the check, so a cut line can exceed max_line by up to
        // one read. A long line whose line feed lies in the same chunk is never cut.
        if (carry.size() > max_line) {
          on_line(std::string_view(carry), true);
          return 0;
        }
        break;
      }
      const std::size_t len = static_cast<const char*>(hit) - chunk.data();
      bool go_on;
      if (carry.empty()) {
        go_on = emit(chunk.substr(0, len), true);
      } else {
        carry.append(chunk.substr(0, len));
        go_on = emit(carry, true);
        carry.clear();
      }
      if (!go_on) return 0;
      // Skips the line feed itself; an empty remainder ends the inner loop at the next memchr.
      chunk.remove_prefix(len + 1);
    }
  }
  if (!carry.empty()) emit(carry, false);
  return 0;
}

}  // namespace moxel::files::io
