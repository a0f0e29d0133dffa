#pragma once
// The ChatGPT sign-in tokens: the record, its file, the claims read from
// the tokens, the expiry test, the token endpoint's reply, and the
// browser sign-in that obtains them (`moxel login chatgpt`).
//
// File: <moxel dir>/auth/chatgpt.json, pretty-printed, the five keys of
// ChatGptAuth in order; the directory has mode 0700 and the file 0600. It
// is written through the sibling chatgpt.json.tmp, flushed to stable
// storage, and a rename; the temporary file is created exclusively with
// mode 0600, so the tokens are never readable by others, not even for a
// moment, and a link planted at that path is never followed.
//
// Tokens are JWTs: the second "."-separated part is base64url (no padding)
// of the claims. The access token's "exp" gives the expiry; the id token's
// authorisation claim object gives the account id.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/codec.h"
#include "util/error.h"

namespace moxel::agent::provider::chatgpt_auth {

// The sign-in service's OAuth client identifier, shared by the sign-in and
// the refresh.
inline constexpr std::string_view kClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr std::string_view kScope =
    "openid profile email offline_access api.connectors.read api.connectors.invoke";
// The claim key under which the id token carries the authorisation claims.
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
// An access token without an expiry is taken to last this long.
inline constexpr std::uint64_t kDefaultLifetimeSeconds = 3600;
// The token endpoint's answer is read up to this many bytes (three tokens
// of a few kilobytes each); an error answer up to the usual error limit.
inline constexpr std::size_t kTokenReplyLimit = 1u << 20;

struct ChatGptAuth {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string account_id;
  std::string expires_at;  // RFC 3339

  static constexpr std::string_view kTypeName = "struct ChatGptAuth";
  static constexpr auto kFields =
      std::make_tuple(codec::field("access_token", &ChatGptAuth::access_token, codec::required),
                      codec::field("refresh_token", &ChatGptAuth::refresh_token, codec::required),
                      codec::field("id_token", &ChatGptAuth::id_token, codec::required),
                      codec::field("account_id", &ChatGptAuth::account_id, codec::required),
                      codec::field("expires_at", &ChatGptAuth::expires_at, codec::required));

  // Reads the credentials file.
  static Result<ChatGptAuth> load();
  // Writes it atomically (see above).
  Result<void> save() const;
  // True when 300 seconds or less remain, or the expiry does not parse.
  bool needs_refresh() const;
};

// The token endpoint's reply.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;

  static constexpr std::string_view kTypeName = "struct TokenResponse";
  static constexpr auto kFields =
      std::make_tuple(codec::field("access_token", &TokenResponse::access_token, codec::optional),
                      codec::field("refresh_token", &TokenResponse::refresh_token, codec::optional),
                      codec::field("id_token", &TokenResponse::id_token, codec::optional));
};

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token);
std::optional<std::string> access_token_expires_at(std::string_view access_token);
std::optional<std::string> chatgpt_account_id_from_id_token(std::string_view id_token);
// Now plus `seconds`, as RFC 3339 UTC text.
std::string iso8601_in(std::uint64_t seconds);
// "1970-01-01T00:00:00Z"; empty outside the years 0000 to 9999.
std::string format_rfc3339(std::int64_t unix_seconds);
// Any offset and fraction; the Unix time in whole seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

std::string base64url(const unsigned char* data, std::size_t n);
std::optional<std::string> base64url_decode(std::string_view text);
// Form encoding of one name or value: a space becomes "+".
std::string form_encode(std::string_view text);
// name=value pairs joined by "&", form-encoded.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// ---- The browser sign-in ------------------------------------------------

inline constexpr std::uint16_t kCallbackPort = 1455;
inline constexpr std::uint16_t kCallbackFallbackPort = 1457;

boost::asio::awaitable<Result<void>> run_login_flow(std::string auth_base_url);

std::string build_authorize_url(std::string_view base_url, std::string_view redirect_uri, std::string_view challenge,
                                std::string_view state);
std::string pkce_challenge(std::string_view verifier);
// Starts the platform's opener (`open` on macOS, `xdg-open` elsewhere)
// without a shell and waits for it; fails only when it cannot be started.
boost::asio::awaitable<Result<void>> open_in_browser(const std::string& url);
std::optional<std::string> extract_query_string(std::string_view request);
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
std::string url_encode_component(std::string_view text);
std::string percent_decode_component(std::string_view text);
// The HTML reply to the browser, whole.
std::string loopback_reply(std::uint16_t status, std::string_view message);

}  // namespace moxel::agent::provider::chatgpt_auth
