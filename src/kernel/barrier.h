#pragma once
// Attribution of the kernel's standard output and error to cells.
//
// Each output stream has its own current cell, set by an open barrier and
// cleared by the matching close barrier; lines in between become `stdout` or
// `stderr` envelopes of that cell (several lines to an envelope), other
// lines are dropped. Close barriers
// are recorded in the BarrierTable, which the protocol reader consults to
// hold a cell's `done` until both streams have closed that cell, so that all
// of a cell's output reaches consumers before its `done`.

#include <array>
#include <atomic>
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
  // A reader waiting for the receivers to take its output is busy, not
  // silent: its stream still has output to hand on.
  class Sending {
   public:
    explicit Sending(BarrierTable& t) : t_(t) { t_.sending_.fetch_add(1); }
    ~Sending() { t_.sending_.fetch_sub(1); }
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    BarrierTable& t_;
  };
  bool sending() const { return sending_.load() > 0; }

  Notify& notifier() { return notify_; }

 private:
  mutable std::mutex mutex_;  // guards the fields below; held for one look-up or update
  std::map<std::string, BarrierFlags> cells_;
  std::array<bool, 2> ended_{false, false};
  std::uint64_t progress_ = 0;
  std::atomic<int> sending_{0};
  Notify notify_;
};

// The line logic of one output stream. Consecutive lines of the open cell
// are gathered into one batch, which the reader sends as one envelope at
// the end of each read of its pipe and before every barrier: a flood of
// short lines makes a few large envelopes, not one per line.
class OutputRouter {
 public:
  // What a line asks of the reader, in this order: send `batch` (the
  // cell's output gathered before the line), then record the close barrier
  // of the cell `closed` in the BarrierTable. The close is recorded only
  // after the output before it is on its way, so that a `done` released by
  // it cannot overtake that output.
  struct Routed {
    std::optional<KernelEnvelope> batch;
    std::optional<std::string> closed;
  };

  // `token` is the kernel's barrier token (see protocol.h).
  OutputRouter(OutputStream stream, std::string_view token) : stream_(stream), start_(barrier_start(token)) {}

  // One line of raw bytes without its "\n" (a "\r" before it is removed
  // here).
  Routed on_line(std::string_view raw);
  // The output gathered so far, as one envelope; nothing when there is none.
  std::optional<KernelEnvelope> take_batch();
  const std::optional<std::string>& current() const { return current_; }

 private:
  // Applies a barrier; gives the cell whose close it was.
  std::optional<std::string> handle_barrier(std::string_view rest);

  OutputStream stream_;
  std::string start_;  // prefix, token and ":"
  std::optional<std::string> current_;
  std::string batch_;  // lines of one cell, each ending in "\n"
  std::string batch_cell_;
};

// Decodes a line lossily and cuts it to at most `max` bytes on a character
// boundary.
std::string clean_line(std::string_view raw, std::size_t max);

}  // namespace moxel::kernel
