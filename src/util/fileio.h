#pragma once
// Blocking file I/O shared by every module: the whole-file read, the
// write-all loop, the full flush, a line reader over a descriptor, and the
// creation of private files and directories.
// Failures are the errno value (0 for success where an int is returned).

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace moxel {

// The file's bytes, or the errno (ENOENT when missing, EISDIR for a
// directory).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// The rest of an open descriptor's bytes, from its current offset.
std::expected<std::string, int> read_whole_fd(int fd);

// Writes all of `bytes`, retrying on EINTR and short writes. A write that
// makes no progress fails with EIO.
int write_all(int fd, std::string_view bytes);

// Flushes the file's data to stable storage: F_FULLFSYNC where the platform
// has it (a plain fsync there only reaches the drive's cache), fsync
// elsewhere. Retries on EINTR.
int full_flush(int fd);

// ---- Private files --------------------------------------------------------
// What a workspace's daemon keeps (journal, lock, socket, log, grants,
// snapshots, plan) is its user's alone: what we create there gets exactly
// 0700 (directories) or 0600 (files), whatever the umask. The umask only
// takes bits away, so 000 or 002 would otherwise leave a journal full of
// cell output readable by every local user. What exists already keeps its
// mode.

inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `dir` and its missing parents, each one made here with mode 0700;
// one made meanwhile by another process counts as made.
std::error_code make_private_dirs(const std::filesystem::path& dir);

// open(2): with O_CREAT, a file that this call creates gets mode 0600.
// Returns the descriptor, or -1 with errno set.
int open_private(const std::filesystem::path& path, int flags);

// Length of the first piece of `s`, which is longer than `max` (at least 4):
// `max` bytes, less a UTF-8 sequence that its last bytes begin but do not
// finish.
inline std::size_t line_piece_length(std::string_view s, std::size_t max) {
  for (std::size_t back = 1; back <= 3; ++back) {
    const auto b = static_cast<unsigned char>(s[max - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return need > back ? max - back : max;
  }
  return max;
}

// Calls `on_line(text, more)` for each line of an open descriptor, read
// through a buffer of `buffer_size` bytes: the line feed, or carriage return
// and line feed, removed (a lone carriage return stays); a last line without
// a line feed still counts. Stops early when `on_line` returns false.
// Returns 0, or the errno of a failed read.
//
// A line longer than `max_line` bytes (at least 4) comes in pieces of at
// most that size, `more` set on every piece but the last, so that no caller
// holds a huge line in memory. A piece never ends inside a UTF-8 sequence
// that its last bytes begin, so each piece can be checked as text alone.
template <class F>
int for_each_line(int fd, std::size_t buffer_size, F&& on_line, std::size_t max_line = SIZE_MAX) {
  std::vector<char> buf(buffer_size);
  std::string carry;  // the part of a line that spans reads, not yet handed over
  // Hands over leading pieces of `line` while it is longer than a piece.
  auto pieces = [&](std::string_view& line) {
    while (line.size() > max_line) {
      const std::size_t cut = line_piece_length(line, max_line);
      if (!on_line(line.substr(0, cut), true)) return false;
      line.remove_prefix(cut);
    }
    return true;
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
          // The last byte always stays behind, so a carriage return before
          // a line feed still to come is never handed over as text.
          std::string_view rest = carry;
          if (!pieces(rest)) return 0;
          carry.erase(0, carry.size() - rest.size());
        }
        break;
      }
      const std::size_t len = static_cast<const char*>(hit) - chunk.data();
      std::string_view line;
      if (carry.empty()) {
        line = chunk.substr(0, len);
      } else {
        carry.append(chunk.substr(0, len));
        line = carry;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!pieces(line) || !on_line(line, false)) return 0;
      carry.clear();
      chunk.remove_prefix(len + 1);
    }
  }
  if (!carry.empty()) on_line(std::string_view(carry), false);
  return 0;
}

}  // namespace moxel
