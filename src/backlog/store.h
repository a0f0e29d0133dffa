#pragma once
// The backlog's document store over backlog.md at the workspace root; the
// store itself is the generic one of plans/store.h.

#include <string>
#include <string_view>
#include <vector>

#include "backlog/parse.h"
#include "backlog/render.h"
#include "backlog/types.h"
#include "plans/store.h"

namespace moxel::backlog {

struct BacklogFormat {
  using Document = Backlog;
  using Warning = BacklogWarning;
  struct Parsed {
    Backlog document;
    std::vector<BacklogWarning> warnings;
  };
  static Parsed parse(std::string_view text) {
    auto parsed = backlog::parse::parse(text);
    return {std::move(parsed.backlog), std::move(parsed.warnings)};
  }
  static std::string render(const Backlog& backlog) { return backlog::render::render(backlog); }
};

using BacklogStore = plans::FileStore<BacklogFormat>;

}  // namespace moxel::backlog
