#include "fs/session.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <thread>

#include "util/fileio.h"
#include "util/os_error.h"

namespace moxel::fs {

namespace {

constexpr std::array<std::string_view, 30> kAdjectives = {
    "bright", "quiet",  "swift",  "calm",   "bold",   "eager",  "merry",  "neat",   "warm",  "sharp",
    "happy",  "lucky",  "wise",   "kind",   "brave",  "tidy",   "silent", "sunny",  "lively", "smooth",
    "gentle", "steady", "clever", "agile",  "mellow", "crisp",  "snug",   "vivid",  "rapid", "fierce"};

constexpr std::array<std::string_view, 30> kNouns = {
    "fox",    "river",   "stone",  "ember",   "moon",    "wave",  "pine",  "ridge", "harbor", "meadow",
    "comet",  "willow",  "lark",   "otter",   "falcon",  "mountain", "valley", "ocean", "garden", "lantern",
    "thorn",  "petal",   "feather", "current", "horizon", "field", "delta", "dune",  "spark",  "thicket"};

}  // namespace

Result<void> bootstrap(const WorkspacePaths& paths) {
  // The workspace is the user's to share; only what we keep in it is private.
  if (!paths.root.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(paths.root, ec);
    std::error_code is_dir_ec;
    if (ec && !std::filesystem::is_directory(paths.root, is_dir_ec)) {
      return fail(os_error(fmt::format("create {}", paths.moxel_dir().string()), ec));
    }
  }
  for (const auto& dir : {paths.moxel_dir(), paths.sessions_dir(), paths.daemon_dir()}) {
    if (auto ec = make_private_dirs(dir)) return fail(os_error(fmt::format("create {}", dir.string()), ec));
  }
  return {};
}

std::string SessionId::slug_for(std::uint64_t n) {
  const auto adjective = kAdjectives[n % 30];
  const auto noun = kNouns[(n >> 32) % 30];
  return std::string(adjective) + "-" + std::string(noun);
}

Result<SessionId> SessionId::new_at(std::chrono::sys_time<std::chrono::nanoseconds> time, std::string slug) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return fail(Error(fmt::format("year {} cannot be written", year)).context("format session timestamp"));
  }
  const hh_mm_ss<seconds> hms{secs - day};
  return SessionId(fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}-{}", year, static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                               hms.seconds().count(), slug));
}

Result<SessionId> SessionId::new_now() {
  using namespace std::chrono;
  const auto first = time_point_cast<nanoseconds>(system_clock::now());
  // The slug comes from a second reading, as nanoseconds since the epoch.
  const auto second = time_point_cast<nanoseconds>(system_clock::now());
  const auto n = static_cast<std::uint64_t>(second.time_since_epoch().count());
  return new_at(first, slug_for(n));
}

Result<SessionId> start_new_session(const WorkspacePaths& paths) {
  // Ids made within one second differ only by a clock-picked adjective, one
  // in thirty, so a daemon restarted at once could land on the last one's
  // journal. The directory is made exclusively; a taken id is passed over
  // for a later reading, and within two seconds the clock part moves on.
  constexpr int kAttempts = 2000;
  for (int attempt = 1;; ++attempt) {
    auto id = SessionId::new_now();
    if (!id) return fail(id.error());
    const auto dir = paths.session_dir(id->text());
    const auto failed = [&](std::error_code ec) {
      return fail(os_error(fmt::format("create session dir for {}", *id), ec));
    };
    if (auto ec = make_private_dirs(dir.parent_path())) return failed(ec);
    if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
      // The umask may have taken owner bits away.
      ::chmod(dir.c_str(), kPrivateDirMode);
      return std::move(*id);
    }
    const int err = errno;
    if (err != EEXIST || attempt == kAttempts) return failed({err, std::generic_category()});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace moxel::fs
