/*
 * Edits the composer's UTF-8 text in place. Before each insert or erase, the cursor, counted in
 * characters, is turned into a byte offset.
 */
#include "tui/composer.h"

#include "util/utf8.h"

namespace moxel::tui {

std::size_t Composer::char_count() const { return utf8::char_count(text); }

void Composer::insert(char32_t c) {
  std::string encoded;
  utf8::append_code_point(encoded, c);
  text.insert(utf8::byte_offset_of_char(text, cursor), encoded);
  // Clamps a cursor past the end. For example, with "ab" and cursor 5 the character goes at the
  // end, the count becomes 3, and the cursor becomes min(5, 2) + 1 = 3.
  cursor = std::min(cursor, char_count() - 1) + 1;
}

void Composer::insert_text(std::string_view s) {
  // A cursor past the end inserts at the end.
  const std::size_t at = std::min(cursor, char_count());
  text.insert(utf8::byte_offset_of_char(text, at), s);
  cursor = at + utf8::char_count(s);
}

void Composer::backspace() {
  if (cursor == 0) return;
  const std::size_t at = utf8::byte_offset_of_char(text, cursor - 1);
  // The erased byte span covers the whole multi-byte sequence of that character.
  const std::size_t end = utf8::byte_offset_of_char(text, cursor);
  text.erase(at, end - at);
  --cursor;
}

void Composer::remove_at_cursor() {
  if (cursor >= char_count()) return;
  const std::size_t at = utf8::byte_offset_of_char(text, cursor);
  const std::size_t end = utf8::byte_offset_of_char(text, cursor + 1);
  text.erase(at, end - at);
}

void Composer::move_left() {
  if (cursor > 0) --cursor;
}

void Composer::move_right() {
  if (cursor < char_count()) ++cursor;
}

void Composer::clear() {
  text.clear();
  cursor = 0;
}

std::string Composer::take() {
  std::string out = std::move(text);
  clear();
  return out;
}

}  // namespace moxel::tui
