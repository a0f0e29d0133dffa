/*
 * Builds the decoder's error messages and moves values between the codec's own json::Value tree
 * and nlohmann::json. The message builders live here, out of line, so the header's templates only
 * call them. one_of supplies the "expected" wording that unknown_variant and unknown_field share.
 * to_any consumes its tree by moving strings and children out of it. from_any copies and leaves
 * positions at their defaults. write_any drives the same Writer calls as record encoding, so
 * compact and pretty output nest alike.
 */
#include "util/codec.h"

#include <fmt/format.h>

namespace moxel::codec {

// With three or more texts, every text is listed after "one of" and separated by commas. For
// example, {a, b, c} gives "one of `a`, `b`, `c`". An empty span yields a fixed phrase instead.
std::string one_of(std::span<const std::string_view> texts) {
  switch (texts.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("`{}`", texts[0]);
    case 2: return fmt::format("`{}` or `{}`", texts[0], texts[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", texts[i]);
      }
      return out;
    }
  }
}

namespace {
// The singular is used only for exactly one: 1 gives "1 element", while 0 and 2 give "0 elements"
// and "2 elements".
std::string elements_text(std::size_t n) { return fmt::format("{} {}", n, n == 1 ? "element" : "elements"); }
}  // namespace

namespace msg {

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe(found), expected);
}
std::string invalid_integer(const json::Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json::describe(found), expected);
}
// A signed 32-bit type gives "i32" and an unsigned 8-bit type gives "u8". Callers pass bits as
// sizeof times 8.
std::string integer_name(bool is_signed, std::size_t bits) { return fmt::format("{}{}", is_signed ? 'i' : 'u', bits); }
std::string unknown_variant(std::string_view found, std::span<const std::string_view> texts) {
  return fmt::format("unknown variant `{}`, expected {}", found, one_of(texts));
}
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
// position is the index of the first missing required field. For a three-field "struct Lock" cut
// off at index 1, this reads "invalid length 1, expected struct Lock with 3 elements".
std::string too_short(std::size_t position, std::string_view type_name, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} with {}", position, type_name, elements_text(fields));
}
std::string too_long(std::size_t given, std::size_t fields) {
  return fmt::format("invalid length {}, expected {} in sequence", given, elements_text(fields));
}
std::string too_long_value(std::size_t given) {
  return fmt::format("invalid length {}, expected fewer elements in array", given);
}
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  // An empty key table gets its own wording, rather than one_of's "there are no variants".
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(keys));
}
std::string bad_variant_index(std::uint64_t index, std::size_t count) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count);
}

}  // namespace msg

void append_integer(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void append_integer(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Each branch moves out of v, so the tree is spent afterwards. Object members go through
// insert_or_assign, so a repeated key keeps its last value.
nlohmann::json to_any(json::Value&& v) {
  switch (v.kind) {
    case json::Kind::Null: return nullptr;
    case json::Kind::Bool: return v.boolean;
    case json::Kind::UInt: return v.uint;
    case json::Kind::Int: return v.sint;
    case json::Kind::Float: return v.number;
    case json::Kind::String: return std::move(v.string);
    case json::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      arr.reserve(v.array.size());
      for (auto& e : v.array) arr.push_back(to_any(std::move(e)));
      return out;
    }
    case json::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      for (auto& m : v.object) obj.insert_or_assign(std::move(m.key), to_any(std::move(m.value)));
      return out;
    }
  }
  return nullptr;
}

json::Value from_any(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  json::Value out;
  switch (v.type()) {
    // These three kinds leave out as default-constructed; no value is carried over.
    case T::null:
    case T::discarded:
    case T::binary: break;
    case T::boolean:
      out.kind = json::Kind::Bool;
      out.boolean = v.get<bool>();
      break;
    case T::number_unsigned:
      out.kind = json::Kind::UInt;
      out.uint = v.get<std::uint64_t>();
      break;
    // Non-negative signed numbers are stored as UInt, so an unsigned field accepts 5 whether
    // nlohmann held it as signed or unsigned. Only negative numbers stay Int, and integer decoding
    // refuses those for unsigned targets.
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        out.kind = json::Kind::UInt;
        out.uint = static_cast<std::uint64_t>(i);
      } else {
        out.kind = json::Kind::Int;
        out.sint = i;
      }
      break;
    }
    case T::number_float:
      out.kind = json::Kind::Float;
      out.number = v.get<double>();
      break;
    case T::string:
      out.kind = json::Kind::String;
      out.string = v.get_ref<const std::string&>();
      break;
    case T::array:
      out.kind = json::Kind::Array;
      out.array.reserve(v.size());
      for (const auto& e : v) out.array.push_back(from_any(e));
      break;
    case T::object:
      out.kind = json::Kind::Object;
      out.object.reserve(v.size());
      // Members follow nlohmann's iteration order. The middle Member field is value-initialised,
      // which matches the positions left at their defaults.
      for (const auto& [k, e] : v.items()) out.object.push_back(json::Member{k, {}, from_any(e)});
      break;
  }
  return out;
}

// Binary and discarded values are written as null. Containers go through open, element or key, and
// close, so pretty indentation matches encoded records.
void write_any(const nlohmann::json& v, Writer& w) {
  using T = nlohmann::json::value_t;
  auto& out = w.out();
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>()); break;
    case T::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>()); break;
    // format_double is the same formatter ValueCodec<double> uses, so a float written here prints
    // exactly like a record's double field.
    case T::number_float: out += json::format_double(v.get<double>()); break;
    case T::string: json::append_quoted(out, v.get_ref<const std::string&>()); break;
    case T::binary: out += "null"; break;
    case T::array:
      w.open('[');
      for (const auto& e : v) {
        w.element();
        write_any(e, w);
      }
      w.close(']');
      break;
    case T::object:
      w.open('{');
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write_any(e, w);
      }
      w.close('}');
      break;
  }
}

}  // namespace moxel::codec
