#include "kernel/barrier.h"

#include "util/log.h"
#include "util/utf8.h"

namespace moxel::kernel {

namespace {
constexpr std::string_view kTarget = "moxel::kernel";
std::size_t index_of(OutputStream s) { return s == OutputStream::Stdout ? 0 : 1; }
}  // namespace

std::string_view stream_name(OutputStream s) { return s == OutputStream::Stdout ? "stdout" : "stderr"; }

void BarrierTable::close(OutputStream stream, const std::string& cell_id) {
  {
    std::lock_guard lock(mutex_);
    auto& flags = cells_[cell_id];
    (stream == OutputStream::Stdout ? flags.stdout_closed : flags.stderr_closed) = true;
  }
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
  const bool out = ended_[0] || (it != cells_.end() && it->second.stdout_closed);
  const bool err = ended_[1] || (it != cells_.end() && it->second.stderr_closed);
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
  std::string text = utf8::is_valid(raw) ? std::string(raw) : utf8::decode_lossy(raw);
  if (text.size() > max) {
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::optional<KernelEnvelope> OutputRouter::on_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (raw.starts_with(start_)) {
    handle_barrier(raw.substr(start_.size()));
    return std::nullopt;
  }
  std::string line = clean_line(raw, kMaxOutputLine);
  if (!current_) {
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::event(log::Level::Debug, kTarget, "kernel output outside any open barrier; dropping",
                 {{"stream", std::string(stream_name(stream_))}, {"line", std::string(utf8::trim_end(line))}});
    }
    return std::nullopt;
  }
  line += '\n';
  if (stream_ == OutputStream::Stdout) return KernelEnvelope(envelope::Stdout{*current_, std::move(line)});
  return KernelEnvelope(envelope::Stderr{*current_, std::move(line)});
}

void OutputRouter::handle_barrier(std::string_view rest) {
  const std::string stream(stream_name(stream_));
  const std::string rest_text = utf8::decode_lossy(rest);
  auto barrier = split_barrier(rest_text);
  if (!barrier) {
    log::event(log::Level::Debug, kTarget, "malformed barrier", {{"stream", stream}, {"rest", rest_text}});
    return;
  }
  const auto op = barrier_op(barrier->op);
  if (!op) {
    log::event(log::Level::Debug, kTarget, "unknown barrier op", {{"stream", stream}, {"op", barrier->op}});
    return;
  }
  if (*op == BarrierOp::Open) {
    if (current_ && *current_ != barrier->cell_id) {
      log::event(log::Level::Debug, kTarget, "barrier open while another cell active; replacing",
                 {{"stream", stream}, {"previous", *current_}, {"next", barrier->cell_id}});
    }
    current_ = barrier->cell_id;
    return;
  }
  if (current_ && *current_ == barrier->cell_id) current_.reset();
  table_.close(stream_, barrier->cell_id);
}

}  // namespace moxel::kernel
