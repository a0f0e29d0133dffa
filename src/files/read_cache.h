#pragma once
// ReadCache: which files the agent has read in this session, and their
// modification time then. An edit needs a fresh entry (the file unchanged
// within 1 ms); delete and move need any entry. One per session, in memory.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace moxel::files {

struct ModTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  bool operator==(const ModTime&) const = default;
};

class ReadCache {
 public:
  void record(const std::filesystem::path& canonical, ModTime mtime);
  void forget(const std::filesystem::path& canonical);
  bool was_read(const std::filesystem::path& canonical) const;
  // Recorded, and the file's modification time now is within 1 ms of it.
  bool is_fresh(const std::filesystem::path& canonical) const;

 private:
  // This mutex guards entries_; is_fresh queries the file while holding it.
  mutable std::mutex mu_;
  std::unordered_map<std::string, ModTime> entries_;
};

// The modification time of a status result.
ModTime mod_time_of(const struct ::stat& st);
// True when the two times differ by less than one millisecond.
bool within_one_ms(ModTime a, ModTime b);

}  // namespace moxel::files
