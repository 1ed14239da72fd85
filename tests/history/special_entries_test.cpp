// History entries that are not files: pipes, sockets and devices named like history
// files, and several files of one session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/history.h"

namespace vell {
namespace {

namespace fs = std::filesystem;

// Fills a history directory with entries of different kinds. The helpers take a bare file name and
// create the entry in dir_.
class SpecialEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a socket's path must fit in 108 bytes.
    dir_ = fs::temp_directory_path() / ("vell_hs_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ASSERT_TRUE(HistoryManager::create(dir_).ok());
  }
  void TearDown() override {
    // Closing a socket does not remove its name from the directory; the next line does that.
    for (int fd : sockets_) ::close(fd);
    fs::remove_all(dir_);
  }

  // The body is a complete conversation, so load() can succeed on it.
  void file(const std::string& name) {
    std::ofstream(dir_ / name) << R"({"id":"x","title":null,"summary":null,"messages":[],)"
                                  R"("created_at":"1","updated_at":"1"})";
  }

  // Opening a pipe for reading normally blocks until a writer comes, and no test here opens one
  // for writing.
  void fifo(const std::string& name) {
    ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0) << std::strerror(errno);
  }

  void socket(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Recorded before the checks below, so TearDown() closes the descriptor even if one of them
    // fails.
    sockets_.push_back(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / name).string();
    // Strictly less, which leaves room for the terminating null copied below.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind() is what creates the entry in the directory.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << std::strerror(errno);
  }

  void link(const std::string& name, const fs::path& target) {
    fs::create_symlink(target, dir_ / name);
  }

  fs::path dir_;
  std::vector<int> sockets_;
};

TEST_F(SpecialEntriesTest, PipesSocketsAndDevicesAreNeitherListedNorWaitedOn) {
  file("20240101_000000_file.json");
  fs::create_directory(dir_ / "20240101_000001_dir.json");
  fifo("20240101_000002_fifo.json");
  socket("20240101_000003_socket.json");
  link("20240101_000004_device.json", "/dev/null");
  // Links are judged by their target: this one is left out like the pipe itself, while the link to
  // a regular file is listed.
  link("20240101_000005_to-fifo.json", dir_ / "20240101_000002_fifo.json");
  link("20240101_000006_to-file.json", dir_ / "20240101_000000_file.json");
  auto m = std::move(HistoryManager::create(dir_)).value();

  auto listed = m.list();
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> titles;
  for (const auto& e : *listed) titles.push_back(e.title);
  // Newest first, by the numbers 6, 1 and 0 at the end of the timestamps.
  EXPECT_EQ(titles, (std::vector<std::string>{"to-file", "dir", "file"}));
  EXPECT_EQ(m.find("20240101_000002"), std::nullopt);

  // Loaded by path all the same (a name that changed kind after the listing): refused at
  // once, a pipe without a writer included.
  for (const char* name : {"20240101_000002_fifo.json", "20240101_000003_socket.json",
                           "20240101_000004_device.json", "20240101_000005_to-fifo.json"}) {
    // A load that waited for a writer would hang the test here.
    auto r = m.load(dir_ / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "Failed to read history file: not a regular file") << name;
  }
  // The other failures keep their texts.
  EXPECT_EQ(m.load(dir_ / "20240101_000001_dir.json").error(),
            "Failed to read history file: Is a directory");
  EXPECT_EQ(m.load(dir_ / "20240101_000009_gone.json").error(),
            "Failed to read history file: No such file or directory");
  EXPECT_TRUE(m.load(dir_ / "20240101_000006_to-file.json").ok());
}

TEST_F(SpecialEntriesTest, FindAllGivesEveryFileOfTheSessionInListedOrder) {
  file("20240101_000000_a.json");
  file("20240101_000000_b.json");
  file("20240102_000000_other.json");
  // Same session id, but a pipe, so find_all() must leave it out.
  fifo("20240101_000000_pipe.json");
  file("20240101_000000-c.json");  // any byte may stand after the id
  auto m = std::move(HistoryManager::create(dir_)).value();
  auto all = m.find_all("20240101_000000");
  std::vector<std::string> got;
  for (const auto& p : all) got.push_back(p.filename().string());
  // Equal timestamps keep the directory's order, which the test cannot predict, so the names are
  // sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"20240101_000000-c.json", "20240101_000000_a.json",
                                           "20240101_000000_b.json"}));
  ASSERT_FALSE(all.empty());
  // find() gives the first entry of find_all(), so the two agree on which file stands for the
  // session.
  EXPECT_EQ(all.front(), m.find("20240101_000000"));
  EXPECT_TRUE(m.find_all("20240103_000000").empty());
  // A listing that fails finds nothing.
  auto gone = std::move(HistoryManager::create(dir_ / "sub")).value();
  // Removed after create(), which has just made it, so that the listing itself fails.
  fs::remove(dir_ / "sub");
  EXPECT_TRUE(gone.find_all("20240101_000000").empty());
}

}  // namespace
}  // namespace vell
