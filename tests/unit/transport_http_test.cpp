// The loopback HTTP server, driven over real TCP connections by a raw client
// that sends exact bytes and compares the exact bytes that come back.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "daemon/ops.h"
#include "support/test_session.h"
#include "transport/http.h"
#include "util/child_process.h"

namespace moxel::transport::tcp {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// A raw blocking client. Reads give up after a minute so that a server that
// never closes fails the test instead of hanging it.
class RawClient {
 public:
  // Opens a socket of the server's address family; a failed connect is only recorded, so callers
  // check connected() before relying on the client.
  explicit RawClient(const net::ip::tcp::endpoint& server)
      : fd_(::socket(server.protocol().family(), SOCK_STREAM, 0)) {
    // With this receive timeout a recv that waits 60 s returns an error, which read_to_end treats
    // as the end of the reply.
    const timeval limit{60, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // No-delay sends each small write at once, so the test that sends one byte at a time really
    // reaches the server in small pieces.
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected_ = ::connect(fd_.get(), server.data(), static_cast<socklen_t>(server.size())) == 0;
  }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE;
      // on any failure the remaining bytes are dropped without notice.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A half-close: the server sees the end of the request stream while the reply can still be read.
  void close_sending() { ::shutdown(fd_.get(), SHUT_WR); }

  // Everything the server sends until it closes (a reset ends it too).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      // Zero means the server closed; a negative result covers a reset and the receive timeout
      // alike, and whatever arrived so far is returned.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

// The daemon's access token in these tests.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own io_context run by two threads, an acceptor listening on a system-chosen
// port of the given address, and a real session over a fresh workspace; connections are then
// served one at a time through serve_one.
class HttpServerTest : public ::testing::Test {
 protected:
  // Each setup step runs only if the previous one succeeded; on a failure listening_ stays false
  // and server_ keeps its default endpoint, so port_ is 0. Binding port 0 lets the system pick a
  // free port, read back through local_endpoint.
  explicit HttpServerTest(const net::ip::address& address = net::ip::address_v4::loopback())
      : work_(net::make_work_guard(ctx_)),
        acceptor_(ctx_),
        session_(testing::make_session(workspace_, ctx_.get_executor())) {
    boost::system::error_code ec;
    acceptor_.open(address.is_v6() ? net::ip::tcp::v6() : net::ip::tcp::v4(), ec);
    if (!ec) acceptor_.bind({address, 0}, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) server_ = acceptor_.local_endpoint(ec);
    listening_ = !ec;
    port_ = server_.port();
    // The threads start last, once the acceptor and the session exist; work_ keeps run() from
    // returning while nothing is queued.
    for (auto& t : threads_) t = std::thread([this] { ctx_.run(); });
  }

  ~HttpServerTest() override {
    // Dropping the guard alone would leave run() waiting on any pending accept or connection, so
    // stop() is also needed before the joins can finish.
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // Accepts the next connection and serves it with handle_connection, on a
  // strand as the daemon does: its `||` races need one.
  std::future<Result<void>> serve_one() {
    // The coroutine captures this, so its future must settle before the fixture is destroyed;
    // every test waits on it with a 60 s bound.
    return net::co_spawn(
        net::make_strand(ctx_),
        [this]() -> net::awaitable<Result<void>> {
          auto socket = co_await acceptor_.async_accept(net::use_awaitable);
          // The closure holds its own copy of the session handle, so it stays usable for as long
          // as the connection keeps the closure.
          Dispatch dispatch = [session = session_](proto::Op op, LateReply late) {
            return core::ops::dispatch(session, std::move(op), std::move(late));
          };
          co_return co_await handle_connection(std::move(socket), session_, std::string(kToken),
                                               std::move(dispatch));
        },
        net::use_future);
  }

  struct Exchange {
    std::string reply;
    Result<void> result;
  };

  // Sends the bytes as one request and collects the whole reply and the
  // connection's result. The client then ends its side, which also ends the
  // session of an upgraded connection.
  Exchange exchange(std::string_view request) {
    // The accept is queued first; connecting before it runs would still work because the acceptor
    // is already listening.
    auto served = serve_one();
    RawClient client(server_);
    EXPECT_TRUE(client.connected());
    client.send(request);
    client.close_sending();
    Exchange out{client.read_to_end(), {}};
    EXPECT_EQ(served.wait_for(60s), std::future_status::ready);
    out.result = served.get();
    return out;
  }

  net::io_context ctx_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  net::ip::tcp::acceptor acceptor_;
  testing::TempDir workspace_;
  core::SessionHandle session_;
  bool listening_ = false;
  net::ip::tcp::endpoint server_;
  // The chosen port, which the cases use to build origins that name the server itself.
  std::uint16_t port_ = 0;
  // Two threads run the context, so handlers can really run in parallel; the strand of serve_one
  // keeps one connection's handlers in order.
  std::thread threads_[2];
};

// Error replies: plain text with an exact Content-Length and Connection: close, and unlike
// static_reply no Cache-Control header.
std::string text_reply(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

// File replies, with the body's length in bytes and no-store caching; the status defaults to 200
// OK, and the token page uses it with 403.
std::string static_reply(std::string_view content_type, std::string_view body,
                         std::string_view status = "200 OK") {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: "
      "close\r\n\r\n{}",
      status, content_type, body.size(), body);
}

// The 101 reply has no body and no Connection: close, since the connection stays open for the
// WebSocket.
std::string upgrade_reply(std::string_view accept) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      accept);
}

// Declared ahead because token_page_reply, defined before it, reads the token page from the
// sources.
std::string source_file(const std::string& rel);

// What the page's address without the token gets.
std::string token_page_reply() {
  return static_reply("text/html; charset=utf-8", source_file("src/transport/web/token.html"), "403 Forbidden");
}

// Looks up the body the server holds for a route; an unknown route records a test failure and
// gives an empty body, so comparisons that use it fail as well.
std::string_view body_of(std::string_view path) {
  for (const auto& asset : static_routes()) {
    if (asset.path == path) return asset.body;
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

std::string source_file(const std::string& rel) {
  // MOXEL_SOURCE_DIR comes from the build; files are read as binary so their bytes compare exactly
  // with what the server sends.
  std::ifstream in(std::string(MOXEL_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A handshake key and its accept value that form a known pair: ws_accept_key must map the first to
// the second, and every upgrade reply in these tests carries that accept value.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// ---- Parsing --------------------------------------------------------------

TEST(HttpParse, RequestLineAndHeaders) {
  // The blank line in the middle does not end the parse: the headers after it are still returned,
  // and the last line needs no CRLF.
  auto r = parse_request(
      "GET /app.js?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\nX-Dup:  one \t\r\nx-dup:two\r\nEmpty:");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/app.js?x=1");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:8765"}, {"X-Dup", "one"}, {"x-dup", "two"}, {"Empty", ""}};
  // Names keep their case and both duplicates stay, in order; values lose the spaces and tabs
  // around them, and a header with nothing after its colon has an empty value.
  EXPECT_EQ(r->headers, headers);
}

TEST(HttpParse, OnlyCrLfEndsALine) {
  // A lone LF is white space inside the request line, not a line end.
  auto r = parse_request("  get \t /p HTTP/1.1\nHost: x");
  ASSERT_TRUE(r) << r.error().message();
  // The parser keeps the method as sent; it is the server that refuses "get" with 405, as the
  // lower-case get case shows.
  EXPECT_EQ(r->method, "get");
  EXPECT_EQ(r->target, "/p");
  // The "\nHost: x" part belongs to the request line and is ignored after the target, so no
  // headers are found.
  EXPECT_TRUE(r->headers.empty());
}

TEST(HttpParse, Errors) {
  const struct {
    std::string_view head;
    std::string_view error;
  } cases[] = {
      {"", "missing method"},
      {" \t ", "missing method"},
      {"GET", "missing target"},
      {"GET \r\nHost: x", "missing target"},
      {"GET / HTTP/1.1\r\nHost: x\r\nNoColon", "bad header: NoColon"},
      {"GET / HTTP/1.1\r\n  two words  ", "bad header:   two words  "},
  };
  for (const auto& c : cases) {
    // The target is looked for only on the request line, so "GET \r\nHost: x" has none; a header
    // line needs a colon, and the error quotes the line as it was, spaces included.
    auto r = parse_request(c.head);
    ASSERT_FALSE(r) << c.head;
    EXPECT_EQ(r.error().message(), c.error) << c.head;
  }
}

TEST(HttpParse, AcceptKeyOfTheRfcExample) { EXPECT_EQ(ws_accept_key(kSampleKey), kSampleAccept); }

// ---- Serving ---------------------------------------------------------------

TEST(HttpRoutes, ViewerFilesAreServedFromTheirSources) {
  // "/" and "/index.html" serve the same page, and each vendor file is the packaged file byte for
  // byte.
  EXPECT_EQ(body_of("/"), source_file("src/transport/web/index.html"));
  EXPECT_EQ(body_of("/index.html"), body_of("/"));
  EXPECT_EQ(body_of("/app.js"), source_file("src/transport/web/app.js"));
  EXPECT_EQ(body_of("/style.css"), source_file("src/transport/web/style.css"));
  EXPECT_EQ(body_of("/vendor/marked.min.js"), source_file("node_modules/marked/marked.min.js"));
  EXPECT_EQ(body_of("/vendor/highlight.min.js"), source_file("node_modules/@highlightjs/cdn-assets/highlight.min.js"));
  EXPECT_EQ(body_of("/vendor/highlight.css"),
            source_file("node_modules/@highlightjs/cdn-assets/styles/github-dark.min.css"));
  // The theme opens with the library's base rules and draws code blocks dark.
  EXPECT_TRUE(body_of("/vendor/highlight.css").starts_with("pre code.hljs{display:block;"));
  EXPECT_NE(body_of("/vendor/highlight.css").find(".hljs{color:#c9d1d9;background:#0d1117}"), std::string_view::npos);
}

TEST_F(HttpServerTest, RepliesByteForByte) {
  const std::string js = "application/javascript; charset=utf-8";
  const std::string css = "text/css; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  // A format string with {} for the target; it is not a constant expression, hence fmt::runtime at
  // each use.
  const std::string get = "GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto ws_to = [&](std::string_view target, std::string_view extra) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n{}\r\n", target, extra);
  };
  const std::string with_token = fmt::format("/ws?token={}", kToken);
  const auto ws = [&](std::string_view extra) { return ws_to(with_token, extra); };
  // The upper-case header name checks that header names match without regard to case, as the
  // "origin:" case does for Origin.
  const std::string key = fmt::format("SEC-WEBSOCKET-KEY: {}\r\n", kSampleKey);
  const std::string forbidden = text_reply(403, "Forbidden", "origin not allowed");
  const std::string no_token = text_reply(403, "Forbidden", "missing or invalid token");
  std::string wrong_token(kToken);
  // The token ends in 'f', so putting '0' in its last place keeps the length but makes it wrong.
  wrong_token.back() = '0';
  const std::string upgraded = upgrade_reply(kSampleAccept);

  const struct {
    std::string name;
    std::string request;
    std::string reply;
  } cases[] = {
      // The page only with the token, as in the address the daemon logs;
      // without it, the page that asks for it.
      {"root", fmt::format(fmt::runtime(get), fmt::format("/?token={}", kToken)), static_reply(html, body_of("/"))},
      {"index", fmt::format(fmt::runtime(get), fmt::format("/index.html?token={}", kToken)),
       static_reply(html, body_of("/"))},
      {"root without token", fmt::format(fmt::runtime(get), "/"), token_page_reply()},
      {"index without token", fmt::format(fmt::runtime(get), "/index.html"), token_page_reply()},
      {"root with empty token", fmt::format(fmt::runtime(get), "/?token="), token_page_reply()},
      {"index with bare token", fmt::format(fmt::runtime(get), "/index.html?token"), token_page_reply()},
      {"root with wrong token", fmt::format(fmt::runtime(get), "/?token=" + wrong_token), token_page_reply()},
      {"index with token cut short",
       fmt::format(fmt::runtime(get), fmt::format("/index.html?token={}", kToken.substr(1))), token_page_reply()},
      {"root with token among others", fmt::format(fmt::runtime(get), fmt::format("/?a=1&token={}", kToken)),
       static_reply(html, body_of("/"))},
      {"script", fmt::format(fmt::runtime(get), "/app.js"), static_reply(js, body_of("/app.js"))},
      {"style", fmt::format(fmt::runtime(get), "/style.css"), static_reply(css, body_of("/style.css"))},
      {"marked", fmt::format(fmt::runtime(get), "/vendor/marked.min.js"),
       static_reply(js, body_of("/vendor/marked.min.js"))},
      {"highlight", fmt::format(fmt::runtime(get), "/vendor/highlight.min.js"),
       static_reply(js, body_of("/vendor/highlight.min.js"))},
      {"theme", fmt::format(fmt::runtime(get), "/vendor/highlight.css"),
       static_reply(css, body_of("/vendor/highlight.css"))},
      {"no headers at all", "GET /style.css\r\n\r\n", static_reply(css, body_of("/style.css"))},
      {"head", "HEAD / HTTP/1.1\r\n\r\n", text_reply(405, "Method Not Allowed", "only GET supported")},
      {"post to ws", "POST /ws HTTP/1.1\r\n" + key + "\r\n",
       text_reply(405, "Method Not Allowed", "only GET supported")},
      {"lower-case get", "get / HTTP/1.1\r\n\r\n", text_reply(405, "Method Not Allowed", "only GET supported")},
      {"ws with slash", "GET /ws/ HTTP/1.1\r\n" + key + "\r\n", text_reply(404, "Not Found", "not found")},
      {"query", "GET /app.js?x=1 HTTP/1.1\r\n\r\n", text_reply(404, "Not Found", "not found")},
      {"unknown", "GET /vendor/ HTTP/1.1\r\n\r\n", text_reply(404, "Not Found", "not found")},
      {"ws without key", ws(""), text_reply(400, "Bad Request", "missing Sec-WebSocket-Key")},
      {"ws sample key", ws(key), upgraded},
      {"ws without token", ws_to("/ws", key), no_token},
      {"ws with empty token", ws_to("/ws?token=", key), no_token},
      {"ws with wrong token", ws_to("/ws?token=" + wrong_token, key), no_token},
      {"ws with token cut short", ws_to(with_token.substr(0, with_token.size() - 1), key), no_token},
      {"ws with token under another name", ws_to(fmt::format("/ws?tok={}", kToken), key), no_token},
      {"ws with token among others", ws_to(fmt::format("/ws?a=1&token={}&b=2", kToken), key), upgraded},
      {"ws with token percent-encoded", ws_to(fmt::format("/ws?token=%30{}", kToken.substr(1)), key), upgraded},
      {"ws token and own origin",
       ws_to("/ws", key + fmt::format("Origin: http://127.0.0.1:{}\r\n", port_)), no_token},
      {"ws first key wins", ws(key + "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"), upgraded},
      {"origin of another site", ws(key + "Origin: https://example.com\r\n"), forbidden},
      {"origin 127.0.0.1", ws(key + fmt::format("Origin: http://127.0.0.1:{}\r\n", port_)), upgraded},
      {"origin localhost", ws(key + fmt::format("origin: http://localhost:{}\r\n", port_)), upgraded},
      {"origin ::1", ws(key + fmt::format("Origin: http://[::1]:{}\r\n", port_)), upgraded},
      {"origin wrong port", ws(key + fmt::format("Origin: http://127.0.0.1:{}\r\n", port_ + 1)), forbidden},
      {"origin without port", ws(key + "Origin: http://localhost\r\n"), forbidden},
      {"origin https", ws(key + fmt::format("Origin: https://localhost:{}\r\n", port_)), forbidden},
      {"origin null", ws(key + "Origin: null\r\n"), forbidden},
      {"only the first origin counts",
       ws(key + "Origin: https://example.com\r\n" + fmt::format("Origin: http://localhost:{}\r\n", port_)),
       forbidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ex = exchange(c.request);
    EXPECT_EQ(ex.reply, c.reply);
    // Every case, the 4xx replies included, ends as a successful connection; only a bad head makes
    // the result an error.
    EXPECT_TRUE(ex.result) << ex.result.error().chain_text();
  }
}

// Bound to another loopback address, the server's own page has that origin.
class HttpServerOn127002Test : public HttpServerTest {
 protected:
  HttpServerOn127002Test() : HttpServerTest(net::ip::make_address("127.0.0.2")) {}
};

TEST_F(HttpServerOn127002Test, OwnAddressIsAnOwnOrigin) {
  if (!listening_) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  const auto request = [&](std::string_view origin) {
    return fmt::format("GET /ws?token={} HTTP/1.1\r\nSec-WebSocket-Key: {}\r\nOrigin: {}\r\n\r\n", kToken,
                       kSampleKey, origin);
  };
  EXPECT_EQ(exchange(request(fmt::format("http://127.0.0.2:{}", port_))).reply, upgrade_reply(kSampleAccept));
  EXPECT_EQ(exchange(request(fmt::format("http://localhost:{}", port_))).reply, upgrade_reply(kSampleAccept));
  EXPECT_EQ(exchange(request(fmt::format("http://127.0.0.3:{}", port_))).reply,
            text_reply(403, "Forbidden", "origin not allowed"));
}

TEST_F(HttpServerTest, HeadSentInSmallPiecesIsAssembled) {
  auto served = serve_one();
  RawClient client(server_);
  ASSERT_TRUE(client.connected());
  const std::string request = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
  // Each byte goes out in its own send 2 ms apart, so the server must keep reading until it holds
  // the whole head before answering.
  for (char c : request) {
    client.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(client.read_to_end(), static_reply("application/javascript; charset=utf-8", body_of("/app.js")));
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

TEST_F(HttpServerTest, HeadUpToTheLimitIsServed) {
  std::string request = "GET /style.css HTTP/1.1\r\nX-Pad: ";
  // The text up to "X-Pad: " is 32 bytes, so 16384 − 32 − 4 = 16348 padding bytes plus the closing
  // CRLFCRLF give exactly 16384, a head that must still be served.
  request.append(16384 - request.size() - 4, 'a');
  request += "\r\n\r\n";
  ASSERT_EQ(request.size(), 16384u);
  const auto ex = exchange(request);
  EXPECT_EQ(ex.reply, static_reply("text/css; charset=utf-8", body_of("/style.css")));
  EXPECT_TRUE(ex.result);
}

// Failures of the head end the connection without any reply.
TEST_F(HttpServerTest, BadHeadsGetNoReply) {
  std::string too_large = "GET / HTTP/1.1\r\nX-Pad: ";
  // 20000 padding bytes take the head well past 16384 bytes, which the server must refuse as too
  // large.
  too_large.append(20000, 'a');
  too_large += "\r\n\r\n";
  const struct {
    std::string name;
    std::string request;
    // Cases with an incomplete head close the sending side, so the server sees the end of input
    // instead of waiting for its timeout.
    bool close_after;  // the client ends its side after sending
    // The error's own message, then its causes; for the non-UTF-8 head the cause names byte 5, the
    // index of the 0xFF byte after "GET /".
    std::vector<std::string> chain;
  } cases[] = {
      {"too large", too_large, false, {"request head too large"}},
      {"only a method", "GET\r\n\r\n", false, {"missing target"}},
      {"empty request line", "\r\n\r\n", false, {"missing method"}},
      {"bad header", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", false, {"bad header: no colon here"}},
      {"not utf-8", "GET /\xff HTTP/1.1\r\n\r\n", false,
       {"non-utf8 request head", "invalid utf-8 sequence at byte 5"}},
      {"closed early", "GET / HTTP/1.1\r\n", true, {"connection closed before request"}},
      {"closed at once", "", true, {"connection closed before request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve_one();
    RawClient client(server_);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    if (c.close_after) client.close_sending();
    // An empty string shows that the server closed without writing anything.
    EXPECT_EQ(client.read_to_end(), "");
    ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
    const auto result = served.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), c.chain);
  }
}

TEST_F(HttpServerTest, HeadThatNeverEndsTimesOut) {
  const auto start = std::chrono::steady_clock::now();
  auto served = serve_one();
  RawClient client(server_);
  ASSERT_TRUE(client.connected());
  // The head lacks its closing blank line and the client keeps its side open, so only the server's
  // timer can end the connection.
  client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_EQ(client.read_to_end(), "");
  ASSERT_EQ(served.wait_for(60s), std::future_status::ready);
  const auto result = served.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "timed out reading request head");
  // A timer never fires early; the upper bound only guards against a hang.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 60s);
}

}  // namespace
}  // namespace moxel::transport::tcp
