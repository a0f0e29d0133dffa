#pragma once
// The backlog: the workspace's list of ideas to act on later. It belongs to
// the workspace, not to a session, and lives in backlog.md at its root.
// Dropped items stay in the list as tombstones with a time and a reason.
// All texts are UTF-8 and the empty text means "not set"; JSON, through the
// field tables below, leaves the empty optional texts out.

#include <string>
#include <tuple>
#include <vector>

#include "util/codec.h"

namespace moxel::backlog {

struct BacklogItem {
  std::string id;       // "B" and a decimal number, from Backlog::next_id
  std::string item;     // the idea itself, one line
  std::string source;   // where the idea came from
  std::string added;    // RFC 3339 time
  std::string dropped;  // RFC 3339 time, "?" when unknown, empty while open
  std::string reason;   // why it was dropped

  bool is_open() const { return dropped.empty(); }
  bool operator==(const BacklogItem&) const = default;

  static constexpr std::string_view kTypeName = "struct BacklogItem";
  static constexpr auto kFields = std::make_tuple(
      codec::field("id", &BacklogItem::id, codec::required), codec::field("item", &BacklogItem::item, codec::required),
      codec::field("source", &BacklogItem::source, codec::omit_empty),
      codec::field("added", &BacklogItem::added, codec::omit_empty),
      codec::field("dropped", &BacklogItem::dropped, codec::omit_empty),
      codec::field("reason", &BacklogItem::reason, codec::omit_empty));
};

// One note of the lenient parser; scope is "item:" and the item's id, or
// "item:?" for an item that had none.
struct BacklogWarning {
  std::string scope;
  std::string message;

  bool operator==(const BacklogWarning&) const = default;

  static constexpr std::string_view kTypeName = "struct BacklogWarning";
  static constexpr auto kFields = std::make_tuple(codec::field("scope", &BacklogWarning::scope, codec::required),
                                                  codec::field("message", &BacklogWarning::message, codec::required));
};

struct Backlog {
  std::vector<BacklogItem> items;  // document order; new items are appended

  // "B" and one more than the largest number among ids of the form "B",
  // an optional "+", and digits that fit in 32 bits unsigned; "B1" when no
  // id has that form.
  std::string next_id() const;

  bool operator==(const Backlog&) const = default;

  static constexpr std::string_view kTypeName = "struct Backlog";
  static constexpr auto kFields = std::make_tuple(codec::field("items", &Backlog::items, codec::required));
};

}  // namespace moxel::backlog
