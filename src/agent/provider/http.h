#pragma once
// The HTTP client of the model providers, and the rules every provider
// shares for failed requests.
//
// libcurl does the transfers (TLS, proxies from the environment, the total
// time limit), each on a thread of its own: a transfer blocks that thread,
// never one of the daemon's I/O threads. The coroutine that sent the request
// waits for the response head and then takes the body chunk by chunk as the
// worker hands it over. The worker holds at most a few chunks ahead of the
// reader, so a slow consumer slows the reading of the response.
//
// Dropping a Response (or abandoning `send`) aborts the transfer: the worker
// stops at its next callback and the connection is closed.
//
// Classification, shared by all providers:
// - no response head: time-out or connection failure is transient, anything
//   else permanent, the message being libcurl's own description;
// - a status outside 2xx: "HTTP {status}: {body}" with the body cut to 512
//   bytes at a character boundary; 429 and 5xx transient, others permanent.
//
// A service may quote the request in an error reply (a 401 page that echoes
// the key, a proxy that reports the headers it saw), and the texts of a
// provider's failures go to the log, the journal and every client. So each
// such text is scrubbed of the credentials the request carried, and of any
// bearer token, before it leaves the provider; a quoted body is scrubbed
// before it is cut, so that no cut can leave the head of a key behind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider/provider.h"
#include "util/error.h"

namespace moxel::agent::provider::http {

// Model calls and token refresh run under this total limit, which covers the
// whole streamed body.
inline constexpr std::chrono::seconds kTotalLimit{300};
// Error bodies are quoted in messages up to this many bytes.
inline constexpr std::size_t kBodyQuoteLimit = 512;
// Bodies read whole are kept up to this many bytes, the rest dropped: no
// error reply comes near it, and a peer that sends without end must not
// fill the memory or hold the caller until the time limit.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string url;
  std::vector<Header> headers;  // sent in this order, after libcurl's own
  std::string body;             // always a POST
};

// Credentials that must never show in an error text.
class Secrets {
 public:
  Secrets() = default;
  // Empty values are dropped.
  explicit Secrets(std::vector<std::string> values);
  // What a request carries: the values of its `x-api-key` and `api-key`
  // headers and the credentials of its `Authorization` header.
  static Secrets of(const Request& request);

  // `text` with each secret, and each token that follows the word "Bearer",
  // replaced by "[redacted]".
  std::string scrub(std::string_view text) const;
  ProviderError scrub(ProviderError error) const;

 private:
  std::vector<std::string> values_;  // longest first
};

// A request that got no response head.
struct SendError {
  enum class Kind { TimedOut, Connect, Other, HeadLimit };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's description
};

// A body that broke off after the head.
struct ReadError {
  bool timed_out = false;
  std::string message;
};

class Response {
 public:
  struct State;
  explicit Response(std::shared_ptr<State> state);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The next piece of the body, nothing once it has ended, or the failure.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ReadError>> next_chunk();
  // The rest of the body as text (invalid UTF-8 replaced), or the failure
  // that broke it off. Reading stops after `limit` bytes, cut back to a
  // character boundary; the rest is never read.
  boost::asio::awaitable<std::expected<std::string, ReadError>> read_body(std::size_t limit = kErrorBodyLimit);
  // As read_body, but empty when reading fails.
  boost::asio::awaitable<std::string> read_text(std::size_t limit = kErrorBodyLimit);

 private:
  std::shared_ptr<State> state_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when libcurl cannot be set up.
  static Result<std::shared_ptr<const Client>> create(std::chrono::milliseconds total_limit);

  // Sends the request and waits for its response head. With `head_limit`,
  // a head that has not arrived in time gives SendError::Kind::HeadLimit.
  boost::asio::awaitable<std::expected<Response, SendError>> send(
      Request request, std::optional<std::chrono::milliseconds> head_limit = std::nullopt) const;

  std::chrono::milliseconds total_limit() const { return total_limit_; }

  explicit Client(std::chrono::milliseconds total_limit) : total_limit_(total_limit) {}

 private:
  std::chrono::milliseconds total_limit_;
};

// The base URL without its trailing "/" characters, followed by `path`.
std::string join_url(std::string_view base_url, std::string_view path);

// ---- Shared classification --------------------------------------------

// "429 Too Many Requests"; "599 <unknown status code>" without a phrase.
std::string status_text(std::uint16_t status);
// The longest prefix of at most `limit` bytes that ends on a character
// boundary of valid UTF-8 text.
std::string_view cut_body(std::string_view text, std::size_t limit = kBodyQuoteLimit);
// A request without a response head.
ProviderError classify_send_error(const SendError& error);
// 429 and 5xx: the service may well answer later.
bool is_transient_status(std::uint16_t status);
// A non-2xx status of a streamed call: "HTTP {}: {}".
ProviderError classify_status(std::uint16_t status, std::string_view body);
// A non-2xx status of a validation probe.
ProviderError classify_validate_status(std::uint16_t status, std::string_view body);

}  // namespace moxel::agent::provider::http
