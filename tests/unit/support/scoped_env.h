#pragma once
// Environment variables changed for one scope and put back as they were
// (set to their old value, or unset) when it ends. The unit binary also
// runs as one process, so a variable left changed would reach every test
// after it.

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moxel::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Saves these now, for code that changes them by other means.
  explicit ScopedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) save(n);
  }
  ~ScopedEnv() {
    // In reverse, so a variable saved twice ends as it was first found.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const char* name, const std::string& value) {
    save(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    save(name);
    ::unsetenv(name);
  }

 private:
  void save(const char* name) {
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace moxel::testing
