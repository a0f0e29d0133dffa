#include "fs/token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/fileio.h"
#include "util/os_error.h"
#include "util/random.h"
#include "util/utf8.h"

namespace moxel::fs {

namespace {

// 256 bits: far past guessing, however many tries a local user makes.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kTokenDigits = 2 * kTokenBytes;

bool is_token_text(std::string_view s) {
  return s.size() == kTokenDigits && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What a starting daemon finds in the token file: the token it may keep, or
// why it may not; neither when there is no file.
struct Stored {
  std::optional<std::string> token;
  std::optional<std::string> unusable;
};

Stored examine_stored(const std::filesystem::path& path) {
  const auto unusable = [](std::string why) { return Stored{std::nullopt, std::move(why)}; };
  // Neither a link followed nor a FIFO waited on: only the file itself, as
  // this daemon's user made it, may hold the secret.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return unusable("it is a symbolic link");
    return unusable(fmt::format("it cannot be read ({})", os_error_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unusable(fmt::format("it cannot be read ({})", os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return unusable("it is not a regular file");
  if (st.st_uid != ::geteuid()) return unusable(fmt::format("it belongs to uid {}, not to this user", st.st_uid));
  if (const auto mode = st.st_mode & 07777; mode != kPrivateFileMode) {
    return unusable(fmt::format("its mode is {:04o}, not 0600", mode));
  }
  if (st.st_size != static_cast<off_t>(kTokenDigits)) return unusable("it does not hold a token");
  auto text = read_whole_fd(fd.get());
  if (!text) return unusable(fmt::format("it cannot be read ({})", os_error_text(text.error())));
  if (!is_token_text(*text)) return unusable("it does not hold a token");
  return Stored{std::move(*text), std::nullopt};
}

}  // namespace

std::filesystem::path token_path(const WorkspacePaths& paths) { return paths.daemon_dir() / "token"; }

std::string new_access_token() {
  std::array<unsigned char, kTokenBytes> bytes{};
  random::os_bytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

Result<void> write_access_token(const WorkspacePaths& paths, std::string_view token) {
  const auto dir = paths.daemon_dir();
  if (auto ec = make_private_dirs(dir)) return fail(os_error(fmt::format("create {}", dir.string()), ec));
  const auto tmp = dir / fmt::format("token.tmp.{}", ::getpid());
  // Whatever is under the temporary name is removed, never opened, so a
  // planted link cannot carry the secret elsewhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(fmt::format("write {}", tmp.string()), errno));
  }
  UniqueFd fd(open_private(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(fmt::format("write {}", tmp.string()), errno));
  int err = write_all(fd.get(), token);
  if (err == 0) err = fd.close();
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail(os_error(fmt::format("write {}", tmp.string()), err));
  }
  const auto path = token_path(paths);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rename_err = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(fmt::format("rename {} -> {}", tmp.string(), path.string()), rename_err));
  }
  return {};
}

Result<std::optional<std::string>> read_access_token(const WorkspacePaths& paths) {
  const auto path = token_path(paths);
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>();
    return fail(os_error(fmt::format("read {}", path.string()), bytes.error()));
  }
  const auto token = utf8::trim(*bytes);
  if (token.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token));
}

Result<KeptToken> keep_access_token(const WorkspacePaths& paths) {
  Stored stored = examine_stored(token_path(paths));
  if (stored.token) return KeptToken{std::move(*stored.token), std::nullopt};
  KeptToken kept{new_access_token(), std::move(stored.unusable)};
  if (auto written = write_access_token(paths, kept.token); !written) return fail(written.error());
  return kept;
}

bool access_token_matches(std::string_view given, std::string_view expected) {
  // The length is no secret: every token is 64 digits.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace moxel::fs
