/*
 * Turns a ProviderError's reason into text: message() gives the bare message of a transient or
 * permanent failure, and display() adds a prefix naming the kind.
 */
#include "agent/provider/provider.h"

#include <fmt/format.h>

namespace moxel::agent {

std::string ProviderError::message() const {
  if (const auto* t = std::get_if<Transient>(&reason)) return t->message;
  if (const auto* p = std::get_if<Permanent>(&reason)) return p->message;
  // Only Cancelled reaches this line, and it carries no message.
  return {};
}

std::string ProviderError::display() const {
  if (const auto* t = std::get_if<Transient>(&reason)) return fmt::format("transient provider error: {}", t->message);
  if (const auto* p = std::get_if<Permanent>(&reason)) return fmt::format("permanent provider error: {}", p->message);
  return "cancelled";
}

}  // namespace moxel::agent
