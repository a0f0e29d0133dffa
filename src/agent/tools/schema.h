#pragma once
// JSON schemas of the tool inputs, as the model is shown them.
//
// Each input record builds its own object schema (`json_schema()`) from the
// property shapes below, one property per field in declaration order. The
// schemas are nlohmann values, whose objects keep their keys in byte order,
// so every level comes out sorted. An optional value adds "null" after its
// own type; numbers' "minimum" is the floating-point 0.0; nested records are
// written in place, never referenced.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/provider/provider.h"

namespace moxel::agent::tools::schema {

using Json = nlohmann::json;

// ---- Property shapes (a description is added when it is not empty) -------

Json required_text(std::string_view description = {});
Json optional_text(std::string_view description = {});
// `require_approval`: a boolean defaulting to false.
Json approval_flag(std::string_view description);
// `args`: a list of texts defaulting to [].
Json text_list(std::string_view description = {});
Json optional_text_list(std::string_view description = {});
// An optional unsigned 32-bit number (`timeout_s`).
Json optional_u32(std::string_view description = {});
// An unsigned index (`start`, `end`).
Json uint_index(std::string_view description = {});
Json optional_flag(std::string_view description = {});
// A string enumeration of the names in their order.
Json string_enum(std::initializer_list<std::string_view> names, std::string_view description = {});
// A nested record's object schema made optional: "type" ["object", "null"].
Json optional_record(Json record, std::string_view description = {});
// An optional list of nested records: "type" ["array", "null"].
Json optional_record_list(Json record, std::string_view description = {});

// ---- Record schemas -------------------------------------------------------

// An object schema under construction: properties in field order, the
// required ones listed.
class Object {
 public:
  Object& property(std::string_view name, Json schema, bool required = false);
  // The record's own description (only the plan input has one).
  Object& description(std::string_view text);
  Json build() const;

 private:
  Json properties_ = Json::object();
  Json required_ = Json::array();
  std::string description_;
};

// Puts the approval flag into the schema's properties, never into
// "required".
void insert_require_approval_property(Object& schema, Json flag);

// One tool entry: the name, the description and the root schema with
// "$schema", "title" and "definitions" taken out and "type" "object" added
// when missing.
ToolSpec make_spec(std::string_view name, std::string_view description, Json schema);

}  // namespace moxel::agent::tools::schema
