/*
 * Works on UTF-8 byte strings. valid_sequence_length applies the well-formed byte ranges to one
 * sequence, and is_valid and decode_lossy walk a text with it, the latter putting one U+FFFD for
 * each maximal ill-formed subpart. The counting, offset and cutting helpers take every byte that
 * is not a continuation byte as a character start. The white-space helpers decode with
 * next_code_point, which trusts the lead byte and does not check the bytes after it, and test the
 * result against a fixed set of code points.
 */
#include "util/utf8.h"

namespace moxel::utf8 {

std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // Fewer than three bytes left from i means the sequence is cut off and counts as invalid.
    if (i + 2 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    // After E0 the second byte must be A0 to BF (shorter forms would be overlong); after ED it
    // must be 80 to 9F, which keeps out the surrogates.
    const bool ok1 = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F)
                                                                         : (c1 & 0xC0) == 0x80;
    return ok1 && (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    // After F0 the second byte must be 90 to BF (no overlong forms); after F4 it must be 80 to 8F,
    // so nothing above U+10FFFF gets through.
    const bool ok1 = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F)
                                                                         : (c1 & 0xC0) == 0x80;
    return ok1 && (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80 ? 4 : 0;
  }
  // A lone continuation byte (80 to BF), C0, C1 and F5 to FF can never start a sequence.
  return 0;
}

bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = valid_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence starting at i:
// the longest prefix that could still begin a valid sequence, at least 1.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  // Counts leading bytes that fit the allowed ranges: E1 80 41 gives 2, so E1 80 becomes one
  // U+FFFD and 41 is kept; E0 80 gives 1, because 80 is below A0, and the 80 then gets its own
  // U+FFFD.
  for (std::size_t k = 0; k < need && i + len < s.size(); ++k) {
    const unsigned char t = b(i + len);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (t < l || t > h) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    const std::size_t len = valid_sequence_length(s, i);
    if (len != 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // U+FFFD written as its three UTF-8 bytes.
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(s, i);
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    // In invalid text each stray lead byte also counts as one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Returns where character n+1 begins, which is just past the first n: for "aé", n = 1 gives
      // 1 and n = 2 gives 3, the size.
      if (n == 0) return i;
      --n;
    }
  }
  return s.size();
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The length comes from the lead byte alone.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (len > s.size() - i) {
    // Cut off by the end of the text: one replacement, never a step past it.
    i = s.size();
    return 0xFFFD;
  }
  // 0x7F >> len keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For C3 A9: 0x03 << 6 |
  // 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

void append_code_point(std::string& out, char32_t cp) {
  // One to four bytes by range: 0x20AC, for instance, becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // Decoding advances a copy, so i moves only past characters that are white space.
    if (!is_white_space(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(next_code_point(s, i))) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_non_white_space(std::string_view s) { return !trim_start(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    // White space is skipped one character at a time, so runs of it between words give no empty
    // words.
    if (is_white_space(next_code_point(s, j))) {
      i = j;
      continue;
    }
    const std::size_t start = i;
    while (i < s.size()) {
      j = i;
      if (is_white_space(next_code_point(s, j))) break;
      i = j;
    }
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string cut_chars(std::string_view s, std::size_t max) {
  const std::size_t cut = byte_offset_of_char(s, max);
  // An offset at the size means the text has at most max characters; it comes back whole with no
  // ellipsis. cut_chars("abcd", 2) gives "ab…", and cut_chars("ab", 2) gives "ab".
  if (cut >= s.size()) return std::string(s);
  std::string out(s.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace moxel::utf8
