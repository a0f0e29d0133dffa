#include "transport/op_reply.h"

#include <fmt/format.h>

#include "util/log.h"

namespace moxel::transport {

namespace {

constexpr std::string_view kTarget = "moxel::core";
// How many of the replay's last ids a subscription remembers: every entry the
// receiver can deliver that the replay holds too was appended just before
// the journal was opened, so it is among the replay's last, and the receiver
// holds at most 1024.
constexpr std::size_t kRememberedReplayIds = 2 * core::Session::kBroadcastCapacity;

}  // namespace

Result<std::optional<fs::Entry>> Replay::next() {
  auto entry = reader_.next();
  if (!entry || !*entry) return entry;
  ++count_;
  recent_.push_back((*entry)->id);
  if (recent_.size() > kRememberedReplayIds) recent_.pop_front();
  return entry;
}

std::unordered_set<std::string> Replay::take_recent_ids() {
  std::unordered_set<std::string> ids(std::make_move_iterator(recent_.begin()), std::make_move_iterator(recent_.end()));
  recent_.clear();
  return ids;
}

proto::Event Subscription::finish() {
  subscribed.replayed = replay.count();
  log::event(log::Level::Debug, kTarget, "subscribed", {{"replayed", std::to_string(subscribed.replayed)}});
  return subscribed;
}

proto::Event Subscription::replay_failed(const Error& error) {
  log::event(log::Level::Warn, kTarget, "subscribe: read journal failed", {{"error", error.chain_text()}});
  return proto::event::Error{fmt::format("failed to read session journal: {}", error.message()), "subscribe"};
}

}  // namespace moxel::transport
