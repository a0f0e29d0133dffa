#pragma once
// The composer: the input line at the bottom of the screen. Its cursor is a
// position in characters (Unicode scalar values), never in bytes, so that
// multi-byte text moves and deletes one character at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace moxel::tui {

enum class ComposerMode { Ask, Code };

struct Composer {
  std::string text;  // UTF-8; may hold line breaks
  std::size_t cursor = 0;
  ComposerMode mode = ComposerMode::Ask;

  std::size_t char_count() const;
  // Inserts before the character at the cursor (at the end when the cursor
  // is at or past it) and moves the cursor past it.
  void insert(char32_t c);
  // Inserts valid UTF-8 text the same way; the cursor moves past all of it.
  void insert_text(std::string_view s);
  // Removes the character before the cursor.
  void backspace();
  // Removes the character under the cursor; the cursor stays.
  void remove_at_cursor();
  void move_left();
  void move_right();
  void clear();
  // Empties the composer and returns what it held.
  std::string take();
};

}  // namespace moxel::tui
