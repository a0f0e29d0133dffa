#pragma once
// Blocking file I/O shared by every module: the whole-file read, the
// write-all loop, the full flush and a line reader over a descriptor.
// Failures are the errno value (0 for success where an int is returned).

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace moxel {

// The file's bytes, or the errno (ENOENT when missing, EISDIR for a
// directory).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes`, retrying on EINTR and short writes. A write that
// makes no progress fails with EIO.
int write_all(int fd, std::string_view bytes);

// Flushes the file's data to stable storage: F_FULLFSYNC where the platform
// has it (a plain fsync there only reaches the drive's cache), fsync
// elsewhere. Retries on EINTR.
int full_flush(int fd);

// Calls `on_line(line, cut)` for each line of an open descriptor, read
// through a buffer of `buffer_size` bytes: the line feed, or carriage return
// and line feed, removed (a lone carriage return stays); a last line without
// a line feed still counts. Stops early when `on_line` returns false.
// Returns 0, or the errno of a failed read.
//
// A line that grows beyond `max_line` bytes before its end is found is
// handed over as it stands, with `cut` set, and reading stops there: a
// caller with a size limit need not hold a huge line in memory.
template <class F>
int for_each_line(int fd, std::size_t buffer_size, F&& on_line, std::size_t max_line = SIZE_MAX) {
  std::vector<char> buf(buffer_size);
  std::string carry;  // a line that spans reads
  auto emit = [&](std::string_view line, bool ended) {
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
      chunk.remove_prefix(len + 1);
    }
  }
  if (!carry.empty()) emit(carry, false);
  return 0;
}

}  // namespace moxel
