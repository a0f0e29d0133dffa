#include "core/capture.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.h"

namespace moxel::core {

void LiveCoalescer::push(std::string_view chunk) {
  if (pending_.empty()) deadline_ = Clock::now() + kLiveBatchDelay;
  pending_.append(chunk);
}

void LiveCoalescer::push_owned(std::string&& chunk) {
  if (!pending_.empty()) return push(std::string_view(chunk));
  deadline_ = Clock::now() + kLiveBatchDelay;
  pending_ = std::move(chunk);
}

std::optional<std::string> LiveCoalescer::take() {
  if (pending_.empty()) return std::nullopt;
  deadline_.reset();
  return std::exchange(pending_, std::string());
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void BoundedAccumulator::push(std::string_view chunk) {
  // The head takes bytes only until the first byte has gone past it.
  if (tail_.empty() && elided_bytes_ == 0) {
    const std::size_t room = half() > head_.size() ? half() - head_.size() : 0;
    if (chunk.size() <= room) {
      head_.append(chunk);
      return;
    }
    std::size_t split = room;
    while (split > 0 && is_continuation(chunk[split])) --split;
    head_.append(chunk.substr(0, split));
    chunk.remove_prefix(split);
  }

  // The bytes that would be evicted from the front of the tail once the
  // chunk is in are counted and dropped in bulk: the oldest of the tail
  // first, then the front of the chunk, which is never stored.
  bool evicted = false;
  if (const std::size_t total = tail_.size() + chunk.size(); total > half()) {
    std::size_t excess = total - half();
    const auto from_tail = static_cast<std::ptrdiff_t>(std::min(excess, tail_.size()));
    elided_lines_ += static_cast<std::uint64_t>(std::count(tail_.begin(), tail_.begin() + from_tail, '\n'));
    tail_.erase(tail_.begin(), tail_.begin() + from_tail);
    excess -= static_cast<std::size_t>(from_tail);
    const auto dropped = chunk.substr(0, excess);
    elided_lines_ += static_cast<std::uint64_t>(std::count(dropped.begin(), dropped.end(), '\n'));
    chunk.remove_prefix(excess);
    elided_bytes_ += total - half();
    evicted = true;
  }
  tail_.insert(tail_.end(), chunk.begin(), chunk.end());
  // Once bytes were dropped, the tail starts at a line start, so the record
  // never begins with half a line (or half a character).
  if (evicted && !tail_.empty()) {
    const auto nl = std::find(tail_.begin(), tail_.end(), '\n');
    if (nl == tail_.end()) {
      elided_bytes_ += tail_.size();
      tail_.clear();
    } else {
      const auto n = static_cast<std::size_t>(nl - tail_.begin()) + 1;
      elided_bytes_ += n;
      ++elided_lines_;
      tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
}

std::string BoundedAccumulator::finalize() && {
  std::string out = std::move(head_);
  if (elided_bytes_ != 0) {
    if (out.empty() || out.back() != '\n') out += '\n';
    out += fmt::format("[\u2026 {} bytes / {} lines elided \u2026]\n", elided_bytes_, elided_lines_);
  }
  if (!tail_.empty()) {
    const std::string tail(tail_.begin(), tail_.end());
    out += utf8::is_valid(tail) ? tail : utf8::decode_lossy(tail);
  }
  return out;
}

}  // namespace moxel::core
