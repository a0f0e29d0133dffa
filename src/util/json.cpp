/*
 * Parses JSON text into a Value tree and writes values back as JSON text or debug text. Parser
 * walks the input once with one index, tracking the current line and where it starts, so that each
 * value and each error carries a line and column. The first failure is stored in err_ by set, and
 * every parse step then returns false up to run. Strings copy plain byte runs in bulk, check UTF-8
 * and join surrogate escapes; numbers become UInt, Int or Float by range. append_quoted,
 * format_double and describe produce escaped strings, shortest float text and short descriptions
 * of a value.
 */
#include "util/json.h"

#include <array>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace moxel::json {

std::string DecodeError::text() const {
  // An error without a position is just its message.
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {

// Bytes that end a plain run inside a string.
constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> t{};
  // A run stops at control bytes, at every byte of 0x80 or above (checked as UTF-8 apart), at the
  // quote and at the backslash.
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
  return t;
}
constexpr auto kStringStop = make_string_stops();

class Parser {
 public:
  // s_ only views the text, so the text must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, DecodeError> run() {
    Value root;
    // parse_value returns false only after set has stored err_, so the optional holds a value
    // here.
    if (!parse_value(root, 0)) return std::unexpected(std::move(*err_));
    skip_ws();
    // Only whitespace may follow the root value: "1 2" fails here.
    if (i_ < s_.size()) return std::unexpected(peek_error("trailing characters"));
    return root;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::optional<DecodeError> err_;

  // Uses the current line_, so only indexes on the current line give a correct column.
  Position pos_at(std::size_t i) const { return {line_, static_cast<std::uint32_t>(i - line_start_)}; }
  Position pos() const { return pos_at(i_); }

  DecodeError error_at(std::string msg, std::size_t i) { return DecodeError{std::move(msg), pos_at(i)}; }
  // An error found at the current index, after consuming what led to it.
  DecodeError here_error(std::string msg) { return error_at(std::move(msg), i_); }
  // An error found while looking at the next character.
  DecodeError peek_error(std::string msg) { return error_at(std::move(msg), std::min(s_.size(), i_ + 1)); }

  // Lets every failing step end with `return set(...)`.
  bool set(DecodeError e) {
    err_ = std::move(e);
    return false;
  }

  // A carriage return alone does not start a new line; only a line feed advances line_ and moves
  // line_start_ past it.
  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // depth counts the containers already open around this value; v.end is the index just past the
  // value's last byte.
  bool parse_value(Value& v, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return set(peek_error("EOF while parsing a value"));
    v.begin = pos();
    const char c = s_[i_];
    switch (c) {
      case 'n':
        if (!parse_ident("null")) return false;
        v.kind = Kind::Null;
        break;
      case 't':
        if (!parse_ident("true")) return false;
        v.kind = Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        if (!parse_ident("false")) return false;
        v.kind = Kind::Bool;
        v.boolean = false;
        break;
      case '"':
        ++i_;
        v.kind = Kind::String;
        if (!parse_string(v.string)) return false;
        break;
      case '[':
        // Checked before consuming the bracket, so the error names the bracket itself as the byte
        // beyond the limit.
        if (depth + 1 > kMaxDepth) return set(peek_error("recursion limit exceeded"));
        ++i_;
        v.kind = Kind::Array;
        if (!parse_array(v, depth + 1)) return false;
        break;
      case '{':
        if (depth + 1 > kMaxDepth) return set(peek_error("recursion limit exceeded"));
        ++i_;
        v.kind = Kind::Object;
        if (!parse_object(v, depth + 1)) return false;
        break;
      default:
        // A number can only start with a minus or a digit, so "+1" and ".5" fail as "expected
        // value".
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!parse_number(v)) return false;
        } else {
          return set(peek_error("expected value"));
        }
    }
    v.end = pos();
    return true;
  }

  // Compares letter by letter after the first: "nul" at the end fails as EOF, "nulx" as "expected
  // ident" at the x.
  bool parse_ident(std::string_view word) {
    ++i_;  // the first letter was already seen
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ >= s_.size()) return set(here_error("EOF while parsing a value"));
      if (s_[i_++] != word[k]) return set(here_error("expected ident"));
    }
    return true;
  }

  bool parse_array(Value& v, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return set(peek_error("EOF while parsing a list"));
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    v.array.reserve(4);
    for (;;) {
      // The element is made in place and parsed into, so no Value is moved.
      v.array.emplace_back();
      if (!parse_value(v.array.back(), depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return set(peek_error("EOF while parsing a list"));
      const char c = s_[i_];
      if (c == ']') {
        ++i_;
        return true;
      }
      if (c != ',') return set(peek_error("expected `,` or `]`"));
      ++i_;
      skip_ws();
      // A comma right before the bracket is rejected: "[1,]" fails here.
      if (i_ < s_.size() && s_[i_] == ']') return set(peek_error("trailing comma"));
    }
  }

  bool parse_object(Value& v, int depth) {
    skip_ws();
    if (i_ >= s_.size()) return set(peek_error("EOF while parsing an object"));
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    v.object.reserve(8);
    for (;;) {
      skip_ws();
      if (i_ >= s_.size()) return set(peek_error("EOF while parsing a value"));
      // The empty object was handled before the loop, so a closing brace here can only follow a
      // comma, as in "{\"a\":1,}".
      if (s_[i_] == '}') return set(peek_error("trailing comma"));
      if (s_[i_] != '"') return set(peek_error("key must be a string"));
      ++i_;
      // Members are kept in input order; duplicate keys are not detected and each one is kept.
      Member& m = v.object.emplace_back();
      if (!parse_string(m.key)) return false;
      // key_end is the index just past the key's closing quote.
      m.key_end = pos();
      skip_ws();
      if (i_ >= s_.size()) return set(peek_error("EOF while parsing an object"));
      if (s_[i_] != ':') return set(peek_error("expected `:`"));
      ++i_;
      if (!parse_value(m.value, depth)) return false;
      skip_ws();
      if (i_ >= s_.size()) return set(peek_error("EOF while parsing an object"));
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        return true;
      }
      if (c != ',') return set(peek_error("expected `,` or `}`"));
      ++i_;
    }
  }

  // Reads exactly four hex digits of either case: "00e9" gives 0xE9.
  bool parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return set(here_error("EOF while parsing a string"));
      const char c = s_[i_++];
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return set(here_error("invalid escape"));
      }
      out = out * 16 + d;
    }
    return true;
  }

  // Called just past the opening quote; leaves the index past the closing one.
  bool parse_string(std::string& out) {
    // The next quote bounds the plain text that follows: one allocation for
    // most strings.
    if (const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_)) {
      // The reserve covers the bytes up to the next quote; escapes can make the result shorter,
      // and a quote after a backslash makes it longer.
      out.reserve(static_cast<std::size_t>(static_cast<const char*>(q) - (s_.data() + i_)));
    }
    for (;;) {
      // Copy the longest run of plain bytes at once.
      std::size_t run = i_;
      while (run < s_.size() && !kStringStop[static_cast<unsigned char>(s_[run])]) ++run;
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) return set(here_error("EOF while parsing a string"));
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // A non-ASCII sequence is appended whole only when valid_sequence_length accepts it; 0 means
      // it is not valid UTF-8.
      if (c >= 0x80) {
        const std::size_t len = utf8::valid_sequence_length(s_, i_);
        if (len == 0) return set(here_error("invalid unicode code point"));
        out.append(s_.data() + i_, len);
        i_ += len;
        continue;
      }
      // Raw control characters must be escaped; the index moves past the byte so the error points
      // at it.
      if (c < 0x20) {
        ++i_;
        return set(here_error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      // A backslash escape.
      ++i_;
      if (i_ >= s_.size()) return set(here_error("EOF while parsing a string"));
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!parse_hex4(cp)) return false;
          // A low surrogate with no high one before it is rejected.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return set(here_error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return set(here_error("unexpected end of hex escape"));
            }
            i_ += 2;
            std::uint32_t lo;
            if (!parse_hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return set(here_error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          // Appends the code point's UTF-8 encoding.
          utf8::append_code_point(out, cp);
          break;
        }
        default:
          return set(here_error("invalid escape"));
      }
    }
  }

  // Accepts an optional minus, then 0 or a run of digits not starting with 0, then an optional
  // fraction and exponent; "01" and "-" fail.
  bool parse_number(Value& v) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return set(here_error("EOF while parsing a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return set(peek_error("invalid number"));
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return set(peek_error("invalid number"));
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') {
        // "1." at the end is an EOF error; "1.x" is an invalid number.
        return set(i_ >= s_.size() ? here_error("EOF while parsing a value") : peek_error("invalid number"));
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') {
        return set(i_ >= s_.size() ? here_error("EOF while parsing a value") : peek_error("invalid number"));
      }
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Integers first try an exact 64-bit reading; a magnitude too big for from_chars fails here,
    // so 18446744073709551616 becomes a Float.
    if (!is_float) {
      std::uint64_t mag = 0;
      auto [p, ec] = std::from_chars(first + (negative ? 1 : 0), last, mag);
      if (ec == std::errc() && p == last) {
        if (!negative) {
          v.kind = Kind::UInt;
          v.uint = mag;
          return true;
        }
        // Negative zero and magnitudes beyond i64 become floating point.
        if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          v.kind = Kind::Int;
          v.sint = mag == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(mag);
          return true;
        }
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    // from_chars reports out of range for underflow as well as overflow; a minus right after the
    // exponent letter is taken as underflow, so "1e-400" reads 0.0, "-1e-400" reads -0.0 and
    // "1e400" fails.
    if (ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is out of range.
      const std::string_view num(first, last);
      const auto e = num.find_first_of("eE");
      const bool tiny = e != std::string_view::npos && e + 1 < num.size() && num[e + 1] == '-';
      if (!tiny) return set(here_error("number out of range"));
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || p != last) {
      return set(here_error("invalid number"));
    }
    v.kind = Kind::Float;
    v.number = d;
    return true;
  }
};

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Doubled braces are literal braces in the fmt format string.
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::expected<Value, DecodeError> parse(std::string_view text) { return Parser(text).run(); }

// Counts the deepest bracket nesting outside strings without checking that the text is JSON:
// `[{"a":[1]}]` gives 3. A backslash in a string skips the next byte, so an escaped quote does not
// end the string.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string format_double(double d) {
  // Non-finite values have no JSON form and print as null; zero keeps its sign.
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double:
  // 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // Skips a '+' after the 'e', which from_chars for integers does not accept.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // value = 0.d1d2... * 10^kk, with length digits.
  const int length = static_cast<int>(digits.size());
  // With digits "12345" and exp10 3: kk is 4 and k is -1, so the second branch writes "1234.5".
  const int kk = exp10 + 1;
  const int k = kk - length;
  // Whole numbers of at most 16 digits print in full: 1e15 (digits "1", kk 16) gives
  // "1000000000000000.0", while 1e16 has kk 17 and prints as "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", v.uint);
    case Kind::Int: return fmt::format("integer `{}`", v.sint);
    case Kind::Float: return fmt::format("floating point `{}`", format_double(v.number));
    case Kind::String: {
      std::string out = "string ";
      append_debug_quoted(out, v.string);
      return out;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only for a kind the switch does not list.
  return "value";
}

namespace {

// For each byte: 0 when written as is, else the letter of its short escape,
// or 'u' for \u00xx.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

}  // namespace

// Bytes of 0x80 and above and DEL are copied unescaped; only control bytes, the quote and the
// backslash are escaped.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for an escape every few bytes (the line breaks of printed output)
  // without growing a large text again.
  out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    // Copies the plain run before the escaped byte in one append.
    out.append(run, p);
    run = p + 1;
    if (e == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(run, end);
  out += '"';
}

}  // namespace moxel::json
