#pragma once
// The record codec: one decoder and one writer for every JSON record.
//
// A record is a plain struct with a name and a field table:
//
//   struct Lock {
//     std::uint32_t pid = 0;
//     std::optional<std::string> note;
//     static constexpr std::string_view kTypeName = "struct Lock";
//     static constexpr auto kFields = std::make_tuple(
//         codec::field("pid", &Lock::pid, codec::required),
//         codec::field("note", &Lock::note, codec::optional));
//   };
//
// Enumerations of fixed texts specialise EnumTraits; records tagged inside
// their own object (one std::variant of records, each with a kTag) specialise
// TaggedTraits. The rules every record follows are written once, here:
//
// - An object's keys are matched byte for byte; unknown keys are skipped, a
//   repeated field key fails at once, and after the last member the first
//   missing `required` field (in table order) fails.
// - A record may also be an array of its fields in table order. Missing
//   trailing fields take their presence class's value; the first missing
//   required one fails with its position, extra elements fail too.
// - Presence: `required` always written; `optional` (a std::optional) written
//   when set, null reads as unset; `omit_empty` and `omit_false` written only
//   when non-empty or true; `always` always written, the member's initialiser
//   being the default. Null fails everywhere else, except in an any-JSON
//   value (nlohmann::json), which holds it.
// - A tag may stand anywhere in its object, or first in the array form. On
//   buffered content (a tree read whole before decoding) a tag may also be the
//   variant's index; everything inside a tagged record's body is decoded as
//   buffered content.
//
// On the text path (decode_text) messages carry the position where the
// reader stood; inside a tagged body that is the end of the tagged object,
// and none at all when the tagged object is the whole text.
//
// Tool inputs arrive as an already parsed value (decode_any) and follow the
// rules of a decoded JSON value tree instead: in the array form only fields
// with a default (`always`) may be left out, extra elements are refused as
// "expected fewer elements in array", and a record that declares
// `kDenyUnknownFields` refuses keys outside its table.

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace moxel::codec {

enum class Presence { Required, Optional, OmitEmpty, OmitFalse, Always };
inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional = Presence::Optional;
inline constexpr Presence omit_empty = Presence::OmitEmpty;
inline constexpr Presence omit_false = Presence::OmitFalse;
inline constexpr Presence always = Presence::Always;

// Marks an unsigned 64-bit field that messages call "usize".
struct AsUsize {};
inline constexpr AsUsize as_usize{};

template <class Rec, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M Rec::*member;
  Presence presence;
  bool usize;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member, Presence presence) {
  return {key, member, presence, false};
}
template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member, Presence presence, AsUsize) {
  return {key, member, presence, true};
}

// Specialise with `static constexpr std::array<std::string_view, N> kTexts`;
// the enumerator's value is its index.
template <class E>
struct EnumTraits;

// Specialise with `kTagKey` and `kTypeName` ("internally tagged enum X").
// The type is a std::variant of records, or derives from one and names it
// `Base`. Each alternative has `kTag`, `kTypeName` and `kFields`.
template <class T>
struct TaggedTraits;

template <class T>
concept Record = requires {
  T::kFields;
  T::kTypeName;
};
template <class T>
concept Enum = std::is_enum_v<T> && requires { EnumTraits<T>::kTexts; };
template <class T>
concept Tagged = requires { TaggedTraits<T>::kTagKey; };

namespace detail {
template <class T>
struct VariantOf {
  using type = T;
};
template <class T>
  requires requires { typename T::Base; }
struct VariantOf<T> {
  using type = typename T::Base;
};
}  // namespace detail
template <class T>
using variant_of_t = typename detail::VariantOf<T>::type;

// ---- Decoding state ------------------------------------------------------

struct Opts {
  bool usize = false;
};

class Ctx {
 public:
  explicit Ctx(bool text, const json::Value* root = nullptr) : text_(text), root_(root) {}

  // A context for a value tree handed over already parsed (decode_any).
  static Ctx value_tree() {
    Ctx ctx(false);
    ctx.value_tree_ = true;
    return ctx;
  }

  // Records the first failure; always returns false.
  bool fail(std::string message, json::Position at) {
    json::DecodeError e{std::move(message), std::nullopt};
    if (text_) e.position = pinned_ ? pin_ : std::optional<json::Position>(at);
    error_ = std::move(e);
    return false;
  }
  // True on buffered content: tags may be variant indices.
  bool buffered() const { return !text_ || pinned_; }
  bool text_unpinned() const { return text_ && !pinned_; }
  bool is_value_tree() const { return value_tree_; }
  json::DecodeError take_error() { return std::move(*error_); }

  // Inside a tagged body read from text, every error points at the body's
  // end; when the tagged record is the whole text, its body's errors carry
  // no position, like those of any content read whole before decoding.
  class PinScope {
   public:
    PinScope(Ctx& ctx, const json::Value& body) : ctx_(ctx), had_(ctx.pinned_) {
      if (ctx_.text_ && !had_) {
        ctx_.pinned_ = true;
        ctx_.pin_ = &body == ctx_.root_ ? std::nullopt : std::optional<json::Position>(body.end);
      }
    }
    ~PinScope() {
      if (!had_) {
        ctx_.pinned_ = false;
        ctx_.pin_.reset();
      }
    }
    PinScope(const PinScope&) = delete;
    PinScope& operator=(const PinScope&) = delete;

   private:
    Ctx& ctx_;
    bool had_;
  };

 private:
  bool text_;
  const json::Value* root_;
  bool value_tree_ = false;
  bool pinned_ = false;
  std::optional<json::Position> pin_;
  std::optional<json::DecodeError> error_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> texts);

// The decoding messages, built out of line so that the templates stay small.
namespace msg {
std::string invalid_type(const json::Value& found, std::string_view expected);
std::string invalid_integer(const json::Value& found, std::string_view expected);
std::string integer_name(bool is_signed, std::size_t bits);
std::string unknown_variant(std::string_view found, std::span<const std::string_view> texts);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
// An array that ends before the required field at `position`.
std::string too_short(std::size_t position, std::string_view type_name, std::size_t fields);
// An array with elements beyond the record's last field.
std::string too_long(std::size_t given, std::size_t fields);
// The same, for a value tree (`given` is the array's whole length).
std::string too_long_value(std::size_t given);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string bad_variant_index(std::uint64_t index, std::size_t count);
}  // namespace msg

void append_integer(std::string& out, std::uint64_t v);
void append_integer(std::string& out, std::int64_t v);

// Where a type error about `v` is reported: past a scalar, at a container.
inline json::Position type_pos(const json::Value& v) {
  return (v.is_array() || v.is_object()) ? v.begin : v.end;
}
inline bool fail_type(Ctx& ctx, const json::Value& v, std::string_view expected) {
  return ctx.fail(msg::invalid_type(v, expected), type_pos(v));
}


// ---- Writing -------------------------------------------------------------

class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  std::string& out() { return out_; }

  void open(char bracket) {
    out_ += bracket;
    ++level_;
    first_ = true;
  }
  void close(char bracket) {
    --level_;
    if (pretty_ && !first_) newline();
    out_ += bracket;
    first_ = false;
  }
  // Before an array element.
  void element() {
    if (!first_) out_ += ',';
    if (pretty_) newline();
    first_ = false;
  }
  // Before an object member's value.
  void key(std::string_view k) {
    element();
    json::append_quoted(out_, k);
    out_ += pretty_ ? ": " : ":";
  }
  // After a nested container closes, the enclosing one is no longer empty.
  void mark_nonempty() { first_ = false; }

 private:
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level_) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
  int level_ = 0;
  bool first_ = true;
};

template <class T>
struct ValueCodec;

// ---- Scalars -------------------------------------------------------------

template <>
struct ValueCodec<std::string> {
  static bool decode(json::Value& v, std::string& out, Ctx& ctx, Opts) {
    if (!v.is_string()) return fail_type(ctx, v, "a string");
    out = std::move(v.string);
    return true;
  }
  static void encode(const std::string& v, Writer& w) { json::append_quoted(w.out(), v); }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct ValueCodec<std::filesystem::path> {
  static bool decode(json::Value& v, std::filesystem::path& out, Ctx& ctx, Opts) {
    if (!v.is_string()) return fail_type(ctx, v, "path string");
    out = v.string;
    return true;
  }
  static void encode(const std::filesystem::path& v, Writer& w) { json::append_quoted(w.out(), v.string()); }
  static bool empty(const std::filesystem::path& v) { return v.empty(); }
};

template <>
struct ValueCodec<bool> {
  static bool decode(json::Value& v, bool& out, Ctx& ctx, Opts) {
    if (v.kind != json::Kind::Bool) return fail_type(ctx, v, "a boolean");
    out = v.boolean;
    return true;
  }
  static void encode(bool v, Writer& w) { w.out() += v ? "true" : "false"; }
};

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct ValueCodec<T> {
  static std::string name(Opts o) {
    if (o.usize) return "usize";
    return msg::integer_name(std::is_signed_v<T>, sizeof(T) * 8);
  }
  static bool decode(json::Value& v, T& out, Ctx& ctx, Opts o) {
    using L = std::numeric_limits<T>;
    if (v.kind == json::Kind::UInt) {
      if (v.uint > static_cast<std::uint64_t>(L::max())) {
        return ctx.fail(msg::invalid_integer(v, name(o)), v.end);
      }
      out = static_cast<T>(v.uint);
      return true;
    }
    if (v.kind == json::Kind::Int) {
      if constexpr (std::is_signed_v<T>) {
        if (v.sint >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<T>(v.sint);
          return true;
        }
      }
      return ctx.fail(msg::invalid_integer(v, name(o)), v.end);
    }
    return fail_type(ctx, v, name(o));
  }
  static void encode(T v, Writer& w) {
    if constexpr (std::is_signed_v<T>) {
      append_integer(w.out(), static_cast<std::int64_t>(v));
    } else {
      append_integer(w.out(), static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct ValueCodec<double> {
  static bool decode(json::Value& v, double& out, Ctx& ctx, Opts) {
    switch (v.kind) {
      case json::Kind::UInt: out = static_cast<double>(v.uint); return true;
      case json::Kind::Int: out = static_cast<double>(v.sint); return true;
      case json::Kind::Float: out = v.number; return true;
      default: return fail_type(ctx, v, "f64");
    }
  }
  static void encode(double v, Writer& w) { w.out() += json::format_double(v); }
};

// Any JSON value: held as nlohmann::json, whose objects keep keys sorted and
// the last of repeated keys.
nlohmann::json to_any(json::Value&& v);
// The reverse, for values parsed elsewhere; positions are left at their
// defaults.
json::Value from_any(const nlohmann::json& v);
void write_any(const nlohmann::json& v, Writer& w);

template <>
struct ValueCodec<nlohmann::json> {
  static bool decode(json::Value& v, nlohmann::json& out, Ctx&, Opts) {
    out = to_any(std::move(v));
    return true;
  }
  static void encode(const nlohmann::json& v, Writer& w) { write_any(v, w); }
};

// ---- Containers ----------------------------------------------------------

template <class T>
struct ValueCodec<std::optional<T>> {
  static bool decode(json::Value& v, std::optional<T>& out, Ctx& ctx, Opts o) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return ValueCodec<T>::decode(v, out.emplace(), ctx, o);
  }
  static void encode(const std::optional<T>& v, Writer& w) {
    if (v) {
      ValueCodec<T>::encode(*v, w);
    } else {
      w.out() += "null";
    }
  }
};

template <class T>
struct ValueCodec<std::vector<T>> {
  static bool decode(json::Value& v, std::vector<T>& out, Ctx& ctx, Opts o) {
    if (!v.is_array()) return fail_type(ctx, v, "a sequence");
    out.clear();
    out.reserve(v.array.size());
    for (auto& e : v.array) {
      if (!ValueCodec<T>::decode(e, out.emplace_back(), ctx, o)) return false;
    }
    return true;
  }
  static void encode(const std::vector<T>& v, Writer& w) {
    w.open('[');
    for (const auto& e : v) {
      w.element();
      ValueCodec<T>::encode(e, w);
    }
    w.close(']');
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct ValueCodec<std::map<std::string, T>> {
  static bool decode(json::Value& v, std::map<std::string, T>& out, Ctx& ctx, Opts o) {
    if (!v.is_object()) return fail_type(ctx, v, "a map");
    out.clear();
    for (auto& m : v.object) {
      T value{};
      if (!ValueCodec<T>::decode(m.value, value, ctx, o)) return false;
      out.insert_or_assign(m.key, std::move(value));
    }
    return true;
  }
  static void encode(const std::map<std::string, T>& v, Writer& w) {
    w.open('{');
    for (const auto& [k, e] : v) {
      w.key(k);
      ValueCodec<T>::encode(e, w);
    }
    w.close('}');
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
};

// ---- Enumerations --------------------------------------------------------

template <Enum E>
struct ValueCodec<E> {
  static constexpr auto& texts() { return EnumTraits<E>::kTexts; }

  static bool lookup(const std::string& s, E& out, Ctx& ctx, json::Position at) {
    for (std::size_t i = 0; i < texts().size(); ++i) {
      if (texts()[i] == s) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return ctx.fail(msg::unknown_variant(s, texts()), at);
  }

  static bool decode(json::Value& v, E& out, Ctx& ctx, Opts) {
    if (v.is_string()) return lookup(v.string, out, ctx, v.end);
    if (v.is_object()) {
      if (v.object.size() != 1) return ctx.fail("invalid value: map, expected map with a single key", v.end);
      const auto& m = v.object.front();
      if (!lookup(m.key, out, ctx, m.key_end)) return false;
      const auto& inner = m.value;
      if (inner.is_null() || (inner.is_object() && inner.object.empty() && !ctx.is_value_tree())) return true;
      return fail_type(ctx, inner, "unit");
    }
    return fail_type(ctx, v, "string or map");
  }
  static void encode(E v, Writer& w) { json::append_quoted(w.out(), texts()[static_cast<std::size_t>(v)]); }
};

template <Enum E>
constexpr std::string_view to_text(E v) {
  return EnumTraits<E>::kTexts[static_cast<std::size_t>(v)];
}

// ---- Records -------------------------------------------------------------

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(R::kFields)>>;

template <class R>
concept DeniesUnknownFields = requires {
  requires R::kDenyUnknownFields;
};

template <class R>
constexpr std::array<std::string_view, field_count<R>> field_keys() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, field_count<R>>{std::get<I>(R::kFields).key...};
  }(std::make_index_sequence<field_count<R>>{});
}

template <class R, class F>
constexpr void for_each_field(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(R::kFields)), ...);
  }(std::make_index_sequence<field_count<R>>{});
}

template <class F>
bool decode_field(json::Value& v, typename F::Member& member, const F& f, Ctx& ctx) {
  return ValueCodec<typename F::Member>::decode(v, member, ctx, Opts{f.usize});
}

// Decodes a record from an object's members; a member named `skip` (a tag
// key) is passed over.
template <class R>
bool decode_members(json::Value& obj, R& out, Ctx& ctx, std::string_view skip = {}) {
  std::array<bool, field_count<R> + 1> seen{};
  for (auto& m : obj.object) {
    if (!skip.empty() && m.key == skip) continue;
    bool ok = true;
    bool matched = false;
    for_each_field<R>([&](auto idx, const auto& f) {
      if (matched || m.key != f.key) return;
      matched = true;
      if (seen[idx]) {
        ok = ctx.fail(msg::duplicate_field(f.key), m.key_end);
        return;
      }
      seen[idx] = true;
      ok = decode_field(m.value, out.*(f.member), f, ctx);
    });
    if (!ok) return false;
    if constexpr (DeniesUnknownFields<R>) {
      if (!matched) {
        static constexpr auto kKeys = field_keys<R>();
        return ctx.fail(msg::unknown_field(m.key, kKeys), m.key_end);
      }
    }
  }
  bool ok = true;
  for_each_field<R>([&](auto idx, const auto& f) {
    if (ok && !seen[idx] && f.presence == Presence::Required) {
      ok = ctx.fail(msg::missing_field(f.key), obj.end);
    }
  });
  return ok;
}

// Decodes a record from the elements of an array (or of its tail, after a
// tag); `arr` is the whole array, for positions.
template <class R>
bool decode_elements(std::span<json::Value> elems, const json::Value& arr, R& out, Ctx& ctx) {
  constexpr std::size_t n_fields = field_count<R>;
  bool ok = true;
  for_each_field<R>([&](auto idx, const auto& f) {
    if (!ok) return;
    if (idx < elems.size()) {
      ok = decode_field(elems[idx], out.*(f.member), f, ctx);
    } else if (f.presence == Presence::Required || (ctx.is_value_tree() && f.presence != Presence::Always)) {
      ok = ctx.fail(msg::too_short(idx, R::kTypeName, n_fields), arr.end);
    }
  });
  if (!ok) return false;
  if (elems.size() > n_fields) {
    if (ctx.is_value_tree()) return ctx.fail(msg::too_long_value(arr.array.size()), arr.end);
    if (ctx.text_unpinned()) {
      json::Position p = elems[n_fields].begin;
      ++p.column;
      return ctx.fail("trailing characters", p);
    }
    return ctx.fail(msg::too_long(elems.size(), n_fields), arr.end);
  }
  return true;
}

template <Record R>
  requires(!Tagged<R>)
struct ValueCodec<R> {
  static bool decode(json::Value& v, R& out, Ctx& ctx, Opts) {
    if (v.is_object()) return decode_members(v, out, ctx);
    if (v.is_array()) return decode_elements(std::span<json::Value>(v.array), v, out, ctx);
    return fail_type(ctx, v, R::kTypeName);
  }
  static void encode_fields(const R& r, Writer& w) {
    for_each_field<R>([&](auto, const auto& f) {
      const auto& m = r.*(f.member);
      using M = std::remove_cvref_t<decltype(m)>;
      switch (f.presence) {
        case Presence::Optional:
          if constexpr (requires { m.has_value(); }) {
            if (!m.has_value()) return;
          }
          break;
        case Presence::OmitEmpty:
          if constexpr (requires { ValueCodec<M>::empty(m); }) {
            if (ValueCodec<M>::empty(m)) return;
          }
          break;
        case Presence::OmitFalse:
          if constexpr (std::same_as<M, bool>) {
            if (!m) return;
          }
          break;
        default:
          break;
      }
      w.key(f.key);
      ValueCodec<M>::encode(m, w);
    });
  }
  static void encode(const R& r, Writer& w) {
    w.open('{');
    encode_fields(r, w);
    w.close('}');
  }
};

// ---- Tagged records ------------------------------------------------------

template <Tagged T>
struct ValueCodec<T> {
  using Traits = TaggedTraits<T>;
  using V = variant_of_t<T>;
  static constexpr std::size_t kCount = std::variant_size_v<V>;

  static constexpr std::array<std::string_view, kCount> tags() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<std::string_view, kCount>{std::variant_alternative_t<I, V>::kTag...};
    }(std::make_index_sequence<kCount>{});
  }

  static bool decode_tag(const json::Value& v, std::size_t& index, Ctx& ctx) {
    static constexpr auto kTags = tags();
    if (v.is_string()) {
      for (std::size_t i = 0; i < kCount; ++i) {
        if (kTags[i] == v.string) {
          index = i;
          return true;
        }
      }
      return ctx.fail(msg::unknown_variant(v.string, kTags), v.end);
    }
    if (v.kind == json::Kind::UInt && ctx.buffered()) {
      if (v.uint >= kCount) {
        return ctx.fail(msg::bad_variant_index(v.uint, kCount), v.end);
      }
      index = static_cast<std::size_t>(v.uint);
      return true;
    }
    return fail_type(ctx, v, "variant identifier");
  }

  template <std::size_t I>
  static bool decode_alt(json::Value& v, bool from_array, T& out, Ctx& ctx) {
    using A = std::variant_alternative_t<I, V>;
    A alt{};
    const bool ok = from_array ? decode_elements(std::span<json::Value>(v.array).subspan(1), v, alt, ctx)
                               : decode_members(v, alt, ctx, Traits::kTagKey);
    if (!ok) return false;
    out.template emplace<I>(std::move(alt));
    return true;
  }

  static bool decode_body(std::size_t index, json::Value& v, bool from_array, T& out, Ctx& ctx) {
    using Fn = bool (*)(json::Value&, bool, T&, Ctx&);
    static constexpr auto kFns = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Fn, kCount>{&decode_alt<I>...};
    }(std::make_index_sequence<kCount>{});
    Ctx::PinScope pin(ctx, v);
    return kFns[index](v, from_array, out, ctx);
  }

  static bool decode(json::Value& v, T& out, Ctx& ctx, Opts) {
    if (v.is_object()) {
      const json::Value* tag = nullptr;
      std::size_t index = 0;
      for (const auto& m : v.object) {
        if (m.key != Traits::kTagKey) continue;
        if (tag) return ctx.fail(msg::duplicate_field(Traits::kTagKey), m.key_end);
        tag = &m.value;
        if (!decode_tag(*tag, index, ctx)) return false;
      }
      if (!tag) return ctx.fail(msg::missing_field(Traits::kTagKey), v.end);
      return decode_body(index, v, false, out, ctx);
    }
    if (v.is_array()) {
      if (v.array.empty()) return ctx.fail(msg::missing_field(Traits::kTagKey), v.end);
      std::size_t index = 0;
      if (!decode_tag(v.array.front(), index, ctx)) return false;
      return decode_body(index, v, true, out, ctx);
    }
    return fail_type(ctx, v, Traits::kTypeName);
  }

  static void encode(const T& t, Writer& w) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          w.open('{');
          w.key(Traits::kTagKey);
          json::append_quoted(w.out(), A::kTag);
          ValueCodec<A>::encode_fields(alt, w);
          w.close('}');
        },
        static_cast<const V&>(t));
  }

  static std::string_view tag_of(const T& t) {
    return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::kTag; },
                      static_cast<const V&>(t));
  }
};

// ---- Entry points --------------------------------------------------------

// Decoding consumes the tree: strings and values are moved out of it.
template <class T>
std::expected<T, json::DecodeError> decode_value(json::Value&& v) {
  Ctx ctx(false);
  T out{};
  if (!ValueCodec<T>::decode(v, out, ctx, Opts{})) return std::unexpected(ctx.take_error());
  return out;
}

template <class T>
std::expected<T, json::DecodeError> decode_value(const json::Value& v) {
  return decode_value<T>(json::Value(v));
}

// Decodes an already parsed value with the value-tree rules (see the top).
template <class T>
std::expected<T, json::DecodeError> decode_any(const nlohmann::json& v) {
  Ctx ctx = Ctx::value_tree();
  json::Value tree = from_any(v);
  T out{};
  if (!ValueCodec<T>::decode(tree, out, ctx, Opts{})) return std::unexpected(ctx.take_error());
  return out;
}

template <class T>
std::expected<T, json::DecodeError> decode_text(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Ctx ctx(true, &*tree);
  T out{};
  if (!ValueCodec<T>::decode(*tree, out, ctx, Opts{})) return std::unexpected(ctx.take_error());
  return out;
}

template <class T>
void encode_into(std::string& out, const T& v) {
  Writer w(out, false);
  ValueCodec<T>::encode(v, w);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  encode_into(out, v);
  return out;
}

// Indented by two spaces per level, without a final line feed.
template <class T>
std::string encode_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  ValueCodec<T>::encode(v, w);
  return out;
}

}  // namespace moxel::codec
