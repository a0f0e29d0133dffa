#pragma once
// FileError: the refusals that the file operations report as kinds of their
// own (the agent's tools map each kind to an error code). Every other
// failure of a file operation is a general `Error` with its context chain;
// `FileFailure` holds one or the other so callers can tell them apart.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "util/error.h"

namespace moxel::files {

enum class FileErrorKind : std::uint8_t {
  PathNotAllowed,
  PathBlocked,
  NotFound,
  AlreadyExists,
  NotRegular,
  NotReadFirst,
  StaleRead,
  Ambiguous,
  NoMatch,
  EmptyEdit,
};

struct FileError {
  FileErrorKind kind;
  // The relative path text, or for Ambiguous the detail; empty for EmptyEdit.
  std::string text;

  // The display message, e.g. "src/a.py does not exist".
  std::string message() const;
  // The kind's name with its field: NotFound { path: "src/a.py" }.
  std::string debug() const;
  bool operator==(const FileError&) const = default;
};

const char* kind_name(FileErrorKind kind);

class FileFailure {
 public:
  FileFailure(FileError e) : v_(std::move(e)) {}
  FileFailure(Error e) : v_(std::move(e)) {}

  bool is_file_error() const { return std::holds_alternative<FileError>(v_); }
  const FileError* file_error() const { return std::get_if<FileError>(&v_); }
  const Error* general() const { return std::get_if<Error>(&v_); }
  // The FileError's message, or the general error's whole chain joined by ": ".
  std::string text() const;

 private:
  std::variant<FileError, Error> v_;
};

template <class T>
using FileResult = std::expected<T, FileFailure>;

inline std::unexpected<FileFailure> refuse(FileErrorKind kind, std::string text = {}) {
  return std::unexpected<FileFailure>(FileError{kind, std::move(text)});
}
inline std::unexpected<FileFailure> fail_general(Error e) { return std::unexpected<FileFailure>(std::move(e)); }

}  // namespace moxel::files
