#pragma once
// The daemon's loopback HTTP/1.1 server: exactly one request per connection.
//
// A connection either fetches one of the static files built into the binary
// (the web viewer and the libraries it loads) or upgrades `/ws` to a
// WebSocket and then carries a client session. GET is the only method;
// there is no keep-alive, every reply ends with "Connection: close" and a
// shutdown of the sending side.
//
// Every local user can reach the port, so a session is opened only for a
// client that shows the daemon's access token (fs/token.h) as the `token`
// query parameter of `/ws?token=...`. The page, too, is served only with
// the token in its query (the address the daemon logs for it carries it,
// and the page's script passes it on to its WebSocket); without it, the
// answer is a 403 page that says where the token is and asks for it. The
// other static files hold nothing of the session and are served to anyone.
//
// The request head is read in chunks of at most 1024 bytes and must end
// (CR LF CR LF) before the buffer holds more than 16384 bytes; reading and
// parsing it share one 10-second deadline, so an idle or trickling client
// cannot hold a connection open. Bytes after the head are dropped.
//
// Only the daemon run and the tests include this header (it pulls in Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/session_fwd.h"
#include "transport/op_reply.h"
#include "util/error.h"

namespace moxel::transport::tcp {

// ---- Requests -------------------------------------------------------------

// A parsed request head. The target is exactly as sent, query included;
// headers keep their arrival order, the case of their names and duplicates.
struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Parses a head given without its closing empty line. Lines end at CR LF
// only; the request line gives the method and the target (the version is
// not checked); each header is "name: value", both trimmed.
Result<HttpRequest> parse_request(std::string_view head);

// ---- Static files ---------------------------------------------------------

// One row of the route table, matched exactly against the request target
// (the page's two rows against the target's path, query aside).
struct StaticAsset {
  std::string_view path;
  std::string_view body;
  std::string_view content_type;
};

// The seven routes, in the order they are searched.
std::span<const StaticAsset> static_routes();

// ---- Replies --------------------------------------------------------------

// Writes a plain-text reply and shuts the sending side down (a failed
// shutdown is ignored). A failed write is returned as it is.
boost::asio::awaitable<Result<void>> write_text_response(boost::asio::ip::tcp::socket& socket, std::uint16_t status,
                                                         std::string_view reason, std::string_view body);

// The Sec-WebSocket-Accept value for a client's key (RFC 6455): base64 of
// the SHA-1 of the key and the protocol's fixed GUID. The key is not checked.
std::string ws_accept_key(std::string_view key);

// ---- Connections ----------------------------------------------------------

// The value of the `token` parameter of a request target's query, decoded;
// none without one, or when the target does not parse.
std::optional<std::string> target_token(std::string_view target);

// Answers a request for `/ws`: refuses it without a key (400), from a page
// of another site (403) or without the daemon's access token `token` (403),
// else writes the 101 reply and runs the WebSocket session on the socket
// until it ends, its operations answered by `dispatch`.
boost::asio::awaitable<Result<void>> upgrade_websocket(boost::asio::ip::tcp::socket socket, HttpRequest request,
                                                       core::SessionHandle session, std::string token,
                                                       Dispatch dispatch);

// Serves the one request of an accepted connection. Replies that were
// written (405, 404, 400, 403, static files) count as success; the errors
// are those of reading the head, of writing, and of the session.
boost::asio::awaitable<Result<void>> handle_connection(boost::asio::ip::tcp::socket socket,
                                                       core::SessionHandle session, std::string token,
                                                       Dispatch dispatch);

// The task spawned for each accepted TCP connection (inside the caller's
// `client` span): runs handle_connection and logs its failure.
boost::asio::awaitable<void> tcp_client_task(boost::asio::ip::tcp::socket socket, core::SessionHandle session,
                                             std::string token, Dispatch dispatch);

}  // namespace moxel::transport::tcp
