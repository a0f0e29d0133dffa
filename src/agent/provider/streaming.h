#pragma once
// The parts of a streamed model call and of a validation probe that every
// provider shares: sending, classifying a refused request, reading the body
// chunk by chunk, cutting it into server-sent-event blocks, handing each
// block's data to the provider's handler, and checking a finished tool call
// before it goes out as a ToolUse.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "agent/provider/http.h"
#include "agent/provider/provider.h"
#include "util/mpsc.h"

namespace moxel::agent::provider {

// A validation probe waits this long for the response head.
inline constexpr std::chrono::seconds kValidateHeadLimit{10};

// What a provider does with its stream; one object per call holds the
// call's state.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // One block's data (non-blank). An error ends the call with it.
  virtual boost::asio::awaitable<ProviderResult<>> on_data(std::string data) = 0;
  // The body has ended; the receiver of the events is still there.
  virtual boost::asio::awaitable<ProviderResult<>> on_end() = 0;
};

// Reads a 2xx response's body through `handler`. Ends Cancelled when the
// receiver of `events` goes away, also while the service is silent.
boost::asio::awaitable<ProviderResult<>> consume_stream(http::Response& response, mpsc::Sender<StreamEvent>& events,
                                                        StreamHandler& handler, std::string_view log_target);

// Sends a streamed request and reads it through `handler`: a refused send
// or a non-2xx status ends the call classified. The failure's text is
// scrubbed of the request's credentials (http::Secrets::of).
boost::asio::awaitable<ProviderResult<>> run_stream(const http::Client& client, http::Request request,
                                                    mpsc::Sender<StreamEvent>& events, StreamHandler& handler,
                                                    std::string_view log_target);

// Sends a validation probe: success on 2xx, else the classified failure,
// scrubbed of the request's credentials.
boost::asio::awaitable<ProviderResult<>> run_validate(const http::Client& client, http::Request request);

// How one service words a streamed tool call that cannot be used; each
// service has its own texts.
struct ToolCallTexts {
  std::string_view missing_warning;  // logged when the id or name is empty
  std::string_view missing_error;    // the failure's message then
  std::string_view id_field;         // the log field that holds the id
  std::string_view parse_warning;    // logged when the arguments are no JSON
  std::string_view parse_error;      // the failure's message then, before ": <parse error>"
};

// Sends a tool call whose stream has finished as a ToolUse. An empty id or
// name, or arguments that are no JSON, fail the call as transient instead,
// so that the stream is tried again.
boost::asio::awaitable<ProviderResult<>> send_tool_use(mpsc::Sender<StreamEvent>& events, std::string_view log_target,
                                                       const ToolCallTexts& texts, std::string id, std::string name,
                                                       std::string_view arguments);

// Parses the data of an event; logs "bad SSE json" and gives nothing when
// it is not JSON.
std::optional<nlohmann::json> parse_event(std::string_view data, std::string_view log_target);

// A JSON value as an unsigned 32-bit count, when it is a non-negative
// integer in range.
std::optional<std::uint32_t> count_of(const nlohmann::json* value);
// The member of an object, or null when `value` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// A member's text, or nothing when it is absent or not a string.
std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key);
// Compact JSON text with sorted keys, as written everywhere else.
std::string compact_json(const nlohmann::json& value);
// The validation probe of the Anthropic and OpenAI services: one "ping"
// asking for a single token, not streamed.
std::string ping_probe_body(const std::string& model);
// Appends a text block to the text pending for one flattened message,
// joined by single newlines; an empty text adds nothing to an empty pending
// text.
void join_text(std::string& pending, const std::string& text);
// A tool call's argument text as its input: white space only gives the
// empty object; otherwise the parse error's text on failure.
std::expected<nlohmann::json, std::string> parse_arguments(std::string_view text);

}  // namespace moxel::agent::provider
