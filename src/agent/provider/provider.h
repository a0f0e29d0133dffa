#pragma once
// The model back end as the rest of the daemon sees it: shared by reference
// counting for the daemon's life, holding no mutable state between calls.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <variant>

namespace moxel::agent {

// Why a provider call failed. Transient failures are worth retrying.
struct ProviderError {
  struct Transient {
    std::string message;
  };
  struct Permanent {
    std::string message;
  };
  struct Cancelled {};
  std::variant<Transient, Permanent, Cancelled> reason;

  static ProviderError transient(std::string m) { return {Transient{std::move(m)}}; }
  static ProviderError permanent(std::string m) { return {Permanent{std::move(m)}}; }
  static ProviderError cancelled() { return {Cancelled{}}; }

  bool is_transient() const { return std::holds_alternative<Transient>(reason); }
  bool is_permanent() const { return std::holds_alternative<Permanent>(reason); }
  // The bare message ("" for a cancellation).
  std::string message() const;
  // "transient provider error: {}", "permanent provider error: {}" or "cancelled".
  std::string display() const;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The model identifier the provider was built with.
  virtual const std::string& model() const = 0;
  // A minimal probe that the credentials, base URL and model are accepted.
  virtual boost::asio::awaitable<std::expected<void, ProviderError>> validate() const = 0;
};

}  // namespace moxel::agent
