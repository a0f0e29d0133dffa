#include "fs/token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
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

void remove_access_token(const WorkspacePaths& paths) { ::unlink(token_path(paths).c_str()); }

bool access_token_matches(std::string_view given, std::string_view expected) {
  // The length is no secret: every token is 64 digits.
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace moxel::fs
