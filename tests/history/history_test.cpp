/*
 * Checks how conversations are saved, listed, found and loaded as JSON files in one directory. The
 * file name carries the timestamp and title, so most tests compare exact names: what the listing
 * accepts, how save() builds a name, and when a later save reuses the file. Others force failures
 * and check that the error text is exact or has the right prefix and that the earlier file
 * survives. The fixture gives each test its own directory tree; date_time_prefix() is tested apart
 * from it.
 */
#include "core/history.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vell {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh history directory two levels below its own root, and helpers that look
// at the files without going through HistoryManager.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep tests that run at the same time from deleting each other's
    // files.
    root_ = fs::temp_directory_path() /
            ("vell_history_" + std::to_string(::getpid()) + "_" + info->name());
    // A crashed earlier run with the same process id may have left files here.
    fs::remove_all(root_);
    // Neither level exists yet, so create() has to make the missing parents as well.
    dir_ = root_ / "a" / "history";
    auto m = HistoryManager::create(dir_);
    ASSERT_TRUE(m.ok()) << m.error();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Takes the value unchecked, as SetUp() has already shown that create() works on dir_. It makes
  // the directory again if a test has removed it.
  HistoryManager manager() { return std::move(HistoryManager::create(dir_)).value(); }

  // Writes the bytes directly, which allows names and bodies that save() would not produce.
  void touch(const std::string& name, const std::string& body = "{}") {
    std::ofstream(dir_ / name, std::ios::binary) << body;
  }

  // A file that cannot be opened reads as an empty string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::set<std::string> names() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  // The times are fixed, so a saved body can be compared byte for byte.
  static Conversation conversation(std::string id, std::optional<std::string> title) {
    Conversation c;
    c.id = std::move(id);
    c.title = std::move(title);
    c.messages = {{"user", "こんにちは", "1710495000"}};
    c.created_at = "1710495000";
    c.updated_at = "1710495000";
    return c;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(HistoryTest, CreateMakesTheDirectoryAndRefusesAFile) {
  EXPECT_TRUE(fs::is_directory(dir_));
  auto again = HistoryManager::create(dir_);
  ASSERT_TRUE(again.ok());
  auto listed = again->list();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  touch("file");
  // The path leads through a regular file, so no directory can be made there.
  auto bad = HistoryManager::create(dir_ / "file" / "sub");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix; the system's own text after it is left open.
  EXPECT_EQ(bad.error().rfind("Failed to create history dir: ", 0), 0u) << bad.error();
}

// A listed name has 15 bytes of timestamp, one separator byte, a nonempty title and ".json" in
// lower case. The entry may also be a directory.
TEST_F(HistoryTest, ListsOnlyFittingNamesNewestFirst) {
  touch("20240101_000000_January.json");
  touch("20240315_093000_Trip plan.json");
  touch("20240201_000000_February.json");
  fs::create_directory(dir_ / "20230101_000000_a folder.json");
  // Two of these names have an é across a cut: in the first it fills bytes 14 and 15, in the
  // second bytes 15 and 16, so byte 15 or 16 is not the start of a character. The name with \xff
  // is not UTF-8 at all.
  for (const char* skipped :
       {"20240315_093000_.json", "notes.json", "20240315_093000_a.JSON",
        "20240315_093000_a.json.bak", ".json", "20240315_093000_a", "20240315_09300é_x.json",
        "20240315_093000é.json", "20240315_093000_\xff.json", ".history-abc123"}) {
    touch(skipped);
  }
  touch("202403150930é__x.json");  // bytes 15 and 16 begin characters: listed

  auto listed = manager().list();
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> got;
  for (const HistoryEntry& e : *listed) got.push_back(e.session_id + "|" + e.title);
  // Timestamps sort as descending bytes. At byte 8 '_' is greater than '0', so 20240315_093000
  // comes before 202403150930é_.
  EXPECT_EQ(got, (std::vector<std::string>{"20240315_093000|Trip plan", "202403150930é_|x",
                                           "20240201_000000|February", "20240101_000000|January",
                                           "20230101_000000|a folder"}))
      << "got " << got.size();
  const HistoryEntry& trip = (*listed)[0];
  EXPECT_EQ(trip.path, dir_ / "20240315_093000_Trip plan.json");
  EXPECT_EQ(trip.timestamp, "20240315_093000");
}

TEST_F(HistoryTest, EqualTimestampsKeepTheDirectoryOrder) {
  for (int i = 0; i < 8; ++i) touch("20240101_000000_t" + std::to_string(i) + ".json");
  touch("20250101_000000_newest.json");
  // The directory's own order, which need not be alphabetical, is what equal timestamps must keep.
  std::vector<fs::path> raw;
  for (auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("20240101", 0) == 0) raw.push_back(e.path());
  auto listed = manager().list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 9u);
  EXPECT_EQ((*listed)[0].title, "newest");
  // Shifted by one because the newest entry comes first.
  for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_EQ((*listed)[i + 1].path, raw[i]);
}

TEST_F(HistoryTest, ListAndFindOnAVanishedDirectory) {
  // Must be made before the directory goes, since create() would bring it back.
  HistoryManager m = manager();
  fs::remove_all(dir_);
  auto listed = m.list();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Failed to read history dir: No such file or directory");
  EXPECT_FALSE(m.find("20240315_093000").has_value());
  // save() does not recreate the directory but reports the failed write.
  auto saved = m.save(conversation("20240315_093000", "t"));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().rfind("Failed to write history file: ", 0), 0u) << saved.error();
}

TEST_F(HistoryTest, SaveNamesTheFileFromIdAndTitle) {
  HistoryManager m = manager();
  const std::string sixty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  struct Case {
    std::string id;
    std::optional<std::string> title;
    std::string name;
  };
  // Separators, reserved characters and control characters become '_'. The title is cut to 50
  // characters, not bytes: é plus 49 e's stays whole at 51 bytes. A trim follows the cut, so 49
  // a's and a blank lose the blank. Trimming also covers the ideographic and no-break spaces. Each
  // case has its own id, because a second save under a known id would reuse the first file.
  const std::vector<Case> cases = {
      {"20240315_093000", "A/B: C?", "20240315_093000_A_B_ C_.json"},
      {"20240315_093001", std::nullopt, "20240315_093001_untitled.json"},
      {"20240315_093002", sixty, "20240315_093002_" + sixty.substr(0, 50) + ".json"},
      {"20240315_093003", "  x  ", "20240315_093003_x.json"},
      {"20240315_093004", "\u3000日本語 \"*<>|\\\t\x7f\u0085.txt \u00a0",
       "20240315_093004_日本語 _________.txt.json"},
      {"20240315_093005", std::string(49, 'a') + " bcd",
       "20240315_093005_" + std::string(49, 'a') + ".json"},
      {"20240315_093006", "é" + std::string(60, 'e'),
       "20240315_093006_é" + std::string(49, 'e') + ".json"},
      {"20240315_093007x", "t", "20240315_093007x_t.json"},
  };
  for (const Case& c : cases) {
    auto path = m.save(conversation(c.id, c.title));
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir_ / c.name);
    EXPECT_TRUE(fs::exists(dir_ / c.name)) << c.name;
  }
  // The listing reads only the first 15 bytes of a longer id.
  EXPECT_FALSE(m.find("20240315_093007x").has_value());
  EXPECT_EQ(m.find("20240315_093007"), dir_ / "20240315_093007x_t.json");
}

// The name comes from the first title and stays: save() finds the file by id and rewrites it, so a
// changed title shows up in the body only.
TEST_F(HistoryTest, LaterSavesRewriteTheFoundFile) {
  HistoryManager m = manager();
  Conversation c = conversation("20240315_093000", "A/B: C?");
  ASSERT_TRUE(m.save(c).ok());
  c.title = "Something else";
  c.add_message({"assistant", "second", "1710495009"});
  auto again = m.save(c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, dir_ / "20240315_093000_A_B_ C_.json");
  EXPECT_EQ(names(), (std::set<std::string>{"20240315_093000_A_B_ C_.json"}));
  auto back = m.load(*again);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
}

TEST_F(HistoryTest, EmptyTitleNamesAFileTheListingCannotSee) {
  HistoryManager m = manager();
  // Both titles trim to nothing. The first file is invisible to find(), so the second save builds
  // the name anew and arrives at the same one.
  for (const char* title : {"", " \u3000 "}) {
    auto path = m.save(conversation("20240315_093000", title));
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, dir_ / "20240315_093000_.json");
  }
  EXPECT_EQ(names().size(), 1u);
  EXPECT_TRUE(m.list()->empty());
  EXPECT_FALSE(m.find("20240315_093000").has_value());
}

TEST_F(HistoryTest, IdWithoutDateTimeFormUsesTheUtcClock) {
  HistoryManager m = manager();
  // In turn: too short, underscore one place early, hyphen for underscore, a letter among the
  // digits, and empty.
  for (const char* id : {"abc", "2024031_0930000", "20240315-093000", "20240315_09300a", ""}) {
    // The clock may tick during the save, so the name is held between two readings. Comparing
    // strings works because the fields have fixed width and run from year to second.
    std::string before = date_time_prefix(std::chrono::system_clock::now());
    auto path = m.save(conversation(id, "t"));
    std::string after = date_time_prefix(std::chrono::system_clock::now());
    ASSERT_TRUE(path.ok()) << path.error();
    std::string name = path->filename().string();
    ASSERT_TRUE(std::regex_match(name, std::regex(R"(\d{8}_\d{6}_t\.json)"))) << name;
    EXPECT_GE(name.substr(0, 15), before);
    EXPECT_LE(name.substr(0, 15), after);
    EXPECT_FALSE(m.find(id).has_value());
  }
}

TEST_F(HistoryTest, IdCannotPlaceTheFileOutsideTheDirectory) {
  HistoryManager m = manager();
  // The first 15 bytes have the right form, so the id itself goes into the name. Slashes,
  // backslashes and the newline become '_', which leaves ".." as harmless text inside one file
  // name.
  for (const char* id :
       {"20240315_093000/../../../evil", "20240315_093000/x", "20240315_093000\\..\n"}) {
    auto path = m.save(conversation(id, "../t"));
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path->parent_path(), dir_) << *path;
    EXPECT_TRUE(fs::is_regular_file(*path));
  }
  EXPECT_EQ(names(), (std::set<std::string>{"20240315_093000_.._.._.._evil_.._t.json",
                                            "20240315_093000_x_.._t.json",
                                            "20240315_093000_..__.._t.json"}));
  // Taken literally, the first id would climb from dir_ to root_, so the walk starts there to
  // catch a file that got out.
  for (auto& e : fs::recursive_directory_iterator(root_))
    EXPECT_TRUE(e.path().parent_path() == dir_ || e.path() == dir_ || e.path() == root_ / "a")
        << e.path();
}

TEST_F(HistoryTest, FileBodyIsTheIndentedJson) {
  HistoryManager m = manager();
  Conversation c = conversation("20240315_093000", "旅行");
  auto path = m.save(c);
  ASSERT_TRUE(path.ok());
  // Fixes the key order, two-space indent, null for a missing summary, unescaped UTF-8 and no
  // newline at the end.
  EXPECT_EQ(read(*path),
            "{\n"
            "  \"id\": \"20240315_093000\",\n"
            "  \"title\": \"旅行\",\n"
            "  \"summary\": null,\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"こんにちは\",\n"
            "      \"created_at\": \"1710495000\"\n"
            "    }\n"
            "  ],\n"
            "  \"created_at\": \"1710495000\",\n"
            "  \"updated_at\": \"1710495000\"\n"
            "}");
  Conversation empty = Conversation::create("20240315_093001");
  auto p2 = m.save(empty);
  ASSERT_TRUE(p2.ok());
  // An empty list stays on one line.
  EXPECT_NE(read(*p2).find("  \"messages\": [],\n"), std::string::npos);
}

TEST_F(HistoryTest, UnserializableConversationWritesNothing) {
  HistoryManager m = manager();
  Conversation c = conversation("20240315_093000", "t");
  ASSERT_TRUE(m.save(c).ok());
  const std::string before = read(dir_ / "20240315_093000_t.json");
  // \xC3 opens a two-byte character, but '(' cannot continue it, so the text is not valid UTF-8.
  c.messages[0].content = "\xC3(";
  auto r = m.save(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to serialize conversation: ", 0), 0u) << r.error();
  // Serializing fails before the file is touched, so the old body is intact.
  EXPECT_EQ(read(dir_ / "20240315_093000_t.json"), before);
  EXPECT_EQ(names().size(), 1u);
}

TEST_F(HistoryTest, FailedWriteKeepsThePreviousContent) {
  HistoryManager m = manager();
  Conversation c = conversation("20240315_093000", "t");
  auto path = m.save(c);
  ASSERT_TRUE(path.ok());
  const std::string before = read(*path);
  // 65536 bytes of content, far beyond the 4096-byte limit set below.
  c.messages.push_back({"assistant", std::string(1 << 16, 'x'), "1"});

  // A file-size limit makes the write fail half-way, whoever runs the test.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit returns an error instead of ending the process.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Lowers the soft limit only, which an unprivileged process may raise again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked after the restore: an assertion that returned here would leave the limit
  // in force for the rest of the process.
  auto r = m.save(c);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to write history file: File too large");
  EXPECT_EQ(read(*path), before);
  // No partial or temporary file stays behind.
  EXPECT_EQ(names(), (std::set<std::string>{"20240315_093000_t.json"}));
  // The next save succeeds and rewrites the file whole.
  ASSERT_TRUE(m.save(c).ok());
  EXPECT_EQ(*m.load(*path), c);
}

TEST_F(HistoryTest, LoadReportsBadFilesWithoutStoppingTheListing) {
  HistoryManager m = manager();
  const std::string good =
      R"({"id":"x","title":null,"summary":null,"messages":[],"created_at":"1","updated_at":"2"})";
  struct Case {
    std::string name, body, error;
  };
  // Positions count from 1, and an early end is reported one column past the last character: 50
  // bytes give column 51. Invalid UTF-8 is a read error, not a parse error, and a byte order mark
  // is not skipped.
  const std::vector<Case> cases = {
      {"20240101_000000_broken.json", "{\n  \"id\": ",
       "Failed to parse history file: EOF while parsing a value at line 2 column 9"},
      {"20240101_000001_cut.json", good.substr(0, 50),
       "Failed to parse history file: EOF while parsing a value at line 1 column 51"},
      {"20240101_000002_types.json", R"({"id":7})",
       "Failed to parse history file: invalid type: integer `7`, expected a string at line 1 "
       "column 7"},
      {"20240101_000003_extra.json", good + "\n{}",
       "Failed to parse history file: trailing characters at line 2 column 1"},
      {"20240101_000004_latin1.json", "{\"id\":\"caf\xe9\"}",
       "Failed to read history file: stream did not contain valid UTF-8"},
      {"20240101_000005_bom.json", "\xEF\xBB\xBF" + good,
       "Failed to parse history file: expected value at line 1 column 1"},
      {"20240101_000006_empty.json", "",
       "Failed to parse history file: EOF while parsing a value at line 1 column 1"},
  };
  for (const Case& c : cases) touch(c.name, c.body);
  fs::create_directory(dir_ / "20240101_000007_dir.json");
  auto listed = m.list();
  ASSERT_TRUE(listed.ok());
  // Bad bodies do not remove entries: seven files and the directory make eight.
  EXPECT_EQ(listed->size(), cases.size() + 1);
  for (const Case& c : cases) {
    auto r = m.load(dir_ / c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto dir = m.load(dir_ / "20240101_000007_dir.json");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Failed to read history file: Is a directory");
  auto missing = m.load(dir_ / "nope.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to read history file: No such file or directory");

  // The id inside is not compared with the name.
  touch("20240101_000008_ok.json", good);
  auto ok = m.load(*m.find("20240101_000008"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->id, "x");
}

TEST(DateTimePrefix, CivilDatesInUtc) {
  using namespace std::chrono;
  auto at = [](long long s) { return system_clock::time_point(seconds(s)); };
  EXPECT_EQ(date_time_prefix(at(0)), "19700101_000000");
  // Times before 1970 are held at the epoch, even one millisecond before it.
  EXPECT_EQ(date_time_prefix(at(-1)), "19700101_000000");
  EXPECT_EQ(date_time_prefix(at(-86400 * 400)), "19700101_000000");
  EXPECT_EQ(date_time_prefix(system_clock::time_point{} - milliseconds(1)), "19700101_000000");
  EXPECT_EQ(date_time_prefix(at(1000000000)), "20010909_014640");
  EXPECT_EQ(date_time_prefix(at(1710495000)), "20240315_093000");
  EXPECT_EQ(date_time_prefix(at(1709210096)), "20240229_123456");
  // 2000 is divisible by 400 and has a 29 February.
  EXPECT_EQ(date_time_prefix(at(951868800 - 1)), "20000229_235959");
  EXPECT_EQ(date_time_prefix(at(951868800)), "20000301_000000");
  EXPECT_EQ(date_time_prefix(at(4107628799)), "21000301_235959");
  // 2100 is no leap year: one day before 1 March is 28 February.
  EXPECT_EQ(date_time_prefix(at(4107628799 - 86400)), "21000228_235959");
  EXPECT_EQ(date_time_prefix(at(946684799)), "19991231_235959");
}

}  // namespace
}  // namespace vell
