/*
 * Out-of-line bodies for entry.h. Each encode or decode function passes Entry or EntryKind
 * straight to the matching codec template, and make stamps a new kind with an id and a UTC
 * timestamp.
 */
#include "fs/entry.h"

#include "util/time.h"
#include "util/ulid.h"

namespace moxel::fs {

std::string_view EntryKind::type_name() const { return codec::ValueCodec<EntryKind>::tag_of(*this); }

void EntryKind::serialize(std::string& out) const { codec::encode_into(out, *this); }

// The ULID is generated before the time is taken. When the timestamp fails, both the id and the
// moved-in kind are dropped.
Result<Entry> Entry::make(EntryKind kind) {
  std::string id = ulid::generate();
  auto ts = timeutil::now_utc();
  if (!ts) return fail(ts.error().context("format entry timestamp"));
  return Entry{std::move(id), std::move(*ts), std::move(kind)};
}

std::string encode_entry(const Entry& e) { return codec::encode(e); }

std::expected<Entry, json::DecodeError> decode_entry_text(std::string_view line) {
  return codec::decode_text<Entry>(line);
}

std::expected<Entry, json::DecodeError> decode_entry_value(const json::Value& v) {
  return codec::decode_value<Entry>(v);
}

std::expected<EntryKind, json::DecodeError> decode_kind_value(const json::Value& v) {
  return codec::decode_value<EntryKind>(v);
}

}  // namespace moxel::fs
