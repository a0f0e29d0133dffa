#pragma once
// Output capture: what a cell run and a script run do with each chunk of
// their program's standard output and standard error.
//
// Every chunk goes two ways, each with one value per stream and per run:
//
// - LiveCoalescer batches chunks for the live stream. A batch is due
//   kLiveBatchDelay after its first byte, or at once when it holds
//   kLiveBatchBytes or more; the owner runs both tests and sends what `take`
//   returns. A trickle is thus sent chunk by chunk with a short delay, a
//   flood in pieces of about 8 KiB instead of one event per chunk.
// - BoundedAccumulator keeps what the journal records under a byte cap: the
//   first cap/2 bytes (cut on a character boundary) and the last cap/2 bytes
//   (whole lines once anything was dropped), with a marker line between
//   that counts the dropped bytes and lines:
//
//     [… 1234 bytes / 56 lines elided …]
//
// Both are single-owner values without locks, and do constant work per
// byte: they are called for every chunk of a program that may print a lot.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace moxel::core {

// A live batch is sent this long after its first byte at the latest...
inline constexpr std::chrono::milliseconds kLiveBatchDelay{25};
// ...or as soon as it holds this many bytes.
inline constexpr std::size_t kLiveBatchBytes = 8192;

class LiveCoalescer {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds one chunk; the first chunk of a batch sets its deadline.
  void push(std::string_view chunk);
  // The same, taking over the chunk's bytes when it starts the batch.
  void push_owned(std::string&& chunk);
  // Ends the batch: its text, or nothing (and no change) when it is empty.
  std::optional<std::string> take();
  // When the current batch must be sent; set exactly while one is open.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Bytes in the current batch, for the owner's kLiveBatchBytes test.
  std::size_t size() const { return pending_.size(); }

 private:
  std::string pending_;
  std::optional<Clock::time_point> deadline_;
};

class BoundedAccumulator {
 public:
  // `cap` is the byte budget of the stream; half of it (rounded down) for
  // the head, half for the tail.
  explicit BoundedAccumulator(std::size_t cap) : cap_(cap) {}

  // Adds one chunk. Cannot fail.
  void push(std::string_view chunk);
  // The captured text: head, then (when anything was dropped) the marker
  // line, then tail.
  std::string finalize() &&;

  std::uint64_t elided_bytes() const { return elided_bytes_; }
  std::uint64_t elided_lines() const { return elided_lines_; }

 private:
  std::size_t half() const { return cap_ / 2; }

  std::string head_;       // a prefix of the stream, whole characters only
  std::deque<char> tail_;  // the latest bytes not in the head
  std::size_t cap_;
  std::uint64_t elided_bytes_ = 0;
  std::uint64_t elided_lines_ = 0;
};

}  // namespace moxel::core
