#include "util/codec.h"

namespace moxel::codec {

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

std::string elements_text(std::size_t n) { return fmt::format("{} {}", n, n == 1 ? "element" : "elements"); }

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

void write_any(const nlohmann::json& v, Writer& w) {
  using T = nlohmann::json::value_t;
  auto& out = w.out();
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: fmt::format_to(std::back_inserter(out), "{}", v.get<std::int64_t>()); break;
    case T::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", v.get<std::uint64_t>()); break;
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
