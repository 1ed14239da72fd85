#include "app/dir_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

namespace fs = std::filesystem;

namespace {

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DirWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("walk-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    // Restore permissions so the tree can be removed.
    for (auto& p :
         fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied)) {
      std::error_code ec;
      if (p.is_directory(ec) && !p.is_symlink(ec))
        fs::permissions(p.path(), fs::perms::owner_all, ec);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void touch(const fs::path& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  std::vector<std::string> walk(std::size_t max_open = 10) {
    std::vector<std::string> seen;
    vell::walk_files(
        root_, [&](const fs::path& p) { seen.push_back(p.lexically_relative(root_).string()); },
        max_open);
    return seen;
  }
  // The files in depth-first pre-order: of two files, the first is the one whose
  // branch the file system lists first in the folder where their paths part.
  // That listing order is the file system's own (a hash on ext4, creation order
  // or its reverse on tmpfs), so it is read here; the walk must not sort.
  std::vector<std::string> in_walk_order(std::vector<std::string> files) {
    const auto position = [&](const fs::path& dir, const fs::path& name) {
      std::size_t at = 0;
      for (const auto& e : fs::directory_iterator(root_ / dir)) {
        if (e.path().filename() == name) return at;
        ++at;
      }
      ADD_FAILURE() << name << " not listed in " << dir;
      return at;
    };
    std::sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      const fs::path pa(a), pb(b);
      auto ia = pa.begin(), ib = pb.begin();
      fs::path dir;
      for (; *ia == *ib; ++ia, ++ib) dir /= *ia;
      return position(dir, *ia) < position(dir, *ib);
    });
    return files;
  }
  fs::path root_;
};

TEST_F(DirWalkTest, VisitsEveryRegularFileDepthFirst) {
  const std::vector<std::string> files = {"top.txt",           ".hidden",      "one/file.txt",
                                          "one/deep/leaf.txt", "two/file.txt", "two/deep/leaf.txt"};
  for (const std::string& file : files) touch(file);
  EXPECT_EQ(walk(), in_walk_order(files));
}

TEST_F(DirWalkTest, FollowsLinksButNeverLoops) {
  touch("real/file.txt");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  fs::create_directory_symlink(root_, root_ / "real/back_to_root");  // cycle
  fs::create_directory_symlink("..", root_ / "real/parent");         // cycle
  fs::create_symlink(root_ / "missing", root_ / "broken");
  fs::create_symlink(root_ / "real/file.txt", root_ / "file_link.txt");
  auto seen = walk();
  std::multiset<std::string> got(seen.begin(), seen.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"real/file.txt", "alias/file.txt", "file_link.txt"}));
}

TEST_F(DirWalkTest, UnreadableDirectoryIsSkippedSilently) {
  touch("open/a.txt");
  touch("closed/b.txt");
  fs::permissions(root_ / "closed", fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_EQ(walk(), std::vector<std::string>{"open/a.txt"});
    return;
  }
  // Root reads every directory: walk as an unprivileged user in a child.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(walk() == std::vector<std::string>{"open/a.txt"} ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DirWalkTest, HandleLimitKeepsTheOrder) {
  // A chain deeper than the handle limit, with two files and the next folder at
  // every level; z/ sits beside d0/.
  std::vector<std::string> files = {"z/last.txt"};
  fs::path rel;
  for (int depth = 0; depth < 14; ++depth) {
    rel /= "d" + std::to_string(depth);
    for (const char* name : {"f1.txt", "f2.txt"}) files.push_back((rel / name).string());
  }
  for (const std::string& file : files) touch(file);
  const auto want = in_walk_order(files);
  ASSERT_EQ(want.size(), 29u);
  for (std::size_t limit : {std::size_t{1000}, std::size_t{10}, std::size_t{1}})
    EXPECT_EQ(walk(limit), want) << limit;

  // The limit holds while the walk is deepest, and nothing stays open after.
  const std::size_t before = open_fds();
  for (std::size_t limit : {std::size_t{1}, std::size_t{10}}) {
    std::size_t most = 0;
    vell::walk_files(
        root_, [&](const fs::path&) { most = std::max(most, open_fds()); }, limit);
    // directory_iterator in open_fds holds one more descriptor while it counts.
    EXPECT_LE(most, before + limit) << limit;
    EXPECT_GT(most, before) << limit;
    EXPECT_EQ(open_fds(), before) << limit;
  }
}

TEST_F(DirWalkTest, VisitorThatThrowsLeavesNoHandleOpen) {
  fs::path rel;
  for (int depth = 0; depth < 5; ++depth) rel /= "d" + std::to_string(depth);
  touch(rel / "deep.txt");
  const std::size_t before = open_fds();
  EXPECT_THROW(vell::walk_files(root_, [](const fs::path&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(open_fds(), before);
}

TEST_F(DirWalkTest, FilesThatVanishDuringTheWalkAreSkipped) {
  for (int i = 0; i < 20; ++i) touch("f" + std::to_string(i) + ".txt");
  touch("sub/inner.txt");
  std::vector<fs::path> seen;
  vell::walk_files(root_, [&](const fs::path& p) {
    seen.push_back(p);
    if (seen.size() == 1) {  // everything else disappears after the first file
      for (int i = 0; i < 20; ++i) fs::remove(root_ / ("f" + std::to_string(i) + ".txt"));
      fs::remove_all(root_ / "sub");
    }
  });
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(DirWalkTest, RootThatIsNotADirectoryYieldsNothing) {
  touch("file.txt");
  std::vector<fs::path> seen;
  vell::walk_files(root_ / "file.txt", [&](const fs::path& p) { seen.push_back(p); });
  vell::walk_files(root_ / "nothing", [&](const fs::path& p) { seen.push_back(p); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
