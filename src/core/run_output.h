#pragma once
// The output of one cell or script run: standard output and standard error,
// each chunk going to its stream's capped capture (for the journal) and to
// its live batch (for clients).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/capture.h"

namespace moxel::core {

class RunOutput {
 public:
  enum class Stream { Out, Err };
  struct Batch {
    Stream stream;
    std::string chunk;
  };

  explicit RunOutput(std::uint64_t cap) : out_capture_(cap), err_capture_(cap) {}

  // Adds one chunk; gives the stream's batch when it has reached the size
  // at which it goes out at once.
  std::optional<Batch> push(Stream stream, std::string_view chunk) {
    auto& capture = stream == Stream::Out ? out_capture_ : err_capture_;
    auto& live = stream == Stream::Out ? out_live_ : err_live_;
    capture.push(chunk);
    live.push(chunk);
    return full_batch(stream, live);
  }
  // The same for a chunk that is the caller's to give: a large one goes out
  // live without a copy.
  std::optional<Batch> push_owned(Stream stream, std::string&& chunk) {
    auto& capture = stream == Stream::Out ? out_capture_ : err_capture_;
    auto& live = stream == Stream::Out ? out_live_ : err_live_;
    capture.push(chunk);
    live.push_owned(std::move(chunk));
    return full_batch(stream, live);
  }

  // When the earlier of the two pending batches is due.
  std::optional<std::chrono::steady_clock::time_point> flush_deadline() const {
    const auto a = out_live_.deadline();
    const auto b = err_live_.deadline();
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
  }

  // Takes both batches, standard output first; `emit` is called for each
  // that holds bytes.
  template <class Emit>
  void flush(Emit&& emit) {
    if (auto chunk = out_live_.take()) emit(Batch{Stream::Out, std::move(*chunk)});
    if (auto chunk = err_live_.take()) emit(Batch{Stream::Err, std::move(*chunk)});
  }

  // The captured text of each stream; the output is spent afterwards.
  std::string finalize_stdout() { return std::move(out_capture_).finalize(); }
  std::string finalize_stderr() { return std::move(err_capture_).finalize(); }

 private:
  static std::optional<Batch> full_batch(Stream stream, LiveCoalescer& live) {
    if (live.size() < kLiveBatchBytes) return std::nullopt;
    return Batch{stream, *live.take()};
  }

  BoundedAccumulator out_capture_;
  BoundedAccumulator err_capture_;
  LiveCoalescer out_live_;
  LiveCoalescer err_live_;
};

}  // namespace moxel::core
