/*
 * Builds the JSON Schema pieces for tool inputs. Each shape helper returns one property schema and
 * passes it through `described`, which adds a description only when one is given. Optional shapes
 * list "null" as a second type and default to null. Object gathers properties and required names,
 * and build() emits them with the required list sorted. make_spec strips generator metadata from a
 * root schema and wraps it as a ToolSpec.
 */
#include "agent/tools/schema.h"

#include <algorithm>

namespace moxel::agent::tools::schema {

namespace {

// An empty description adds no key, so schemas never carry "description": "".
Json described(Json s, std::string_view description) {
  if (!description.empty()) s["description"] = std::string(description);
  return s;
}

// For example, nullable("string") gives ["string", "null"].
Json nullable(std::string_view type) { return Json::array({std::string(type), "null"}); }

}  // namespace

Json required_text(std::string_view description) { return described({{"type", "string"}}, description); }

Json optional_text(std::string_view description) {
  return described({{"type", nullable("string")}, {"default", nullptr}}, description);
}

Json approval_flag(std::string_view description) {
  return described({{"type", "boolean"}, {"default", false}}, description);
}

Json text_list(std::string_view description) {
  // The [] default lets an omitted list read as empty rather than null.
  return described({{"type", "array"}, {"items", {{"type", "string"}}}, {"default", Json::array()}}, description);
}

Json optional_text_list(std::string_view description) {
  return described({{"type", nullable("array")}, {"items", {{"type", "string"}}}, {"default", nullptr}}, description);
}

Json optional_u32(std::string_view description) {
  return described({{"type", nullable("integer")}, {"format", "uint32"}, {"minimum", 0.0}, {"default", nullptr}},
                   description);
}

Json uint_index(std::string_view description) {
  return described({{"type", "integer"}, {"format", "uint"}, {"minimum", 0.0}}, description);
}

Json optional_flag(std::string_view description) {
  return described({{"type", nullable("boolean")}, {"default", nullptr}}, description);
}

Json string_enum(std::initializer_list<std::string_view> names, std::string_view description) {
  Json values = Json::array();
  for (auto n : names) values.push_back(std::string(n));
  return described({{"type", "string"}, {"enum", std::move(values)}}, description);
}

Json optional_record(Json record, std::string_view description) {
  // Overwrites the record's own "type" with ["object", "null"] and keeps every other key.
  record["type"] = nullable("object");
  return described(std::move(record), description);
}

Json optional_record_list(Json record, std::string_view description) {
  return described({{"type", nullable("array")}, {"items", std::move(record)}}, description);
}

Object& Object::property(std::string_view name, Json schema, bool required) {
  // A repeated name replaces the earlier schema; if it is marked required both times, the name
  // appears twice in the required list.
  properties_[std::string(name)] = std::move(schema);
  if (required) required_.push_back(std::string(name));
  return *this;
}

Object& Object::description(std::string_view text) {
  description_ = text;
  return *this;
}

// Empty parts are left out, so an Object with no properties builds just {"type": "object"}.
// Required names are sorted, so "path" then "content" come out as ["content", "path"].
Json Object::build() const {
  Json out = {{"type", "object"}};
  if (!properties_.empty()) out["properties"] = properties_;
  if (!required_.empty()) {
    auto sorted = required_.get<std::vector<std::string>>();
    std::sort(sorted.begin(), sorted.end());
    out["required"] = sorted;
  }
  if (!description_.empty()) out["description"] = description_;
  return out;
}

void insert_require_approval_property(Object& schema, Json flag) {
  schema.property("require_approval", std::move(flag), false);
}

ToolSpec make_spec(std::string_view name, std::string_view description, Json schema) {
  // A non-object schema, such as a boolean schema, is passed through unchanged.
  if (schema.is_object()) {
    schema.erase("$schema");
    schema.erase("title");
    schema.erase("definitions");
    if (!schema.contains("type")) schema["type"] = "object";
  }
  return ToolSpec{std::string(name), std::string(description), std::move(schema)};
}

}  // namespace moxel::agent::tools::schema
