/*
 * Renders entries and file-tool outcomes as indented XML-like text, always appending to a caller's
 * string. append_escaped replaces &, < and > (and " inside attribute values), using an eight-byte
 * scan to pass over plain stretches quickly. find_cut picks a middle section to drop from long
 * outputs. The Element helper writes a start tag attribute by attribute, then either closes it
 * self-closing or opens it for child lines and an end tag. EntryWriter holds one overload per
 * entry kind and is applied through std::visit in write_entry. render_read, render_glob and
 * render_grep build whole tool results with the same pieces.
 */
#include "agent/render/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <type_traits>

#include "files/glob.h"
#include "files/grep.h"
#include "files/read.h"
#include "util/text.h"

namespace moxel::fs::render {

namespace {

// True when any byte of the word equals the byte repeated in `pattern`.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
// Multiplying kOnes by a byte repeats that byte in all eight lanes; kHighs selects the top bit of
// each lane.
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline bool has_byte(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  // In x = word ^ pattern, a lane is zero exactly where the byte matched. The expression (x -
  // kOnes) & ~x & kHighs is nonzero exactly when some lane of x is zero. Borrows may set extra
  // high bits, but only above a real zero lane, so the yes-or-no answer is exact. For example,
  // "ab&defgh" tested against repeated '&' gives true.
  return ((x - kOnes) & ~x & kHighs) != 0;
}

// Copies runs of plain bytes at once, skipping eight bytes at a time where
// none needs escaping (model-facing text is mostly long outputs); only & < >
// (and " in attributes) are replaced.
void append_escaped(std::string& out, std::string_view s, bool quote) {
  // run marks the first byte not yet copied. Plain bytes are only stepped over and are copied in a
  // single append before each entity and once at the end.
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p < end) {
    // The word test needs eight bytes left. The last one to seven bytes, and any word holding a
    // special byte, go through the byte-by-byte switch.
    if (end - p >= 8) {
      std::uint64_t w;
      // memcpy reads a possibly unaligned word; byte order does not matter because every lane is
      // tested alike.
      std::memcpy(&w, p, 8);
      if (!has_byte(w, kOnes * '&') && !has_byte(w, kOnes * '<') && !has_byte(w, kOnes * '>') &&
          !(quote && has_byte(w, kOnes * '"'))) {
        p += 8;
        continue;
      }
    }
    const char* entity;
    switch (*p) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      // Outside attributes a double quote falls through to default and stays as it is.
      case '"':
        if (quote) {
          entity = "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        ++p;
        continue;
    }
    // Flushes the plain run before the entity, then restarts the run after the replaced byte. For
    // example, "a<b" becomes "a", then "&lt;", then "b" from the final append.
    out.append(run, static_cast<std::size_t>(p - run));
    out += entity;
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// Where the middle of a long text is cut: [head_end, tail_start), and the
// number of pieces removed; nothing when the text has 40 pieces or fewer.
struct Cut {
  // Index just past the 20th line feed, where the kept head ends.
  std::size_t head_end;
  // Index of the first byte of the kept tail.
  std::size_t tail_start;
  // Count of pieces dropped: the total minus the 40 that are kept.
  std::size_t pieces;
};

std::optional<Cut> find_cut(std::string_view s) {
  constexpr std::size_t kKeep = 20;
  // Pieces end after each line feed; a last piece without one counts too.
  std::size_t pieces = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  // For example, "a\nb" and "a\nb\n" are both two pieces; 41 pieces or more trigger a cut.
  if (!s.empty() && s.back() != '\n') ++pieces;
  // With at least 41 pieces there are at least 40 line feeds outside the trailing one, so every
  // find and rfind below succeeds.
  if (pieces <= 2 * kKeep) return std::nullopt;

  // End of the head: just past the 20th line feed.
  std::size_t head_end = 0;
  // find returns the line feed's index; adding 1 steps past it, so the next search begins on the
  // next piece.
  for (std::size_t n = 0; n < kKeep; ++n) head_end = s.find('\n', head_end) + 1;
  // Start of the tail: just past the line feed that ends the 21st piece from
  // the end (the last piece's own line feed, if any, is stepped over).
  std::size_t pos = s.back() == '\n' ? s.size() - 1 : s.size();
  // Each rfind starts one byte before the line feed found last. For example, 50 pieces of "x\n"
  // (100 bytes) give head_end 40, a last line feed found at 59 and tail_start 60. Pieces 1 to 20
  // and 31 to 50 are kept, and 10 pieces or 20 bytes are dropped.
  for (std::size_t n = 0; n < kKeep; ++n) pos = s.rfind('\n', pos - 1);
  return Cut{head_end, pos + 1, pieces - 2 * kKeep};
}

void append_marker(std::string& out, const Cut& cut) {
  // In that example the marker reads "[… 10 lines / 20 bytes elided …]". It always follows a head
  // ending in a line feed, so it sits on a line of its own. It is written unescaped and holds no &
  // < >.
  fmt::format_to(std::back_inserter(out), "[\u2026 {} lines / {} bytes elided \u2026]\n", cut.pieces,
                 cut.tail_start - cut.head_end);
}

// elide_middle then xml_escape_text, without the intermediate copy.
void append_elided_escaped(std::string& out, std::string_view s) {
  // The cut is chosen on the raw text, so the marker's counts describe the original bytes rather
  // than the escaped ones.
  const auto cut = find_cut(s);
  if (!cut) {
    append_escaped(out, s, false);
    return;
  }
  append_escaped(out, s.substr(0, cut->head_end), false);
  append_marker(out, *cut);
  append_escaped(out, s.substr(cut->tail_start), false);
}

template <class E>
std::string_view word(E e) {
  // Indexes the enum's text table by the enumerator's underlying value, so the table's order must
  // follow the enumerators.
  return codec::EnumTraits<E>::kTexts[static_cast<std::size_t>(e)];
}

std::string compact(const nlohmann::json& v) { return codec::encode(v); }

// Writes one element: its start tag attribute by attribute, then either
// "/>" or a body and the end tag.
class Element {
 public:
  // Writes "<name" at once, and the destructor writes nothing. The caller must finish with
  // empty(), or with open() and then close(), or write '>' and the end tag through the shared
  // string itself. name_ is a view, and every caller passes a literal.
  Element(std::string& out, std::string_view name) : out_(out), name_(name) {
    out_ += '<';
    out_ += name_;
  }

  // An attribute whose value is taken from text.
  Element& attr(std::string_view key, std::string_view value) {
    // Attribute values also escape ", since they sit inside double quotes.
    begin_attr(key);
    append_escaped(out_, value, true);
    out_ += '"';
    return *this;
  }
  Element& opt_attr(std::string_view key, const std::optional<std::string>& value) {
    if (value) attr(key, std::string_view(*value));
    return *this;
  }
  // A number or a fixed word, written as it is.
  template <class N>
  requires std::is_arithmetic_v<N> Element& num(std::string_view key, N value) {
    begin_attr(key);
    // Numbers are formatted by fmt and need no escaping.
    fmt::format_to(std::back_inserter(out_), "{}", value);
    out_ += '"';
    return *this;
  }
  template <class N>
  Element& num(std::string_view key, const std::optional<N>& value) {
    // An empty optional leaves out the attribute entirely.
    if (value) num(key, *value);
    return *this;
  }
  Element& fixed(std::string_view key, std::string_view value) {
    begin_attr(key);
    // Written without escaping, so the value must hold no & < > or "; callers pass literals and
    // word() texts.
    out_ += value;
    out_ += '"';
    return *this;
  }
  Element& flag(std::string_view key, bool set) {
    // A false flag writes nothing, so a missing attribute reads as false.
    if (set) fixed(key, "true");
    return *this;
  }

  // Closes the start tag as a self-closing element; close() must not follow it.
  void empty() { out_ += "/>\n"; }
  // Ends the start tag of an element with a body.
  Element& open() {
    out_ += ">\n";
    return *this;
  }
  // Escaped text, always followed by a line feed.
  Element& text_line(std::string_view text) {
    append_escaped(out_, text, false);
    out_ += '\n';
    return *this;
  }
  Element& child(std::string_view name, std::string_view content) {
    // Children are indented two spaces and stay on one line; their content is escaped but never
    // cut.
    out_ += "  <";
    out_ += name;
    out_ += '>';
    append_escaped(out_, content, false);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
    return *this;
  }
  Element& opt_child(std::string_view name, const std::optional<std::string>& content) {
    if (content) child(name, std::string_view(*content));
    return *this;
  }
  Element& child_if_nonempty(std::string_view name, std::string_view content) {
    if (!content.empty()) child(name, content);
    return *this;
  }
  Element& diff(std::string_view d) {
    out_ += "  <diff>\n";
    append_escaped(out_, d, false);
    // Makes sure "</diff>" starts a new line, also for an empty diff.
    if (d.empty() || d.back() != '\n') out_ += '\n';
    out_ += "  </diff>\n";
    return *this;
  }
  // Output text, cut in the middle and escaped, only when non-empty.
  Element& output(std::string_view name, std::string_view text) {
    // An empty output writes no element at all; other output is cut in the middle as find_cut
    // decides, then escaped.
    if (text.empty()) return *this;
    out_ += "  <";
    out_ += name;
    out_ += '>';
    append_elided_escaped(out_, text);
    out_ += "</";
    out_ += name;
    out_ += ">\n";
    return *this;
  }
  // Hands out the shared string, so nested elements and hand-written text can go between this
  // element's tags.
  std::string& raw() { return out_; }
  void close() {
    out_ += "</";
    out_ += name_;
    out_ += ">\n";
  }

 private:
  // Writes ` key="`; each caller writes the value and the closing quote.
  void begin_attr(std::string_view key) {
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
  }

  std::string& out_;
  std::string_view name_;
};

// Writes one plan step as a single <step> line with a kind attribute. Any step type other than
// Cell, FileAuthor and ToolCall takes the note branch and is written from its text member.
void write_step(std::string& out, const PlanStep& step) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, plan_step::Cell>) {
          out += "  <step kind=\"cell\">";
          append_escaped(out, s.code, false);
        } else if constexpr (std::is_same_v<S, plan_step::FileAuthor>) {
          out += "  <step kind=\"file_author\" path=\"";
          append_escaped(out, s.path, true);
          out += "\">";
          // Without a rationale the file_author step has an empty body.
          if (s.rationale) append_escaped(out, *s.rationale, false);
        } else if constexpr (std::is_same_v<S, plan_step::ToolCall>) {
          out += "  <step kind=\"tool_call\" tool=\"";
          append_escaped(out, s.tool, true);
          out += "\">";
          // Tool arguments are written as compact JSON and then escaped.
          append_escaped(out, compact(s.args), false);
        } else {
          out += "  <step kind=\"note\">";
          append_escaped(out, s.text, false);
        }
        out += "</step>\n";
      },
      step);
}

// Fills an already opened <cell> in a fixed order: the code, then stdout and stderr when
// non-empty, then the optional result and introspection, then every display.
void write_cell_result(Element& el, const kind::CellExec& c) {
  const CellEnvelope& env = c.envelope;
  el.child("code", c.code);
  el.output("stdout", env.stdout_text);
  el.output("stderr", env.stderr_text);
  std::string& out = el.raw();
  if (env.result) {
    const ResultValue& r = *env.result;
    out += "  ";
    // The nested Element writes "<result" after the indent. The '>' and the end tag are written by
    // hand so that the preview stays on the same line.
    Element res(out, "result");
    res.attr("type", r.type)
        .opt_attr("title", r.title)
        .opt_attr("handle", r.handle)
        .flag("truncated", r.preview_truncated);
    out += '>';
    // A result without a preview is written as an empty <result></result> pair.
    if (r.preview) append_escaped(out, *r.preview, false);
    out += "</result>\n";
  }
  if (env.introspection) {
    const nlohmann::json& data = *env.introspection;
    std::string kind_word = "unknown";
    std::string body;
    // An object's "kind" member is always removed from the body, but only a string value names the
    // kind; otherwise the kind stays "unknown". For example, {"kind":"frame","rows":3} gives
    // kind="frame" with the body {"rows":3}. A non-object is written whole.
    if (data.is_object()) {
      auto it = data.find("kind");
      if (it != data.end() && it->is_string()) kind_word = it->get<std::string>();
      nlohmann::json rest = data;
      rest.erase("kind");
      body = compact(rest);
    } else {
      body = compact(data);
    }
    out += "  ";
    Element intro(out, "introspection");
    intro.attr("kind", kind_word);
    out += '>';
    append_escaped(out, body, false);
    out += "</introspection>\n";
  }
  for (const Display& d : env.displays) {
    out += "  ";
    Element disp(out, "display");
    // Displays are self-closing elements that carry only their metadata.
    disp.attr("mime", d.mime).num("bytes", d.bytes).num("width", d.width).num("height", d.height);
    disp.flag("truncated", d.truncated);
    out += "/>\n";
  }
}

// One overload per entry kind, in the kinds' order.
struct EntryWriter {
  // The string every overload appends to.
  std::string& out;
  // The entry's own id. The cell and script elements use their cell_id or script_id instead.
  const std::string& id;

  void operator()(const kind::UserIntent& k) const {
    // The text body is escaped and always followed by a line feed, so "</user_intent>" starts its
    // own line.
    Element(out, "user_intent").attr("id", id).open().text_line(k.text).close();
  }
  void operator()(const kind::PlanProposed& k) const {
    Element el(out, "plan");
    el.attr("id", id).fixed("status", "proposed").open();
    // Each step is written as its own line between the plan's tags.
    for (const auto& step : k.steps) write_step(out, step);
    el.close();
  }
  void operator()(const kind::PlanApproved& k) const {
    // Refers to the approved plan by plan_id and has no body.
    Element(out, "plan_approved").attr("id", id).attr("plan_id", k.plan_id).empty();
  }
  void operator()(const kind::AgentText& k) const {
    Element(out, "agent_text").attr("id", id).open().text_line(k.text).close();
  }
  void operator()(const kind::AgentReasoning& k) const {
    Element(out, "agent_reasoning").attr("id", id).open().text_line(k.text).close();
  }
  void operator()(const kind::CellStarted& k) const {
    // Keyed by cell_id rather than the entry id, as are the finished and aborted forms.
    Element(out, "cell")
        .attr("id", k.cell_id)
        .attr("language", k.language)
        .fixed("status", "started")
        .open()
        .child("code", k.code)
        .close();
  }
  void operator()(const kind::CellExec& k) const {
    Element el(out, "cell");
    // The status word comes from the envelope's status enum, through word().
    el.attr("id", k.cell_id).attr("language", k.language).fixed("status", word(k.envelope.status));
    el.num("duration_ms", k.envelope.duration_ms).open();
    write_cell_result(el, k);
    el.close();
  }
  void operator()(const kind::CellAborted& k) const {
    Element(out, "cell").attr("id", k.cell_id).fixed("status", "aborted").open().child("reason", k.reason).close();
  }
  void operator()(const kind::ScriptStarted& k) const {
    // args is always written here, as an empty attribute when there are no arguments. script_exec
    // instead leaves it out when the list is empty.
    Element(out, "script")
        .attr("id", k.script_id)
        .attr("path", k.path)
        .attr("args", text::join(k.args, " "))
        .fixed("status", "started")
        .empty();
  }
  void operator()(const kind::ScriptExec& k) const {
    Element el(out, "script_exec");
    el.attr("id", k.script_id).attr("path", k.path).fixed("status", word(k.envelope.status));
    el.num("duration_ms", k.envelope.duration_ms);
    if (!k.args.empty()) el.attr("args", text::join(k.args, " "));
    el.num("exit_code", k.envelope.exit_code).open();
    // stdout and stderr appear only when non-empty, each cut in the middle when long.
    el.output("stdout", k.envelope.stdout_text).output("stderr", k.envelope.stderr_text).close();
  }
  void operator()(const kind::ScriptAborted& k) const {
    Element(out, "script").attr("id", k.script_id).fixed("status", "aborted").open().child("reason", k.reason).close();
  }
  void operator()(const kind::FileAuthored& k) const {
    Element(out, "file_authored")
        .attr("id", id)
        .attr("path", k.path)
        .open()
        .opt_child("rationale", k.rationale)
        .diff(k.diff)
        .close();
  }
  // A loaded skill carries only its name, not the entry id.
  void operator()(const kind::SkillLoaded& k) const { Element(out, "skill_loaded").attr("name", k.name).empty(); }
  void operator()(const kind::Approval& k) const {
    Element(out, "approval")
        .attr("id", id)
        .attr("permission", k.permission)
        .attr("pattern", k.pattern)
        .fixed("decision", word(k.decision))
        .empty();
  }
  void operator()(const kind::DoomLoop& k) const {
    Element el(out, "doom_loop");
    el.attr("tool", k.tool).num("repeats", k.repeats);
    // key is left out when it is empty.
    if (!k.key.empty()) el.attr("key", k.key);
    el.empty();
  }
  void operator()(const kind::ToolCall& k) const {
    Element el(out, "tool_call");
    el.attr("id", id).attr("tool", k.tool).open().child("args", compact(k.args));
    // The result child appears only when a result is present; both it and args are compact JSON.
    if (k.result) el.child("result", compact(*k.result));
    el.close();
  }
  void operator()(const kind::Error& k) const {
    // source is always written, empty when absent; the message is the element's body.
    Element(out, "error").attr("id", id).attr("source", k.source.value_or("")).open().text_line(k.message).close();
  }
  void operator()(const kind::AgentTurn& k) const {
    Element el(out, "agent_turn");
    el.attr("id", id).attr("model", k.model).num("duration_ms", k.duration_ms);
    // Token counts and the stop reason appear only when present, following the optional overloads
    // of num and opt_attr.
    el.num("input_tokens", k.input_tokens).num("output_tokens", k.output_tokens).opt_attr("stop_reason", k.stop_reason);
    el.num("tool_calls", k.tool_calls).num("tool_errors", k.tool_errors).empty();
  }
  void operator()(const kind::PermissionRequest& k) const {
    Element(out, "permission_request")
        .attr("id", id)
        .attr("request_id", k.request_id)
        .attr("tool", k.tool)
        .attr("scope", k.scope)
        .open()
        .opt_child("rationale", k.rationale)
        .close();
  }
  void operator()(const kind::PermissionDecision& k) const {
    Element(out, "permission_decision")
        .attr("id", id)
        .attr("request_id", k.request_id)
        .attr("tool", k.tool)
        .attr("scope", k.scope)
        .fixed("decision", word(k.decision))
        .attr("actor", k.actor)
        .empty();
  }
  void operator()(const kind::AutonomyChanged& k) const {
    Element(out, "autonomy_changed").attr("id", id).attr("from", k.from_).attr("to", k.to_).empty();
  }
  void operator()(const kind::FileRead& k) const {
    Element el(out, "file_read");
    el.attr("id", id).attr("path", k.path).num("total_lines", k.total_lines).num("returned_lines", k.returned_lines);
    // The range is written only when both of its ends are present.
    if (k.range_start && k.range_end) el.num("range_start", *k.range_start).num("range_end", *k.range_end);
    el.flag("truncated", k.truncated).empty();
  }
  void operator()(const kind::Glob& k) const {
    Element(out, "glob")
        .attr("id", id)
        .attr("pattern", k.pattern)
        .num("matches", k.matches)
        .flag("truncated", k.truncated)
        .empty();
  }
  void operator()(const kind::Grep& k) const {
    Element(out, "grep")
        .attr("id", id)
        .attr("pattern", k.pattern)
        .num("matches", k.matches)
        .opt_attr("path", k.path)
        .flag("truncated", k.truncated)
        .empty();
  }
  void operator()(const kind::FileCreated& k) const {
    Element(out, "file_created")
        .attr("id", id)
        .attr("path", k.path)
        .num("bytes", k.bytes_written)
        .num("lines_added", k.lines_added)
        .attr("snapshot", k.snapshot_step)
        .open()
        .opt_child("rationale", k.rationale)
        .close();
  }
  void operator()(const kind::FileEdited& k) const {
    Element el(out, "file_edited");
    el.attr("id", id).attr("path", k.path).num("bytes_before", k.bytes_before).num("bytes_after", k.bytes_after);
    el.num("lines_added", k.lines_added).num("lines_removed", k.lines_removed).attr("snapshot", k.snapshot_step);
    // An edit without a rationale still gets an open and a close tag, with no children between
    // them.
    el.open().opt_child("rationale", k.rationale).close();
  }
  void operator()(const kind::FileDeleted& k) const {
    Element(out, "file_deleted")
        .attr("id", id)
        .attr("path", k.path)
        .num("bytes", k.bytes_removed)
        .num("lines_removed", k.lines_removed)
        .attr("snapshot", k.snapshot_step)
        .open()
        .opt_child("rationale", k.rationale)
        .close();
  }
  void operator()(const kind::FileMoved& k) const {
    Element el(out, "file_moved");
    el.attr("id", id).attr("from", k.from_).attr("to", k.to_).num("bytes", k.bytes).attr("snapshot", k.snapshot_step);
    // The destination's snapshot is written next to the source's snapshot.
    el.attr("dest_snapshot", k.dest_snapshot_step).open().opt_child("rationale", k.rationale).close();
  }
  void operator()(const kind::PlanCreated& k) const {
    Element(out, "plan_created")
        .attr("id", id)
        .num("version", k.version)
        .num("steps", k.step_count)
        .flag("replaced", k.replaced_previous)
        .open()
        .child("goal", k.goal)
        .close();
  }
  void operator()(const kind::PlanUpdated& k) const {
    Element el(out, "plan_updated");
    el.attr("id", id).attr("step", k.step_id).attr("from", k.from_).attr("to", k.to_).open();
    // refs are joined by commas and left out when the list is empty; result and reason each appear
    // only when present.
    el.opt_child("result", k.result).child_if_nonempty("refs", text::join(k.refs, ",")).opt_child("reason", k.reason).close();
  }
  void operator()(const kind::PlanFinished& k) const {
    Element(out, "plan_finished").attr("id", id).open().child("summary", k.summary).close();
  }
  void operator()(const kind::BacklogAdded& k) const {
    Element(out, "backlog_added")
        .attr("id", id)
        .attr("item_id", k.id)
        .attr("source", k.source.value_or(""))
        .open()
        .child("item", k.item)
        .close();
  }
  void operator()(const kind::BacklogDropped& k) const {
    Element(out, "backlog_dropped").attr("id", id).attr("item_id", k.id).open().child("reason", k.reason).close();
  }
  void operator()(const kind::BacklogRead& k) const {
    Element(out, "backlog_read").attr("id", id).num("open", k.open).num("dropped", k.dropped).empty();
  }
  void operator()(const kind::GitCommit& k) const {
    Element el(out, "git_commit");
    el.attr("id", id).fixed("kind", word(k.kind)).attr("step", k.step_id);
    // A commit outcome gets the short sha, the message and the file list. Any other outcome is
    // written as a self-closing "clean" element.
    if (const auto* c = std::get_if<commit_outcome::Committed>(&k.outcome)) {
      el.fixed("outcome", "committed").attr("sha", c->short_sha).open().child("message", c->message);
      // Files are joined by ", " and the child is left out when there are none.
      el.child_if_nonempty("files", text::join(c->files, ", ")).close();
    } else {
      el.fixed("outcome", "clean").empty();
    }
  }
  void operator()(const kind::GitCommitFailed& k) const {
    Element(out, "git_commit_failed")
        .attr("id", id)
        .fixed("kind", word(k.kind))
        .attr("step", k.step_id)
        .open()
        .child("reason", k.reason)
        .child_if_nonempty("details", k.details)
        .close();
  }
  void operator()(const kind::TurnBudgetReset& k) const {
    Element(out, "turn_budget_reset")
        .attr("id", id)
        .num("iterations_used", k.iterations_used)
        .num("resets_remaining", k.resets_remaining)
        .empty();
  }
  void operator()(const kind::TurnBudgetExhausted& k) const {
    Element(out, "turn_budget_exhausted")
        .attr("id", id)
        .num("total_iterations", k.total_iterations)
        .num("resets_used", k.resets_used)
        .empty();
  }
};

}  // namespace

std::string xml_escape_attr(std::string_view s) {
  std::string out;
  // The output is never shorter than the input, so the input's size is reserved.
  out.reserve(s.size());
  append_escaped(out, s, true);
  return out;
}

std::string xml_escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

// Uses the same cut as the rendered outputs, without escaping. The extra 64 bytes leave room for
// the marker line.
std::string elide_middle(std::string_view s) {
  const auto cut = find_cut(s);
  // Texts with 40 pieces or fewer come back unchanged.
  if (!cut) return std::string(s);
  std::string out;
  out.reserve(cut->head_end + (s.size() - cut->tail_start) + 64);
  out.append(s.substr(0, cut->head_end));
  append_marker(out, *cut);
  out.append(s.substr(cut->tail_start));
  return out;
}

void write_entry(std::string& out, const Entry& entry) {
  // Visits the variant that EntryKind is based on; EntryWriter needs an overload for every
  // alternative, or this does not compile.
  std::visit(EntryWriter{out, entry.id}, static_cast<const EntryKind::Base&>(entry.kind));
}

std::string render_read(const files::ReadOutcome& r) {
  std::string out;
  // The extra 96 bytes cover the tags and attributes beyond the content and the path.
  out.reserve(r.content.size() + r.path.size() + 96);
  Element el(out, "read");
  el.attr("path", r.path).num("total_lines", r.total_lines).num("returned_lines", r.returned_lines);
  el.flag("truncated", r.truncated).open();
  // The file content is escaped but never cut here, unlike cell and script outputs.
  append_escaped(out, r.content, false);
  // Puts "</read>" on a new line even when the content is empty or lacks a final line feed.
  if (r.content.empty() || r.content.back() != '\n') out += '\n';
  el.close();
  return out;
}

std::string render_glob(const files::GlobOutcome& g) {
  std::string out;
  Element el(out, "glob");
  // matches is counted from the returned list, so a truncated list gives the truncated count.
  el.attr("pattern", g.pattern).num("matches", g.matches.size()).flag("truncated", g.truncated).open();
  for (const auto& p : g.matches) el.child("path", p);
  el.close();
  return out;
}

std::string render_grep(const files::GrepOutcome& g) {
  std::string out;
  Element el(out, "grep");
  el.attr("pattern", g.pattern).num("matches", g.matches.size()).flag("truncated", g.truncated).open();
  for (const auto& m : g.matches) {
    out += "  ";
    // Each match carries path and line as attributes, and its escaped text sits inline between the
    // tags.
    Element(out, "match").attr("path", m.path).num("line", m.line);
    out += '>';
    append_escaped(out, m.text, false);
    out += "</match>\n";
  }
  el.close();
  return out;
}

}  // namespace moxel::fs::render
