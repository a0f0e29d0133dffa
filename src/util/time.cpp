/*
 * Writes UTC times as RFC 3339 text. The seconds split into a calendar day and a time of day
 * within it, and the nanoseconds become an optional fraction. The time-point and current-time
 * overloads reduce to the seconds-plus-nanoseconds one.
 */
#include "util/time.h"

#include <fmt/format.h>

namespace moxel::timeutil {

Result<std::string> format_utc(std::chrono::sys_seconds secs, std::uint32_t nanos) {
  using namespace std::chrono;
  // floor rather than a cast, so a time before the epoch lands on the previous day and the time of
  // day stays between 0 and 86399 seconds.
  const auto day_point = floor<days>(secs);
  const year_month_day ymd{day_point};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return fail(fmt::format("year {} cannot be written", year));
  const hh_mm_ss<seconds> hms{secs - day_point};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<std::string> format_utc(SysTime t) {
  // floor keeps t - secs between 0 and 999999999 ns even before the epoch, so it fits the
  // uint32_t.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return format_utc(std::chrono::sys_seconds{secs.time_since_epoch()}, static_cast<std::uint32_t>((t - secs).count()));
}

Result<std::string> now_utc() {
  return format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace moxel::timeutil
