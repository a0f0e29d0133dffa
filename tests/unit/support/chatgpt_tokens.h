#pragma once
// Sign-in tokens for the ChatGPT tests: unsigned JWTs with the claims a
// test needs, and the clock they are measured against.

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/provider/chatgpt_auth.h"

namespace moxel::testing {

// Seconds since the Unix epoch.
inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline std::string b64(const std::string& s) {
  return agent::provider::chatgpt_auth::base64url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// An unsigned token carrying `claims`.
inline std::string jwt(const nlohmann::json& claims) {
  return b64(R"({"alg":"none"})") + "." + b64(claims.dump()) + ".sig";
}

}  // namespace moxel::testing
