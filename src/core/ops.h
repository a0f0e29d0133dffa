#pragma once
// The operation dispatcher: the daemon's answer to each client operation.
//
// A connection awaits `dispatch` for every decoded operation, so one
// connection's operations are handled one after another; operations of
// different connections run concurrently. The dispatcher answers at once
// with reply events, a journal subscription, or nothing; long work (a cell
// run, an agent run) goes to a task of its own, and what it causes reaches
// every client through the session's journal and live broadcasts.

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

namespace moxel::core::ops {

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
  transport::proto::event::Subscribed subscribed;  // `replayed` is set by `finish`
  broadcast::Receiver<Published<fs::Entry>> receiver;
  std::vector<transport::proto::Event> open_questions;

  transport::proto::Event finish();
  static transport::proto::Event replay_failed(const Error& error);
};

using OpReply = std::variant<std::vector<transport::proto::Event>, Subscription>;

// An answer that comes after `dispatch` has returned, for the connection
// whose operation it answers: a cell that could not run (its kernel is
// gone) or whose end could not be journalled. Called from any thread; the
// event is dropped when the connection has gone.
using LateReply = std::function<void(transport::proto::Event)>;

// Handles one operation; never fails (failures become `error` events).
boost::asio::awaitable<OpReply> dispatch(SessionHandle session, transport::proto::Op op, LateReply late = {});

// The reply to `subscribe`: replay after `from` (all when absent).
OpReply subscribe(const SessionHandle& session, const std::optional<std::string>& from);

// The given id unchanged (even when empty), else a new ULID.
std::string cell_id_or_new(const std::optional<std::string>& cell_id);

}  // namespace moxel::core::ops
