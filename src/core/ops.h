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

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/session.h"
#include "transport/proto.h"

namespace moxel::core::ops {

// A successful `subscribe`: the replay, its closing `subscribed`, the
// receiver taken before the journal was read, and the questions still open,
// sent again after `subscribed` so they can be answered from here.
struct Subscription {
  std::vector<transport::proto::Event> replay;
  transport::proto::Event subscribed;
  broadcast::Receiver<Published<fs::Entry>> receiver;
  // Ids of the replay's last entries: the receiver may deliver them again
  // (appended while the file was read), and they must not reach the client
  // twice.
  std::unordered_set<std::string> replayed_ids;
  std::vector<transport::proto::Event> open_questions;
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
