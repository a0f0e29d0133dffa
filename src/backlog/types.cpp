#include "backlog/types.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace moxel::backlog {

namespace {

std::optional<std::uint32_t> id_number(std::string_view id) {
  if (!id.starts_with('B')) return std::nullopt;
  id.remove_prefix(1);
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string Backlog::next_id() const {
  // Counted in 64 bits so that the largest 32-bit number still gets a
  // successor rather than wrapping round to an id already in use.
  std::uint64_t largest = 0;
  for (const auto& item : items) {
    if (const auto n = id_number(item.id)) largest = std::max<std::uint64_t>(largest, *n);
  }
  return "B" + std::to_string(largest + 1);
}

}  // namespace moxel::backlog
