#pragma once
// Our JSON reader and the content tree it produces.
//
// Every record the program reads goes through this reader: it scans the text
// once, tracks line and column, refuses nesting deeper than 127 levels, and
// keeps object members in their order of arrival, repeated keys included, so
// that the record codec (codec.h) can report duplicates and positions the way
// the program's messages require. Strings must be valid UTF-8.
//
// Positions follow one convention: a line counts from 1; a column is the
// number of bytes of that line before the reader's position. An error found
// while looking at a character (a "peek") points one past it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::json {

inline constexpr int kMaxDepth = 127;

struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct DecodeError {
  std::string message;
  std::optional<Position> position;  // set on the text path only

  // The message, followed by " at line L column C" when it has a position.
  std::string text() const;
};

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Member;

class Value {
 public:
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;  // Kind::UInt
  std::int64_t sint = 0;   // Kind::Int (always negative)
  double number = 0;       // Kind::Float
  std::string string;
  std::vector<Value> array;
  std::vector<Member> object;
  Position begin;  // where the value starts
  Position end;    // just past the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  Position key_end;  // just past the key's closing quote
  Value value;
};

// The deepest nesting of arrays and objects in well-formed JSON text, the
// outermost container counting as level 1.
std::size_t nesting_depth(std::string_view text);

// Reads one JSON document; only white space may follow it.
std::expected<Value, DecodeError> parse(std::string_view text);

// How a found value is named in "invalid type" and "invalid value" messages:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// Appends `s` in double quotes with the escapes of a debug print: \" \\ \n
// \r \t \0, other control characters as \u{hex}. Used in messages and logs.
void append_debug_quoted(std::string& out, std::string_view s);

// The shortest text that reads back as the same double: integral values keep
// ".0", large and small magnitudes use an exponent ("1e20", "1.5e-7").
std::string format_double(double d);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped (\b \t \n \f \r, others as lower-case \u00xx), all else raw.
void append_quoted(std::string& out, std::string_view s);

}  // namespace moxel::json
