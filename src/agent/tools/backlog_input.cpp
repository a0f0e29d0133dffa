/*
 * Builds the JSON schema the model is given for the backlog tool's input.
 */
#include "agent/tools/backlog_input.h"

#include "agent/tools/schema.h"

namespace moxel::agent::backlog_tool {

namespace schema = tools::schema;

nlohmann::json BacklogInput::json_schema() {
  // Only op is marked required; item, source, id, reason and open_only each belong to one op, so
  // they stay optional here and the tool call checks them per op. The op texts are the same
  // strings as the codec's enum texts.
  return schema::Object()
      .property("op", schema::string_enum({"add", "drop", "read"}), true)
      .property("item", schema::optional_text("`add` only: the item text."))
      .property("source", schema::optional_text("`add` only: where the idea came from (optional)."))
      .property("id", schema::optional_text("`drop` only: the `B<N>` id to tombstone."))
      .property("reason", schema::optional_text("`drop` only: required reason text."))
      .property("open_only", schema::optional_flag("`read` only: filter to open items (default true). Set false to "
                                                   "include dropped items in the response."))
      .build();
}

}  // namespace moxel::agent::backlog_tool
