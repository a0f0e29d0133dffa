/*
 * Implements the stream-to-cell attribution. Each reader feeds raw lines to its OutputRouter,
 * which tracks the stream's open cell, batches that cell's lines and reports close barriers; the
 * reader then records those closes in the shared BarrierTable. Under one mutex the table holds
 * per-cell close flags and per-stream end flags, and each change wakes its Notify so that a waiter
 * can retry take_if_complete.
 */
#include "kernel/barrier.h"

#include "util/log.h"
#include "util/utf8.h"

namespace moxel::kernel {

namespace {
constexpr std::string_view kTarget = "moxel::kernel";
// Room for what one wake-up of a reader takes from its pipe (see
// read_lines), so that a batch is not regrown line by line.
constexpr std::size_t kBatchReserve = 40 * 1024;
// Stdout maps to slot 0 and Stderr to slot 1 of ended_.
std::size_t index_of(OutputStream s) { return s == OutputStream::Stdout ? 0 : 1; }
}  // namespace

std::string_view stream_name(OutputStream s) { return s == OutputStream::Stdout ? "stdout" : "stderr"; }

void BarrierTable::close(OutputStream stream, const std::string& cell_id) {
  {
    std::lock_guard lock(mutex_);
    // operator[] creates the cell's entry on its first close.
    auto& flags = cells_[cell_id];
    (stream == OutputStream::Stdout ? flags.stdout_closed : flags.stderr_closed) = true;
  }
  // Waiters are woken after the lock is released.
  notify_.notify_waiters();
}

void BarrierTable::stream_ended(OutputStream stream) {
  {
    std::lock_guard lock(mutex_);
    ended_[index_of(stream)] = true;
  }
  notify_.notify_waiters();
}

bool BarrierTable::take_if_complete(const std::string& cell_id) {
  std::lock_guard lock(mutex_);
  const auto it = cells_.find(cell_id);
  // An ended stream counts as closed for every cell, so a stopped reader does not hold a done
  // back.
  const bool out = ended_[0] || (it != cells_.end() && it->second.stdout_closed);
  const bool err = ended_[1] || (it != cells_.end() && it->second.stderr_closed);
  // Both sides closed gives true even when the cell has no entry, as when both streams have ended.
  if (!out || !err) return false;
  if (it != cells_.end()) cells_.erase(it);
  return true;
}

void BarrierTable::forget(const std::string& cell_id) {
  std::lock_guard lock(mutex_);
  cells_.erase(cell_id);
}

std::optional<BarrierFlags> BarrierTable::flags(const std::string& cell_id) const {
  std::lock_guard lock(mutex_);
  const auto it = cells_.find(cell_id);
  if (it == cells_.end()) return std::nullopt;
  return it->second;
}

std::string clean_line(std::string_view raw, std::size_t max) {
  // Lossy decoding is done only for invalid input, and it may change the length before the cut.
  std::string text = utf8::is_valid(raw) ? std::string(raw) : utf8::decode_lossy(raw);
  if (text.size() > max) {
    // The cut steps back over continuation bytes so that no character is split: with max 5 and
    // "abcdé" (6 bytes), byte 5 is the second byte of é, so the text becomes "abcd".
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

OutputRouter::Routed OutputRouter::on_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // Barriers are checked before the open-cell test, so an open barrier is seen while no cell is
  // open.
  if (raw.starts_with(start_)) {
    // The barrier ends the batch: what came before it belongs to the cell
    // that was open then.
    Routed routed{take_batch(), std::nullopt};
    routed.closed = handle_barrier(raw.substr(start_.size()));
    return routed;
  }
  if (!current_) {
    // The line is cleaned only when debug logging is on for this target.
    if (log::enabled(log::Level::Debug, kTarget)) {
      const std::string line = clean_line(raw, kMaxOutputLine);
      log::event(log::Level::Debug, kTarget, "kernel output outside any open barrier; dropping",
                 {{"stream", std::string(stream_name(stream_))}, {"line", std::string(utf8::trim_end(line))}});
    }
    return {};
  }
  // The first line of a batch fixes the batch's cell and reserves room.
  if (batch_.empty()) {
    batch_cell_ = *current_;
    batch_.reserve(kBatchReserve);
  }
  // Valid lines within the limit are copied as they are; any other line is decoded lossily and
  // cut.
  if (raw.size() <= kMaxOutputLine && utf8::is_valid(raw)) {
    batch_.append(raw);
  } else {
    batch_ += clean_line(raw, kMaxOutputLine);
  }
  batch_ += '\n';
  return {};
}

std::optional<KernelEnvelope> OutputRouter::take_batch() {
  if (batch_.empty()) return std::nullopt;
  std::string data;
  // Swapping leaves batch_ empty, so the next line starts a new batch.
  data.swap(batch_);
  if (stream_ == OutputStream::Stdout) return KernelEnvelope(envelope::Stdout{batch_cell_, std::move(data)});
  return KernelEnvelope(envelope::Stderr{batch_cell_, std::move(data)});
}

std::optional<std::string> OutputRouter::handle_barrier(std::string_view rest) {
  const std::string stream(stream_name(stream_));
  const std::string rest_text = utf8::decode_lossy(rest);
  auto barrier = split_barrier(rest_text);
  // Malformed barriers and unknown ops are logged and ignored; the open cell stays as it was.
  if (!barrier) {
    log::event(log::Level::Debug, kTarget, "malformed barrier", {{"stream", stream}, {"rest", rest_text}});
    return std::nullopt;
  }
  const auto op = barrier_op(barrier->op);
  if (!op) {
    log::event(log::Level::Debug, kTarget, "unknown barrier op", {{"stream", stream}, {"op", barrier->op}});
    return std::nullopt;
  }
  if (*op == BarrierOp::Open) {
    if (current_ && *current_ != barrier->cell_id) {
      log::event(log::Level::Debug, kTarget, "barrier open while another cell active; replacing",
                 {{"stream", stream}, {"previous", *current_}, {"next", barrier->cell_id}});
    }
    // An open replaces any cell still open on this stream.
    current_ = barrier->cell_id;
    return std::nullopt;
  }
  // A close clears the current cell only if it names that cell, but the id is returned either way,
  // so the table still records the close.
  if (current_ && *current_ == barrier->cell_id) current_.reset();
  return std::move(barrier->cell_id);
}

}  // namespace moxel::kernel
