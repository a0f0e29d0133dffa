/*
 * Keeps, per canonical path string, the modification time recorded after a read. read::execute
 * records the time from fstat of the descriptor it actually read, and is_fresh compares that time
 * with a new stat of the path, taken under the same lock.
 */
#include "files/read_cache.h"

#include <sys/stat.h>

namespace moxel::files {

ModTime mod_time_of(const struct ::stat& st) {
#if defined(__APPLE__)
  return {st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
#else
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

// Works on one signed difference. For a={10, 999'500'000} and b={11, 100'000}: sec=-1 and
// nsec=999'400'000; negating gives 1 and -999'400'000; borrowing a second gives 0 and 600'000, so
// the result is true. A difference of exactly 1'000'000 ns gives false.
bool within_one_ms(ModTime a, ModTime b) {
  std::int64_t sec = a.sec - b.sec;
  std::int64_t nsec = a.nsec - b.nsec;
  if (sec < 0 || (sec == 0 && nsec < 0)) {
    sec = -sec;
    nsec = -nsec;
  }
  if (nsec < 0) {
    sec -= 1;
    nsec += 1'000'000'000;
  }
  return sec == 0 && nsec < 1'000'000;
}

void ReadCache::record(const std::filesystem::path& canonical, ModTime mtime) {
  std::lock_guard lock(mu_);
  entries_[canonical.string()] = mtime;
}

void ReadCache::forget(const std::filesystem::path& canonical) {
  std::lock_guard lock(mu_);
  entries_.erase(canonical.string());
}

bool ReadCache::was_read(const std::filesystem::path& canonical) const {
  std::lock_guard lock(mu_);
  return entries_.contains(canonical.string());
}

bool ReadCache::is_fresh(const std::filesystem::path& canonical) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(canonical.string());
  if (it == entries_.end()) return false;
  struct ::stat st;
  if (::stat(canonical.c_str(), &st) != 0) return false;
  return within_one_ms(it->second, mod_time_of(st));
}

}  // namespace moxel::files
