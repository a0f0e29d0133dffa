/*
 * Builds the conventional-commit message for a finished plan step, and supplies the Unicode
 * lower-casing it relies on. step_message_of lower-cases the question and method and picks the
 * type from the first keyword row that matches. It strips trailing punctuation and a leading
 * question phrase from the question to form a subject of at most 72 characters, then appends the
 * trimmed result as the body. The lower-casing locale is looked up once per process and shared by
 * every call.
 */
#include "git/commit_msg.h"

#include <locale.h>
#include <wctype.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <array>

#include "util/utf8.h"

namespace moxel::git::commit_msg {

namespace {

// One commit type and up to five keywords; keywords are matched as plain substrings of the lowered
// question and method, not as whole words.
struct TypeRow {
  std::string_view type;
  std::array<std::string_view, 5> keywords;  // empty entries unused
};

// The first row with a keyword anywhere in the search text wins.
constexpr std::array<TypeRow, 6> kTypes{{
    {"fix", {"fix", "bug", "regression"}},
    {"test", {"test", "pytest", "unit test"}},
    {"docs", {"doc", "readme", "comment"}},
    {"refactor", {"refactor", "rename", "restructure", "clean up"}},
    {"exp", {"experiment", "exp/", "experiments/"}},
    {"data", {"dataset", "data/", "csv", "ingest", "load"}},
}};

// Openings of a question that are dropped from the subject; at most one is removed, the first in
// this order that matches.
constexpr std::array<std::string_view, 10> kLeadPhrases{
    "can we", "could we", "should we", "do we", "does", "what is", "what's", "how do we", "how to", "is there"};

constexpr std::size_t kSubjectChars = 72;

// A UTF-8 character-type locale for towlower_l; null when the system has none.
locale_t utf8_locale() {
  // Built once on first use (static initialisation is thread-safe) and kept for the process; the
  // names are tried in order and the first the system accepts is used.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

std::string to_lower(std::string_view text) {
  const locale_t loc = utf8_locale();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // ASCII is lowered by hand, so it does not depend on the locale; 'A'..'Z' plus 32 gives
    // 'a'..'z'.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    const std::size_t len = utf8::valid_sequence_length(text, i);
    // A byte that starts no valid sequence is copied unchanged and the scan moves on by one byte.
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t j = i;
    char32_t cp = utf8::next_code_point(text, j);
    // Without a UTF-8 locale non-ASCII characters keep their case; the position then advances by
    // the sequence length, not through j.
    if (loc != nullptr) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
    utf8::append_code_point(out, cp);
    i += len;
  }
  return out;
}

std::string step_message(const plans::PlanStep& step) {
  return step_message_of(step.id, step.question, step.method, step.result);
}

std::string step_message_of(std::string_view id, std::string_view question, std::string_view method,
                         std::string_view result) {
  // Example: question "Can we fix the parser?" puts "fix" in the search text, so the type is fix,
  // and with id S1 the message becomes "fix(S1): fix the parser". With no keyword the type stays
  // feat.
  const std::string search = to_lower(question) + " " + to_lower(method);
  std::string_view type = "feat";
  for (const auto& row : kTypes) {
    bool hit = false;
    for (auto kw : row.keywords) {
      if (!kw.empty() && search.find(kw) != std::string::npos) hit = true;
    }
    if (hit) {
      type = row.type;
      break;
    }
  }

  std::string_view q = utf8::trim(question);
  while (!q.empty() && (q.back() == '?' || q.back() == '.' || q.back() == '!')) q.remove_suffix(1);
  std::string lowered = to_lower(q);
  std::string_view s = lowered;
  for (auto phrase : kLeadPhrases) {
    // The phrase must be followed by a space and more text, so a question that is only "can we"
    // keeps it.
    if (s.size() > phrase.size() && s.starts_with(phrase) && s[phrase.size()] == ' ') {
      s.remove_prefix(phrase.size() + 1);
      break;
    }
  }
  s = utf8::trim(s);
  std::string subject;
  // A question left empty after trimming and stripping gets a fixed subject.
  if (s.empty()) {
    subject = "advance plan";
  } else if (utf8::char_count(s) > kSubjectChars) {
    subject = std::string(s.substr(0, utf8::byte_offset_of_char(s, kSubjectChars - 1))) + "\u2026";
  } else {
    subject = std::string(s);
  }

  std::string message = std::string(type) + "(" + std::string(id) + "): " + subject;
  // The body follows a blank line; an empty result gives a subject-only message.
  const std::string_view body = utf8::trim(result);
  if (!body.empty()) {
    message += "\n\n";
    message += body;
  }
  return message;
}

}  // namespace moxel::git::commit_msg
