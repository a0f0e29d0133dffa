/*
 * Runs the half of every provider call that does not depend on the service. run_stream and
 * run_validate send the request, classify a refusal or a non-2xx status, and scrub the request's
 * credentials from the failure text. consume_stream reads the body chunk by chunk, cuts it into
 * SSE blocks and hands each block's data to the per-call StreamHandler, then calls its on_end once
 * the body is over. The remaining helpers serve the handlers: send_tool_use checks a finished tool
 * call and emits it. The JSON accessors read event fields, giving null or nothing for a missing or
 * mistyped member.
 */
#include "agent/provider/streaming.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/provider/sse.h"
#include "util/codec.h"
#include "util/log.h"
#include "util/utf8.h"

namespace moxel::agent::provider {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

net::awaitable<ProviderResult<>> consume_stream(http::Response& response, mpsc::Sender<StreamEvent>& events,
                                                StreamHandler& handler, std::string_view log_target) {
  // One framer serves the whole call; its buffer carries an unfinished block from one chunk to the
  // next.
  sse::Framer framer;
  for (;;) {
    // A receiver that goes away while the service is silent ends the call
    // too, so that the transfer is not left hanging for minutes.
    auto race = response.next_chunk() || events.closed();
    // outcome is a variant. Index 0 holds next_chunk's result; index 1 means closed() finished
    // first, and the `||` operator then cancels the pending read.
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
      log::event(log::Level::Debug, log_target, "event channel closed; cancelling");
      co_return std::unexpected(ProviderError::cancelled());
    }
    auto chunk = std::move(std::get<0>(outcome));
    // A failed read is always transient; e.timed_out only changes the wording, giving "stream
    // timeout: ..." or "stream chunk: ...".
    if (!chunk) {
      const auto& e = chunk.error();
      co_return std::unexpected(ProviderError::transient(
          fmt::format("{}: {}", e.timed_out ? "stream timeout" : "stream chunk", e.message)));
    }
    // An empty optional marks the end of the body. If the receiver has already gone, the call
    // succeeds without calling on_end.
    if (!*chunk) {
      if (events.is_closed()) co_return ProviderResult<>{};
      co_return co_await handler.on_end();
    }
    // closed() only wins the race while a read is waiting. A receiver that leaves while chunks
    // keep arriving is caught here instead, before the chunk is parsed.
    if (events.is_closed()) {
      log::event(log::Level::Debug, log_target, "event channel closed; cancelling");
      co_return std::unexpected(ProviderError::cancelled());
    }
    framer.push(**chunk);
    // Drains every complete block before the next read, because one chunk may hold several blocks
    // or only part of one.
    while (auto block = framer.next_block()) {
      // A block that is not valid UTF-8 is logged and skipped; it does not end the call.
      if (!utf8::is_valid(*block)) {
        log::event(log::Level::Warn, log_target, "non-utf8 SSE block",
                   {{"error", "stream did not contain valid UTF-8"}});
        continue;
      }
      auto data = sse::sse_data(*block);
      // Blocks with no data line, or with white-space-only data, never reach the handler, which
      // keeps on_data's non-blank contract.
      if (!data || !utf8::has_non_white_space(*data)) continue;
      auto handled = co_await handler.on_data(std::move(*data));
      // A handler error ends the call at once and leaves the rest of the buffer unread.
      if (!handled) co_return handled;
    }
    // This check runs after draining, so pending() covers only the unfinished block. More than
    // kMaxPending (16 MiB, shown as 16 through `>> 20`) without a blank line ends the call as
    // transient.
    if (framer.pending() > sse::kMaxPending) {
      co_return std::unexpected(ProviderError::transient(
          fmt::format("stream chunk: more than {} MiB without an event boundary", sse::kMaxPending >> 20)));
    }
  }
}

net::awaitable<ProviderResult<>> run_stream(const http::Client& client, http::Request request,
                                            mpsc::Sender<StreamEvent>& events, StreamHandler& handler,
                                            std::string_view log_target) {
  // The secrets are captured before the request is moved into send, so every failure below can
  // still be scrubbed of them.
  const auto secrets = http::Secrets::of(request);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(secrets.scrub(http::classify_send_error(sent.error())));
  auto& response = *sent;
  const auto status = response.status();
  // For any status outside 200..299 the body is read as text and scrubbed before classify_status
  // turns it into an error.
  if (status < 200 || status > 299) {
    const auto body = co_await response.read_text();
    co_return std::unexpected(http::classify_status(status, secrets.scrub(body)));
  }
  auto consumed = co_await consume_stream(response, events, handler, log_target);
  // Errors from the body, including the handler's own errors, go through the same scrub as send
  // and status errors.
  if (!consumed) co_return std::unexpected(secrets.scrub(std::move(consumed.error())));
  co_return consumed;
}

net::awaitable<ProviderResult<>> run_validate(const http::Client& client, http::Request request) {
  const auto secrets = http::Secrets::of(request);
  // Only the response head is awaited under kValidateHeadLimit (10 s). Running out of that time is
  // reported as a transient "validate timed out after 10s" rather than through
  // classify_send_error.
  auto sent = co_await client.send(std::move(request), std::chrono::milliseconds(kValidateHeadLimit));
  if (!sent) {
    if (sent.error().kind == http::SendError::Kind::HeadLimit) {
      co_return std::unexpected(
          ProviderError::transient(fmt::format("validate timed out after {}s", kValidateHeadLimit.count())));
    }
    co_return std::unexpected(secrets.scrub(http::classify_send_error(sent.error())));
  }
  const auto status = sent->status();
  // Any 2xx status means success, and the probe's body is not read.
  if (status >= 200 && status <= 299) co_return ProviderResult<>{};
  const auto body = co_await sent->read_text();
  co_return std::unexpected(http::classify_validate_status(status, secrets.scrub(body)));
}

net::awaitable<ProviderResult<>> send_tool_use(mpsc::Sender<StreamEvent>& events, std::string_view log_target,
                                               const ToolCallTexts& texts, std::string id, std::string name,
                                               std::string_view arguments) {
  // The id and name are checked before the arguments are parsed, so a call lacking both logs only
  // the missing warning.
  if (id.empty() || name.empty()) {
    log::event(log::Level::Warn, log_target, texts.missing_warning, {{"tool", name}, {texts.id_field, id}});
    co_return std::unexpected(ProviderError::transient(std::string(texts.missing_error)));
  }
  auto input = parse_arguments(arguments);
  if (!input) {
    log::event(log::Level::Warn, log_target, texts.parse_warning, {{"error", input.error()}, {"tool", name}});
    co_return std::unexpected(ProviderError::transient(fmt::format("{}: {}", texts.parse_error, input.error())));
  }
  StreamEvent use = ToolUse{std::move(id), std::move(name), std::move(*input)};
  // Waits for room in the bounded channel before the call continues.
  co_await events.send(std::move(use));
  co_return ProviderResult<>{};
}

namespace {
// Through our own reader: nesting is bounded and messages carry positions.
std::expected<nlohmann::json, std::string> parse_any(std::string_view text) {
  // json::parse returns the parse error's text on failure; on success codec::to_any converts the
  // tree to nlohmann::json.
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  return codec::to_any(std::move(*tree));
}
}  // namespace

std::optional<nlohmann::json> parse_event(std::string_view data, std::string_view log_target) {
  // Data that is not JSON is logged and yields nothing rather than an error; the caller decides
  // whether to skip it.
  auto parsed = parse_any(data);
  if (!parsed) {
    log::event(log::Level::Warn, log_target, "bad SSE json", {{"error", parsed.error()}});
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<std::uint32_t> count_of(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // Unsigned and signed integers are tested separately. For example, 4294967296 and -1 both give
  // nothing, and so do floats such as 3.0 and any string.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    // A negative signed value or one above UINT32_MAX falls through to nothing.
    if (v >= 0 && v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  // Arrays and scalars give null without any search.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const auto* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string compact_json(const nlohmann::json& value) { return codec::encode(value); }

std::string ping_probe_body(const std::string& model) {
  // compact_json writes the keys in sorted order. "stream": false and "max_tokens": 1 keep the
  // probe to a single short, whole response.
  nlohmann::json probe = {{"max_tokens", 1},
                          {"messages", nlohmann::json::array({{{"content", "ping"}, {"role", "user"}}})},
                          {"model", model},
                          {"stream", false}};
  return compact_json(probe);
}

void join_text(std::string& pending, const std::string& text) {
  // The newline is added only after existing text. Joining "a" and then "b" gives "a\nb", while
  // joining "b" into an empty pending text gives just "b".
  if (!pending.empty()) pending += '\n';
  pending += text;
}

std::expected<nlohmann::json, std::string> parse_arguments(std::string_view text) {
  // Empty or white-space-only argument text, such as "" or "  \n", gives the empty object {}
  // instead of a parse error.
  if (!utf8::has_non_white_space(text)) return nlohmann::json::object();
  return parse_any(text);
}

}  // namespace moxel::agent::provider
