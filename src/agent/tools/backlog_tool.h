#pragma once
// The backlog tool: the workspace's parked ideas in backlog.md, shared by
// every session of the workspace.
//
//   add   appends an item under the next id "B<n>" (asks the gate as
//         backlog.add, which allows it at every level)
//   drop  tombstones an item: it stays, with a drop time and a reason; a
//         second drop changes nothing
//   read  lists the open items, and the dropped ones unless open_only
//
// Each add, drop and read that does its work leaves one journal entry; add
// and drop also publish the backlog as `backlog_updated`. A change of
// backlog.md behind the store is found when saving (`backlog-stale`); the
// store then takes up the file as it stands at the next read.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/tools/backlog_input.h"
#include "agent/tools/outcome.h"
#include "backlog/types.h"
#include "core/session_fwd.h"
#include "plans/store.h"
#include "util/error.h"

namespace moxel::agent::backlog_tool {

boost::asio::awaitable<Result<tools::ToolOutcome>> backlog_tool_call(core::SessionHandle session, nlohmann::json input);
// The add, once the gate allowed it.
boost::asio::awaitable<tools::ToolOutcome> backlog_add(std::string key, std::string item,
                                                       std::optional<std::string> source, core::SessionHandle session);

// Appends the item's element: `<item id=".." source=".." added=".."
// dropped="..">text<reason>..</reason></item>`, empty attributes and an
// empty reason left out.
void render_item(const backlog::BacklogItem& item, std::string& out);
// Publishes the store's current backlog as `backlog_updated`; nothing when
// it cannot be read.
void broadcast_backlog(core::Session& session);
// `backlog-stale` for a change behind the store, else `execution-failed`
// with the I/O error's text.
tools::ToolError store_err(const plans::StoreError& error);

}  // namespace moxel::agent::backlog_tool
