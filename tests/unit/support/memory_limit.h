#pragma once
// Runs a piece of a test in a child process whose address space may grow by
// only so much: a reader that holds a whole oversized input in memory fails
// there with bad_alloc instead of passing on a machine with memory to spare.
// Linux only: macOS does not enforce RLIMIT_AS.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <functional>

namespace moxel::testing {

// Not under the address sanitizer: its shadow memory and quarantine do not
// fit an address-space limit.
inline constexpr bool kMemoryLimitWorks =
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The exit status of the child: 0 when `body` returned true, 1 when it
// returned false, 3 when it threw (an allocation that hit the limit).
inline int run_with_memory_headroom(std::size_t headroom, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto size = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = size + headroom;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    bool ok = false;
    try {
      ok = body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace moxel::testing
