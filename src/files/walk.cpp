#include "files/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace moxel::files::walk {

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Dir;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// `path` holds the directory's path; entries are appended to it in place
// and cut off again, so the walk builds no string per level.
bool walk_dir(std::string& path, const std::function<bool(const Entry&)>& visit) {
  // Closed on every way out, a visitor or an allocation that throws included.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.empty() ? "/" : path.c_str()), &::closedir);
  if (!dir) return true;
  const std::size_t base = path.size();
  bool go_on = true;
  while (go_on) {
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) break;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    path.push_back('/');
    path.append(name);
    EntryKind kind = EntryKind::Other;
    bool known = true;
#ifdef DT_UNKNOWN
    switch (d->d_type) {
      case DT_REG: kind = EntryKind::File; break;
      case DT_DIR: kind = EntryKind::Dir; break;
      case DT_LNK: kind = EntryKind::Symlink; break;
      case DT_UNKNOWN: known = false; break;
      default: kind = EntryKind::Other; break;
    }
#else
    known = false;
#endif
    if (!known) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        path.resize(base);
        continue;
      }
      kind = kind_of_mode(st.st_mode);
    }
    go_on = visit(Entry{path, kind, ::dirfd(dir.get()), std::string_view(path).substr(base + 1)});
    if (go_on && kind == EntryKind::Dir) go_on = walk_dir(path, visit);
    path.resize(base);
  }
  return go_on;
}

}  // namespace

bool walk(const std::string& start, const std::function<bool(const Entry&)>& visit) {
  struct stat st;
  if (::lstat(start.c_str(), &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return visit(Entry{start, kind_of_mode(st.st_mode), AT_FDCWD, start});
  std::string path = start;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();  // entries become "/name"
  return walk_dir(path, visit);
}

}  // namespace moxel::files::walk
