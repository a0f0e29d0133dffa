#pragma once
// The lasting result of one cell run, as journalled in a `cell_exec` entry
// and carried to clients: how the cell ended, its captured output, the
// summary of its last value and its rich displays. `CellStatus` is also the
// status of the kernel's `done` envelope.
//
// JSON form: keys in field order; empty texts are still written, absent
// optionals, false flags and an empty display list are left out. On read,
// null stands for an absent optional and unknown keys are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/codec.h"

namespace moxel {

enum class CellStatus { Ok, Error, Aborted };

template <>
struct codec::EnumTraits<CellStatus> {
  static constexpr std::array<std::string_view, 3> kTexts{"ok", "error", "aborted"};
};

struct ResultValue {
  std::string ty;
  std::optional<std::string> title;
  std::optional<std::string> preview;
  bool preview_truncated = false;
  std::optional<std::uint64_t> bytes_estimate;
  std::optional<std::string> handle;

  static constexpr std::string_view kTypeName = "struct ResultValue";
  static constexpr auto kFields = std::make_tuple(
      codec::field("type", &ResultValue::ty, codec::required),
      codec::field("title", &ResultValue::title, codec::optional),
      codec::field("preview", &ResultValue::preview, codec::optional),
      codec::field("preview_truncated", &ResultValue::preview_truncated, codec::omit_false),
      codec::field("bytes_estimate", &ResultValue::bytes_estimate, codec::optional),
      codec::field("handle", &ResultValue::handle, codec::optional));
};

struct Display {
  std::string mime;
  std::optional<std::string> data;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool truncated = false;

  static constexpr std::string_view kTypeName = "struct Display";
  static constexpr auto kFields = std::make_tuple(
      codec::field("mime", &Display::mime, codec::required),
      codec::field("data", &Display::data, codec::optional),
      codec::field("bytes", &Display::bytes, codec::optional),
      codec::field("width", &Display::width, codec::optional),
      codec::field("height", &Display::height, codec::optional),
      codec::field("truncated", &Display::truncated, codec::omit_false));
};

struct CellEnvelope {
  CellStatus status = CellStatus::Ok;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::uint64_t> duration_ms;
  std::optional<ResultValue> result;
  std::optional<nlohmann::json> introspection;
  std::vector<Display> displays;

  static constexpr std::string_view kTypeName = "struct CellEnvelope";
  static constexpr auto kFields = std::make_tuple(
      codec::field("status", &CellEnvelope::status, codec::required),
      codec::field("stdout", &CellEnvelope::stdout_text, codec::always),
      codec::field("stderr", &CellEnvelope::stderr_text, codec::always),
      codec::field("duration_ms", &CellEnvelope::duration_ms, codec::optional),
      codec::field("result", &CellEnvelope::result, codec::optional),
      codec::field("introspection", &CellEnvelope::introspection, codec::optional),
      codec::field("displays", &CellEnvelope::displays, codec::omit_empty));
};

}  // namespace moxel
