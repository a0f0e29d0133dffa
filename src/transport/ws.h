#pragma once
// The WebSocket session of one client connection, the same over the
// workspace's Unix socket and over the HTTP server's `/ws`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/session_fwd.h"
#include "transport/op_reply.h"
#include "util/error.h"

namespace moxel::transport::ws {

// Each client operation is handed to `dispatch`, one at a time, and its
// reply sent back; the journal and live events come from `session`.

// A TCP connection whose 101 reply has been written: serves it as an
// already-accepted WebSocket until the session ends. Fails only when a reply
// to a client's frame cannot be sent.
boost::asio::awaitable<Result<void>> serve_upgraded(boost::asio::ip::tcp::socket socket, core::SessionHandle session,
                                                    Dispatch dispatch);

// A connection accepted on the Unix socket: the opening handshake, then the
// session; failures are logged, not returned.
boost::asio::awaitable<void> uds_client_task(boost::asio::local::stream_protocol::socket socket,
                                             core::SessionHandle session, Dispatch dispatch);

}  // namespace moxel::transport::ws
