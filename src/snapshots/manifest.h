/*
 * Declares the JSON record behind each snapshot: which step it belongs to, the workspace path, the
 * kind of change, the time and the journal entry. The codec table maps each field to its key, and
 * the trait below makes the kind appear as lowercase text.
 */
#pragma once
// SnapshotManifest: the record in each snapshot's .manifest.json.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util/codec.h"

namespace moxel::snapshots {

enum class SnapshotKind { Create, Modify, Delete };

struct SnapshotManifest {
  std::string step_id;
  std::string path;
  SnapshotKind kind = SnapshotKind::Create;
  std::string ts;
  // Left empty when the snapshot is recorded; set later, once the change has a journal entry.
  std::optional<std::string> entry_id;

  static constexpr std::string_view kTypeName = "struct SnapshotManifest";
  static constexpr auto kFields = std::make_tuple(
      codec::field("step_id", &SnapshotManifest::step_id, codec::required),
      codec::field("path", &SnapshotManifest::path, codec::required),
      codec::field("kind", &SnapshotManifest::kind, codec::required),
      codec::field("ts", &SnapshotManifest::ts, codec::required),
      codec::field("entry_id", &SnapshotManifest::entry_id, codec::optional));
};

}  // namespace moxel::snapshots

template <>
struct moxel::codec::EnumTraits<moxel::snapshots::SnapshotKind> {
  // One text per SnapshotKind enumerator, listed in the same order as the enumerators.
  static constexpr std::array<std::string_view, 3> kTexts{"create", "modify", "delete"};
};
