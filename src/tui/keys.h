#pragma once
// The terminal key decoder: bytes read from a terminal in raw mode become
// key presses, focus changes, mouse reports and pasted text.
//
// Understood: UTF-8 characters; C0 control bytes as Control plus a letter
// (CR is Enter, HT Tab, DEL and BS Backspace); ESC followed by a key as
// Alt plus that key; CSI sequences with xterm modifier parameters
// ("ESC [ 1 ; 5 A"), the "~" keys (Home, Insert, Delete, End, PageUp,
// PageDown, F1-F12), back-tab, focus in/out, X10 and SGR mouse reports,
// bracketed paste, xterm's modifyOtherKeys ("ESC [ 27 ; m ; code ~") and
// the "CSI code ; m u" form; SS3 arrows, Home, End and F1-F4.
//
// A lone ESC is ambiguous until more bytes come or a short wait passes:
// `decode` leaves it in the buffer unless told that the wait is over.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace moxel::tui::keys {

enum class Code {
  Char,
  Enter,
  Backspace,
  Tab,
  BackTab,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Delete,
  Insert,
  F,  // with `f` the number
  Null,
};

enum Modifier : std::uint8_t { kShift = 1, kControl = 2, kAlt = 4 };

struct Key {
  Code code = Code::Null;
  char32_t ch = 0;      // for Code::Char
  std::uint8_t f = 0;   // for Code::F
  std::uint8_t mods = 0;
  bool has(Modifier m) const { return (mods & m) != 0; }
  friend bool operator==(const Key&, const Key&) = default;
};

struct Focus {
  bool gained = false;
};
struct Mouse {};
struct Paste {
  std::string text;
};

using Event = std::variant<Key, Focus, Mouse, Paste>;

// Takes every complete event off the front of `buffer`. With
// `flush_pending`, what waits for more bytes is taken too: a lone ESC as the
// Esc key, an unfinished sequence as Alt plus its bytes; only an unfinished
// paste still waits for its end.
std::vector<Event> decode(std::string& buffer, bool flush_pending);

// Key helpers for callers and tests.
inline Key ch(char32_t c, std::uint8_t mods = 0) { return Key{Code::Char, c, 0, mods}; }
inline Key key(Code code, std::uint8_t mods = 0) { return Key{code, 0, 0, mods}; }
inline Key fkey(std::uint8_t n, std::uint8_t mods = 0) { return Key{Code::F, 0, n, mods}; }

}  // namespace moxel::tui::keys
