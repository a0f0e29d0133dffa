/*
 * Connects to a daemon over a Unix or a TCP socket and hands the connected descriptor to one
 * generic stream socket, so a single Beast WebSocket stream type, kept in `Impl`, serves both.
 * `open` performs the handshake and builds the `Connection`; `send_text_frame`, `read`, `close`
 * and `shut` then all act on that one stream. `read` sorts each completion into an `Incoming`
 * kind, so callers can tell text from a normal close, a dropped link or a real error.
 */
#include "tui/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <fmt/format.h>

#include "transport/proto.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::tui::client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// 64 << 20 is 67,108,864 bytes, the largest message `read` accepts; a longer one ends the read
// with an error.
constexpr std::size_t kMaxMessage = 64u << 20;
// The opening handshake's limit.
constexpr auto kHandshakeWithin = std::chrono::seconds(5);
// The closing handshake's: the client is leaving, and a daemon that does not
// answer (frozen, or busy stopping) must not keep it.
constexpr auto kCloseWithin = std::chrono::seconds(1);

using Socket = net::generic::stream_protocol::socket;

net::ip::address ip_of(const SocketAddr& a) {
  if (!a.v6) return net::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]});
  net::ip::address_v6::bytes_type bytes;
  std::copy(a.ip.begin(), a.ip.end(), bytes.begin());
  return net::ip::address_v6(bytes);
}

// Rewraps the Boost error's numeric value as a system-category `std::error_code`, the form
// `os_error` takes.
Error sys_error(const boost::system::error_code& ec) { return os_error(std::error_code(ec.value(), std::system_category())); }

}  // namespace

// Keeps the Beast stream type out of the header; every method after `open` reaches the socket
// through this one member.
struct Connection::Impl {
  explicit Impl(Socket socket) : ws(std::move(socket)) {}
  websocket::stream<Socket> ws;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

net::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(net::any_io_executor executor,
                                                                    const spawn::DaemonEndpoint& endpoint) {
  std::optional<Socket> socket;
  std::string host;
  std::string target;
  std::string_view handshake_context;
  // Each branch connects a concrete socket, moves its descriptor into the generic socket, and
  // picks the Host and target that the handshake below sends.
  if (const auto* uds = std::get_if<spawn::UdsEndpoint>(&endpoint)) {
    net::local::stream_protocol::socket s(executor);
    auto [ec] = co_await s.async_connect(net::local::stream_protocol::endpoint(uds->path.string()),
                                         net::as_tuple(net::use_awaitable));
    if (ec) co_return fail(sys_error(ec).context(fmt::format("connect uds {}", utf8::decode_lossy(uds->path.native()))));
    // `release` gives up ownership of the descriptor, so destroying `s` at the end of the branch
    // does not close it.
    socket.emplace(executor, net::generic::stream_protocol(AF_UNIX, 0), s.release());
    host = "localhost";
    target = "/";
    handshake_context = "ws handshake (uds)";
  } else {
    const auto& tcp = std::get<spawn::TcpEndpoint>(endpoint);
    net::ip::tcp::socket s(executor);
    auto [ec] = co_await s.async_connect(net::ip::tcp::endpoint(ip_of(tcp.addr), tcp.addr.port),
                                         net::as_tuple(net::use_awaitable));
    if (ec) {
      co_return fail(sys_error(ec).context(
          fmt::format("connect tcp {} — is `moxel daemon` running?", tcp.addr.to_string())));
    }
    // The family and protocol must match the descriptor's real ones, because the generic socket
    // takes its protocol from them.
    const int family = tcp.addr.v6 ? AF_INET6 : AF_INET;
    socket.emplace(executor, net::generic::stream_protocol(family, IPPROTO_TCP), s.release());
    host = tcp.addr.to_string();
    target = "/ws";
    // Percent-encodes every character that is not unreserved, e.g. a token "a b&c" becomes
    // "a%20b%26c", so it cannot break the query.
    if (!tcp.token.empty()) target += "?token=" + boost::urls::encode(tcp.token, boost::urls::unreserved_chars);
    handshake_context = "ws handshake (tcp)";
  }
  auto impl = std::make_unique<Impl>(std::move(*socket));
  impl->ws.read_message_max(kMaxMessage);
  // Bounds the opening and the closing handshake; an idle connection is fine.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeWithin;
  // With no idle timeout and no pings, a quiet connection stays open indefinitely.
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl->ws.set_option(limits);
  auto [ec] = co_await impl->ws.async_handshake(host, target, net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context(std::string(handshake_context)));
  // Marks every frame written from now on as text.
  impl->ws.text(true);
  co_return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// `text` is a by-value coroutine parameter, so it lives in the coroutine frame and the buffer
// stays valid across the await.
net::awaitable<Result<void>> Connection::send_text_frame(std::string text) {
  auto [ec, n] = co_await impl_->ws.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context("ws send"));
  co_return Result<void>{};
}

net::awaitable<Incoming> Connection::read() {
  // A fresh buffer each call, so one call returns exactly one whole message.
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
  if (ec) {
    // The daemon sent a close frame.
    if (ec == websocket::error::closed) co_return Incoming{Incoming::Kind::Closed, {}};
    // These are the ways a read ends when the link drops, when `shut` closes the socket, or when
    // the close timer expires; all of them count as the end of the stream, not as a failure.
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == beast::error::timeout ||
        ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
      co_return Incoming{Incoming::Kind::Eof, {}};
    }
    co_return Incoming{Incoming::Kind::Error, ec.message()};
  }
  // A binary frame is reported with its payload discarded.
  if (!impl_->ws.got_text()) co_return Incoming{Incoming::Kind::Other, {}};
  co_return Incoming{Incoming::Kind::Text, beast::buffers_to_string(buffer.data())};
}

net::awaitable<Result<void>> Connection::close() {
  // When it runs out, the socket is closed, which also ends a read still
  // outstanding.
  websocket::stream_base::timeout limits{};
  // Beast uses `handshake_timeout` for the closing handshake as well, so replacing 5 s with 1 s
  // here limits only the close.
  limits.handshake_timeout = kCloseWithin;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  impl_->ws.set_option(limits);
  // `close_code::none` sends a close frame with no code and no reason.
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::none, net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(Error(ec.message()).context("ws close"));
  co_return Result<void>{};
}

void Connection::shut() {
  boost::system::error_code ignored;
  // Errors are ignored because the socket may already be closed; closing it cancels any
  // outstanding read.
  impl_->ws.next_layer().shutdown(Socket::shutdown_both, ignored);
  impl_->ws.next_layer().close(ignored);
}

net::awaitable<Result<void>> send_op(Connection& conn, const transport::proto::Op& op) {
  co_return co_await conn.send_text_frame(transport::proto::serialize(op));
}

}  // namespace moxel::tui::client
