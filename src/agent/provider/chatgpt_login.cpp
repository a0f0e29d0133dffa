// `moxel login chatgpt`: the OAuth authorization-code flow with PKCE and a
// loopback redirect. The command listens on 127.0.0.1:1455 (1457 when 1455
// is taken), prints and opens the authorize URL, waits for the browser to
// come back with a code and the state it was given, exchanges the code for
// tokens and saves them.
//
// The state is checked before anything else in a callback: a request
// without it, or with another one, is answered with an error page and the
// sign-in keeps waiting, so a stray or forged request can neither end the
// sign-in nor make it act on its parameters.
//
// Each accepted connection is served by a task of its own that waits a few
// seconds at most for the request: a browser's unused pre-connection or a
// port scanner that sends nothing is dropped and never holds up the real
// callback. The first connection that ends the wait counts; the sign-in
// alone answers it, so no later one is told that it succeeded.

#include <openssl/sha.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "agent/provider/chatgpt_auth.h"
#include "agent/provider/http.h"
#include "config/config.h"
#include "util/child_process.h"
#include "util/log.h"
#include "util/mpsc.h"
#include "util/os_error.h"
#include "util/random.h"
#include "util/task.h"
#include "util/utf8.h"

namespace moxel::agent::provider::chatgpt_auth {

namespace net = boost::asio;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

// Log target used for every event this sign-in records.
constexpr std::string_view kTarget = "moxel::agent::provider::chatgpt_auth";
// Timeout handed to http::Client::create for the code-for-token exchange.
constexpr std::chrono::seconds kExchangeLimit{30};
// Size of the single read made per callback connection. Only what that one read returns is judged,
// so a request line must arrive in it.
constexpr std::size_t kCallbackRead = 8192;
// A browser sends its request as soon as it has connected.
constexpr std::chrono::seconds kCallbackReadLimit{5};

#ifdef __APPLE__
// Name of the opener program, looked up on PATH by open_in_browser.
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

// Carries the raw value over to std::system_category, which matches only when the Boost code holds
// a system errno.
Error system_error(const boost::system::error_code& ec) {
  return os_error(std::error_code(ec.value(), std::system_category()));
}

Result<tcp::acceptor> bind_loopback(const net::any_io_executor& ex) {
  boost::system::error_code last;
  for (const auto port : {kCallbackPort, kCallbackFallbackPort}) {
    tcp::acceptor acceptor(ex);
    const tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), port);
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    // A sign-in right after another finds the port in TIME_WAIT, not taken.
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    // The first port that opens, binds and listens wins. If both fail, only the last port's error
    // is reported.
    if (!ec) return acceptor;
    last = ec;
  }
  return fail(system_error(last).context(
      fmt::format("bind loopback on {} and {} both failed", kCallbackPort, kCallbackFallbackPort)));
}

// Returns `bytes` of OS randomness as unpadded base64url. 64 bytes give the 86-character PKCE
// verifier and 32 bytes give a 43-character state. run_login_flow catches std::system_error from
// it.
std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  random::os_bytes(buf.data(), buf.size());
  return base64url(buf.data(), buf.size());
}

// Escaping matters because a callback's "error" parameter is copied into the message, and it must
// reach the page as text, not markup.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Write errors are captured by as_tuple and ignored. The send side is shut down before closing so
// the browser sees the end of the reply.
net::awaitable<void> write_loopback_reply(tcp::socket& socket, std::uint16_t status, std::string_view message) {
  const auto reply = loopback_reply(status, message);
  co_await net::async_write(socket, net::buffer(reply), net::as_tuple(net::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The first pair with a matching name wins, so a duplicated parameter cannot override an earlier
// one.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& params,
                                 std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// What one callback request asks of the sign-in: the page to answer with,
// and, when it ends the wait, the code or the error that ends the sign-in.
struct Verdict {
  // Defaults to 400, so a Verdict that only carries a failing outcome, as listener_failure builds,
  // has a status even though nothing is answered with it.
  std::uint16_t status = 400;
  std::string message;
  std::optional<Result<std::string>> outcome;  // none: keep waiting
};

// Decides from the raw request text alone. No query leads to 400 and keep waiting, and a wrong or
// absent state leads to 400 and keep waiting. A provider error ends the sign-in with a failure, a
// missing code leads to 400 and keep waiting, and a code ends it with 200.
Verdict judge_callback(std::string_view request, const std::string& state) {
  const auto query = extract_query_string(request);
  if (!query) return {400, "Bad request", std::nullopt};
  const auto params = parse_query(*query);
  const auto got_state = first(params, "state");
  if (!got_state || *got_state != state) {
    log::event(log::Level::Warn, kTarget, "callback without the sign-in's state; still waiting");
    return {400, "State parameter mismatch", std::nullopt};
  }
  // An error parameter is examined only after the state matched, so only the real redirect can end
  // the sign-in with a failure.
  if (auto error = first(params, "error")) {
    return {400, "Authorization failed: " + *error, fail("OAuth callback returned error: " + *error)};
  }
  auto got_code = first(params, "code");
  if (!got_code) return {400, "Missing code parameter", std::nullopt};
  return {200, "Authorization successful. You can close this tab and return to your terminal.",
          Result<std::string>(std::move(*got_code))};
}

// A connection, or a failure of the listener, that ends the wait.
struct Ending {
  std::optional<tcp::socket> socket;  // to be answered with `verdict`
  Verdict verdict;
};

// The tasks serving accepted connections, so that the sign-in can drop
// those still open when it stops listening.
class Connections {
 public:
  // Finished tasks are pruned on each add, so connections that time out or were answered do not
  // pile up while the sign-in waits. The mutex serialises this with take, which wait_for_callback
  // calls.
  void add(TaskHandle task) {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
    tasks_.push_back(std::move(task));
  }
  // Hands over every remaining task and leaves the list empty.
  std::vector<TaskHandle> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<TaskHandle> tasks_;
};

// Builds an Ending with no socket, so wait_for_callback answers nothing and returns the failure as
// the sign-in's result.
Ending listener_failure(const boost::system::error_code& ec, std::string context) {
  Verdict verdict;
  verdict.outcome = fail(system_error(ec).context(std::move(context)));
  return Ending{std::nullopt, std::move(verdict)};
}

net::awaitable<void> serve_connection(tcp::socket socket, std::string state, mpsc::Sender<Ending> endings) {
  std::string buf(kCallbackRead, '\0');
  auto read = socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
  auto deadline = sleep_for(kCallbackReadLimit);
  // Races the read against the deadline. When the deadline wins, the read is cancelled and index 1
  // is reported.
  auto race = std::move(read) || std::move(deadline);
  auto got = co_await std::move(race);
  if (got.index() == 1) {
    log::event(log::Level::Debug, kTarget, "loopback connection sent no request in time; dropped");
    // Returning here destroys the socket, which closes a silent connection without any reply.
    co_return;
  }
  const auto [read_ec, n] = std::get<0>(got);
  // EOF is not a listener failure. A peer that closed before sending is judged below as an empty
  // request.
  if (read_ec && read_ec != net::error::eof) {
    auto ending = listener_failure(read_ec, "read loopback request");
    co_await endings.send(std::move(ending));
    co_return;
  }
  // At EOF the request is empty, so extract_query_string finds no target and the peer gets "Bad
  // request" while the sign-in keeps waiting.
  buf.resize(read_ec ? 0 : n);
  auto verdict = judge_callback(utf8::decode_lossy(buf), state);
  // Requests that do not end the wait are answered here by their own task. Only an ending's socket
  // is passed to wait_for_callback.
  if (!verdict.outcome) {
    co_await write_loopback_reply(socket, verdict.status, verdict.message);
    co_return;
  }
  Ending ending{std::move(socket), std::move(verdict)};
  co_await endings.send(std::move(ending));
}

// Each accepted socket gets its own task, so a slow or silent peer never blocks the next accept.
// The state is copied into every task.
net::awaitable<void> accept_callbacks(std::shared_ptr<tcp::acceptor> acceptor, std::string state,
                                      mpsc::Sender<Ending> endings, std::shared_ptr<Connections> connections) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
    // operation_aborted comes from the abort or close done by wait_for_callback, so it ends the
    // loop without reporting an ending.
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      auto ending = listener_failure(ec, "accept loopback");
      co_await endings.send(std::move(ending));
      co_return;
    }
    auto serve = serve_connection(std::move(socket), state, endings);
    connections->add(TaskHandle::spawn(acceptor->get_executor(), "loopback connection", std::move(serve)));
  }
}

// Serves callbacks until one ends the wait; answers that one, stops
// listening and drops the other connections.
net::awaitable<Result<std::string>> wait_for_callback(std::shared_ptr<tcp::acceptor> acceptor, std::string state) {
  // The order matters. The first ending is taken and the channel closed, then that socket is
  // answered before any task is aborted. Next the accept loop is stopped, then the other open
  // connections are dropped, and finally the listener is closed.
  auto ex = co_await net::this_coro::executor;
  // Capacity 1: only the first ending received is used, and the channel is closed right after it.
  auto [endings_tx, endings] = mpsc::channel<Ending>(1);
  auto connections = std::make_shared<Connections>();
  auto accept = accept_callbacks(acceptor, std::move(state), std::move(endings_tx), connections);
  const auto accepting = TaskHandle::spawn(ex, "loopback accept", std::move(accept));
  auto ending = co_await endings.recv();
  endings.close();
  if (ending && ending->socket) {
    // Answering here, after the verdict was chosen, ensures that only the connection that ended
    // the wait receives the final page.
    co_await write_loopback_reply(*ending->socket, ending->verdict.status, ending->verdict.message);
  }
  // The accept task is aborted and joined before connections->take(), so no new connection task
  // can be added after the list is taken.
  accepting.abort();
  co_await accepting.join();
  const auto open = connections->take();
  for (const auto& task : open) {
    task.abort();
    co_await task.join();
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);
  // When recv yields no ending, no code or failure was produced, and the sign-in fails with a
  // generic accept error.
  if (!ending) co_return fail("accept loopback");
  // Every Ending sent carries an outcome, because serve_connection sends only verdicts that have
  // one and listener_failure always sets one.
  co_return std::move(*ending->verdict.outcome);
}

// Writes to stderr and flushes after each line, so the URL is visible before the browser opener
// runs.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Exchanges the code for tokens and builds the record.
net::awaitable<Result<ChatGptAuth>> exchange_code(const std::string& base_url, const std::string& code,
                                                  const std::string& redirect_uri, const std::string& verifier) {
  auto client = http::Client::create(kExchangeLimit);
  if (!client) co_return fail(client.error().context("build HTTP client for the token exchange"));
  // A standard authorization-code grant form. The verifier proves possession of the challenge sent
  // in the authorize URL, and redirect_uri must equal the one used there.
  const std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                                 {"code", code},
                                                                 {"redirect_uri", redirect_uri},
                                                                 {"client_id", std::string(kClientId)},
                                                                 {"code_verifier", verifier}};
  http::Request request{http::join_url(base_url, "/oauth/token"),
                        {{"content-type", "application/x-www-form-urlencoded"}},
                        form_body(form)};
  auto sent = co_await (*client)->send(std::move(request));
  if (!sent) co_return fail(Error(sent.error().message).context("token exchange request"));
  const auto status = sent->status();
  // Any 2xx counts as success. The body limit then depends on it: a success reply may be up to
  // kTokenReplyLimit, and an error reply is cut to http::kErrorBodyLimit.
  const bool ok = status >= 200 && status <= 299;
  const auto body = co_await sent->read_text(ok ? kTokenReplyLimit : http::kErrorBodyLimit);
  if (!ok) {
    co_return fail(fmt::format("token exchange failed: HTTP {}: {}", http::status_text(status), http::cut_body(body)));
  }
  auto reply = codec::decode_text<TokenResponse>(body);
  if (!reply) co_return fail(Error(reply.error().text()).context("parse token exchange response"));
  // Each of the three tokens is checked separately, so the error names the first missing one. An
  // id token without the account claim fails as well.
  if (!reply->access_token) co_return fail("token response missing access_token");
  if (!reply->refresh_token) co_return fail("token response missing refresh_token");
  if (!reply->id_token) co_return fail("token response missing id_token");
  auto account = chatgpt_account_id_from_id_token(*reply->id_token);
  if (!account) co_return fail("id_token missing chatgpt_account_id claim");
  // Without a usable exp claim the expiry becomes now plus 3600 seconds. For example, at Unix time
  // 1000 the stored expires_at would be format_rfc3339(4600).
  auto expires = access_token_expires_at(*reply->access_token).value_or(iso8601_in(kDefaultLifetimeSeconds));
  co_return ChatGptAuth{std::move(*reply->access_token), std::move(*reply->refresh_token),
                        std::move(*reply->id_token), std::move(*account), std::move(expires)};
}

}  // namespace

// S256 challenge: SHA-256 of the verifier text, encoded as unpadded base64url. The 32-byte digest
// always gives 43 characters.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// Keeps only the RFC 3986 unreserved characters. Unlike form_encode, a space becomes "%20" and '*'
// is escaped, e.g. "a b*" becomes "a%20b%2A".
std::string url_encode_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_decode_component(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8::decode_lossy(out);
}

std::string build_authorize_url(std::string_view base_url, std::string_view redirect_uri, std::string_view challenge,
                                std::string_view state) {
  // The parameters are emitted in this fixed order, and each key and value is encoded with
  // url_encode_component.
  const std::pair<std::string_view, std::string_view> params[] = {{"response_type", "code"},
                                                                  {"client_id", kClientId},
                                                                  {"redirect_uri", redirect_uri},
                                                                  {"scope", kScope},
                                                                  {"code_challenge", challenge},
                                                                  {"code_challenge_method", "S256"},
                                                                  {"state", state},
                                                                  {"id_token_add_organizations", "true"},
                                                                  {"codex_cli_simplified_flow", "true"},
                                                                  {"originator", "codex_cli_rs"}};
  std::string url = http::join_url(base_url, "/oauth/authorize?");
  // Marks the first pair so that no '&' precedes it right after the '?'.
  bool firstp = true;
  for (const auto& [k, v] : params) {
    if (!firstp) url += '&';
    firstp = false;
    url += url_encode_component(k);
    url += '=';
    url += url_encode_component(v);
  }
  return url;
}

// For a request line such as "GET /auth/callback?code=x&state=y HTTP/1.1" it returns
// "code=x&state=y". The path itself is not compared.
std::optional<std::string> extract_query_string(std::string_view request) {
  auto line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The second word of the request line is the target.
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  const auto word = [&] {
    const auto start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    return line.substr(start, i - start);
  };
  skip_space();
  word();
  skip_space();
  const auto target = word();
  // An empty target means the line had fewer than two words.
  if (target.empty()) return std::nullopt;
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return std::string(target.substr(q + 1));
}

// Splits on every '&' and then at the first '=' of each piece, so values may contain '='. A piece
// without '=' gets an empty value. For example, "a=1&&b" gives ("a","1"), ("",""), ("b",""), and
// an empty query gives one empty pair.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  for (;;) {
    const auto amp = query.find('&', pos);
    const auto piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode_component(piece), "");
    } else {
      out.emplace_back(percent_decode_component(piece.substr(0, eq)), percent_decode_component(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Content-Length is the page's byte count after escaping, and Connection: close matches the socket
// being closed after the write.
std::string loopback_reply(std::uint16_t status, std::string_view message) {
  const auto page = fmt::format(
      "<!doctype html><html><body style=\"font-family:system-ui;padding:2rem\"><h2>moxel</h2><p>{}</p></body></html>",
      html_escape(message));
  // Only 200 and 400 have their own reason text; any other status is sent as 500.
  const char* status_text = status == 200 ? "200 OK" : status == 400 ? "400 Bad Request" : "500 Internal Server Error";
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status_text, page.size(), page);
}

net::awaitable<Result<void>> open_in_browser(const std::string& url) {
  SpawnOptions opts;
  opts.program = kOpener;
  opts.args = {url};
  opts.env = Environment::inherited();
  // A null stdin keeps the opener from reading the terminal.
  opts.stdin_mode = SpawnOptions::Stdin::Null;
  opts.search_path = true;
  auto child = ChildProcess::spawn(opts);
  if (!child) co_return fail(os_error(fmt::format("start {}", kOpener), child.error()));
  // Waits for the opener to exit but does not look at its exit status.
  co_await child->exit()->wait();
  co_return Result<void>{};
}

net::awaitable<Result<void>> run_login_flow(std::string auth_base_url) {
  auto ex = co_await net::this_coro::executor;
  // The listener is bound before anything else, so the redirect URI can name the port actually
  // obtained.
  auto acceptor = bind_loopback(ex);
  if (!acceptor) co_return fail(acceptor.error());
  const auto port = acceptor->local_endpoint().port();
  // The redirect names localhost while the listener is bound to 127.0.0.1.
  const auto redirect_uri = fmt::format("http://localhost:{}/auth/callback", port);

  std::string verifier;
  std::string state;
  try {
    // 64 random bytes give an 86-character verifier, within the 43 to 128 characters that PKCE
    // allows.
    verifier = random_token(64);
  } catch (const std::system_error& e) {
    co_return fail(Error(e.what()).context("generate PKCE verifier"));
  }
  try {
    state = random_token(32);
  } catch (const std::system_error& e) {
    co_return fail(Error(e.what()).context("generate state token"));
  }
  const auto url = build_authorize_url(auth_base_url, redirect_uri, pkce_challenge(verifier), state);

  say("Open the following URL in your browser to authorize moxel:");
  say("");
  say("  " + url);
  say("");
  // The printed URL is the fallback when no browser can be opened.
  co_await open_in_browser(url);

  // Shared ownership lets the accept task and wait_for_callback hold the same listener.
  // wait_for_callback closes it before returning.
  auto listener = std::make_shared<tcp::acceptor>(std::move(*acceptor));
  auto code = co_await wait_for_callback(std::move(listener), state);
  if (!code) co_return fail(code.error());

  // The code goes to the same auth base URL, together with the redirect URI and the verifier that
  // produced the challenge.
  auto auth = co_await exchange_code(auth_base_url, *code, redirect_uri, verifier);
  if (!auth) co_return fail(auth.error());
  // Tokens are saved before the success message is printed, so a failed save ends the command with
  // an error.
  if (auto saved = auth->save(); !saved) co_return fail(saved.error());
  const auto path = config::auth_file(config::ProviderKind::ChatGpt).string();
  log::event(log::Level::Info, kTarget, fmt::format("ChatGPT credentials saved to {}", path));
  say("Saved credentials to " + path);
  co_return Result<void>{};
}

}  // namespace moxel::agent::provider::chatgpt_auth
