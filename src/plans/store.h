#pragma once
// FileStore: the one way the daemon reads and writes plan.md and backlog.md.
//
// A person may edit either file by hand while the daemon runs. The store keeps
// the document as last read or written, the parser's warnings, and the file's
// stamp then: its modification time and which file it is (device and inode).
// It hands out copies. A save renders the whole document to a temporary file
// of its own beside the document (".{name}.<ULID>.tmp", created exclusively,
// so two saves never share one), flushes it to stable storage and renames it
// into place, but only when the file there is still the one the store last
// saw: its time not later, and not another file renamed onto the path
// (checked before writing and again before the rename). Stores take turns
// (an flock on the directory) between that second check and the rename, so
// of two stores on one file neither overwrites a save it has not seen. Other
// programs are not locked out: the stamp is the only guard against them, and
// it leaves a window between the second test and the rename. An edit in
// place that leaves the time unchanged or earlier goes unnoticed.
//
// A save refused because of an outside change marks the cache stale, so the
// next `current` takes the file as it now stands; without that, nothing but
// an explicit `load` would ever re-read it and every later save would fail.
//
// Each store has one blocking mutex held for a whole load or save, file I/O
// and flush included; callers block their thread for that long.
//
// A store is shared or private: the backlog at the workspace root is an
// ordinary file of the user's, the session's plan under `.moxel` is the
// user's alone (mode 0600, and 0700 for a directory the store makes).

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plans/parse.h"
#include "plans/render.h"
#include "plans/types.h"
#include "util/error.h"
#include "util/log.h"

namespace moxel::plans {

// A file's modification time, seconds and nanoseconds since the epoch.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

// The modification time with symbolic links followed; absent on any failure.
std::optional<FileTime> file_mtime(const std::filesystem::path& path);

// A file as the store last saw it: its modification time and its identity.
struct FileStamp {
  FileTime mtime;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileStamp&) const = default;
};

class StoreError {
 public:
  enum class Kind { Io, Modified };

  static StoreError io(std::string text) { return StoreError(Kind::Io, std::move(text)); }
  static StoreError modified() { return StoreError(Kind::Modified, {}); }

  Kind kind() const { return kind_; }
  // The I/O error's own text; empty for Modified.
  const std::string& io_text() const { return io_text_; }
  // "store file IO failed: {}" or "file was modified externally; re-read before writing".
  std::string message() const;
  Error to_error() const { return Error(message()); }

 private:
  StoreError(Kind kind, std::string io_text) : kind_(kind), io_text_(std::move(io_text)) {}
  Kind kind_;
  std::string io_text_;
};

// The file steps of the store, shared by every document type.
namespace store_io {
struct Text {
  std::string text;
  std::optional<FileStamp> stamp;  // of the file read, taken once it was read
};
// The file's text, or none when it does not exist. Text that is not valid
// UTF-8 is an I/O error.
std::expected<std::optional<Text>, StoreError> read_text(const std::filesystem::path& path);
// Conflict test: there is a file, and the store knows none (K absent), or it
// is newer than K, or it is another file than K's. A file that has gone is
// no conflict.
bool modified_since(const std::filesystem::path& path, const std::optional<FileStamp>& known);
// Writes `text` through a temporary file of its own with a full flush,
// re-checks for a conflict against `known` (unless told not to), and renames
// it over `path`. Returns the stamp of the file now at `path`. A temporary
// file left by a failure is removed.
enum class Conflicts { Refuse, Overwrite };
enum class Access { Shared, Private };
std::expected<std::optional<FileStamp>, StoreError> write_replace(const std::filesystem::path& path,
                                                                  std::string_view text,
                                                                  const std::optional<FileStamp>& known,
                                                                  Conflicts conflicts = Conflicts::Refuse,
                                                                  Access access = Access::Shared);
}  // namespace store_io

// Format: { using Document; using Warning; static Parsed parse(std::string_view);
//           static std::string render(const Document&); } with Parsed holding
// `document` and `warnings`.
template <class Format>
class FileStore {
 public:
  using Document = typename Format::Document;
  using Warning = typename Format::Warning;

  struct Loaded {
    Document document;
    std::vector<Warning> warnings;
  };

  explicit FileStore(std::filesystem::path path, store_io::Access access = store_io::Access::Shared)
      : path_(std::move(path)), access_(access) {}
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Reads the file now and replaces the cache. A missing file is the empty
  // document. A failure leaves the cache as it was.
  std::expected<Loaded, StoreError> load() {
    std::lock_guard lock(mutex_);
    return load_locked();
  }

  // The cached document and warnings; loads when nothing is cached, or when
  // a refused save showed that the file changed behind the store's back.
  std::expected<Loaded, StoreError> current() {
    std::lock_guard lock(mutex_);
    if (cache_ && !cache_->stale) return Loaded{cache_->document, cache_->warnings};
    return load_locked();
  }

  // Writes the document unless the file changed since the store last saw it.
  std::expected<void, StoreError> save(const Document& document) {
    std::lock_guard lock(mutex_);
    const std::optional<FileStamp> known = cache_ ? cache_->stamp : std::nullopt;
    if (store_io::modified_since(path_, known)) return refuse();
    auto written =
        store_io::write_replace(path_, Format::render(document), known, store_io::Conflicts::Refuse, access_);
    if (!written) {
      if (written.error().kind() == StoreError::Kind::Modified) return refuse();
      return std::unexpected(written.error());
    }
    cache_ = Cache{document, {}, *written, false};
    return {};
  }

  // Writes `text` as the whole file, whatever changed behind the store's
  // back (the user replaced the document), and caches what it parses to.
  std::expected<Loaded, StoreError> replace_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    auto written = store_io::write_replace(path_, text, std::nullopt, store_io::Conflicts::Overwrite, access_);
    if (!written) return std::unexpected(written.error());
    auto parsed = Format::parse(text);
    cache_ = Cache{std::move(parsed.document), std::move(parsed.warnings), *written, false};
    return Loaded{cache_->document, cache_->warnings};
  }

 private:
  struct Cache {
    Document document;
    std::vector<Warning> warnings;  // from the last load; empty after a save
    std::optional<FileStamp> stamp;  // absent when the file did not exist
    bool stale = false;             // a save found the file changed since
  };

  std::expected<Loaded, StoreError> load_locked() {
    auto text = store_io::read_text(path_);
    if (!text) return std::unexpected(text.error());
    if (!*text) {
      cache_ = Cache{Document{}, {}, std::nullopt, false};
    } else {
      auto parsed = Format::parse((*text)->text);
      cache_ = Cache{std::move(parsed.document), std::move(parsed.warnings), (*text)->stamp, false};
    }
    return Loaded{cache_->document, cache_->warnings};
  }

  std::unexpected<StoreError> refuse() {
    log::warn("moxel::plans", "not saving {}: it changed since it was last read", path_.string());
    if (cache_) cache_->stale = true;
    return std::unexpected(StoreError::modified());
  }

  const std::filesystem::path path_;
  const store_io::Access access_;
  // Guards cache_; held for a whole load or save, file I/O included.
  std::mutex mutex_;
  std::optional<Cache> cache_;
};

struct PlanFormat {
  using Document = Plan;
  using Warning = PlanWarning;
  struct Parsed {
    Plan document;
    std::vector<PlanWarning> warnings;
  };
  static Parsed parse(std::string_view text) {
    auto parsed = plans::parse::parse(text);
    return {std::move(parsed.plan), std::move(parsed.warnings)};
  }
  static std::string render(const Plan& plan) { return plans::render::render(plan); }
};

// The session's plan.md.
using PlanStore = FileStore<PlanFormat>;

}  // namespace moxel::plans
