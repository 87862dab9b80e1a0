// The resolution beneath the disk's directory: which spellings name the
// disk, and where a path below it may lead, by openat2 and by the walk
// that stands in for it on kernels without one (each held to the same
// table, so the walk answers as the kernel does).
#include "vboard/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DiskNames, EverySpellingOfTheDiskAndNothingElse) {
  const struct {
    const char* path;
    bool disk;
    const char* below;
  } cases[] = {
      {"/mnt/hd", true, ""},
      {"/mnt/hd/", true, ""},
      {"/mnt/hd/system/cali.dat", true, "system/cali.dat"},
      {"//mnt/hd/x", true, "x"},
      {"/mnt//hd//x", true, "x"},
      {"/mnt/./hd/x", true, "x"},
      {"/./mnt/hd/x", true, "x"},
      {"/mnt/../mnt/hd/x", true, "x"},
      {"/../mnt/hd/x", true, "x"},
      {"/tmp/../mnt/hd/x", true, "x"},
      // Below the disk, ".." and links are the resolution's to judge.
      {"/mnt/hd/../x", true, "../x"},
      {"/mnt/hd/a/../../x", true, "a/../../x"},
      {"/mnt/hdx", false, ""},
      {"/mnt/hd2/x", false, ""},
      {"/mnt", false, ""},
      {"/mnt/", false, ""},
      {"/hd", false, ""},
      {"/mnt/x/hd", false, ""},
      {"mnt/hd/x", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string below = "untouched";
    EXPECT_EQ(vboard::names_disk(c.path, &below), c.disk);
    EXPECT_EQ(below, c.disk ? c.below : "untouched");
  }
  std::string below;
  EXPECT_FALSE(vboard::names_disk(nullptr, &below));
}

class Beneath : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vboard-beneath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }

  // A fresh disk (top/hd) beside a file that must stay out of reach.
  void plant() {
    std::error_code ec;
    std::filesystem::remove_all(top + "/hd", ec);
    std::filesystem::create_directories(top + "/hd/sub");
    std::ofstream(top + "/outside") << "precious";
    std::ofstream(top + "/hd/file") << "in";
    std::ofstream(top + "/hd/sub/file") << "in sub";
    const struct {
      std::string target, link;
    } links[] = {
        {top + "/outside", "abs"},      // absolute, out
        {"../outside", "up"},           // relative, out
        {"../sub/../../outside", "zig"},  // out after a step in
        {"../file", "sub/rel"},         // relative, in
        {"..", "sub/back"},             // a directory, in
        {"new", "dangling"},            // to a name not made yet, in
        {"../new-out", "dangling-up"},  // to a name not made yet, out
        {"loop", "loop"},
        {"/proc/self/root", "magic"},
    };
    for (const auto& l : links) ASSERT_EQ(symlink(l.target.c_str(), (top + "/hd/" + l.link).c_str()), 0) << l.link;
    root = open((top + "/hd").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
  }

  std::string top;
  int root = -1;
};

// The table each resolver must answer: the file a path leads to (below
// top), or the errno that refuses it.
TEST_F(Beneath, BothResolversKeepEveryPathInside) {
  const struct {
    const char* path;
    int flags;
    const char* leads_to;  // nullptr: refused
    int err;
  } cases[] = {
      {"file", O_RDONLY, "hd/file", 0},
      {"sub/file", O_RDONLY, "hd/sub/file", 0},
      {"sub/../file", O_RDONLY, "hd/file", 0},
      {"./sub//file", O_RDONLY, "hd/sub/file", 0},
      {"", O_RDONLY | O_DIRECTORY, "hd", 0},
      {".", O_RDONLY | O_DIRECTORY, "hd", 0},
      {"sub/", O_RDONLY | O_DIRECTORY, "hd/sub", 0},
      {"sub/..", O_RDONLY | O_DIRECTORY, "hd", 0},
      {"sub/rel", O_RDONLY, "hd/file", 0},
      {"sub/back/file", O_RDONLY, "hd/file", 0},
      {"abs", O_PATH | O_NOFOLLOW, "hd/abs", 0},
      {"dangling", O_WRONLY | O_CREAT, "hd/new", 0},
      {"made", O_WRONLY | O_CREAT | O_EXCL, "hd/made", 0},
      {"..", O_RDONLY | O_DIRECTORY, nullptr, EXDEV},
      {"../outside", O_RDONLY, nullptr, EXDEV},
      {"sub/../../outside", O_WRONLY | O_TRUNC, nullptr, EXDEV},
      {"sub/back/../outside", O_RDONLY, nullptr, EXDEV},
      {top.c_str(), O_RDONLY | O_DIRECTORY, nullptr, EXDEV},
      {"abs", O_WRONLY | O_TRUNC, nullptr, EXDEV},
      {"up", O_WRONLY | O_TRUNC, nullptr, EXDEV},
      {"zig", O_RDONLY, nullptr, EXDEV},
      {"magic/etc", O_RDONLY, nullptr, EXDEV},
      {"dangling-up", O_WRONLY | O_CREAT, nullptr, EXDEV},
      {"abs", O_WRONLY | O_CREAT | O_EXCL, nullptr, EEXIST},
      {"loop", O_RDONLY, nullptr, ELOOP},
      {"file/x", O_RDONLY, nullptr, ENOTDIR},
      {"missing", O_RDONLY, nullptr, ENOENT},
  };
  const struct {
    const char* name;
    int (*resolve)(int, const std::string&, int, mode_t);
  } resolvers[] = {{"openat2", vboard::open_beneath}, {"walk", vboard::walk_beneath}};
  for (const auto& r : resolvers) {
    SCOPED_TRACE(r.name);
    plant();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      const int fd = r.resolve(root, c.path, c.flags | O_CLOEXEC, 0644);
      if (!c.leads_to) {
        EXPECT_EQ(fd, -c.err);
        continue;
      }
      ASSERT_GE(fd, 0) << "errno " << -fd;
      struct stat got {}, want {};
      EXPECT_EQ(fstat(fd, &got), 0);
      ASSERT_EQ(lstat((top + "/" + c.leads_to).c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino);
      close(fd);
    }
    close(root);
    std::ifstream outside(top + "/outside");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "precious");
    EXPECT_FALSE(std::filesystem::exists(top + "/new-out"));
  }
}

// A relative path is on the disk when its directory is: the descriptor's,
// or the working directory, taken as the kernel has it (so through a link
// to the sandbox too), and only on a whole name (hd2 is not below hd).
TEST_F(Beneath, RelativePathsFollowTheirDirectory) {
  plant();
  std::filesystem::create_directories(top + "/hd2");
  ASSERT_EQ(symlink((top + "/hd").c_str(), (top + "/alias").c_str()), 0);
  const struct {
    const char* dir;
    const char* sandbox;
    bool disk;
    const char* below;
  } cases[] = {
      {"hd", "hd", true, "x"},
      {"hd/sub", "hd", true, "sub/x"},
      {"hd/sub", "alias", true, "sub/x"},
      {"alias/sub", "hd", true, "sub/x"},
      {"hd2", "hd", false, ""},
      {"", "hd", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " in " + c.sandbox);
    const int dirfd = open((top + "/" + c.dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    std::string below;
    EXPECT_EQ(vboard::on_disk(top + "/" + c.sandbox, dirfd, "x", &below), c.disk);
    EXPECT_EQ(below, c.below);
    close(dirfd);
  }
  close(root);
}

}  // namespace
