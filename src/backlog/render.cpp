/*
 * Renders a Backlog as backlog.md text in two passes over the item list: open items under the Open
 * heading, then, only if the first pass met a dropped item, the rest under Dropped. Each item is
 * led by a blank line.
 */
#include "backlog/render.h"

#include <string_view>

namespace moxel::backlog::render {

void render_backlog_item(std::string& out, const BacklogItem& item) {
  out.append("- ").append(item.id).append(": ").append(item.item).append("\n");
  auto sub_item = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out.append("  - ").append(key).append(": ").append(value).append("\n");
  };
  sub_item("source", item.source);
  sub_item("added", item.added);
  sub_item("dropped", item.dropped);
  sub_item("reason", item.reason);
}

std::string render(const Backlog& backlog) {
  std::string out = "# Backlog\n\n## Open\n";
  bool any_open = false, any_dropped = false;
  for (const auto& item : backlog.items) {
    if (!item.is_open()) {
      any_dropped = true;
      continue;
    }
    any_open = true;
    out += "\n";
    render_backlog_item(out, item);
  }
  // With no open item, the blank line that an item would have led with is added on its own.
  if (!any_open) out += "\n";
  if (any_dropped) {
    out += "\n## Dropped\n";
    for (const auto& item : backlog.items) {
      if (item.is_open()) continue;
      out += "\n";
      render_backlog_item(out, item);
    }
  }
  return out;
}

}  // namespace moxel::backlog::render
