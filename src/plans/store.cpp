#include "plans/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/fd.h"
#include "util/fileio.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/utf8.h"

namespace moxel::plans {

namespace {

constexpr std::string_view kTarget = "moxel::plans";

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".tmp");
}

std::expected<void, StoreError> write_text(int fd, std::string_view text) {
  if (const int err = write_all(fd, text)) return std::unexpected(StoreError::io(os_error_text(err)));
  return {};
}

}  // namespace

std::string StoreError::message() const {
  if (kind_ == Kind::Modified) return "file was modified externally; re-read before writing";
  return "store file IO failed: " + io_text_;
}

std::optional<FileTime> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  return FileTime{st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec};
#else
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
#endif
}

namespace store_io {

std::expected<std::optional<std::string>, StoreError> read_text(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(StoreError::io(os_error_text(bytes.error())));
  }
  std::string text = std::move(*bytes);
  if (!utf8::is_valid(text)) return std::unexpected(StoreError::io("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

bool modified_since(const std::filesystem::path& path, const std::optional<FileTime>& known) {
  const auto now = file_mtime(path);
  return now && (!known || *now > *known);
}

std::expected<void, StoreError> write_replace(const std::filesystem::path& path, std::string_view text,
                                              const std::optional<FileTime>& known, Conflicts conflicts) {
  const auto temp = temp_sibling(path);
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(StoreError::io(os_error_text(ec)));
  }

  // A temporary file left by a failed save is replaced, never written
  // through: a symbolic or hard link planted under that name would carry the
  // document's text into whatever file it points at.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(StoreError::io(os_error_text(errno)));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  if (auto written = write_text(fd.get(), text); !written) return written;
  if (const int err = full_flush(fd.get())) return std::unexpected(StoreError::io(os_error_text(err)));
  if (const int err = fd.close(); err != 0) return std::unexpected(StoreError::io(os_error_text(err)));

  if (conflicts == Conflicts::Refuse && modified_since(path, known)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(StoreError::modified());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  log::debug(kTarget, "saved {} ({} bytes)", path.string(), text.size());
  return {};
}

}  // namespace store_io

}  // namespace moxel::plans
