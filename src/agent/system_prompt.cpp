/*
 * Picks the system prompt text: the file at the configured path when it can be read, else the
 * built-in prompt, logging which case applied.
 */
#include "agent/system_prompt.h"

#include <filesystem>

#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::agent {

namespace {

constexpr std::string_view kTarget = "moxel::agent";

}  // namespace

std::string load_system_prompt(const config::MoxelConfig& cfg) {
  if (cfg.system_prompt_path) {
    const std::filesystem::path path(*cfg.system_prompt_path);
    auto text = read_whole_file(path);
    if (text) {
      log::event(log::Level::Info, kTarget, "using custom system prompt",
                 {{"path", utf8::decode_lossy(path.native())}, {"bytes", std::to_string(text->size())}});
      return std::move(*text);
    }
    // An unreadable file is not an error to the caller: only the OS error text is logged, and
    // control falls through to the built-in prompt.
    log::event(log::Level::Warn, kTarget, "system_prompt_path unreadable; falling back to embedded prompt",
               {{"path", utf8::decode_lossy(path.native())}, {"error", os_error_text(text.error())}});
  }
  return std::string(default_system_prompt());
}

}  // namespace moxel::agent
