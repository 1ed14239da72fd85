// The ingest's write loop in slices: the lock is free between them, the other
// commands see the run grow, and the order and ids stay those of one loop.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/commands.h"

namespace fs = std::filesystem;
using vell::Json;

namespace {

const fs::path kModel = fs::path(VELL_TEST_DATA) / "models" / "tiny-bert";

class IngestSlicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("slices-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // 920 characters: five chunks of 200 overlapping by 20.
    std::string text;
    for (int i = 0; i < 920; ++i) text += static_cast<char>('a' + i % 26);
    std::ofstream(long_file()) << text;
    std::ofstream(short_file()) << "Some words.\n";
    auto config = vell::parse_config(
        "[vell]\ndb_path = \"" + db().string() +
        "\"\nchunk_size = 200\nchunk_overlap = 20\ntop_k = 3\nscore_threshold = -1.0\n"
        "[embedder]\nmodel_type = \"bert\"\nonnx_path = \"" +
        (kModel / "model.onnx").string() + "\"\ntokenizer_path = \"" +
        (kModel / "tokenizer.json").string() +
        "\"\ndoc_prefix = \"\"\nquery_prefix = \"\"\nembed_batch_size = 4\n"
        "[llm]\nbase_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m\"\napi_key = \"k\"\n"
        "[conversation]\nmax_history_turns = 10\nsummary_keep_recent = 2\n"
        "auto_save_summary = false\nsummary_dir = \"summaries\"\nhistory_dir = \"" +
        (dir_ / "history").string() + "\"\n");
    ASSERT_TRUE(config) << config.error();
    auto state = vell::AppState::create(std::move(config).value());
    ASSERT_TRUE(state) << state.error();
    state_ = std::move(state).value();
  }
  void TearDown() override {
    state_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path db() const { return dir_ / "chunks.db"; }
  fs::path long_file() const { return dir_ / "long.txt"; }
  fs::path short_file() const { return dir_ / "short.txt"; }

  vell::Result<Json> ingest(const fs::path& file, const vell::IngestSlices& slices = {}) {
    return vell::ingest_command(*state_, file.string(), std::nullopt, slices);
  }

  std::uint64_t stats_total() {
    return vell::index_stats(*state_)["total_chunks"].get<std::uint64_t>();
  }

  // (id, file name, chunk index) of every chunk in memory, and the same read
  // back from the file by a fresh store.
  using Ids = std::vector<std::tuple<std::int64_t, std::string, std::int64_t>>;
  static Ids ids_of(const std::vector<vell::Chunk>& chunks) {
    Ids out;
    for (const vell::Chunk& c : chunks)
      out.emplace_back(c.id, fs::path(c.file_path).filename().string(), c.chunk_index);
    return out;
  }
  Ids ids_in_file() const {
    auto reopened = vell::Store::open(db().string(), state_->config.vell);
    if (!reopened) {
      ADD_FAILURE() << reopened.error();
      return {};
    }
    EXPECT_EQ(reopened->vectors.size(), reopened->chunks.size());
    return ids_of(reopened->chunks);
  }

  fs::path dir_;
  std::unique_ptr<vell::AppState> state_;
};

const char* const kLongSummary = R"({"total_chunks":5,"files_processed":1})";

TEST_F(IngestSlicesTest, CommandsGetTheLockBetweenSlicesAndSeeThePartialRun) {
  struct Case {
    const char* name;
    std::size_t max_chunks;
    std::chrono::milliseconds max_time;
    std::vector<std::uint64_t> seen;  // index_stats between the slices
  } cases[] = {
      {"by count", 2, std::chrono::hours(1), {3, 5}},
      {"by time", 256, std::chrono::milliseconds(0), {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(vell::reset_index(*state_));
    // One chunk already there: the run numbers from the store's count.
    ASSERT_EQ(ingest(short_file())->dump(), R"({"total_chunks":1,"files_processed":1})");
    std::vector<std::uint64_t> seen;
    vell::IngestSlices slices{c.max_chunks, c.max_time, [&] {
                                const bool free = state_->mutex.try_lock();
                                EXPECT_TRUE(free) << c.name << ": the lock is held";
                                if (!free) return;
                                state_->mutex.unlock();
                                seen.push_back(stats_total());
                              }};
    auto result = ingest(long_file(), slices);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->dump(), kLongSummary) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
    const Ids want = {{0, "short.txt", 0}, {1, "long.txt", 0}, {2, "long.txt", 1},
                      {3, "long.txt", 2},  {4, "long.txt", 3}, {5, "long.txt", 4}};
    EXPECT_EQ(ids_of(state_->store.chunks), want) << c.name;
    EXPECT_EQ(ids_in_file(), want) << c.name;
  }
}

TEST_F(IngestSlicesTest, ResetBetweenSlicesLeavesTheIndexAsAResetAfterTheRun) {
  bool reset = false;
  vell::IngestSlices slices{2, std::chrono::hours(1), [&] {
                              if (reset) return;
                              reset = true;
                              EXPECT_TRUE(vell::reset_index(*state_));
                            }};
  auto result = ingest(long_file(), slices);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->dump(), kLongSummary);
  // Neither the cleared slice nor the rest of the run is left behind.
  EXPECT_EQ(stats_total(), 0u);
  EXPECT_EQ(ids_in_file(), Ids{});
  // The next run numbers from 0 again.
  ASSERT_EQ(ingest(short_file())->dump(), R"({"total_chunks":1,"files_processed":1})");
  EXPECT_EQ(ids_in_file(), (Ids{{0, "short.txt", 0}}));
}

TEST_F(IngestSlicesTest, RunStartedDuringAnotherRunsWritesWritesAfterItsLastSlice) {
  // 100 chunks, one per slice, paced so that the second run (its model load,
  // its embedding) reaches its writes while the first still writes.
  std::string text;
  for (int i = 0; i < 18020; ++i) text += static_cast<char>('a' + i % 26);
  std::ofstream(dir_ / "big.txt") << text;
  std::thread second;
  vell::Result<Json> second_result = vell::fail("not run");
  vell::IngestSlices slices{1, std::chrono::hours(1), [&] {
                              if (!second.joinable())
                                second = std::thread([&] { second_result = ingest(short_file()); });
                              std::this_thread::sleep_for(std::chrono::milliseconds(2));
                            }};
  auto first = ingest(dir_ / "big.txt", slices);
  second.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"total_chunks":100,"files_processed":1})");
  ASSERT_TRUE(second_result) << second_result.error();
  Ids want;
  for (std::int64_t i = 0; i < 100; ++i) want.emplace_back(i, "big.txt", i);
  want.emplace_back(100, "short.txt", 0);
  EXPECT_EQ(ids_of(state_->store.chunks), want);
  EXPECT_EQ(ids_in_file(), want);
}

TEST_F(IngestSlicesTest, WriteFailureInALaterSliceKeepsTheSlicesBefore) {
  ASSERT_EQ(stats_total(), 0u);  // the store has made its tables
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &conn), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(conn,
                         "CREATE TRIGGER refuse BEFORE INSERT ON chunks WHEN NEW.id = 3 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(conn);
  int between = 0;
  auto result = ingest(long_file(), {2, std::chrono::hours(1), [&] { ++between; }});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to insert chunk: refused");
  EXPECT_EQ(between, 1);
  const Ids want = {{0, "long.txt", 0}, {1, "long.txt", 1}, {2, "long.txt", 2}};
  EXPECT_EQ(ids_of(state_->store.chunks), want);
  EXPECT_EQ(ids_in_file(), want);
  // The lock was released on the way out.
  ASSERT_TRUE(state_->mutex.try_lock());
  state_->mutex.unlock();
}

// Another connection holds the database from the second slice on: the run
// lets the lock go while it waits, and goes on once the database is free or
// fails with the store's text after the store's whole busy timeout.
TEST_F(IngestSlicesTest, DatabaseHeldElsewhereMidRunIsWaitedForWithTheLockFree) {
  struct Case {
    const char* name;
    bool release;  // at the second call between slices
    const char* result;
    std::vector<std::uint64_t> seen;  // index_stats at the first three calls between slices
  } cases[] = {
      {"released", true, kLongSummary, {2, 2, 4}},
      {"held", false, "Failed to insert chunk: database is locked", {2, 2, 2}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(vell::reset_index(*state_));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
    bool held = false;
    std::vector<std::uint64_t> seen;
    vell::IngestSlices slices{
        2, std::chrono::hours(1), [&] {
          const bool free = state_->mutex.try_lock();
          EXPECT_TRUE(free) << c.name << ": the lock is held";
          if (!free) return;
          state_->mutex.unlock();
          if (seen.size() < 3) seen.push_back(stats_total());
          if (!held) {
            held = true;
            EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
          } else if (c.release && seen.size() == 2) {
            EXPECT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
          }
        }};
    auto result = ingest(long_file(), slices);
    sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(result ? result->dump() : result.error(), c.result) << c.name;
    EXPECT_EQ(seen, c.seen) << c.name;
    EXPECT_EQ(stats_total(), c.release ? 5u : 2u) << c.name;
    EXPECT_EQ(ids_in_file().size(), c.release ? 5u : 2u) << c.name;
  }
}

// The application ending stops a run at its next slice (or before its writes): the
// slices written stay whole, each chunk with its vector, and the lock is free.
TEST_F(IngestSlicesTest, AStopEndsTheRunAtASliceBoundaryWithTheIndexSound) {
  struct Case {
    const char* name;
    bool stop_first;      // before the run starts
    std::size_t written;  // chunks in the index afterwards
  } cases[] = {{"before the writes", true, 0}, {"between two slices", false, 2}};
  for (const Case& c : cases) {
    ASSERT_TRUE(vell::reset_index(*state_));
    std::stop_source stop;
    if (c.stop_first) stop.request_stop();
    vell::IngestSlices slices{2, std::chrono::hours(1), [&] { stop.request_stop(); }};
    auto result =
        vell::ingest_command(*state_, long_file().string(), std::nullopt, slices, stop.get_token());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "Ingest stopped: the application is ending") << c.name;
    EXPECT_EQ(stats_total(), c.written) << c.name;
    EXPECT_EQ(ids_in_file().size(), c.written) << c.name;
    ASSERT_TRUE(state_->mutex.try_lock()) << c.name;
    state_->mutex.unlock();
  }
}

// The reset runs on the main thread: a database that another connection holds
// makes it fail with the store's text, the index as it was.
TEST_F(IngestSlicesTest, ResetOnADatabaseHeldElsewhereFailsAndKeepsTheIndex) {
  ASSERT_EQ(ingest(short_file())->dump(), R"({"total_chunks":1,"files_processed":1})");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  auto reset = vell::reset_index(*state_);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "Failed to clear DB: database is locked");
  EXPECT_EQ(stats_total(), 1u);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(ids_in_file(), (Ids{{0, "short.txt", 0}}));
  // Once free, the reset goes through.
  EXPECT_TRUE(vell::reset_index(*state_));
  EXPECT_EQ(stats_total(), 0u);
}

}  // namespace
