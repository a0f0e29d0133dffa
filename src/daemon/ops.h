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

#include <optional>
#include <string>

#include "core/session.h"
#include "transport/op_reply.h"
#include "transport/proto.h"

namespace moxel::core::ops {

// What a connection consumes, named here as the dispatcher's own.
using Replay = transport::Replay;
using Subscription = transport::Subscription;
using OpReply = transport::OpReply;
using LateReply = transport::LateReply;

// Handles one operation; never fails (failures become `error` events).
boost::asio::awaitable<OpReply> dispatch(SessionHandle session, transport::proto::Op op, LateReply late = {});

// The reply to `subscribe`: replay after `from` (all when absent).
OpReply subscribe(const SessionHandle& session, const std::optional<std::string>& from);

// The given id unchanged (even when empty), else a new ULID.
std::string cell_id_or_new(const std::optional<std::string>& cell_id);

}  // namespace moxel::core::ops
