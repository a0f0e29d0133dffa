/*
 * Rebuilds the model's conversation from the session journal and the run's tool records, then
 * adjusts it before each call. Builder walks the entries in order and buffers user-side blocks
 * (prompts, rendered entries, tool results) in a pending list. It flushes them into one user
 * message whenever an assistant-side item arrives, and each model text and each tool use becomes
 * an assistant message of its own. dedupe_unchanged_reads rewrites record contents in place before
 * building; the inject functions take the built list and return it changed, and the run:: guards
 * edit it in place.
 */
#include "agent/context.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "agent/render/render.h"
#include "plans/render.h"
#include "util/codec.h"
#include "util/utf8.h"

namespace moxel::agent::context {

namespace {

// The kinds a tool of the run journals itself; with a matching tool record
// they are shown as the tool use and its result.
template <class K>
constexpr bool kToolEntryKind =
    std::is_same_v<K, fs::kind::FileRead> || std::is_same_v<K, fs::kind::Glob> || std::is_same_v<K, fs::kind::Grep> ||
    std::is_same_v<K, fs::kind::FileCreated> || std::is_same_v<K, fs::kind::FileEdited> ||
    std::is_same_v<K, fs::kind::FileDeleted> || std::is_same_v<K, fs::kind::FileMoved> ||
    std::is_same_v<K, fs::kind::PlanCreated> || std::is_same_v<K, fs::kind::PlanUpdated> ||
    std::is_same_v<K, fs::kind::PlanFinished> || std::is_same_v<K, fs::kind::BacklogAdded> ||
    std::is_same_v<K, fs::kind::BacklogDropped> || std::is_same_v<K, fs::kind::BacklogRead>;

// Points into `obj`, so the result stays valid only while `obj` is unchanged. It is null when the
// key is absent or holds a non-string, so for example a numeric path gives no dedupe key.
const std::string* string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Walks the journal, collecting user-side blocks until an assistant item
// closes them into one user message.
class Builder {
 public:
  // The map holds views of the records' own entry id strings, so `exchanges` must outlive the
  // builder; build_messages keeps both alive for the whole walk.
  explicit Builder(const std::vector<ToolExchange>& exchanges) {
    by_entry_.reserve(exchanges.size());
    for (const auto& x : exchanges) by_entry_[x.entry_id] = &x;  // later records win
  }

  void add(const fs::Entry& e) {
    // Visits the kind through its variant base, so each entry kind picks its branch in add_kind at
    // compile time.
    std::visit([&](const auto& k) { add_kind(e, k); }, static_cast<const fs::EntryKind::Base&>(e.kind));
  }

  std::vector<Message> finish() {
    flush();
    return std::move(messages_);
  }

 private:
  template <class K>
  void add_kind(const fs::Entry& e, const K& k) {
    if constexpr (std::is_same_v<K, fs::kind::UserIntent>) {
      // Prompts wait in pending, so prompts and rendered entries that come in a row share one user
      // message.
      pending_.emplace_back(block::Text{k.text});
    } else if constexpr (std::is_same_v<K, fs::kind::AgentText> || std::is_same_v<K, fs::kind::AgentReasoning>) {
      // Flushing first keeps the order: earlier user-side blocks become a user message before this
      // text. Each text or reasoning entry is its own assistant message, and two in a row are not
      // merged.
      flush();
      Message m{Role::Assistant, {}};
      m.content.emplace_back(block::Text{k.text});
      messages_.push_back(std::move(m));
    } else if constexpr (std::is_same_v<K, fs::kind::CellStarted> || std::is_same_v<K, fs::kind::AgentTurn>) {
      // Nothing: the finished cell and the run's own entries tell the story.
    } else if constexpr (std::is_same_v<K, fs::kind::CellExec>) {
      // The id depends only on the cell id, so a cell gets the same tool-use id on every rebuild.
      // The input carries only the code, while the result text is the whole rendered entry.
      std::string id = cell_tool_use_id(k.cell_id);
      nlohmann::json input = nlohmann::json::object();
      input["code"] = k.code;
      std::string content;
      content.reserve(k.code.size() + k.envelope.stdout_text.size() + k.envelope.stderr_text.size() + 256);
      fs::render::write_entry(content, e);
      // Any status other than Ok marks the tool result as an error.
      const bool failed = k.envelope.status != fs::CellStatus::Ok;
      block::ToolUse use{id, "cell_run", std::move(input)};
      tool_pair(std::move(use), block::ToolResult{std::move(id), std::move(content), failed});
    } else {
      // Only the run's own tool kinds are looked up. When no record matches the entry id, the
      // entry falls through to rendered text like any other kind.
      if constexpr (kToolEntryKind<K>) {
        if (auto it = by_entry_.find(e.id); it != by_entry_.end()) {
          const ToolExchange& x = *it->second;
          tool_pair(block::ToolUse{x.tool_use_id, x.name, x.input},
                    block::ToolResult{x.tool_use_id, x.content, x.is_error});
          return;
        }
      }
      // Every other kind, and tool kinds without a record, is rendered and joins the pending user
      // blocks.
      std::string text;
      fs::render::write_entry(text, e);
      pending_.emplace_back(block::Text{std::move(text)});
    }
  }

  // The use closes the pending user blocks and stands alone as an assistant message. The result
  // goes into pending, so it opens the next user message ahead of any user text that follows.
  void tool_pair(block::ToolUse use, block::ToolResult result) {
    flush();
    Message m{Role::Assistant, {}};
    m.content.emplace_back(std::move(use));
    messages_.push_back(std::move(m));
    pending_.emplace_back(std::move(result));
  }

  void flush() {
    // An empty pending list makes no message, so two assistant items in a row stay adjacent with
    // no empty user message between them.
    if (pending_.empty()) return;
    messages_.push_back(Message{Role::User, std::move(pending_)});
    pending_.clear();
  }

  std::unordered_map<std::string_view, const ToolExchange*> by_entry_;
  std::vector<ContentBlock> pending_;
  std::vector<Message> messages_;
};

Message user_text(std::string text) {
  Message m{Role::User, {}};
  m.content.emplace_back(block::Text{std::move(text)});
  return m;
}

}  // namespace

// Gives none for inputs that are not objects or that lack the string member the tool is keyed on.
// For read, a missing range leaves the key ending in "::", so a whole-file read and a ranged read
// of the same path never share a key; path a.py with no range gives "read::a.py::".
std::optional<std::string> dedupe_key(const ToolExchange& x) {
  if (!x.input.is_object()) return std::nullopt;
  if (x.name == "read") {
    const std::string* path = string_member(x.input, "path");
    if (!path) return std::nullopt;
    std::string key = "read::" + *path + "::";
    if (auto it = x.input.find("range"); it != x.input.end()) key += codec::encode(*it);
    return key;
  }
  if (x.name == "glob") {
    const std::string* pattern = string_member(x.input, "pattern");
    if (!pattern) return std::nullopt;
    return "glob::" + *pattern;
  }
  // A grep without a path is keyed as "grep::{pattern}::", which is distinct from any grep with a
  // path.
  if (x.name == "grep") {
    const std::string* pattern = string_member(x.input, "pattern");
    if (!pattern) return std::nullopt;
    std::string key = "grep::" + *pattern + "::";
    if (const std::string* path = string_member(x.input, "path")) key += *path;
    return key;
  }
  return std::nullopt;
}

void dedupe_unchanged_reads(std::vector<ToolExchange>& exchanges) {
  // Fewer than two records cannot supersede anything.
  if (exchanges.size() < 2) return;
  // Failed calls neither supersede nor get superseded.
  std::vector<std::optional<std::string>> keys;
  keys.reserve(exchanges.size());
  for (const auto& x : exchanges) keys.push_back(x.is_error ? std::nullopt : dedupe_key(x));

  // Each key's latest successful call.
  std::unordered_map<std::string_view, std::string_view> latest;
  // Walking backwards and keeping only the first insert leaves each key mapped to its last
  // successful call's id. The views point into `keys` and the records; the loop below changes only
  // `content`, so they stay valid.
  for (std::size_t i = exchanges.size(); i-- > 0;) {
    if (keys[i]) latest.try_emplace(*keys[i], exchanges[i].tool_use_id);
  }
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    if (!keys[i]) continue;
    auto& x = exchanges[i];
    // `at` finds every key here, because each record with a key inserted it above. Example: reads
    // r1, r2 and r3 of a.py with r2 failed; r3 is the latest, r1 becomes <read_superseded by="r3"
    // key="read::a.py::"/>, r2 keeps its error and r3 its reply. A second pass writes the same
    // text, because keys come from the input and not from the content.
    const std::string_view by = latest.at(*keys[i]);
    if (by == x.tool_use_id) continue;
    std::string content = "<" + x.name + "_superseded by=\"";
    content += by;
    content += "\" key=\"" + *keys[i] + "\"/>";
    x.content = std::move(content);
  }
}

std::string cell_tool_use_id(std::string_view cell_id) {
  // Model services accept only [A-Za-z0-9_-] in tool-use ids, while a cell
  // id from a client may hold anything: one "_" per other character (or per
  // byte that starts no UTF-8 character).
  std::string id = "toolu_cell_";
  id.reserve(id.size() + cell_id.size());
  // Advances one byte for an allowed ASCII character and one whole UTF-8 sequence otherwise; the
  // max with 1 keeps the loop moving when no valid sequence starts at i. Example: "a é" (a, a
  // space, then the two-byte é) gives "toolu_cell_a__".
  for (std::size_t i = 0; i < cell_id.size();) {
    const char c = cell_id[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      id += c;
      ++i;
    } else {
      id += '_';
      i += std::max<std::size_t>(1, utf8::valid_sequence_length(cell_id, i));
    }
  }
  return id;
}

std::vector<Message> build_messages(const std::vector<fs::Entry>& entries, const std::vector<ToolExchange>& exchanges) {
  Builder b(exchanges);
  for (const auto& e : entries) b.add(e);
  return b.finish();
}

std::vector<Message> inject_env_block(std::vector<Message> messages, std::string_view env) {
  // An empty env is not inserted, so no stray blank lines appear.
  if (env.empty()) return messages;
  for (auto& m : messages) {
    if (m.role != Role::User) continue;
    // Leading tool results stay at the front, so env goes after them. If text follows, env is
    // prepended to it with a blank line; otherwise a new text block is placed at that spot, for
    // example after all the results of a results-only message. Only the first user message is
    // touched.
    auto it = m.content.begin();
    while (it != m.content.end() && std::holds_alternative<block::ToolResult>(*it)) ++it;
    if (it != m.content.end()) {
      if (auto* t = std::get_if<block::Text>(&*it)) {
        t->text.insert(0, std::string(env) + "\n\n");
        return messages;
      }
    }
    m.content.insert(it, block::Text{std::string(env) + "\n\n"});
    return messages;
  }
  return messages;
}

std::string render_plan_block(const plans::Plan& plan, const std::vector<plans::PlanWarning>& warnings) {
  std::string out = "<current_plan>\n";
  const std::string doc = plans::render::render(plan);
  out += doc;
  // A render that lacks a final line feed gets one, so the closing tag starts its own line; an
  // empty render leaves one blank line between the tags.
  if (doc.empty() || doc.back() != '\n') out += '\n';
  out += "</current_plan>";
  if (!warnings.empty()) {
    out += "\n<plan_warnings>\n";
    for (const auto& w : warnings) {
      out += "- ";
      out += w.scope;
      out += ": ";
      out += w.message;
      out += '\n';
    }
    out += "</plan_warnings>";
  }
  return out;
}

std::vector<Message> inject_plan(std::vector<Message> messages, const plans::Plan& plan,
                                 const std::vector<plans::PlanWarning>& warnings) {
  // A plan with no goal, no steps and no warnings adds nothing.
  if (plan.goal.empty() && plan.steps.empty() && warnings.empty()) return messages;
  std::string text = render_plan_block(plan, warnings);
  // Appending to a trailing user message avoids two user messages in a row; otherwise a new user
  // message is added, so either way the block ends the list.
  if (!messages.empty() && messages.back().role == Role::User) {
    messages.back().content.emplace_back(block::Text{std::move(text)});
  } else {
    messages.push_back(user_text(std::move(text)));
  }
  return messages;
}

}  // namespace moxel::agent::context

namespace moxel::agent::run {

void ensure_user_first(std::vector<Message>& messages) {
  if (messages.empty() || messages.front().role != Role::Assistant) return;
  Message m{Role::User, {}};
  m.content.emplace_back(block::Text{"(session resumed; earlier cells were run directly by the user)"});
  messages.insert(messages.begin(), std::move(m));
}

void ensure_user_last(std::vector<Message>& messages) {
  if (messages.empty() || messages.back().role != Role::Assistant) return;
  Message m{Role::User, {}};
  m.content.emplace_back(block::Text{"continue"});
  messages.push_back(std::move(m));
}

}  // namespace moxel::agent::run
