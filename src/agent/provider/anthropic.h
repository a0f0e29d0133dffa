#pragma once
// The provider for Anthropic's messages service: one streamed POST to
// "{base}/v1/messages" per model call, answered with server-sent events
// (message_start, content_block_start/delta/stop, message_delta,
// message_stop, ping, error), and a one-token probe for validation.
//
// A call succeeds only when the service says it is done (message_stop); an
// error event inside the stream or a body that ends before message_stop is
// a failure, so that a cut answer is retried rather than taken as complete.

#include <memory>
#include <string>

#include "agent/provider/http.h"
#include "agent/provider/provider.h"
#include "util/error.h"

namespace moxel::agent::provider::anthropic {

inline constexpr std::uint32_t kMaxTokens = 8192;

class AnthropicProvider final : public Provider {
 public:
  // Fails only when the HTTP client cannot be built.
  static Result<std::shared_ptr<AnthropicProvider>> create(std::string api_key, std::string model,
                                                           std::string base_url);

  const std::string& model() const override { return model_; }
  boost::asio::awaitable<ProviderResult<>> stream(std::string system, std::vector<Message> messages,
                                                  std::vector<ToolSpec> tools,
                                                  mpsc::Sender<StreamEvent> events) const override;
  boost::asio::awaitable<ProviderResult<>> validate() const override;

  const std::string& request_url() const { return url_; }

  AnthropicProvider(std::string api_key, std::string model, std::string url,
                    std::shared_ptr<const http::Client> client);

 private:
  std::vector<http::Header> headers() const;

  std::string api_key_;
  std::string model_;
  std::string url_;
  std::shared_ptr<const http::Client> client_;
};

// The compact JSON body of a streamed call.
std::string request_body(const std::string& model, const std::string& system, const std::vector<Message>& messages,
                         const std::vector<ToolSpec>& tools);

}  // namespace moxel::agent::provider::anthropic
