/*
 * Declares the decoded form of the backlog tool's input, together with the field table the codec
 * reads and the wire texts for the op enum.
 */
#pragma once
// The backlog tool's input: one flat record for add, drop and read. Unknown
// keys are refused.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/codec.h"

namespace moxel::agent::backlog_tool {

// The three ops; their wire texts are listed in EnumTraits below, in this same order.
enum class BacklogOp { Add, Drop, Read };

struct BacklogInput {
  BacklogOp op = BacklogOp::Read;
  std::optional<std::string> item;
  std::optional<std::string> source;
  std::optional<std::string> id;
  std::optional<std::string> reason;
  // When absent, the read op treats it as true.
  std::optional<bool> open_only;

  static nlohmann::json json_schema();
  // A key outside kFields makes decoding fail instead of being ignored.
  static constexpr bool kDenyUnknownFields = true;
  static constexpr std::string_view kTypeName = "struct BacklogInput";
  static constexpr auto kFields = std::make_tuple(codec::field("op", &BacklogInput::op, codec::required),
                                                  codec::field("item", &BacklogInput::item, codec::optional),
                                                  codec::field("source", &BacklogInput::source, codec::optional),
                                                  codec::field("id", &BacklogInput::id, codec::optional),
                                                  codec::field("reason", &BacklogInput::reason, codec::optional),
                                                  codec::field("open_only", &BacklogInput::open_only, codec::optional));
};

}  // namespace moxel::agent::backlog_tool

namespace moxel::codec {
template <>
struct EnumTraits<agent::backlog_tool::BacklogOp> {
  // Each text is the lowercase name of the enumerator at the same position, so a JSON op value
  // must be add, drop or read.
  static constexpr std::array<std::string_view, 3> kTexts{"add", "drop", "read"};
};
}  // namespace moxel::codec
