/*
 * Turns raw terminal bytes into key, focus, mouse and paste events. `parse` looks at the first
 * byte and hands ESC to `parse_escape`, which hands CSI to `parse_csi`. Each returns a Step giving
 * how many bytes it used and whether it got an event, found bytes to skip or needs more. `decode`
 * runs these steps along the buffer and erases only the bytes it used.
 */
#include "tui/keys.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "util/utf8.h"

namespace moxel::tui::keys {

namespace {

// When an unfinished rest of the buffer begins with this opener, `decode` keeps waiting even when
// told to flush.
constexpr std::string_view kPasteStart = "\x1b[200~";

// One step of decoding: an event (or bytes to drop) of `len` bytes, or the
// need for more bytes.
struct Step {
  // Got carries an event, Drop skips `len` unrecognised bytes, More consumes nothing; a default
  // Step is More with length 0.
  enum Kind { Got, Drop, More } kind = More;
  Event event;
  std::size_t len = 0;
};

Step got(Event e, std::size_t len) { return Step{Step::Got, std::move(e), len}; }
// The Key{} is a placeholder: `decode` never pushes the event of a Drop.
Step drop(std::size_t len) { return Step{Step::Drop, Key{}, len}; }
Step more() { return Step{}; }

// xterm's modifier parameter: 1 + shift + 2 alt + 4 control.
std::uint8_t modifiers_from_param(int m) {
  // A missing parameter reads as 0, and 1 means plain, so both give no modifiers. Example: 5 gives
  // bits 4, Control; 6 gives bits 5, Shift and Control.
  if (m < 2) return 0;
  const int bits = m - 1;
  std::uint8_t mods = 0;
  if (bits & 1) mods |= kShift;
  if (bits & 2) mods |= kAlt;
  if (bits & 4) mods |= kControl;
  return mods;
}

Key key_from_code_point(int cp, std::uint8_t mods) {
  switch (cp) {
    case 13: return key(Code::Enter, mods);
    case 9: return key(Code::Tab, mods);
    case 27: return key(Code::Esc, mods);
    case 8:
    case 127: return key(Code::Backspace, mods);
    default: return ch(static_cast<char32_t>(cp), mods);
  }
}

// Always yields at least one value, so callers may read p[0]; a part from_chars cannot read stays
// 0. Example: "1;5" gives {1, 5}, "" gives {0}.
std::vector<int> split_params(std::string_view p) {
  std::vector<int> out;
  while (true) {
    const auto semi = p.find(';');
    const std::string_view part = p.substr(0, semi);
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (semi == std::string_view::npos) break;
    p.remove_prefix(semi + 1);
  }
  return out;
}

std::optional<Key> tilde_key(int n, std::uint8_t mods) {
  switch (n) {
    case 1:
    case 7: return key(Code::Home, mods);
    case 2: return key(Code::Insert, mods);
    case 3: return key(Code::Delete, mods);
    case 4:
    case 8: return key(Code::End, mods);
    case 5: return key(Code::PageUp, mods);
    case 6: return key(Code::PageDown, mods);
    // The numbering skips 16 and 22: 11–15 are F1–F5, 17–21 F6–F10, 23–24 F11–F12, e.g. 17 - 11 =
    // 6.
    case 11: case 12: case 13: case 14: case 15: return fkey(static_cast<std::uint8_t>(n - 10), mods);
    case 17: case 18: case 19: case 20: case 21: return fkey(static_cast<std::uint8_t>(n - 11), mods);
    case 23: case 24: return fkey(static_cast<std::uint8_t>(n - 12), mods);
    default: return std::nullopt;
  }
}

std::optional<Key> letter_key(char f, std::uint8_t mods) {
  switch (f) {
    case 'A': return key(Code::Up, mods);
    case 'B': return key(Code::Down, mods);
    case 'C': return key(Code::Right, mods);
    case 'D': return key(Code::Left, mods);
    case 'H': return key(Code::Home, mods);
    case 'F': return key(Code::End, mods);
    case 'P': return fkey(1, mods);
    case 'Q': return fkey(2, mods);
    case 'R': return fkey(3, mods);
    case 'S': return fkey(4, mods);
    default: return std::nullopt;
  }
}

Step parse_csi(std::string_view s) {
  if (s.size() < 3) return more();
  // An X10 report is ESC [ M and three raw bytes, six in all.
  if (s[2] == 'M') return s.size() < 6 ? more() : got(Mouse{}, 6);  // X10 mouse
  std::size_t i = 2;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) ++i;
  const std::string_view params = s.substr(2, i - 2);
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
  if (i >= s.size()) return more();
  const char final = s[i];
  const std::size_t len = i + 1;
  // A byte outside the final range ends the sequence: the bytes before it are dropped and it is
  // parsed anew.
  if (final < 0x40 || final > 0x7e) return drop(i);
  if (!params.empty() && params[0] == '<') return got(Mouse{}, len);  // SGR mouse
  if (params.empty() && (final == 'I' || final == 'O')) return got(Focus{final == 'I'}, len);
  if (params.empty() && final == 'Z') return got(key(Code::BackTab, kShift), len);
  const auto p = split_params(params);
  // The second parameter holds the modifiers: "1;5A" gives p = {1, 5}, Control+Up.
  const std::uint8_t mods = p.size() > 1 ? modifiers_from_param(p[1]) : 0;
  if (final == '~') {
    // The text up to ESC [ 201 ~ becomes one Paste, and the step consumes that closing marker too.
    if (p[0] == 200) {
      constexpr std::string_view kEnd = "\x1b[201~";
      const auto end = s.find(kEnd, len);
      if (end == std::string_view::npos) return more();
      return got(Paste{std::string(s.substr(len, end - len))}, end + kEnd.size());
    }
    // modifyOtherKeys puts the modifiers second and the key's code point third.
    if (p[0] == 27 && p.size() > 2) return got(key_from_code_point(p[2], mods), len);
    if (auto k = tilde_key(p[0], mods)) return got(*k, len);
    return drop(len);
  }
  if (final == 'u') return got(key_from_code_point(p[0], mods), len);
  if (auto k = letter_key(final, mods)) return got(*k, len);
  return drop(len);
}

Step parse(std::string_view s);

Step parse_escape(std::string_view s) {
  if (s.size() < 2) return more();
  if (s[1] == '[') return parse_csi(s);
  if (s[1] == 'O') {
    if (s.size() < 3) return more();
    // SS3 takes exactly one letter byte and carries no modifiers.
    if (auto k = letter_key(s[2], 0)) return got(*k, 3);
    return drop(3);
  }
  // A doubled ESC yields one Esc of a single byte, so the second ESC starts the next step.
  if (s[1] == '\x1b') return got(key(Code::Esc), 1);
  // ESC then a key: that key with Alt.
  Step inner = parse(s.substr(1));
  if (inner.kind == Step::More) return inner;
  if (inner.kind == Step::Got) {
    // Only a Key gets Alt; a focus, mouse or paste event after ESC passes unchanged. Example: ESC
    // then "x" gives Alt+x of length 2.
    if (auto* k = std::get_if<Key>(&inner.event)) k->mods |= kAlt;
  }
  // Got and Drop both grow by one so the ESC is consumed with what follows.
  inner.len += 1;
  return inner;
}

Step parse(std::string_view s) {
  if (s.empty()) return more();
  const auto b = static_cast<unsigned char>(s[0]);
  // These come before the control range below, which would otherwise turn 0x08, 0x09 and 0x0d into
  // Control letters.
  switch (b) {
    case 0x1b: return parse_escape(s);
    case '\r': return got(key(Code::Enter), 1);
    case '\t': return got(key(Code::Tab), 1);
    case 0x7f:
    case 0x08: return got(key(Code::Backspace), 1);
    case 0x00: return got(ch(' ', kControl), 1);
    default: break;
  }
  // Example: 0x03 becomes Control+c; ESC never gets here. The next range maps 0x1c–0x1f to
  // Control+4–7.
  if (b >= 0x01 && b <= 0x1a) return got(ch(static_cast<char32_t>('a' + b - 1), kControl), 1);
  if (b >= 0x1c && b <= 0x1f) return got(ch(static_cast<char32_t>('4' + b - 0x1c), kControl), 1);
  if (b < 0x80) {
    const bool upper = b >= 'A' && b <= 'Z';
    return got(ch(static_cast<char32_t>(b), upper ? kShift : 0), 1);
  }
  // The lead byte gives the length: 110xxxxx two, 1110xxxx three, 11110xxx four; a continuation or
  // invalid lead byte is dropped alone.
  std::size_t need = 0;
  if ((b & 0xe0) == 0xc0) need = 2;
  else if ((b & 0xf0) == 0xe0) need = 3;
  else if ((b & 0xf8) == 0xf0) need = 4;
  else return drop(1);
  // A character split across reads waits here instead of being dropped.
  if (s.size() < need) return more();
  const std::size_t n = utf8::valid_sequence_length(s, 0);
  // Only the lead byte goes, so decoding resumes at the next byte.
  if (n == 0) return drop(1);
  std::size_t i = 0;
  return got(ch(utf8::next_code_point(s, i)), n);
}

}  // namespace

std::vector<Event> decode(std::string& buffer, bool flush_pending) {
  std::vector<Event> events;
  std::size_t pos = 0;
  while (pos < buffer.size()) {
    const std::string_view rest(buffer.data() + pos, buffer.size() - pos);
    Step step = parse(rest);
    if (step.kind == Step::More) {
      // A paste comes in as many reads as it takes, with pauses between
      // them: it is waited for to its end, never taken apart into keys.
      if (!flush_pending || rest.starts_with(kPasteStart)) break;
      // The wait is over: a pending ESC stands alone; a cut character is lost.
      if (rest[0] == '\x1b') {
        events.push_back(key(Code::Esc));
      }
      // Only the first byte is skipped, so bytes after a pending ESC are decoded anew as keys of
      // their own.
      pos += 1;
      continue;
    }
    if (step.kind == Step::Got) events.push_back(std::move(step.event));
    pos += step.len;
  }
  // The unfinished tail stays in the buffer for the next call.
  buffer.erase(0, pos);
  return events;
}

}  // namespace moxel::tui::keys
