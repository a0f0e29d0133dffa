#pragma once
// Whether processes are still alive, for tests that check what a stop or a
// death left behind. A zombie counts as gone: orphans are reaped by the
// system's first process, which on some machines never does it.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace moxel::testing {

#if defined(__linux__)
namespace detail {
// The state letter and process group of a process, from /proc.
inline bool read_stat(const std::filesystem::path& stat_path, char& state, long& pgrp) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  long ppid = 0;
  std::istringstream rest(text.substr(close + 2));
  return static_cast<bool>(rest >> state >> ppid >> pgrp);
}
}  // namespace detail
#endif

inline bool process_alive(pid_t pid) {
#if defined(__linux__)
  char state = 0;
  long pgrp = 0;
  return detail::read_stat("/proc/" + std::to_string(pid) + "/stat", state, pgrp) && state != 'Z';
#else
  return ::kill(pid, 0) == 0 || errno == EPERM;
#endif
}

// True while any process of the group is alive.
inline bool group_alive(pid_t pgid) {
#if defined(__linux__)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    long pgrp = 0;
    if (detail::read_stat(entry.path() / "stat", state, pgrp) && pgrp == pgid && state != 'Z') return true;
  }
  return false;
#else
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
#endif
}

// Waits up to `limit` for the condition to hold; true when it did.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace moxel::testing
