/*
 * Chooses and builds the agent's model provider once at start-up. build_provider takes the kind
 * from the flag, then from the configuration's default, and otherwise from whichever credentials
 * are found first. It resolves the model and base URL for that kind and passes them to build_kind,
 * which fetches that kind's credentials and calls its factory. For OpenAI, openai_key prefers the
 * environment variable and falls back to the auth file's `api_key`. A build failure is returned as
 * an error only for an explicit choice; after auto-selection it is logged and yields an empty
 * outcome, as does finding no credentials at all.
 */
#include "provider_setup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "agent/provider/anthropic.h"
#include "agent/provider/chatgpt.h"
#include "agent/provider/openai.h"
#include "agent/provider/provider.h"
#include "util/fileio.h"
#include "util/json.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel {

namespace {

constexpr std::string_view kTarget = "moxel";

// An environment variable that is set, valid UTF-8 and non-empty.
std::optional<std::string> credential_env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null when the variable is unset; an empty or non-UTF-8 value is treated the same
  // way, so auto-selection skips it.
  if (v == nullptr || *v == '\0' || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

// Following links; a path that cannot be examined counts as absent.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw, so a permission or I/O error while checking gives
  // false.
  return std::filesystem::exists(p, ec) && !ec;
}

std::string display(const std::filesystem::path& p) { return p.string(); }

// Every way the file lacks a usable key gives the one no_key message: missing, not an object, no
// `api_key`, a non-string value or an empty one. Only read, UTF-8 and parse failures get their own
// errors.
Result<std::string> openai_key() {
  if (auto key = credential_env("OPENAI_API_KEY")) return *key;
  const auto path = config::auth_file(config::ProviderKind::OpenAi);
  const auto no_key = [&] {
    return fail(fmt::format("OPENAI_API_KEY is not set and {} has no `api_key`", display(path)));
  };
  // A missing file is an ordinary "no key", not a read error.
  if (!file_exists(path)) return no_key();
  auto text = read_whole_file(path);
  if (!text) return fail(os_error(fmt::format("read {}", display(path)), text.error()));
  if (!utf8::is_valid(*text)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", display(path))));
  }
  auto doc = json::parse(*text);
  if (!doc) return fail(Error(doc.error().text()).context(fmt::format("parse {}", display(path))));
  // A document that parses but is not an object (an array, say) is not an error; it falls through
  // to no_key.
  if (doc->is_object()) {
    const json::Value* key = nullptr;
    // A repeated key keeps its last value, as everywhere in free-form JSON.
    for (const auto& m : doc->object) {
      if (m.key == "api_key") key = &m.value;
    }
    if (key != nullptr && key->is_string() && !key->string.empty()) return key->string;
  }
  return no_key();
}

Result<std::shared_ptr<agent::Provider>> build_kind(config::ProviderKind kind, const std::string& model,
                                                    const std::string& base_url, const config::MoxelConfig& cfg) {
  switch (kind) {
    case config::ProviderKind::Anthropic: {
      // Anthropic is read only from the environment; it has no auth-file fallback.
      auto key = credential_env("ANTHROPIC_API_KEY");
      if (!key) return fail("ANTHROPIC_API_KEY is not set");
      auto built = agent::provider::anthropic::AnthropicProvider::create(std::move(*key), model, base_url);
      if (!built) return fail(built.error().context("build Anthropic provider"));
      return std::shared_ptr<agent::Provider>(std::move(*built));
    }
    case config::ProviderKind::OpenAi: {
      auto key = openai_key();
      if (!key) return fail(key.error());
      auto built = agent::provider::openai::OpenAiProvider::create(std::move(*key), model, base_url);
      if (!built) return fail(built.error().context("build OpenAI provider"));
      return std::shared_ptr<agent::Provider>(std::move(*built));
    }
    case config::ProviderKind::ChatGpt: {
      auto auth = agent::provider::chatgpt_auth::ChatGptAuth::load();
      if (!auth) return fail(auth.error().context("load ChatGPT credentials"));
      // The ChatGPT auth base URL comes from the configuration alone; no flag override is passed.
      auto built = agent::provider::chatgpt::ChatGptProvider::create(
          std::move(*auth), model, base_url, config::resolve_chatgpt_auth_base_url(std::nullopt, cfg));
      if (!built) return fail(built.error().context("build ChatGPT provider"));
      return std::shared_ptr<agent::Provider>(std::move(*built));
    }
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return fail("unknown provider kind");
}

}  // namespace

Result<ProviderOutcome> build_provider(const std::optional<std::string>& provider_flag,
                                       const std::optional<std::string>& model_flag,
                                       const std::optional<std::string>& base_url_flag,
                                       const config::MoxelConfig& cfg) {
  config::ProviderKind kind{};
  // Decides whether a build failure is fatal (explicit) or only disables the agent
  // (auto-selected).
  bool explicit_choice = true;
  if (provider_flag) {
    auto parsed = config::parse_provider_kind(*provider_flag);
    if (!parsed) return fail(parsed.error());
    kind = *parsed;
  } else if (cfg.default_provider) {
    auto parsed = config::parse_provider_kind(*cfg.default_provider);
    // An unparsable `default_provider` fails just like a bad flag; it does not fall back to
    // auto-detection.
    if (!parsed) return fail(parsed.error());
    kind = *parsed;
  } else {
    explicit_choice = false;
    if (credential_env("ANTHROPIC_API_KEY")) {
      kind = config::ProviderKind::Anthropic;
    } else if (credential_env("OPENAI_API_KEY") || file_exists(config::auth_file(config::ProviderKind::OpenAi))) {
      kind = config::ProviderKind::OpenAi;
    } else if (file_exists(config::auth_file(config::ProviderKind::ChatGpt))) {
      kind = config::ProviderKind::ChatGpt;
    } else {
      log::event(log::Level::Info, kTarget, "agent disabled (no provider credentials)");
      // A default outcome has a null provider, an empty model and configured false.
      return ProviderOutcome{};
    }
  }

  const std::string name(config::provider_name(kind));
  const std::string model = config::resolve_model(kind, model_flag, cfg);
  const std::string base_url = config::resolve_base_url(kind, base_url_flag, cfg);
  auto built = build_kind(kind, model, base_url, cfg);
  if (!built) {
    if (explicit_choice) {
      return fail(built.error().context(fmt::format("configure provider `{}` (explicitly requested)", name)));
    }
    log::event(log::Level::Warn, kTarget, "auto-selected provider unavailable; agent disabled",
               {log::text("provider", name), {"error", built.error().message()}});
    return ProviderOutcome{};
  }
  log::event(log::Level::Info, kTarget, "agent provider configured", {log::text("provider", name), {"model", model}});
  // Only this path sets configured to true.
  return ProviderOutcome{std::move(*built), model, true};
}

}  // namespace moxel
