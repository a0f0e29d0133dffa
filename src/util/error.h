#pragma once
// Error: a failure with an outermost message and a chain of causes.
//
// Errors are values. A step that fails returns an Error; a caller that adds
// meaning wraps it with `context`, which makes the old outermost message the
// first cause. `main` prints the whole chain with `format_error_report`.
// Modules whose failures are a normal outcome return std::expected<T, Error>;
// code that prefers unwinding throws `ErrorException`, caught at its edge.

#include <exception>
#include <expected>
#include <string>
#include <vector>

namespace moxel {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Returns this error under a new outermost message.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return chain_.front(); }
  // The causes, outermost first, without the message itself.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: cause: root", for log lines.
  std::string chain_text() const;

 private:
  std::vector<std::string> chain_;  // outermost first
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Carries an Error through code that unwinds.
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error error) : error_(std::move(error)), what_(error_.chain_text()) {}
  const Error& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

// The report written after "Error: " on standard error, without the final
// line feed: the message, then "Caused by:" with one indented cause, or the
// causes numbered from 0 in a five-wide field.
std::string format_error_report(const Error& error);

}  // namespace moxel
