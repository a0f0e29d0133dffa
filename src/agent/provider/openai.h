#pragma once
// The provider for OpenAI's chat-completions service (and services that
// speak it at another base URL): the conversation flattened into chat
// messages, one streamed POST to "{base}/chat/completions", tool calls
// assembled from their indexed fragments, and a one-token probe.
//
// A call is complete once the service gave a finish reason or "[DONE]"; a
// body that ends with neither is a transient failure.

#include <memory>
#include <string>

#include "agent/provider/http.h"
#include "agent/provider/provider.h"
#include "util/error.h"

namespace moxel::agent::provider::openai {

inline constexpr std::uint32_t kMaxTokens = 8192;
// Tool-call fragments name their call by index; a larger index than this
// is a broken stream, not a reason to allocate.
inline constexpr std::uint64_t kMaxToolIndex = 1023;

class OpenAiProvider final : public Provider {
 public:
  // Fails only when the HTTP client cannot be built.
  static Result<std::shared_ptr<OpenAiProvider>> create(std::string api_key, std::string model, std::string base_url);

  const std::string& model() const override { return model_; }
  boost::asio::awaitable<ProviderResult<>> stream(std::string system, std::vector<Message> messages,
                                                  std::vector<ToolSpec> tools,
                                                  mpsc::Sender<StreamEvent> events) const override;
  boost::asio::awaitable<ProviderResult<>> validate() const override;

  OpenAiProvider(std::string api_key, std::string model, std::string url, std::shared_ptr<const http::Client> client);

 private:
  std::string api_key_;
  std::string model_;
  std::string url_;
  std::shared_ptr<const http::Client> client_;
};

std::string request_body(const std::string& model, const std::string& system, const std::vector<Message>& messages,
                         const std::vector<ToolSpec>& tools);

}  // namespace moxel::agent::provider::openai
