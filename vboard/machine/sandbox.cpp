#include "vboard/sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

namespace vboard {

namespace {

// How many links one resolution follows, as the kernel's limit.
constexpr int kMaxLinks = 40;

// The components of a path; a trailing "/" leaves an empty last one, so
// that what precedes it must be a directory.
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The host path of a directory descriptor, or of the working directory.
bool dir_path(int dirfd, std::string* out) {
  char buf[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(buf, sizeof buf)) return false;
    *out = buf;
    return true;
  }
  const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf || buf[0] != '/') return false;
  out->assign(buf, size_t(n));
  return true;
}

int fail() { return -errno; }

}  // namespace

bool names_disk(const char* path, std::string* below) {
  if (!path || path[0] != '/') return false;
  const std::string_view p(path);
  // Only the directories up to the disk are taken lexically, as on the
  // device, where / and /mnt are plain directories of its root.
  std::vector<std::string_view> at;
  size_t start = 0;
  while (start < p.size()) {
    const size_t end = std::min(p.find('/', start), p.size());
    const std::string_view name = p.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!at.empty()) at.pop_back();
      continue;
    }
    at.push_back(name);
    if (at.size() == 2 && at[0] == "mnt" && at[1] == "hd") {
      while (start < p.size() && p[start] == '/') ++start;
      *below = start < p.size() ? std::string(p.substr(start)) : std::string();
      return true;
    }
  }
  return false;
}

bool on_disk(const std::string& dir, int dirfd, const char* path, std::string* below) {
  if (!path || !path[0]) return false;
  if (path[0] == '/') return names_disk(path, below);
  std::string from;
  if (!dir_path(dirfd, &from)) return false;
  char* resolved = realpath(dir.c_str(), nullptr);
  if (!resolved) return false;
  std::string root = resolved;
  std::free(resolved);
  if (root.back() != '/') root += '/';
  if (from + '/' == root) {
    *below = path;
    return true;
  }
  if (from.compare(0, root.size(), root) != 0) return false;
  *below = from.substr(root.size()) + '/' + path;
  return true;
}

int open_beneath(int dirfd, const std::string& path, int flags, mode_t mode) {
#ifdef SYS_openat2
  // Once the kernel has said it has no openat2, it is not asked again.
  static std::atomic<bool> absent{false};
  if (!absent.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = uint64_t(unsigned(flags));
    // openat2 refuses a mode that open would not use.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode & 07777;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* p = path.empty() ? "." : path.c_str();
    // A rename elsewhere during the walk makes the kernel give up with
    // EAGAIN rather than risk a way out; it is worth another go.
    for (int tries = 0; tries < 16; ++tries) {
      const long fd = syscall(SYS_openat2, dirfd, p, &how, sizeof how);
      if (fd >= 0) return int(fd);
      if (errno != EAGAIN) break;
    }
    if (errno != ENOSYS) return fail();
    absent.store(true, std::memory_order_relaxed);
  }
#endif
  return walk_beneath(dirfd, path, flags, mode);
}

// Each component is opened alone, never following a link: a link is read
// and its text walked in its place, refused if absolute, and ".." never
// climbs above dirfd. The kernel's checks for the last component (creation,
// O_EXCL, O_DIRECTORY) stay the kernel's.
int walk_beneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  if (!path.empty() && path[0] == '/') return -EXDEV;
  std::vector<int> dirs;  // opened below dirfd, innermost last
  const auto here = [&] { return dirs.empty() ? dirfd : dirs.back(); };
  const auto done = [&](int r) {
    for (int fd : dirs) close(fd);
    return r;
  };
  std::deque<std::string> todo = components(path);
  int links = 0;
  const auto follow = [&](const std::string& name) {
    char target[PATH_MAX];
    const ssize_t n = readlinkat(here(), name.c_str(), target, sizeof target);
    if (n < 0) return fail();
    if (size_t(n) >= sizeof target) return -ENAMETOOLONG;
    if (++links > kMaxLinks) return -ELOOP;
    if (n == 0) return -ENOENT;
    if (target[0] == '/') return -EXDEV;
    std::deque<std::string> more = components(std::string_view(target, size_t(n)));
    todo.insert(todo.begin(), more.begin(), more.end());
    return 0;
  };
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (dirs.empty()) return done(-EXDEV);
      close(dirs.back());
      dirs.pop_back();
      continue;
    }
    if (todo.empty()) {
      // The last component: a link is followed unless the call says not to
      // (or creates exclusively, which never follows one).
      const bool no_follow = (flags & O_NOFOLLOW) || ((flags & O_CREAT) && (flags & O_EXCL));
      struct stat st;
      if (!no_follow && fstatat(here(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (int r = follow(name); r < 0) return done(r);
        continue;
      }
      // A link put there since is refused (ELOOP), not followed.
      const int fd = openat(here(), name.c_str(), flags | O_NOFOLLOW, mode);
      return done(fd < 0 ? fail() : fd);
    }
    const int fd = openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return done(fail());
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int r = fail();
      close(fd);
      return done(r);
    }
    if (S_ISLNK(st.st_mode)) {
      close(fd);
      if (int r = follow(name); r < 0) return done(r);
      continue;
    }
    // Not a directory: the next openat on it says ENOTDIR.
    dirs.push_back(fd);
  }
  // The path ends in a directory ("", ".", "..", or a trailing "/").
  const int fd = openat(here(), ".", flags, mode);
  return done(fd < 0 ? fail() : fd);
}

Sandbox::Sandbox(const std::string& dir) : root_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (root_ < 0) root_ = fail();
}

Sandbox::~Sandbox() {
  if (root_ >= 0) close(root_);
}

int Sandbox::open(const std::string& below, int flags, mode_t mode) {
  return root_ < 0 ? root_ : open_beneath(root_, below, flags, mode);
}

int Sandbox::parent(const std::string& below, std::string* name) {
  std::string path = below;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The root itself, or "." and "..": the kernel refuses to make, remove
  // or rename those in the directory that holds them, whatever it is.
  if (name->empty()) *name = ".";
  return open(slash == std::string::npos ? std::string() : path.substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int Sandbox::mkdir(const std::string& below, mode_t mode) {
  std::string name;
  const int dir = parent(below, &name);
  if (dir < 0) return dir;
  const int r = mkdirat(dir, name.c_str(), mode) == 0 ? 0 : fail();
  close(dir);
  return r;
}

int Sandbox::unlink(const std::string& below, int flags) {
  std::string name;
  const int dir = parent(below, &name);
  if (dir < 0) return dir;
  const int r = unlinkat(dir, name.c_str(), flags) == 0 ? 0 : fail();
  close(dir);
  return r;
}

int Sandbox::rename(const std::string& from, const std::string& to) {
  std::string from_name, to_name;
  const int from_dir = parent(from, &from_name);
  if (from_dir < 0) return from_dir;
  const int to_dir = parent(to, &to_name);
  int r = to_dir;
  if (to_dir >= 0) {
    r = renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) == 0 ? 0 : fail();
    close(to_dir);
  }
  close(from_dir);
  return r;
}

}  // namespace vboard
