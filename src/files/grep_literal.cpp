#include "files/grep_literal.h"

#include <array>
#include <cstddef>

namespace moxel::files::grep {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool is_ascii_alnum(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
}

// Bytes of the UTF-8 sequence that `lead` begins (the pattern compiled, so
// it is valid UTF-8).
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

// Length of the counted repetition ({n}, {n,} or {n,m}) at p[i], or 0 when
// the brace begins none.
std::size_t repetition_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t digits_at = j;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  if (j == digits_at) return 0;
  if (j < p.size() && p[j] == ',') {
    ++j;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
  }
  return j < p.size() && p[j] == '}' ? j + 1 - i : 0;
}

// A POSIX class name as written between "[:" and ":]".
bool is_posix_class(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kNames{"alnum", "alpha", "ascii", "blank", "cntrl",
                                                            "digit", "graph", "lower", "print", "punct",
                                                            "space", "upper", "word",  "xdigit"};
  if (name.starts_with('^')) name.remove_prefix(1);
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// Index just past the bracket expression that opens at p[i], or kNone.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
  while (j < p.size()) {
    if (p[j] == ']') return j + 1;
    if (p[j] == '\\') {
      // What an escape may add (hex digits, a braced name) holds no "]".
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t close = p.find(":]", j + 2);
      if (close == kNone || !is_posix_class(p.substr(j + 2, close - j - 2))) return kNone;
      j = close + 2;
    } else {
      ++j;
    }
  }
  return kNone;
}

// Index just past the group that opens at p[i], or kNone.
std::size_t skip_group(std::string_view p, std::size_t i) {
  int depth = 0;
  std::size_t j = i;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'Q') return kNone;  // a quoted ")" would end it too soon
      j += 2;
      continue;
    }
    if (c == '[') {
      j = skip_class(p, j);
      if (j == kNone) return kNone;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return j + 1;
    }
    ++j;
  }
  return kNone;
}

bool is_repetition(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

}  // namespace

std::string required_literal(std::string_view p) {
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    std::string_view plain;  // the atom's bytes when it is one plain character
    switch (c) {
      case '|':
        return {};
      case '(':
        // Flags (case folding among them) change what the rest matches.
        if (i + 2 < p.size() && p[i + 1] == '?' && p[i + 2] != ':' && p[i + 2] != 'P') return {};
        i = skip_group(p, i);
        if (i == kNone) return {};
        break;
      case '[':
        i = skip_class(p, i);
        if (i == kNone) return {};
        break;
      case '.':
      case '^':
      case '$':
      case '\n':  // no line holds one
        ++i;
        break;
      case '\\': {
        if (i + 1 >= p.size()) return {};
        const char e = p[i + 1];
        if (static_cast<unsigned char>(e) < 0x80 && !is_ascii_alnum(e)) {
          plain = p.substr(i + 1, 1);
          i += 2;
        } else if (std::string_view("dDwWsSbBAzC").find(e) != kNone) {
          i += 2;
        } else if ((e == 'p' || e == 'P') && i + 2 < p.size()) {
          if (p[i + 2] == '{') {
            const std::size_t close = p.find('}', i + 3);
            if (close == kNone) return {};
            i = close + 1;
          } else {
            i += 2 + sequence_length(p[i + 2]);
          }
        } else {
          return {};
        }
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{':
      case ')':
        return {};
      default: {
        const std::size_t len = sequence_length(c);
        if (i + len > p.size()) return {};
        plain = p.substr(i, len);
        i += len;
      }
    }
    // A repetition applies to the atom just read.
    if (i < p.size() && is_repetition(p[i])) {
      const char q = p[i];
      if (q == '{') {
        const std::size_t n = repetition_length(p, i);
        if (n == 0) return {};
        i += n;
      } else {
        ++i;
      }
      if (i < p.size() && p[i] == '?') ++i;  // the lazy form
      // With "+" the atom is there at least once; what follows may be
      // another copy of it, so the run ends after it.
      if (q == '+') run.append(plain);
      end_run();
      continue;
    }
    if (plain.empty()) {
      end_run();
    } else {
      run.append(plain);
    }
  }
  end_run();
  return best;
}

}  // namespace moxel::files::grep
