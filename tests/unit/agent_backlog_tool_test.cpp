// The backlog tool on a real session: ids, drops, reads and the store's
// refusal to overwrite a backlog.md edited by hand.

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools/backlog_tool.h"
#include "agent/tools/outcome.h"
#include "agent_tools_support.h"

namespace moxel::agent::backlog_tool {
namespace {

using moxel::testing::joined;
using moxel::testing::slurp;
using moxel::testing::tool_error;
using moxel::testing::ToolSession;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// An item added at a fixed time; a non-empty dropped time makes it a dropped item, which is_open()
// then reports as not open.
backlog::BacklogItem item(std::string id, std::string text, std::string dropped = "", std::string reason = "") {
  backlog::BacklogItem i;
  i.id = std::move(id);
  i.item = std::move(text);
  i.added = "2026-01-01T00:00:00Z";
  i.dropped = std::move(dropped);
  i.reason = std::move(reason);
  return i;
}

// Each bad input must give the exact error text and the exact dedupe key, in the form
// "backlog::<op>::<argument>". A missing field gives "?" as the argument, while a present but
// blank one is kept: "  " for add, and "B1" for a drop whose reason is blank. A wrong type or a
// map op with two keys gives "backlog::?" with no op at all.
TEST(BacklogTool, InputChecksAndKeys) {
  ToolSession t;
  struct Case {
    Json input;
    std::string content;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"op", "add"}}, tool_error("bad-input", "invalid tool input: backlog.add: `item` is required"),
       "backlog::add::?"},
      {{{"op", "add"}, {"item", "  "}}, tool_error("bad-input", "invalid tool input: backlog.add: `item` is required"),
       "backlog::add::  "},
      {{{"op", "drop"}, {"reason", "r"}}, tool_error("bad-input", "invalid tool input: backlog.drop: `id` is required"),
       "backlog::drop::?"},
      {{{"op", "drop"}, {"id", "B1"}},
       tool_error("bad-input", "invalid tool input: backlog.drop: `reason` is required"), "backlog::drop::?"},
      {{{"op", "drop"}, {"id", "B1"}, {"reason", " "}},
       tool_error("bad-input", "invalid tool input: backlog.drop: `reason` is required"), "backlog::drop::B1"},
      {{{"op", "drop"}, {"id", "B1"}, {"reason", "r"}}, tool_error("unknown-backlog-item", "backlog has no item B1"),
       "backlog::drop::B1"},
      {{{"op", "read"}, {"item", 5}},
       tool_error("bad-input", "invalid tool input: backlog: invalid type: integer `5`, expected a string"),
       "backlog::?"},
      {{{"op", {{"read", nullptr}, {"add", nullptr}}}},
       tool_error("bad-input", "invalid tool input: backlog: invalid value: map, expected map with a single key"),
       "backlog::?"},
  };
  // The dumped input is printed on a mismatch, so a failing case can be told apart from the
  // others.
  for (const auto& c : cases) {
    const auto out = t.call("backlog", c.input);
    EXPECT_EQ(out.content, c.content) << c.input.dump();
    EXPECT_EQ(out.key, c.key);
  }
  // None of these calls may write a session entry, the unknown-item refusal included.
  EXPECT_TRUE(t.entries().empty());
}

TEST(BacklogTool, AddGivesTheNextIdAndKeepsTheTextAsGiven) {
  ToolSession t;
  // The text is stored exactly as given, spaces included. It is escaped only in the reply, and an
  // empty source stays empty.
  const auto first = t.call("backlog", {{"op", "add"}, {"item", " a <new> & idea "}, {"source", ""}});
  EXPECT_EQ(first.content, R"(<backlog_added id="B1"><item> a &lt;new&gt; &amp; idea </item></backlog_added>)");
  EXPECT_EQ(first.key, "backlog::add:: a <new> & idea ");
  EXPECT_EQ(t.entries_of<fs::kind::BacklogAdded>()[0], (fs::kind::BacklogAdded{"B1", " a <new> & idea ", ""}));
  EXPECT_EQ(first.entry_id, t.entries().back().id);
  auto doc = t.session()->backlog_store->current()->document;
  EXPECT_EQ(doc.items[0].item, " a <new> & idea ");
  EXPECT_EQ(doc.items[0].source, "");
  EXPECT_NE(slurp(t.root() / "backlog.md").find("a <new> & idea"), std::string::npos);

  backlog::Backlog seeded;
  // With B2, an odd X9 and a dropped B7, the next id is B8: dropped items still count toward the
  // highest B number, and X9 does not count at all.
  seeded.items = {item("B2", "two"), item("X9", "odd id"), item("B7", "seven", "2026-01-02T00:00:00Z", "old")};
  ASSERT_TRUE(t.session()->backlog_store->save(seeded));
  (void)t.drain_live();
  const auto next = t.call("backlog", {{"op", "add"}, {"item", "eight"}, {"source", "chat"}});
  EXPECT_EQ(next.content, R"(<backlog_added id="B8"><item>eight</item></backlog_added>)");
  EXPECT_EQ(t.entries_of<fs::kind::BacklogAdded>()[1], (fs::kind::BacklogAdded{"B8", "eight", "chat"}));
  int updates = 0;
  for (auto& e : t.drain_live()) {
    if (auto* u = std::get_if<core::live::BacklogUpdated>(&e)) {
      ++updates;
      // The three seeded items plus the new B8.
      EXPECT_EQ(u->backlog.items.size(), 4u);
    }
  }
  // Exactly one BacklogUpdated is published per add.
  EXPECT_EQ(updates, 1);
}

TEST(BacklogTool, DropAndItsNoOp) {
  ToolSession t;
  backlog::Backlog seeded;
  seeded.items = {item("B1", "one"), item("B3", "three", "2026-01-02T00:00:00Z", "old reason")};
  ASSERT_TRUE(t.session()->backlog_store->save(seeded));
  const auto dropped = t.call("backlog", {{"op", "drop"}, {"id", "B1"}, {"reason", " not <now> "}});
  EXPECT_EQ(dropped.content, R"(<backlog_dropped id="B1"><reason> not &lt;now&gt; </reason></backlog_dropped>)");
  EXPECT_EQ(t.entries_of<fs::kind::BacklogDropped>()[0], (fs::kind::BacklogDropped{"B1", " not <now> "}));
  // items[0] is B1, which the drop has just closed.
  EXPECT_FALSE(t.session()->backlog_store->current()->document.items[0].is_open());

  const auto before = slurp(t.root() / "backlog.md");
  // Dropping an item that is already dropped is no error: it writes no entry and leaves backlog.md
  // byte for byte as it was.
  const auto noop = t.call("backlog", {{"op", "drop"}, {"id", "B3"}, {"reason", "again"}});
  EXPECT_EQ(noop.content, R"(<backlog_drop_noop id="B3" already_dropped="true"/>)");
  EXPECT_FALSE(noop.entry_id);
  EXPECT_FALSE(noop.is_error);
  EXPECT_EQ(slurp(t.root() / "backlog.md"), before);
  // Ids match exactly, so "b3" does not find B3.
  EXPECT_EQ(t.call("backlog", {{"op", "drop"}, {"id", "b3"}, {"reason", "r"}}).content,
            tool_error("unknown-backlog-item", "backlog has no item b3"));
  // Only the first drop wrote an entry.
  EXPECT_EQ(t.entries_of<fs::kind::BacklogDropped>().size(), 1u);
}

TEST(BacklogTool, ReadReplies) {
  ToolSession t;
  const auto empty = t.call("backlog", {{"op", "read"}});
  // An empty backlog still gives the wrapper element with both counts at 0, and the key shows
  // open_only as true when it is not given.
  EXPECT_EQ(empty.content, "<backlog open=\"0\" dropped=\"0\">\n</backlog>");
  EXPECT_EQ(empty.key, "backlog::read::true");

  backlog::Backlog seeded;
  auto sourced = item("B1", "one & more");
  sourced.source = "user";
  seeded.items = {sourced, item("B2", "two"), item("B3", "three", "2026-01-02T00:00:00Z", "dead"),
                  item("B4", "four", "2026-01-03T00:00:00Z", "gone"), item("B5", "five", "2026-01-04T00:00:00Z", "x")};
  ASSERT_TRUE(t.session()->backlog_store->save(seeded));
  // The single-key map form of op is accepted, and a null open_only acts like an absent one and
  // shows only the open items.
  const auto open = t.call("backlog", {{"op", {{"read", nullptr}}}, {"open_only", nullptr}});
  EXPECT_EQ(open.content,
            "<backlog open=\"2\" dropped=\"0\">\n  <open>\n    <item id=\"B1\" source=\"user\" "
            "added=\"2026-01-01T00:00:00Z\">one &amp; more</item>\n    <item id=\"B2\" "
            "added=\"2026-01-01T00:00:00Z\">two</item>\n  </open>\n</backlog>");
  // The reply's dropped attribute says 0 because no dropped items are shown, while the entry
  // carries 2 and 3.
  EXPECT_EQ(t.entries_of<fs::kind::BacklogRead>().back(), (fs::kind::BacklogRead{2, 3}));

  const auto all = t.call("backlog", {{"op", "read"}, {"open_only", false}});
  EXPECT_EQ(all.key, "backlog::read::false");
  EXPECT_NE(all.content.find("<backlog open=\"2\" dropped=\"3\">"), std::string::npos);
  // A dropped item is listed with its dropped time and its reason nested inside it.
  EXPECT_NE(all.content.find("\n  <dropped>\n    <item id=\"B3\" added=\"2026-01-01T00:00:00Z\" "
                             "dropped=\"2026-01-02T00:00:00Z\">three<reason>dead</reason></item>\n"),
            std::string::npos)
      << all.content;
  EXPECT_TRUE(all.content.ends_with("</dropped>\n</backlog>"));
}

TEST(BacklogTool, AnOutsideEditIsNotOverwrittenAndIsTakenUpOnTheNextRead) {
  ToolSession t;
  // The first add writes backlog.md through the store, which the hand edit below then replaces.
  ASSERT_FALSE(t.call("backlog", {{"op", "add"}, {"item", "one"}}).is_error);
  std::this_thread::sleep_for(20ms);
  const std::string hand = "# Backlog\n\n## Open\n\n- B1: one\n\n- B5: added by hand\n";
  std::ofstream(t.root() / "backlog.md") << hand;

  const std::string stale = tool_error("backlog-stale",
                                       "backlog.md was modified externally; re-read the backlog in the next turn");
  // The store refuses the add with backlog-stale, keeps the hand-written file exactly as it is and
  // writes no second entry.
  EXPECT_EQ(t.call("backlog", {{"op", "add"}, {"item", "two"}}).content, stale);
  EXPECT_EQ(slurp(t.root() / "backlog.md"), hand);
  EXPECT_TRUE(t.entries_of<fs::kind::BacklogAdded>().size() == 1u);

  // A read takes up the edited file; the next add then gives B6 after the hand-added B5 and keeps
  // the hand-added line.
  const auto reread = t.call("backlog", {{"op", "read"}});
  EXPECT_NE(reread.content.find("added by hand"), std::string::npos) << reread.content;
  const auto added = t.call("backlog", {{"op", "add"}, {"item", "two"}});
  EXPECT_EQ(added.content, R"(<backlog_added id="B6"><item>two</item></backlog_added>)");
  EXPECT_NE(slurp(t.root() / "backlog.md").find("added by hand"), std::string::npos);
}

TEST(BacklogTool, AddAsksTheGateAsBacklogAdd) {
  // At L2 the gate lets backlog.add through without a question, so the only entry is
  // backlog_added.
  ToolSession t(moxel::testing::at_l2());
  // Allowed by the table at L2 without a question.
  EXPECT_FALSE(t.call("backlog", {{"op", "add"}, {"item", "x"}}).is_error);
  EXPECT_EQ(joined(t.entry_types()), "backlog_added");
}

}  // namespace
}  // namespace moxel::agent::backlog_tool
