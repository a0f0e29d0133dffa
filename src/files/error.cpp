/*
 * Turns file-operation refusals into text. kind_name gives each kind's name, FileError::message
 * the sentence shown to the agent, and FileError::debug a quoted, struct-like form.
 * FileFailure::text picks the refusal's message or, for a general failure, the error's whole
 * chain.
 */
#include "files/error.h"

#include <fmt/format.h>

namespace moxel::files {

const char* kind_name(FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::PathNotAllowed: return "PathNotAllowed";
    case FileErrorKind::PathBlocked: return "PathBlocked";
    case FileErrorKind::NotFound: return "NotFound";
    case FileErrorKind::AlreadyExists: return "AlreadyExists";
    case FileErrorKind::NotRegular: return "NotRegular";
    case FileErrorKind::NotReadFirst: return "NotReadFirst";
    case FileErrorKind::StaleRead: return "StaleRead";
    case FileErrorKind::Ambiguous: return "Ambiguous";
    case FileErrorKind::NoMatch: return "NoMatch";
    case FileErrorKind::EmptyEdit: return "EmptyEdit";
  }
  // Reached only for a value outside the listed kinds; with no default case, a compiler can warn
  // when a new kind is left out of the switch.
  return "?";
}

std::string FileError::message() const {
  switch (kind) {
    case FileErrorKind::PathNotAllowed: return fmt::format("{} is not allowed for this operation", text);
    case FileErrorKind::PathBlocked: return fmt::format("{} is on the read block-list", text);
    case FileErrorKind::NotFound: return fmt::format("{} does not exist", text);
    case FileErrorKind::AlreadyExists: return fmt::format("{} already exists", text);
    case FileErrorKind::NotRegular: return fmt::format("{} is not a regular file", text);
    case FileErrorKind::NotReadFirst: return fmt::format("you must read {} before modifying it", text);
    case FileErrorKind::StaleRead:
      return fmt::format("{} changed since you last read it; re-read before editing", text);
    case FileErrorKind::Ambiguous: return fmt::format("old_string is ambiguous: {}", text);
    case FileErrorKind::NoMatch: return fmt::format("no match for old_string in {}", text);
    // EmptyEdit carries no text, so its message ignores the field.
    case FileErrorKind::EmptyEdit: return "old_string and new_string must differ";
  }
  return {};
}

std::string FileError::debug() const {
  if (kind == FileErrorKind::EmptyEdit) return "EmptyEdit";
  // Quotes and backslashes get a backslash in front: text a"b gives NotFound { path: "a\"b" }.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // In fmt, "{{" prints one brace; only Ambiguous labels its text as detail.
  return fmt::format("{} {{ {}: {} }}", kind_name(kind), kind == FileErrorKind::Ambiguous ? "detail" : "path", quoted);
}

std::string FileFailure::text() const {
  if (const auto* fe = file_error()) return fe->message();
  // With no FileError held the variant holds Error, so std::get cannot throw here.
  return std::get<Error>(v_).chain_text();
}

}  // namespace moxel::files
