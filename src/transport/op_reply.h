#pragma once
// What a connection gets back for each operation it passes on: reply
// events, a journal subscription to replay and follow, and later answers.
// The daemon's dispatcher produces these; the WebSocket session consumes
// them and reaches the dispatcher only through a `Dispatch` it is given.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/session.h"
#include "fs/journal.h"
#include "transport/proto.h"

namespace moxel::transport {

// The entries a subscription replays, read from the journal one at a time
// as they are sent: a replay holds one entry, whatever the journal's size.
class Replay {
 public:
  explicit Replay(fs::JournalReader reader) : reader_(std::move(reader)) {}

  // The next entry to send, or none at the end; fails when the journal
  // cannot be read on.
  Result<std::optional<fs::Entry>> next();
  // Entries given so far.
  std::size_t count() const { return count_; }
  // Ids of the last entries given: the subscription's receiver may deliver
  // them again (appended while the file was opened), and they must not
  // reach the client twice.
  std::unordered_set<std::string> take_recent_ids();

 private:
  fs::JournalReader reader_;
  std::size_t count_ = 0;
  std::deque<std::string> recent_;
};

// A successful `subscribe`: the replay, the receiver taken before the
// journal was opened, and the questions still open, sent again after
// `subscribed` so they can be answered from here. Once the replay is sent,
// `finish` gives the closing `subscribed`; when the journal cannot be read
// on, `replay_failed` gives the error that replaces it (and the receiver is
// dropped).
struct Subscription {
  Replay replay;
  proto::event::Subscribed subscribed;  // `replayed` is set by `finish`
  broadcast::Receiver<core::Published<fs::Entry>> receiver;
  std::vector<proto::Event> open_questions;

  proto::Event finish();
  static proto::Event replay_failed(const Error& error);
};

using OpReply = std::variant<std::vector<proto::Event>, Subscription>;

// An answer that comes after the dispatcher has returned, for the
// connection whose operation it answers: a cell that could not run (its
// kernel is gone) or whose end could not be journalled. Called from any
// thread; the event is dropped when the connection has gone.
using LateReply = std::function<void(proto::Event)>;

// The daemon's answer to one operation of a connection; never fails
// (failures become `error` events).
using Dispatch = std::function<boost::asio::awaitable<OpReply>(proto::Op, LateReply)>;

}  // namespace moxel::transport
