#include "transport/http.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>

#include "fs/token.h"
#include "util/os_error.h"
#include "transport/ws.h"
#include "util/log.h"
#include "util/utf8.h"

namespace moxel::embedded {
extern const std::string_view web_index_html;
extern const std::string_view web_app_js;
extern const std::string_view web_style_css;
extern const std::string_view web_marked_js;
extern const std::string_view web_highlight_js;
extern const std::string_view web_highlight_css;
extern const std::string_view web_token_html;
}  // namespace moxel::embedded

namespace moxel::transport::tcp {

namespace net = boost::asio;
using Socket = net::ip::tcp::socket;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "moxel::transport";
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 16384;
constexpr auto kHeadDeadline = 10s;
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "application/javascript; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";

// Built on first use: the embedded bodies are defined in other files, whose
// static initialisation may not have run yet at ours.
const std::array<StaticAsset, 7>& routes() {
  static const std::array<StaticAsset, 7> table = {{
      {"/", embedded::web_index_html, kHtml},
      {"/index.html", embedded::web_index_html, kHtml},
      {"/app.js", embedded::web_app_js, kJavaScript},
      {"/style.css", embedded::web_style_css, kCss},
      {"/vendor/marked.min.js", embedded::web_marked_js, kJavaScript},
      {"/vendor/highlight.min.js", embedded::web_highlight_js, kJavaScript},
      {"/vendor/highlight.css", embedded::web_highlight_css, kCss},
  }};
  return table;
}

// Socket failures carry the OS text and number like every other I/O error.
Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error(ec.value());
  return Error(ec.message());
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the first header of that name (ASCII case ignored).
const std::string* find_header(const HttpRequest& request, std::string_view name) {
  for (const auto& [n, v] : request.headers) {
    if (equals_ignoring_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

std::size_t first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8::valid_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return s.size();
}

// Reads until the end of the head and returns the head without it.
net::awaitable<Result<std::string>> read_head(Socket& socket) {
  std::string buf;
  buf.reserve(kReadChunk);
  for (;;) {
    if (buf.size() > kHeadLimit) co_return fail("request head too large");
    const std::size_t old = buf.size();
    buf.resize(old + kReadChunk);
    const auto [ec, n] =
        co_await socket.async_read_some(net::buffer(buf.data() + old, kReadChunk), net::as_tuple(net::use_awaitable));
    buf.resize(old + n);
    if (ec == net::error::eof) co_return fail("connection closed before request");
    if (ec) co_return fail(io_error(ec).context("read request head"));
    // The terminator may straddle the previous read.
    const auto end = buf.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end != std::string::npos) {
      buf.resize(end);
      co_return buf;
    }
  }
}

net::awaitable<Result<HttpRequest>> read_request(Socket& socket) {
  auto head = co_await read_head(socket);
  if (!head) co_return fail(std::move(head.error()));
  if (const auto bad = first_invalid_utf8(*head); bad != head->size()) {
    co_return fail(Error(fmt::format("invalid utf-8 sequence at byte {}", bad)).context("non-utf8 request head"));
  }
  co_return parse_request(*head);
}

// Reading and parsing the head share one deadline, so a client that sends
// a byte now and then cannot keep the connection for ever.
net::awaitable<Result<HttpRequest>> read_request_within_deadline(Socket& socket) {
  net::steady_timer deadline(co_await net::this_coro::executor, kHeadDeadline);
  // Neither side throws, so whichever finishes first decides (the `||`
  // operator waits for the first success).
  auto race = read_request(socket) || deadline.async_wait(net::as_tuple(net::use_awaitable));
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return fail("timed out reading request head");
  co_return std::move(std::get<0>(first));
}

// A built-in body that browsers must not keep: the page's answer depends on
// the token in its address.
net::awaitable<Result<void>> write_static(Socket& socket, std::string_view status, std::string_view content_type,
                                          std::string_view body) {
  const std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: "
      "close\r\n\r\n",
      status, content_type, body.size());
  // Head and body in one gathered write, so they leave together.
  const std::array<net::const_buffer, 2> parts = {net::buffer(head), net::buffer(body)};
  const auto [ec, n] = co_await net::async_write(socket, parts, net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(io_error(ec).context("write static"));
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  co_return Result<void>{};
}

// The target without its query.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The target as logged: the value of a `token` parameter left out.
std::string loggable_target(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, query + 1));
  std::string_view rest = target.substr(query + 1);
  for (bool first = true; ; first = false) {
    const auto amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    if (!first) out += '&';
    out += param.starts_with("token=") ? std::string_view("token=[redacted]") : param;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The page may be asked for with a query: its address carries the token.
bool is_page(std::string_view path) { return path == "/" || path == "/index.html"; }

// "http://" + a loopback host + ":" + the port this server listens on. The
// address it listens on counts too: bound to 127.0.0.2, its own page has
// that origin, and no other server can serve a page there.
bool is_own_origin(std::string_view origin, const net::ip::tcp::endpoint& local) {
  const auto address = local.address();
  const std::string bound = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  for (const std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost"),
                                      std::string_view("[::1]"), std::string_view(bound)}) {
    if (origin == fmt::format("http://{}:{}", host, local.port())) return true;
  }
  return false;
}

}  // namespace

Result<HttpRequest> parse_request(std::string_view head) {
  HttpRequest request;
  bool first = true;
  for (;;) {
    const auto crlf = head.find("\r\n");
    const std::string_view line = head.substr(0, crlf);
    if (first) {
      const auto words = utf8::split_white_space(line);
      if (words.empty()) return fail("missing method");
      if (words.size() < 2) return fail("missing target");
      request.method = words[0];
      request.target = words[1];
      first = false;
    } else if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return fail(fmt::format("bad header: {}", line));
      request.headers.emplace_back(utf8::trim(line.substr(0, colon)), utf8::trim(line.substr(colon + 1)));
    }
    if (crlf == std::string_view::npos) break;
    head.remove_prefix(crlf + 2);
  }
  return request;
}

std::span<const StaticAsset> static_routes() { return routes(); }

std::optional<std::string> target_token(std::string_view target) {
  const auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  const auto params = url->params();
  const auto it = params.find("token");
  if (it == params.end() || !(*it).has_value) return std::nullopt;
  return std::string((*it).value);
}

namespace {

// Whether the target's query carries the daemon's token.
bool has_token(std::string_view target, std::string_view token) {
  const auto given = target_token(target);
  return given && fs::access_token_matches(*given, token);
}

}  // namespace

std::string ws_accept_key(std::string_view key) {
  const std::string input = std::string(key) + std::string(kWebSocketGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr);
  // Base64 of 20 bytes: 28 characters and the terminating NUL.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int len = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(len));
}

net::awaitable<Result<void>> write_text_response(Socket& socket, std::uint16_t status, std::string_view reason,
                                                 std::string_view body) {
  const std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      status, reason, body.size());
  const std::array<net::const_buffer, 2> parts = {net::buffer(head), net::buffer(body)};
  const auto [ec, n] = co_await net::async_write(socket, parts, net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(io_error(ec));
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_send, ignored);
  co_return Result<void>{};
}

net::awaitable<Result<void>> upgrade_websocket(Socket socket, HttpRequest request, core::SessionHandle session,
                                               std::string token, Dispatch dispatch) {
  const std::string* key = find_header(request, "sec-websocket-key");
  if (key == nullptr) {
    log::event(log::Level::Warn, kTarget, "ws upgrade missing Sec-WebSocket-Key");
    co_return co_await write_text_response(socket, 400, "Bad Request", "missing Sec-WebSocket-Key");
  }
  // A page of another site must not reach the session through the browser;
  // clients that send no Origin at all are not browsers and may.
  if (const std::string* origin = find_header(request, "origin")) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec || !is_own_origin(*origin, local)) {
      log::event(log::Level::Warn, kTarget, "ws upgrade refused for a foreign origin", {log::text("origin", *origin)});
      co_return co_await write_text_response(socket, 403, "Forbidden", "origin not allowed");
    }
  }
  // Any local user can reach this port; only the daemon's own user can read
  // the token.
  if (!has_token(request.target, token)) {
    log::event(log::Level::Warn, kTarget, "ws upgrade refused without a valid token");
    co_return co_await write_text_response(socket, 403, "Forbidden", "missing or invalid token");
  }
  const std::string reply = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      ws_accept_key(*key));
  const auto [ec, n] = co_await net::async_write(socket, net::buffer(reply), net::as_tuple(net::use_awaitable));
  if (ec) co_return fail(io_error(ec).context("write ws upgrade response"));
  co_return co_await ws::serve_upgraded(std::move(socket), std::move(session), std::move(dispatch));
}

net::awaitable<Result<void>> handle_connection(Socket socket, core::SessionHandle session, std::string token,
                                               Dispatch dispatch) {
  auto request = co_await read_request_within_deadline(socket);
  if (!request) co_return fail(std::move(request.error()));
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::event(log::Level::Debug, kTarget, "http request",
               {{"method", request->method}, {"target", loggable_target(request->target)}});
  }
  if (request->method != "GET") {
    co_return co_await write_text_response(socket, 405, "Method Not Allowed", "only GET supported");
  }
  const std::string_view path = target_path(request->target);
  if (path == "/ws") {
    co_return co_await upgrade_websocket(std::move(socket), std::move(*request), std::move(session),
                                         std::move(token), std::move(dispatch));
  }
  for (const StaticAsset& asset : routes()) {
    if (asset.path == request->target || (is_page(path) && asset.path == path)) {
      // A browser script cannot see why its WebSocket was refused: without
      // the token, the page itself says what is missing.
      if (is_page(path) && !has_token(request->target, token)) {
        log::event(log::Level::Warn, kTarget, "page refused without a valid token");
        co_return co_await write_static(socket, "403 Forbidden", kHtml, embedded::web_token_html);
      }
      co_return co_await write_static(socket, "200 OK", asset.content_type, asset.body);
    }
  }
  co_return co_await write_text_response(socket, 404, "Not Found", "not found");
}

net::awaitable<void> tcp_client_task(Socket socket, core::SessionHandle session, std::string token,
                                     Dispatch dispatch) {
  const auto result =
      co_await handle_connection(std::move(socket), std::move(session), std::move(token), std::move(dispatch));
  if (!result) {
    log::event(log::Level::Warn, kTarget, "tcp task ended with error", {{"error", result.error().message()}});
  }
}

}  // namespace moxel::transport::tcp
