/*
 * Runs each HTTP POST on a detached worker thread through libcurl's easy interface, and hands the
 * response to coroutines through a shared State. The curl callbacks fill State in under its mutex
 * and wake waiters through `changed`. On the coroutine side, send, next_chunk and read_body wait
 * on `changed` and drain the queue. The reader signals `room` as it takes chunks, so the worker
 * blocks once kChunksAhead chunks wait unread. A Response holds the coroutine side's reference to
 * State and sets `abort` when it goes away, which the worker notices in its body or progress
 * callback. The rest sorts failures into transient or permanent provider errors and scrubs
 * credentials from error texts.
 */
#include "agent/provider/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/notify.h"
#include "util/utf8.h"

namespace moxel::agent::provider::http {

namespace net = boost::asio;

namespace {

// Chunks the worker may hold ahead of the reader before it waits.
constexpr std::size_t kChunksAhead = 32;

}  // namespace

// Shared by the worker thread and the coroutine side.
struct Response::State {
  std::mutex mutex;  // guards everything below but `abort` and `changed`
  std::condition_variable room;  // the worker waits here for the reader
  // Set once the final status is known, in one of three ways: by the header callback at the blank
  // line after a head of 200 or more, by the first body bytes, or by run_transfer at a clean end.
  // Nothing sets it back to false.
  bool head = false;
  // Example: for "HTTP/1.1 100 Continue" followed by "HTTP/1.1 200 OK", this holds 100 and then
  // 200. Only the 200 is promoted, at its blank line.
  long pending_status = 0;  // status line seen, head not yet complete
  long status = 0;
  // Body pieces in arrival order; the worker appends at the back and next_chunk pops from the
  // front.
  std::deque<std::string> chunks;
  // Written by run_transfer only after curl_easy_perform returns, so result and error_text mean
  // something only once this is true.
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string error_text;

  // Read without the mutex by all three callbacks, so the worker sees an abort even while it is
  // not waiting on `room`.
  std::atomic<bool> abort{false};
  Notify changed;  // head, chunk or end

  // Takes the mutex before notifying. A worker that has just checked the `room` predicate under
  // the lock therefore cannot miss this wake-up and sleep on a full queue.
  void request_abort() {
    abort.store(true, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    room.notify_all();
  }
};

namespace {

using State = Response::State;

// libcurl calls this once per header line, including status lines and the blank line that ends
// each head; returning the full length lets the transfer go on.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const std::string_view line(data, size * n);
  // Reads up to three digits after the first space. Both "HTTP/1.1 404 Not Found" and "HTTP/2 404"
  // give 404, while a malformed line gives 0, which the blank line will not promote.
  if (line.starts_with("HTTP/")) {
    const auto sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
    }
    std::lock_guard lock(s->mutex);
    s->pending_status = code;
    return line.size();
  }
  // A blank line ends a head. Only the first head with a status of 200 or above is published, and
  // waiters are woken after the lock is released.
  if (line == "\r\n" || line == "\n") {
    bool ready = false;
    {
      std::lock_guard lock(s->mutex);
      // Interim 1xx heads are followed by the real one.
      if (!s->head && s->pending_status >= 200) {
        s->head = true;
        s->status = s->pending_status;
        ready = true;
      }
    }
    if (ready) s->changed.notify_waiters();
  }
  return line.size();
}

// libcurl calls this with each piece of body data. It blocks the worker while the reader is
// kChunksAhead chunks behind; this back-pressure slows the transfer to the reader's pace.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<State*>(user);
  const std::size_t len = size * n;
  {
    std::unique_lock lock(s->mutex);
    s->room.wait(lock, [&] { return s->chunks.size() < kChunksAhead || s->abort.load(std::memory_order_relaxed); });
    // Returning 0 instead of len makes libcurl stop the transfer with a write error, so an abort
    // seen while waiting ends the transfer here.
    if (s->abort.load(std::memory_order_relaxed)) return 0;
    // If body bytes arrive before any head was published, they publish one with the last status
    // line seen, so a reader never gets data without a status.
    if (!s->head) {
      s->head = true;
      s->status = s->pending_status;
    }
    // A zero-length call queues nothing but still wakes waiters.
    if (len > 0) s->chunks.emplace_back(data, len);
  }
  s->changed.notify_waiters();
  return len;
}

// libcurl calls this periodically while the transfer runs, even while no body arrives. A non-zero
// return aborts the transfer, so an abort is noticed during connect or a silent wait too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<State*>(user)->abort.load(std::memory_order_relaxed) ? 1 : 0;
}

// Body of the worker thread: performs one blocking POST and then marks State finished and wakes
// waiters, even when no handle could be made. `request` lives in the thread's lambda for the whole
// call, which keeps the CURLOPT_POSTFIELDS pointer valid.
void run_transfer(const std::shared_ptr<State>& state, const Request& request, std::chrono::milliseconds limit) {
  CURLcode code = CURLE_FAILED_INIT;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long response_code = 0;
  if (CURL* h = curl_easy_init()) {
    curl_slist* headers = nullptr;
    for (const auto& hd : request.headers) {
      // curl_slist_append copies the string, so the temporary formatted line may go away at once.
      headers = curl_slist_append(headers, fmt::format("{}: {}", hd.name, hd.value).c_str());
    }
    // No "Expect: 100-continue" round trip before the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl takes a limit of zero as no time limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Keeps libcurl from using signals for its timeouts, which a multi-threaded program needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, state.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, state.get());
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, state.get());
    // Progress callbacks are off by default; this turns on on_progress.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    code = curl_easy_perform(h);
    // Read before cleanup frees the handle; the value is used below only when no head was
    // published.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response_code);
    curl_easy_cleanup(h);
    // The header list must outlive the transfer, so it is freed only after the handle.
    curl_slist_free_all(headers);
  }
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->result = code;
    // Prefers libcurl's detailed message. When that buffer stayed empty, as when no handle could
    // be made, the text falls back to the generic one for the code.
    state->error_text = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    // A successful transfer that never published a head still ends with one, taken from the
    // response code libcurl recorded, so send returns a Response instead of an error.
    if (code == CURLE_OK && !state->head) {
      state->head = true;
      state->status = response_code;
    }
  }
  state->changed.notify_waiters();
}

// Maps a time-out, and a failure to reach the host or the proxy, to their kinds; every other
// libcurl code becomes Other.
SendError send_error(CURLcode code, std::string text) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {SendError::Kind::TimedOut, std::move(text)};
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {SendError::Kind::Connect, std::move(text)};
    default: return {SendError::Kind::Other, std::move(text)};
  }
}

}  // namespace

Response::Response(std::shared_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
// Aborts the transfer this Response held before taking over the other's State. The worker keeps
// its own reference to that State, so only `abort` stops it.
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (state_) state_->request_abort();
    state_ = std::move(other.state_);
  }
  return *this;
}
// A moved-from Response holds no State and aborts nothing. Otherwise the worker is told to stop at
// its next callback.
Response::~Response() {
  if (state_) state_->request_abort();
}

// Requires a Response that still holds State. The value is 0 until a head is published, and send
// has already waited for that.
std::uint16_t Response::status() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint16_t>(state_->status);
}

net::awaitable<std::expected<std::optional<std::string>, ReadError>> Response::next_chunk() {
  // Copies the shared_ptr so State stays alive across the suspension even if this Response is
  // moved or destroyed meanwhile.
  auto state = state_;
  std::optional<std::string> chunk;
  // Each check takes at most one chunk and signals `room`, so a worker blocked on a full queue
  // resumes. With the queue empty, it waits until the transfer has finished. Chunks queued before
  // a failure are still handed out before the failure is reported.
  co_await state->changed.wait_until([&] {
    std::lock_guard lock(state->mutex);
    if (state->chunks.empty()) return state->finished;
    chunk = std::move(state->chunks.front());
    state->chunks.pop_front();
    state->room.notify_all();
    return true;
  });
  if (chunk) co_return std::move(chunk);
  std::lock_guard lock(state->mutex);
  // A clean end gives an empty optional. Any other libcurl code gives a ReadError, flagged as a
  // time-out only for CURLE_OPERATION_TIMEDOUT.
  if (state->result == CURLE_OK) co_return std::optional<std::string>();
  co_return std::unexpected(ReadError{state->result == CURLE_OPERATION_TIMEDOUT, state->error_text});
}

// Can overshoot the limit by up to one chunk before stopping, then cuts back. Example: with limit
// 10 and chunks of 8 bytes, it reads two chunks (16 bytes) and cuts them to 10 or fewer at a
// character boundary. A limit of 0 reads nothing.
net::awaitable<std::expected<std::string, ReadError>> Response::read_body(std::size_t limit) {
  std::string body;
  while (body.size() < limit) {
    auto chunk = co_await next_chunk();
    // A failure drops the bytes read so far.
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    body += **chunk;
  }
  if (body.size() > limit) body.resize(cut_body(body, limit).size());
  co_return utf8::decode_lossy(body);
}

net::awaitable<std::string> Response::read_text(std::size_t limit) {
  auto body = co_await read_body(limit);
  // A failure and an empty body both give the same empty string.
  co_return body ? std::move(*body) : std::string();
}

// curl_global_init runs once per process and its result is kept in a static, so a failure makes
// this call and every later one fail. A throwaway easy handle checks that a transfer handle can be
// made at all.
Result<std::shared_ptr<const Client>> Client::create(std::chrono::milliseconds total_limit) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) return fail(fmt::format("libcurl set-up failed: {}", curl_easy_strerror(global)));
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return fail("libcurl could not make a transfer handle");
  curl_easy_cleanup(probe);
  return std::make_shared<const Client>(total_limit);
}

net::awaitable<std::expected<Response, SendError>> Client::send(
    Request request, std::optional<std::chrono::milliseconds> head_limit) const {
  auto state = std::make_shared<State>();
  try {
    // The thread gets its own reference to State and owns the request, so the transfer goes on
    // even after this coroutine ends. Being detached, the thread stops only by finishing or by
    // abort.
    std::thread([state, request = std::move(request), limit = total_limit_] {
      run_transfer(state, request, limit);
    }).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(SendError{SendError::Kind::Other, e.what()});
  }
  // From here on, leaving this coroutine early aborts the transfer.
  Response response(state);
  // The head, or the end of a transfer that gave none.
  auto settled = [&state] {
    std::lock_guard lock(state->mutex);
    return state->head || state->finished;
  };
  bool in_time = true;
  // With a deadline, wait_until reports whether the predicate held in time; without one, in_time
  // stays true.
  if (head_limit) {
    in_time = co_await state->changed.wait_until(settled, std::chrono::steady_clock::now() + *head_limit);
  } else {
    co_await state->changed.wait_until(settled);
  }
  {
    // `head` is checked rather than in_time, so a head published just as the deadline passed is
    // still returned. Without a head, a missed deadline gives HeadLimit, and a finished transfer
    // has its libcurl code classified. Returning here destroys `response`, which aborts a worker
    // that is still running.
    std::lock_guard lock(state->mutex);
    if (!state->head) {
      if (!in_time) co_return std::unexpected(SendError{SendError::Kind::HeadLimit, "response head time limit"});
      co_return std::unexpected(send_error(state->result, state->error_text));
    }
  }
  co_return std::move(response);
}

std::string join_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, path);
}

// ---- Classification -----------------------------------------------------

std::string status_text(std::uint16_t status) {
  // Codes without an entry here, such as 306 or 599, get "<unknown status code>" as their phrase.
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return fmt::format("{} {}", status, phrase != nullptr ? phrase : "<unknown status code>");
}

// Cuts at `limit`; if the byte there is a UTF-8 continuation byte (10xxxxxx), it steps back to
// that character's lead byte and drops the whole character. Example: "ab€", where € is 3 bytes at
// offsets 2 to 4, with limit 3 finds a continuation byte at offset 3, steps back to 2 and returns
// "ab".
std::string_view cut_body(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// Also the distance Secrets::scrub skips ahead after each replacement.
constexpr std::string_view kRedacted = "[redacted]";

// Locale-independent, so header names and "Bearer" match the same way everywhere.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The characters of a bearer token (RFC 6750's b64token), and the quotes and
// backslashes that JSON adds around one, are not; the token stops there.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// Replaces the token after each "Bearer" (any case) and its blanks.
std::string scrub_bearer_tokens(std::string_view text) {
  constexpr std::string_view kWord = "bearer";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  std::size_t at = 0;
  // Scans byte by byte for "bearer" in any case. A match counts only if at least one blank follows
  // it, then at least one token character. Example: "Authorization: Bearer abc.def\"" becomes
  // "Authorization: Bearer [redacted]\"", while "Bearer [redacted]" stays as it is because '['
  // ends the token at once.
  while (at + kWord.size() <= text.size()) {
    if (!equals_ignoring_ascii_case(text.substr(at, kWord.size()), kWord)) {
      ++at;
      continue;
    }
    std::size_t start = at + kWord.size();
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::size_t end = start;
    while (end < text.size() && is_token_char(text[end])) ++end;
    // `from` marks the end of the text already copied. The word and the blanks after it are kept;
    // only the token is replaced.
    if (start > at + kWord.size() && end > start) {
      out.append(text.substr(from, start - from));
      out.append(kRedacted);
      from = end;
    }
    // Resumes after the token characters scanned, and always at least one byte on, so the scan
    // moves forward.
    at = std::max(end, at + 1);
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// Empty values are dropped because an empty string would match at every position. Example: given
// "Bearer sk-1" and "sk-1", the whole header value is replaced first, leaving "[redacted]" rather
// than "Bearer [redacted]".
Secrets::Secrets(std::vector<std::string> values) {
  for (auto& v : values) {
    if (!v.empty()) values_.push_back(std::move(v));
  }
  // A secret that holds another is replaced whole first.
  std::sort(values_.begin(), values_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

// Takes the whole Authorization value and also everything after its first space, so a quoted token
// is caught with or without its scheme. A value ending in a space adds an empty piece, which the
// constructor drops.
Secrets Secrets::of(const Request& request) {
  std::vector<std::string> values;
  for (const auto& h : request.headers) {
    if (equals_ignoring_ascii_case(h.name, "x-api-key") || equals_ignoring_ascii_case(h.name, "api-key")) {
      values.push_back(h.value);
    } else if (equals_ignoring_ascii_case(h.name, "authorization")) {
      values.push_back(h.value);
      // "Bearer <token>": the token alone as well.
      if (const auto blank = h.value.find(' '); blank != std::string::npos) values.push_back(h.value.substr(blank + 1));
    }
  }
  return Secrets(std::move(values));
}

// Secrets are replaced longest first. Each search resumes after the inserted "[redacted]", so a
// secret that occurs within that word is not matched again in the replacement. The bearer pass
// runs last, on the already scrubbed text.
std::string Secrets::scrub(std::string_view text) const {
  std::string out(text);
  for (const auto& secret : values_) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  return scrub_bearer_tokens(out);
}

// Scrubs `message` in whichever reason alternative has one, chosen at compile time; alternatives
// without a message pass through unchanged.
ProviderError Secrets::scrub(ProviderError error) const {
  std::visit(
      [&](auto& reason) {
        if constexpr (requires { reason.message; }) reason.message = scrub(reason.message);
      },
      error.reason);
  return error;
}

// Time-outs, connection failures and a missed head limit may succeed on a retry, so they are
// transient; Other is permanent.
ProviderError classify_send_error(const SendError& error) {
  if (error.kind == SendError::Kind::TimedOut || error.kind == SendError::Kind::Connect ||
      error.kind == SendError::Kind::HeadLimit) {
    return ProviderError::transient(error.message);
  }
  return ProviderError::permanent(error.message);
}

bool is_transient_status(std::uint16_t status) { return status == 429 || (status >= 500 && status <= 599); }

// The body is quoted up to kBodyQuoteLimit bytes through cut_body's default.
ProviderError classify_status(std::uint16_t status, std::string_view body) {
  auto message = fmt::format("HTTP {}: {}", status_text(status), cut_body(body));
  return is_transient_status(status) ? ProviderError::transient(std::move(message))
                                  : ProviderError::permanent(std::move(message));
}

// 401 and 403 blame the key, and transient statuses keep the plain "HTTP ..." format; anything
// else is "validation failed". Example: a 400 whose body contains "model" gives "unknown or
// unsupported model id (HTTP 400 Bad Request): ...". The word is looked for only in the first 512
// bytes.
ProviderError classify_validate_status(std::uint16_t status, std::string_view body) {
  const auto cut = cut_body(body);
  if (is_transient_status(status)) return ProviderError::transient(fmt::format("HTTP {}: {}", status_text(status), cut));
  std::string_view reason = "validation failed";
  if (status == 401 || status == 403) {
    reason = "invalid or unauthorized API key";
  } else if (status == 404 || (status == 400 && cut.find("model") != std::string_view::npos)) {
    reason = "unknown or unsupported model id";
  }
  return ProviderError::permanent(fmt::format("{} (HTTP {}): {}", reason, status_text(status), cut));
}

}  // namespace moxel::agent::provider::http
