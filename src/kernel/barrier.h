#pragma once
// Attribution of the kernel's standard output and error to cells.
//
// Each output stream has its own current cell, set by an open barrier and
// cleared by the matching close barrier; lines in between become `stdout` or
// `stderr` envelopes of that cell, other lines are dropped. Close barriers
// are recorded in the BarrierTable, which the protocol reader consults to
// hold a cell's `done` until both streams have closed that cell, so that all
// of a cell's output reaches consumers before its `done`.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/protocol.h"
#include "util/notify.h"

namespace moxel::kernel {

enum class OutputStream { Stdout, Stderr };
std::string_view stream_name(OutputStream s);

inline constexpr std::size_t kMaxOutputLine = 1'048'576;

struct BarrierFlags {
  bool stdout_closed = false;
  bool stderr_closed = false;
};

class BarrierTable {
 public:
  // Records a close barrier of the cell on the stream and wakes waiters.
  void close(OutputStream stream, const std::string& cell_id);
  // The stream's reader has ended: no close barrier will come on it again.
  void stream_ended(OutputStream stream);
  // When both streams have closed the cell (or ended), forgets the cell and
  // says so.
  bool take_if_complete(const std::string& cell_id);
  void forget(const std::string& cell_id);
  std::optional<BarrierFlags> flags(const std::string& cell_id) const;

  // Bytes read so far on both output streams, to tell a busy stream from a
  // silent one.
  void add_progress(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    progress_ += bytes;
  }
  std::uint64_t progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
  }

  Notify& notifier() { return notify_; }

 private:
  mutable std::mutex mutex_;  // guards the fields below; held for one look-up or update
  std::map<std::string, BarrierFlags> cells_;
  std::array<bool, 2> ended_{false, false};
  std::uint64_t progress_ = 0;
  Notify notify_;
};

// The line logic of one output stream.
class OutputRouter {
 public:
  // `token` is the kernel's barrier token (see protocol.h).
  OutputRouter(OutputStream stream, BarrierTable& table, std::string_view token)
      : stream_(stream), table_(table), start_(barrier_start(token)) {}

  // One line of raw bytes without its "\n" (a "\r" before it is removed
  // here). Gives the envelope to send, if any.
  std::optional<KernelEnvelope> on_line(std::string_view raw);
  const std::optional<std::string>& current() const { return current_; }

 private:
  void handle_barrier(std::string_view rest);

  OutputStream stream_;
  BarrierTable& table_;
  std::string start_;  // prefix, token and ":"
  std::optional<std::string> current_;
};

// Decodes a line lossily and cuts it to at most `max` bytes on a character
// boundary.
std::string clean_line(std::string_view raw, std::size_t max);

}  // namespace moxel::kernel
