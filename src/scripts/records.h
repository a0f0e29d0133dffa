#pragma once
// The lasting result of one script run, as journalled in a `script_exec`
// entry and handed to the agent's tool. `ScriptStatus` is also the status of
// a script's exit message (which only ever says ok, error or aborted; the
// script run decides timed_out and a cancel's aborted).
//
// JSON form: {"status":"error","exit_code":2,"stdout":"","stderr":"boom\n",
// "duration_ms":41}; `exit_code` is left out when absent and null reads as
// absent; `stdout` and `stderr` read as empty when missing.

#include <cstdint>
#include <optional>
#include <string>

#include "util/codec.h"

namespace moxel {

enum class ScriptStatus { Ok, Error, TimedOut, Aborted };

template <>
struct codec::EnumTraits<ScriptStatus> {
  static constexpr std::array<std::string_view, 4> kTexts{"ok", "error", "timed_out", "aborted"};
};

struct ScriptEnvelopeRecord {
  ScriptStatus status = ScriptStatus::Ok;
  std::optional<std::int32_t> exit_code;
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t duration_ms = 0;

  static constexpr std::string_view kTypeName = "struct ScriptEnvelopeRecord";
  static constexpr auto kFields = std::make_tuple(
      codec::field("status", &ScriptEnvelopeRecord::status, codec::required),
      codec::field("exit_code", &ScriptEnvelopeRecord::exit_code, codec::optional),
      codec::field("stdout", &ScriptEnvelopeRecord::stdout_text, codec::always),
      codec::field("stderr", &ScriptEnvelopeRecord::stderr_text, codec::always),
      codec::field("duration_ms", &ScriptEnvelopeRecord::duration_ms, codec::required));
};

}  // namespace moxel
