/*
 * Carries out the backlog tool's three ops against the session's backlog store. backlog_tool_call
 * decodes the input and checks each op's own fields. Only add then goes through the permission
 * gate before backlog_add; drop and read go straight to their helpers. Each op reads the store's
 * current document. Add and drop edit a copy, save it, journal an entry and only then publish the
 * backlog. Every reply is a small XML-like text with escaped values, paired with a key built from
 * the op and its argument.
 */
#include "agent/tools/backlog_tool.h"

#include <fmt/format.h>

#include "agent/tools/frame.h"
#include "agent/tools/timestamp.h"
#include "core/session.h"
#include "util/utf8.h"

namespace moxel::agent::backlog_tool {

namespace net = boost::asio;
using tools::ToolError;
using tools::ToolOutcome;
using tools::xml_escape;

// Modified, meaning backlog.md changed behind the store, becomes backlog-stale with no detail; any
// other kind becomes execution-failed carrying the I/O text.
tools::ToolError store_err(const plans::StoreError& error) {
  if (error.kind() == plans::StoreError::Kind::Modified) return ToolError::of(ToolError::Kind::BacklogStale);
  return ToolError::execution_failed("backlog", error.io_text());
}

void broadcast_backlog(core::Session& session) {
  auto current = session.backlog_store->current();
  // The store is read afresh, so listeners get the document as just saved. A failed read publishes
  // nothing and is not reported.
  if (!current) return;
  session.emit_live(core::live::BacklogUpdated{std::move(current->document), std::move(current->warnings)});
}

// Empty source, added and dropped attributes and an empty reason are omitted. For example, an open
// item B2 with no source renders as an item element with only id and added.
void render_item(const backlog::BacklogItem& item, std::string& out) {
  out += fmt::format("<item id=\"{}\"", xml_escape(item.id));
  if (!item.source.empty()) out += fmt::format(" source=\"{}\"", xml_escape(item.source));
  if (!item.added.empty()) out += fmt::format(" added=\"{}\"", xml_escape(item.added));
  if (!item.dropped.empty()) out += fmt::format(" dropped=\"{}\"", xml_escape(item.dropped));
  out += '>';
  out += xml_escape(item.item);
  if (!item.reason.empty()) out += fmt::format("<reason>{}</reason>", xml_escape(item.reason));
  out += "</item>";
}

namespace {

ToolOutcome bad_input(std::string detail, std::string key) {
  return ToolOutcome::err(ToolError::bad_input(std::move(detail)), std::move(key));
}

// A failed journal append does not fail the tool; the outcome just carries no entry id.
std::optional<std::string> id_of(const Result<fs::Entry>& appended) {
  return appended ? std::optional(appended->id) : std::nullopt;
}

net::awaitable<ToolOutcome> drop(core::Session& s, std::string key, std::string id, std::string reason) {
  auto current = s.backlog_store->current();
  if (!current) co_return ToolOutcome::err(store_err(current.error()), key);
  auto backlog = std::move(current->document);
  // The id must match exactly; an unknown id is an error, not a no-op.
  auto it = std::find_if(backlog.items.begin(), backlog.items.end(), [&](const auto& item) { return item.id == id; });
  if (it == backlog.items.end()) co_return ToolOutcome::err(ToolError::of(ToolError::Kind::UnknownBacklogItem, id), key);
  // A repeat drop saves and journals nothing, so the first drop time and reason stay in place.
  if (!it->is_open()) {
    co_return ToolOutcome{fmt::format(R"(<backlog_drop_noop id="{}" already_dropped="true"/>)", xml_escape(id)),
                          std::move(key), std::nullopt, false};
  }
  // Edits touch only the local copy. A failed save leaves backlog.md, the journal and listeners
  // untouched.
  it->dropped = util::rfc3339_now();
  it->reason = reason;
  if (auto saved = s.backlog_store->save(backlog); !saved) co_return ToolOutcome::err(store_err(saved.error()), key);
  fs::EntryKind dropped = fs::kind::BacklogDropped{id, reason};
  auto appended = co_await s.append_entry(std::move(dropped));
  broadcast_backlog(s);
  co_return ToolOutcome{fmt::format("<backlog_dropped id=\"{}\"><reason>{}</reason></backlog_dropped>", xml_escape(id),
                                    xml_escape(reason)),
                        std::move(key), id_of(appended), false};
}

net::awaitable<ToolOutcome> read(core::Session& s, bool open_only) {
  // fmt prints the bool as true or false, giving backlog::read::true or backlog::read::false.
  std::string key = fmt::format("backlog::read::{}", open_only);
  auto current = s.backlog_store->current();
  if (!current) co_return ToolOutcome::err(store_err(current.error()), key);
  std::vector<const backlog::BacklogItem*> open, dropped;
  // Dropped items are counted even when open_only hides them. With 3 dropped items and open_only
  // set, the journal entry records 3, but the reply's dropped attribute counts only the listed
  // items, so it shows 0.
  std::uint64_t dropped_total = 0;
  for (const auto& item : current->document.items) {
    if (item.is_open()) {
      open.push_back(&item);
    } else {
      ++dropped_total;
      if (!open_only) dropped.push_back(&item);
    }
  }
  fs::EntryKind entry = fs::kind::BacklogRead{open.size(), dropped_total};
  auto appended = co_await s.append_entry(std::move(entry));

  std::string content = fmt::format(R"(<backlog open="{}" dropped="{}">)", open.size(), dropped.size());
  auto section = [&](std::string_view name, const std::vector<const backlog::BacklogItem*>& items) {
    // An empty group is left out entirely, so a backlog with no dropped items has no dropped
    // element.
    if (items.empty()) return;
    content += fmt::format("\n  <{}>", name);
    for (const auto* item : items) {
      content += "\n    ";
      render_item(*item, content);
    }
    content += fmt::format("\n  </{}>", name);
  };
  section("open", open);
  section("dropped", dropped);
  content += "\n</backlog>";
  co_return ToolOutcome{std::move(content), std::move(key), id_of(appended), false};
}

}  // namespace

net::awaitable<ToolOutcome> backlog_add(std::string key, std::string item, std::optional<std::string> source,
                                        core::SessionHandle session) {
  auto& s = *session;
  auto current = s.backlog_store->current();
  if (!current) co_return ToolOutcome::err(store_err(current.error()), key);
  auto backlog = std::move(current->document);
  backlog::BacklogItem added;
  added.id = backlog.next_id();
  added.item = item;
  added.source = source.value_or("");
  added.added = util::rfc3339_now();
  // The id is copied out because added is moved into the vector on the next line; next_id was
  // taken before the push.
  const std::string id = added.id;
  backlog.items.push_back(std::move(added));
  if (auto saved = s.backlog_store->save(backlog); !saved) co_return ToolOutcome::err(store_err(saved.error()), key);
  fs::EntryKind entry = fs::kind::BacklogAdded{id, item, source};
  auto appended = co_await s.append_entry(std::move(entry));
  broadcast_backlog(s);
  co_return ToolOutcome{fmt::format("<backlog_added id=\"{}\"><item>{}</item></backlog_added>", xml_escape(id),
                                    xml_escape(item)),
                        std::move(key), id_of(appended), false};
}

// A malformed input fails the Result itself; every later refusal is returned as an ordinary
// ToolOutcome error.
net::awaitable<Result<ToolOutcome>> backlog_tool_call(core::SessionHandle session, nlohmann::json input) {
  auto decoded = tools::decode_input<BacklogInput>("backlog", input);
  if (!decoded) co_return std::move(decoded.error());
  BacklogInput in = std::move(*decoded);
  switch (in.op) {
    case BacklogOp::Add: {
      // A missing item gives the key backlog::add::?, while a blank item, caught next, already
      // keys on its text.
      if (!in.item) co_return bad_input("backlog.add: `item` is required", "backlog::add::?");
      std::string key = "backlog::add::" + *in.item;
      if (!utf8::has_non_white_space(*in.item)) co_return bad_input("backlog.add: `item` is required", key);
      // The gate is asked only after the input checks pass, so bad input never reaches it. A
      // denial comes back as an outcome under the same key.
      permissions::GateRequest request{"backlog.add", *in.item, in.source, std::nullopt, false, false};
      auto permission = co_await tools::authorize(session, std::move(request));
      if (!permission) co_return fail(permission.error());
      if (!permission->allowed) co_return tools::denied(*permission, key);
      co_return co_await backlog_add(std::move(key), std::move(*in.item), std::move(in.source), session);
    }
    case BacklogOp::Drop: {
      // A missing id or a missing reason both key as backlog::drop::?, while a blank reason keys
      // on the id.
      if (!in.id) co_return bad_input("backlog.drop: `id` is required", "backlog::drop::?");
      if (!in.reason) co_return bad_input("backlog.drop: `reason` is required", "backlog::drop::?");
      std::string key = "backlog::drop::" + *in.id;
      if (!utf8::has_non_white_space(*in.reason)) co_return bad_input("backlog.drop: `reason` is required", key);
      co_return co_await drop(*session, std::move(key), std::move(*in.id), std::move(*in.reason));
    }
    case BacklogOp::Read:
      co_return co_await read(*session, in.open_only.value_or(true));
  }
  // Reached only if op holds a value outside the three enumerators.
  co_return bad_input("backlog: unknown operation", "backlog::?");
}

}  // namespace moxel::agent::backlog_tool
