// The board's disk, /mnt/hd, kept in a directory of the host. A path on it
// is resolved beneath that directory, by the kernel (openat2 with
// RESOLVE_BENEATH) or, where the kernel has no openat2, one component at a
// time: "..", links and descriptors of the code under test cannot lead out
// of it. This keeps a board program's bugs off the developer's files; it is
// no security boundary (the program runs with the developer's rights and
// may name any host path directly).
#pragma once

#include <sys/types.h>

#include <string>

namespace vboard {

// Whether an absolute path names the disk: "/mnt/hd" however spelled
// ("//mnt/hd", "/mnt/./hd/", "/mnt/../mnt/hd"), or below it. If so, the
// rest, as written (its ".." and links are the resolution's), in *below.
bool names_disk(const char* path, std::string* below);

// Whether a path as the code under test gives it to an *at call lies on
// the disk kept in dir. A relative path does when the directory it starts
// from (dirfd, or the working directory for AT_FDCWD) is within dir.
bool on_disk(const std::string& dir, int dirfd, const char* path, std::string* below);

// path, relative to dirfd, opened without leaving dirfd's directory: a
// descriptor, or -errno (-EXDEV for a way out, as openat2 has it). The
// first uses openat2 and falls back on the second where the kernel lacks
// it; the second is here for the tests that hold the two to each other.
int open_beneath(int dirfd, const std::string& path, int flags, mode_t mode = 0);
int walk_beneath(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// The disk's directory, held open for a few calls on paths below it. Each
// returns >= 0 or -errno; an absent directory is an absent disk (-ENOENT).
class Sandbox {
 public:
  explicit Sandbox(const std::string& dir);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  int open(const std::string& below, int flags, mode_t mode = 0);
  int mkdir(const std::string& below, mode_t mode);
  // unlinkat's flags: AT_REMOVEDIR for a directory.
  int unlink(const std::string& below, int flags);
  int rename(const std::string& from, const std::string& to);

 private:
  // The directory holding path's last component, and that component.
  int parent(const std::string& below, std::string* name);

  int root_;  // or -errno
};

}  // namespace vboard
