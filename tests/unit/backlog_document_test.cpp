/*
 * Checks the backlog document both ways: rendering a Backlog to markdown text, parsing hand-edited
 * text back into items plus warnings, and picking the next free id. The render tests pin the exact
 * output, and the parse table pins how far the reader bends for sloppy input and which inputs cost
 * a warning. The round trip at the end shows that render and parse keep every field but not the
 * item order, because Open items are always read before Dropped ones.
 */
#include <gtest/gtest.h>

#include "backlog/parse.h"
#include "backlog/render.h"

namespace moxel::backlog {

// Lets gtest print a warning as {scope, message} in failure output; it sits in the backlog
// namespace so argument-dependent lookup finds it.
void PrintTo(const BacklogWarning& w, std::ostream* os) { *os << "{" << w.scope << ", " << w.message << "}"; }

namespace {

// Fields go in aggregate order (id, text, source, added, dropped, reason); an empty string stands
// for an absent field.
BacklogItem make_item(std::string id, std::string text, std::string source = "", std::string added = "",
                      std::string dropped = "", std::string reason = "") {
  return {std::move(id), std::move(text), std::move(source), std::move(added), std::move(dropped), std::move(reason)};
}

// An item with an empty dropped field goes under Open and any other goes under Dropped, each
// section keeping input order, so B2 moves below B3. Sub-lines come in the order source, added,
// dropped, reason, and empty ones are left out, as B3's missing source line shows.
TEST(BacklogRender, WorkedExample) {
  Backlog backlog;
  backlog.items = {
      make_item("B1", "Check whether store 12 reports in local time", "step compare", "2025-03-04T10:02:11Z"),
      make_item("B2", "Rerun the survey import", "", "2025-03-04T10:05:00Z", "2025-03-04T12:00:00Z",
                "folded into plan: Find why March sales dropped"),
      make_item("B3", "Ask finance for the February price list", "", "2025-03-04T11:40:00Z"),
  };
  EXPECT_EQ(render::render(backlog),
            "# Backlog\n"
            "\n"
            "## Open\n"
            "\n"
            "- B1: Check whether store 12 reports in local time\n"
            "  - source: step compare\n"
            "  - added: 2025-03-04T10:02:11Z\n"
            "\n"
            "- B3: Ask finance for the February price list\n"
            "  - added: 2025-03-04T11:40:00Z\n"
            "\n"
            "## Dropped\n"
            "\n"
            "- B2: Rerun the survey import\n"
            "  - added: 2025-03-04T10:05:00Z\n"
            "  - dropped: 2025-03-04T12:00:00Z\n"
            "  - reason: folded into plan: Find why March sales dropped\n");
}

// The Dropped heading appears only when some item is dropped; the blank line before it then
// follows the empty Open section's own blank line.
TEST(BacklogRender, EmptyAndDroppedOnly) {
  EXPECT_EQ(render::render(Backlog{}), "# Backlog\n\n## Open\n\n");
  Backlog dropped_only;
  dropped_only.items = {make_item("B1", "x", "", "", "?", "r")};
  EXPECT_EQ(render::render(dropped_only), "# Backlog\n\n## Open\n\n\n## Dropped\n\n- B1: x\n  - dropped: ?\n  - reason: r\n");
}

// The next id is one above the largest number among ids of the exact form B, an optional plus
// sign, then digits, with leading zeros allowed; every other id is skipped. B4294967296 is skipped
// as an id, yet B4294967295 still yields B4294967296, so the step past it does not wrap.
TEST(Backlog, NextId) {
  struct Case {
    std::vector<std::string> ids;
    std::string next;
  } cases[] = {
      {{"B1", "B7", "B3"}, "B8"},
      {{"B007"}, "B8"},
      {{"B+5"}, "B6"},
      {{}, "B1"},
      {{"X1", "B", "B-1", "Bx", "B4294967296"}, "B1"},
      {{"B1a", "b4", "B+", "B 2", "B3"}, "B4"},
      {{"B4294967295"}, "B4294967296"},
  };
  for (const auto& c : cases) {
    Backlog b;
    for (const auto& id : c.ids) b.items.push_back(make_item(id, "x"));
    EXPECT_EQ(b.next_id(), c.next) << ::testing::PrintToString(c.ids);
  }
}

// The name only labels a failing row; warnings are compared in order.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<BacklogItem> items;
  std::vector<BacklogWarning> warnings;
};

// Prefixes the heading lines that render emits, so the body lines are read as Open items.
std::string open_doc(std::string_view body) { return "# Backlog\n\n## Open\n\n" + std::string(body); }

// An item without a valid B<N>: prefix keeps its whole line as text and gets an automatic id, with
// scope item:?. Sub-item keys ignore case and indentation, later values replace earlier ones, and
// a line without a colon is dropped. An unknown key is warned about under item: plus the id, which
// is empty until one is assigned, and that warning comes before the prefix warning. Automatic ids
// count only the items above them, so the second id-less item becomes B10 after B9.
TEST(BacklogParse, Table) {
  const ParseCase cases[] = {
      {"empty text", "", {}, {}},
      {"no section headings", "# Backlog\n- B1: x\n- y\n", {}, {}},
      {"plain id", open_doc("- B12: Check the join\n"), {make_item("B12", "Check the join")}, {}},
      {"blanks around the number", open_doc("- B 12 : Check the join\n"), {make_item("B12", "Check the join")}, {}},
      {"leading zeros stay", open_doc("- B007: x\n"), {make_item("B007", "x")}, {}},
      {"letters after the number",
       open_doc("- B1x: Check\n"),
       {make_item("B1", "B1x: Check")},
       {{"item:?", "missing `B<N>:` prefix; auto-assigned `B1`"}}},
      {"lower-case b",
       open_doc("- b1: Check\n"),
       {make_item("B1", "b1: Check")},
       {{"item:?", "missing `B<N>:` prefix; auto-assigned `B1`"}}},
      {"no colon",
       open_doc("- B1\n"),
       {make_item("B1", "B1")},
       {{"item:?", "missing `B<N>:` prefix; auto-assigned `B1`"}}},
      {"empty text",
       open_doc("- B4:\n"),
       {make_item("B4", "")},
       {{"item:B4", "empty item text; kept the row but content is missing"}}},
      {"unknown key on an id-less item",
       open_doc("- idea\n  - owner: me\n"),
       {make_item("B1", "idea")},
       {{"item:", "ignored unknown key `owner`"}, {"item:?", "missing `B<N>:` prefix; auto-assigned `B1`"}}},
      {"sub-item indentation and keys",
       open_doc("- B1: x\n  - Source: chat\n   - added: three blanks\n\t- added: tab\n  - source chat\n"
                "    - ADDED: t1\n"),
       {make_item("B1", "x", "chat", "t1")},
       {}},
      {"an id inside a sub-item is a key",
       open_doc("- B1: x\n  - B1: y\n"),
       {make_item("B1", "x")},
       {{"item:B1", "ignored unknown key `b1`"}}},
      {"dropped heading without time",
       "# Backlog\n\n## Open\n\n## Dropped\n\n- B2: Old idea\n",
       {make_item("B2", "Old idea", "", "", "?")},
       {{"item:B2", "dropped item has no `reason:` line"}}},
      {"dropped sub-item under Open stays where it was read",
       open_doc("- B1: x\n  - dropped: t\n  - reason: r\n"),
       {make_item("B1", "x", "", "", "t", "r")},
       {}},
      {"heading names ignore case and blanks; other sections are skipped",
       "- B8: before any heading\n## OPEN\n- B1: a\n## Later\n- B5: skipped\n##   Dropped  \n- B2: b\n  - reason: r\n",
       {make_item("B1", "a"), make_item("B2", "b", "", "", "?", "r")},
       {}},
      {"other lines are ignored",
       open_doc("text\n * B3: star\n* B4: star\n - B5: one blank\n-B6: no blank\n- B1: kept\n"),
       {make_item("B1", "kept")},
       {}},
      {"auto ids count only the items above",
       open_doc("- first\n- B9: x\n- second\n"),
       {make_item("B1", "first"), make_item("B9", "x"), make_item("B10", "second")},
       {{"item:?", "missing `B<N>:` prefix; auto-assigned `B1`"},
        {"item:?", "missing `B<N>:` prefix; auto-assigned `B10`"}}},
      {"CRLF lines",
       "# Backlog\r\n\r\n## Open\r\n\r\n- B1: x\r\n  - source: s\r\n",
       {make_item("B1", "x", "s")},
       {}},
  };
  // Each row parses from scratch; the row name tells which one failed.
  for (const auto& c : cases) {
    const auto parsed = parse::parse(c.text);
    EXPECT_EQ(parsed.backlog.items, c.items) << c.name;
    EXPECT_EQ(parsed.warnings, c.warnings) << c.name;
  }
}

// Open items come first after the round trip, so B3 now precedes the dropped B2, and parsing text
// that render produced yields no warnings.
TEST(BacklogParse, ReadsRenderedTextBackOpenItemsFirst) {
  const std::string text = render::render(Backlog{{make_item("B1", "a", "s", "t1"), make_item("B2", "b", "", "t2", "t3", "r"),
                                                   make_item("B3", "c")}});
  const auto parsed = parse::parse(text);
  EXPECT_EQ(parsed.backlog.items, (std::vector<BacklogItem>{make_item("B1", "a", "s", "t1"), make_item("B3", "c"),
                                                           make_item("B2", "b", "", "t2", "t3", "r")}));
  EXPECT_TRUE(parsed.warnings.empty());
}

}  // namespace
}  // namespace moxel::backlog
