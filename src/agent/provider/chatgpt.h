#pragma once
// The provider for ChatGPT's responses service, reached with the tokens of
// a ChatGPT sign-in: one streamed POST to "{base}/responses" per model call
// and a one-token probe. Before every request the access token is made
// fresh (refreshed at the sign-in service's token endpoint when 300 seconds
// or less remain); a 401 reply forces one refresh and one more request.
//
// A call is complete once the service sent response.completed (or
// response.incomplete); response.failed and error events fail the call, and
// a body that ends before completion is a transient failure.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>

#include "agent/provider/chatgpt_auth.h"
#include "agent/provider/http.h"
#include "agent/provider/provider.h"
#include "util/async_mutex.h"
#include "util/error.h"

namespace moxel::agent::provider::chatgpt {

using chatgpt_auth::ChatGptAuth;

// The credentials shared by all calls of one provider.
struct SharedAuth {
  explicit SharedAuth(ChatGptAuth a) : auth(std::move(a)) {}
  AsyncMutex mutex;  // guards `auth`
  ChatGptAuth auth;
};

struct Credentials {
  std::string access_token;
  std::string account_id;
};

// Makes sure the access token is fresh and returns what a request needs.
// One refresh at a time: callers that find the record due while another
// refreshes wait and then find it fresh. A failed refresh leaves the record
// as it was; it is transient when the token endpoint gave no usable answer
// (no reply, a broken one, 429 or 5xx), permanent when it refused the grant.
boost::asio::awaitable<ProviderResult<Credentials>> refresh_access_token(SharedAuth& shared,
                                                                         const http::Client& client,
                                                                         std::string_view auth_base_url);

class ChatGptProvider final : public Provider {
 public:
  // Fails only when the HTTP client cannot be built.
  static Result<std::shared_ptr<ChatGptProvider>> create(ChatGptAuth auth, std::string model, std::string base_url,
                                                         std::string auth_base_url);

  const std::string& model() const override { return model_; }
  boost::asio::awaitable<ProviderResult<>> stream(std::string system, std::vector<Message> messages,
                                                  std::vector<ToolSpec> tools,
                                                  mpsc::Sender<StreamEvent> events) const override;
  boost::asio::awaitable<ProviderResult<>> validate() const override;

  const std::string& session_id() const { return session_id_; }

  ChatGptProvider(ChatGptAuth auth, std::string model, std::string url, std::string auth_base_url,
                  std::shared_ptr<const http::Client> client);

 private:
  std::vector<http::Header> headers(const Credentials& creds, bool streaming) const;
  // Sends with a fresh token; after a first 401, once more after a forced
  // refresh. Gives the response with a 2xx status.
  // `secrets` gets the credentials of the request last sent, for the texts
  // of failures that come later in the body.
  boost::asio::awaitable<ProviderResult<http::Response>> send(const std::string& body, bool streaming,
                                                              http::Secrets& secrets) const;

  std::string model_;
  std::string url_;
  std::string auth_base_url_;
  std::string session_id_;
  std::shared_ptr<const http::Client> client_;
  std::shared_ptr<SharedAuth> auth_;
};

std::string request_body(const std::string& model, const std::string& system, const std::vector<Message>& messages,
                         const std::vector<ToolSpec>& tools, const std::string& session_id);
std::string probe_body(const std::string& model);

}  // namespace moxel::agent::provider::chatgpt
