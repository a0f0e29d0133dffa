/*
 * Parses backlog markdown into a Backlog plus warnings, one line at a time. "## Open" and "##
 * Dropped" headings, matched without regard to case, pick the section, and lines outside those
 * sections are skipped. A "- " line starts an item, and indented "- key: value" lines fill its
 * fields. The next item, the next "## " heading or the end of the text hands the item to
 * finish_item, which assigns a missing id. Parsing never fails; malformed rows only add warnings.
 */
#include "backlog/parse.h"

#include <optional>
#include <string>

#include "util/text.h"
#include "util/utf8.h"

namespace moxel::backlog::parse {

namespace {

using utf8::trim;
using utf8::trim_start;

// None covers text before the first heading and under any other heading; items there are ignored.
enum class Section { None, Open, Dropped };

struct ItemInProgress {
  BacklogItem item;
  bool has_id = false;
  Section section = Section::None;
};

// An empty string returns false, so "B: text" is not read as an id.
bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads "B<digits>: text" (blanks allowed around the digits); anything else
// is an item without an id whose text is the whole line.
ItemInProgress begin_item(std::string_view rest, Section section) {
  // Examples: "B12 : fix x" gives id "B12" with text "fix x"; "Bx: y" has no id and keeps "Bx: y"
  // as its text. Digits keep their form, so "B007" stays "B007".
  ItemInProgress open;
  open.section = section;
  if (rest.starts_with('B')) {
    const auto after_b = rest.substr(1);
    const auto colon = after_b.find(':');
    if (colon != std::string_view::npos) {
      const auto digits = trim(after_b.substr(0, colon));
      if (all_ascii_digits(digits)) {
        open.has_id = true;
        open.item.id = "B" + std::string(digits);
        open.item.item = trim(after_b.substr(colon + 1));
        return open;
      }
    }
  }
  open.item.item = trim(rest);
  return open;
}

void finish_item(ItemInProgress open, Backlog& backlog, std::vector<BacklogWarning>& warnings) {
  auto& item = open.item;
  if (!open.has_id) {
    // next_id() sees only the items finished before this one.
    item.id = backlog.next_id();
    warnings.push_back({"item:?", "missing `B<N>:` prefix; auto-assigned `" + item.id + "`"});
  }
  if (item.item.empty()) {
    warnings.push_back({"item:" + item.id, "empty item text; kept the row but content is missing"});
  }
  // An item under Dropped with no "dropped:" line gets "?", so it still counts as dropped in the
  // final reason check.
  if (open.section == Section::Dropped && item.dropped.empty()) item.dropped = "?";
  backlog.items.push_back(std::move(item));
}

}  // namespace

Parsed parse(std::string_view text) {
  Parsed out;
  Section section = Section::None;
  std::optional<ItemInProgress> open;
  auto finish = [&] {
    if (open) finish_item(std::move(*open), out.backlog, out.warnings);
    open.reset();
  };

  for (const auto line : text::split_lines(text)) {
    const auto start = trim_start(line);
    // Every "## " heading closes the open item, even an unknown one. The title is trimmed and
    // lowered, so "## OPEN " matches.
    if (start.size() >= 3 && start.starts_with("## ")) {
      finish();
      const auto title = text::ascii_lower(trim(start.substr(3)));
      section = title == "open" ? Section::Open : title == "dropped" ? Section::Dropped : Section::None;
      continue;
    }
    // "# " title lines are skipped, and so are lines of fewer than two characters.
    if (start.starts_with("# ")) continue;
    if (section == Section::None || line.size() < 2) continue;

    std::optional<std::string_view> sub_item;
    // Sub-items are matched on the untrimmed line, indented by exactly two or four spaces; tabs
    // and other indentation do not count.
    if (line.starts_with("  - ")) {
      sub_item = line.substr(4);
    } else if (line.starts_with("    - ")) {
      sub_item = line.substr(6);
    }
    if (sub_item) {
      // A sub-item before any item, or one without a colon, is silently skipped.
      if (!open) continue;
      const auto colon = sub_item->find(':');
      if (colon == std::string_view::npos) continue;
      const std::string key = text::ascii_lower(trim(sub_item->substr(0, colon)));
      std::string value(trim(sub_item->substr(colon + 1)));
      auto& item = open->item;
      if (key == "source") {
        item.source = std::move(value);
      } else if (key == "added") {
        item.added = std::move(value);
      } else if (key == "dropped") {
        item.dropped = std::move(value);
      } else if (key == "reason") {
        item.reason = std::move(value);
      } else {
        out.warnings.push_back({"item:" + item.id, "ignored unknown key `" + key + "`"});
      }
      continue;
    }

    // An item bullet must start in the first column; indented "- " lines that are not sub-items
    // are ignored.
    if (line.starts_with("- ")) {
      finish();
      open = begin_item(line.substr(2), section);
    }
    // Anything else (plain text, other indentation, "*" bullets) is ignored.
  }
  // Closes the last item at the end of the text.
  finish();

  // Runs after every item is finished, so items given "?" above also get this warning when they
  // have no reason.
  for (const auto& item : out.backlog.items) {
    if (!item.dropped.empty() && item.reason.empty()) {
      out.warnings.push_back({"item:" + item.id, "dropped item has no `reason:` line"});
    }
  }
  return out;
}

}  // namespace moxel::backlog::parse
