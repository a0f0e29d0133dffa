/*
 * Keeps the ChatGPT sign-in record on disk and supplies the small codecs the sign-in needs:
 * base64url, JWT claim extraction, RFC 3339 time text and form encoding. load reads and parses the
 * credentials file. save writes it through an exclusively created temporary file, a flush to
 * stable storage and a rename. needs_refresh turns the stored expires_at text back into Unix
 * seconds with parse_rfc3339, while expiries taken from a token's exp claim are written by
 * format_rfc3339, so the two formats must stay compatible. base64url serves both the JWT decoding
 * here and the PKCE and state tokens of the sign-in.
 */
#include "agent/provider/chatgpt_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "config/config.h"
#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::agent::provider::chatgpt_auth {

namespace {

std::string display(const std::filesystem::path& p) { return p.string(); }

// Clamps a clock set before the epoch to 0, so callers such as iso8601_in can cast the result to
// unsigned without wrapping.
std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : s;
}

// The URL-safe base64 alphabet, where each character's index is its 6-bit value, so '-' is 62 and
// '_' is 63. base64url indexes it and base64url_decode searches it.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reads n decimal digits starting at `at` as a number, or returns -1 when the text is too short or
// any of those characters is not a digit. For example, digits("12:34", 3, 2) is 34 and
// digits("12:3", 3, 2) is -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// ---- The file -------------------------------------------------------------

Result<ChatGptAuth> ChatGptAuth::load() {
  const auto path = config::auth_file(config::ProviderKind::ChatGpt);
  auto text = read_whole_file(path);
  // A missing file is told apart from other read errors, so the user gets the login hint instead
  // of a bare errno message.
  if (!text) {
    if (text.error() == ENOENT) {
      return fail(fmt::format("no ChatGPT credentials at {} — run `moxel login chatgpt` first", display(path)));
    }
    return fail(os_error(fmt::format("read {}", display(path)), text.error()));
  }
  // UTF-8 is checked before decoding, so a corrupt file fails with a text error that carries the
  // path.
  if (!utf8::is_valid(*text)) {
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("read {}", display(path))));
  }
  auto decoded = codec::decode_text<ChatGptAuth>(*text);
  if (!decoded) return fail(Error(decoded.error().text()).context(fmt::format("parse {}", display(path))));
  return std::move(*decoded);
}

// The steps run in order: directory, temporary file, write, mode, flush, close, rename. A failure
// at any step returns before the rename, so the existing credentials file is left as it was.
Result<void> ChatGptAuth::save() const {
  const auto dir = config::moxel_dir() / "auth";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(fmt::format("create {}", display(dir)), ec));
  struct stat st{};
  // The directory is stat-ed before it is tightened to 0700, and a stat failure aborts the save.
  if (::stat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  ::chmod(dir.c_str(), 0700);

  const auto path = config::auth_file(config::ProviderKind::ChatGpt);
  auto tmp = path;
  // replace_extension swaps only the final ".json", so chatgpt.json becomes chatgpt.json.tmp
  // beside it.
  tmp.replace_extension("json.tmp");
  const std::string bytes = codec::encode_pretty(*this);

  // Created exclusively with mode 0600: never through a link planted at the
  // temporary path, never readable by others. A leftover of a failed save is
  // removed first.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(tmp.c_str(), flags, 0600));
  // Retries only once, and only when the exclusive open found an existing file that could be
  // unlinked. Any other open failure is reported with the errno of the last open.
  if (!fd && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = UniqueFd(::open(tmp.c_str(), flags, 0600));
  if (!fd) return fail(os_error(fmt::format("write {}", display(tmp)), errno));
  if (const int err = write_all(fd.get(), bytes)) return fail(os_error(fmt::format("write {}", display(tmp)), err));
  // Sets the mode to exactly 0600, whatever the process umask removed from the mode given to open.
  if (::fchmod(fd.get(), 0600) != 0) return fail(os_error(errno));
  // On stable storage before the rename: a crash then leaves the old tokens
  // or the new ones, never an empty file where the refresh token was.
  if (const int err = full_flush(fd.get())) return fail(os_error(fmt::format("write {}", display(tmp)), err));
  // The close result is checked because a delayed write error can surface only when the descriptor
  // is closed.
  if (const int err = fd.close()) return fail(os_error(fmt::format("write {}", display(tmp)), err));
  // The rename replaces chatgpt.json within the same directory in one step, so a reader sees
  // either the whole old file or the whole new one.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(os_error(fmt::format("rename {} -> {}", display(tmp), display(path)), ec));
  return {};
}

bool ChatGptAuth::needs_refresh() const {
  const auto at = parse_rfc3339(expires_at);
  if (!at) return true;
  // The check is strict less-than 301, so an expiry 300 seconds away needs a refresh and one 301
  // seconds away does not.
  return *at - now_seconds() < 301;
}

// ---- Claims ------------------------------------------------------------------

std::string base64url(const unsigned char* data, std::size_t n) {
  std::string out;
  // This is the exact unpadded output length. For 32 bytes it is 130/3 = 43 and for 64 bytes it is
  // 258/3 = 86.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  // Each full group of 3 bytes becomes 24 bits, which are emitted as four 6-bit characters from
  // the high bits down.
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The tail is written without '=' padding: 1 remaining byte gives 2 characters and 2 remaining
  // bytes give 3.
  if (n - i == 1) {
    const std::uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character carries only 6 bits, which cannot form a whole byte, so a length of 1 mod 4 is
  // never valid unpadded base64url. '=' is not in kAlphabet either, so padded input fails in the
  // loop.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const auto pos = kAlphabet.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // acc keeps shifting left and drops its high bits past 32. That is harmless because only the
    // low `bits` + 8 bits are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, as a canonical encoder leaves them.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> decode_jwt_claims(std::string_view token) {
  // The claims are the part between the first and second '.'. If there is no second '.',
  // everything after the first one is decoded.
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  const auto second = rest.find('.');
  const auto part = rest.substr(0, second);
  auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto tree = json::parse(*bytes);
  if (!tree) return std::nullopt;
  return codec::to_any(std::move(*tree));
}

std::optional<std::string> access_token_expires_at(std::string_view access_token) {
  const auto claims = decode_jwt_claims(access_token);
  if (!claims || !claims->is_object()) return std::nullopt;
  const auto it = claims->find("exp");
  if (it == claims->end()) return std::nullopt;
  // An unsigned exp above INT64_MAX is rejected rather than cast. A negative exp takes the signed
  // branch below, and a non-integer exp gives no expiry.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return format_rfc3339(static_cast<std::int64_t>(v));
  }
  if (it->is_number_integer()) return format_rfc3339(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> chatgpt_account_id_from_id_token(std::string_view id_token) {
  const auto claims = decode_jwt_claims(id_token);
  if (!claims || !claims->is_object()) return std::nullopt;
  // The account id lives one level down, under the kAuthClaim object, and must be a string.
  const auto auth = claims->find(kAuthClaim);
  if (auth == claims->end() || !auth->is_object()) return std::nullopt;
  const auto id = auth->find("chatgpt_account_id");
  if (id == auth->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// ---- Times ----------------------------------------------------------------------

std::string format_rfc3339(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_seconds t{seconds{unix_seconds}};
  // floor, not truncation, keeps a negative time on the day before. Then t - day is always in [0,
  // 86400) seconds for hh_mm_ss.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // Years outside four digits would break the fixed-width format, so they give an empty string.
  if (y < 0 || y > 9999) return {};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string iso8601_in(std::uint64_t seconds) {
  const auto now = static_cast<std::uint64_t>(now_seconds());
  // A sum that wraps comes out below now, and one past INT64_MAX cannot be formatted. Both give an
  // empty string.
  const auto at = now + seconds;
  if (at < now || at > static_cast<std::uint64_t>(INT64_MAX)) return {};
  return format_rfc3339(static_cast<std::int64_t>(at));
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // Fields sit at fixed positions, as in YYYY-MM-DDTHH:MM:SS. Once all digit reads succeed the
  // text is at least 19 long, so the separator checks below stay in range.
  const int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // A second of 60 is accepted and, by the arithmetic below, counts as second 0 of the next
  // minute.
  if (h > 23 || mi > 59 || se > 60) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects calendar-impossible days, such as day 31 in month 4 or day 29 in month 2 of a
  // non-leap year.
  if (!ymd.ok()) return std::nullopt;
  std::size_t i = 19;
  // Fraction digits are skipped and dropped, but a '.' must be followed by at least one digit.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The offset must be exactly ±HH:MM, six characters including the sign.
    const int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':' || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone designator makes the whole string invalid.
  if (i != s.size()) return std::nullopt;
  const auto day_count = sys_days{ymd}.time_since_epoch().count();
  // Local midnight one day after the epoch with offset +01:00 gives 1 × 86400 + 0 − 3600 = 82800.
  return static_cast<std::int64_t>(day_count) * 86400 + h * 3600 + mi * 60 + se - offset;
}

// ---- Forms -------------------------------------------------------------------------

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Only letters, digits and "-._*" pass unchanged. For example, "a b&c" becomes "a+b%26c".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Pairs are joined in the given order with no sorting or deduplication, and an empty list gives an
// empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(k);
    out += '=';
    out += form_encode(v);
  }
  return out;
}

}  // namespace moxel::agent::provider::chatgpt_auth
