#pragma once
// The parts of a streamed model call and of a validation probe that every
// provider shares: sending, classifying a refused request, reading the body
// chunk by chunk, cutting it into server-sent-event blocks and handing each
// block's data to the provider's handler.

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
// or a non-2xx status ends the call classified.
boost::asio::awaitable<ProviderResult<>> run_stream(const http::Client& client, http::Request request,
                                                    mpsc::Sender<StreamEvent>& events, StreamHandler& handler,
                                                    std::string_view log_target);

// Sends a validation probe: success on 2xx, else the classified failure.
boost::asio::awaitable<ProviderResult<>> run_validate(const http::Client& client, http::Request request);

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
// A tool call's argument text as its input: white space only gives the
// empty object; otherwise the parse error's text on failure.
std::expected<nlohmann::json, std::string> parse_arguments(std::string_view text);

}  // namespace moxel::agent::provider
