// End to end: the real command driver with the real embedder on the test
// models, a real chunk database, real files of every kind and the local chat
// server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "driver_process.h"
#include "tests/support/chat_server.h"

namespace fs = std::filesystem;
using vell::testing::ChatServer;
using vell::testing::DriverProcess;
using vell::testing::Json;
using vell::testing::RecordedRequest;
using vell::testing::Reply;

namespace {

// VELL_TEST_DATA is a preprocessor definition that the build has to supply. The fixtures below it
// are shared by the tests, so a test that changes or removes a file works on a copy in its own
// folder.
const fs::path kData = VELL_TEST_DATA;
const fs::path kModel = kData / "models" / "tiny-bert";

// Binary mode keeps the bytes as they are on disk, so the result can be compared exactly. A file
// that cannot be opened gives an empty string and no failure here; the caller's comparison or JSON
// parse then fails instead.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs SQL on a database file beside the driver's own connection.
void exec_sql(const fs::path& db, const std::string& sql) {
  // SQLite usually sets the handle even when the open fails, which is why the error branch can
  // still ask it for a message and has to close it.
  sqlite3* conn = nullptr;
  // Without the CREATE flag a wrong path is an error. With it, SQLite would make a new empty
  // database and the statements would run where the driver never looks.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return;
  }
  // SQLite allocates the message and the caller frees it with sqlite3_free, which accepts null, so
  // success needs no branch of its own. The same holds for the null check in the streamed text: on
  // success there is no message to print.
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(conn);
}

// One line of the join between chunks and embeddings. Only whether the page is NULL is kept, not
// its value, because the text files that the tests store have no page.
struct Row {
  std::int64_t id = 0;
  std::string source_type, file_path;
  bool page_null = false;
  std::int64_t chunk_index = 0;
  std::string content;
  std::vector<float> vector;  // empty when the row has none
};

// Every row of the chunk table by id, with its vector when it has one.
std::vector<Row> chunk_rows(const fs::path& db) {
  std::vector<Row> rows;
  sqlite3* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // The statement is prepared only if the open succeeded. Either failure leaves stmt null, so the
  // error branch has just the connection to close. The LEFT JOIN keeps a chunk that has no
  // embedding; an inner join would hide exactly the row that the write-failure test leaves behind.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(conn,
                         "SELECT c.id, c.source_type, c.file_path, c.page IS NULL, c.chunk_index, "
                         "c.content, e.vector FROM chunks c "
                         "LEFT JOIN embeddings e ON e.chunk_id = c.id ORDER BY c.id",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << db << ": " << sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return rows;
  }
  // The pointer from sqlite3_column_text lives only until the next step or finalize, so the text
  // is copied at once. A NULL column becomes an empty string, because building a std::string from
  // a null pointer is undefined.
  auto text = [&](int col) {
    const auto* p = sqlite3_column_text(stmt, col);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row r;
    r.id = sqlite3_column_int64(stmt, 0);
    r.source_type = text(1);
    r.file_path = text(2);
    r.page_null = sqlite3_column_int(stmt, 3) != 0;
    r.chunk_index = sqlite3_column_int64(stmt, 4);
    r.content = text(5);
    // The blob is a plain array of floats. 64 bytes with a 4-byte float give 16 elements, the
    // length the tiny test model produces. For a missing embedding SQLite reports 0 bytes, which
    // leaves the vector empty.
    r.vector.resize(static_cast<std::size_t>(sqlite3_column_bytes(stmt, 6)) / sizeof(float));
    // A NULL column has a null blob pointer, and memcpy must not be given null even for zero
    // bytes. Copying also avoids reading the blob through a float pointer, for which its alignment
    // is not guaranteed.
    if (!r.vector.empty())
      std::memcpy(r.vector.data(), sqlite3_column_blob(stmt, 6), r.vector.size() * sizeof(float));
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return rows;
}

// The number of rows of the chunk table and of the vector table.
std::pair<std::int64_t, std::int64_t> table_counts(const fs::path& db) {
  // Minus one cannot be a count, so a failed read never looks like the {0, 0} of an emptied index.
  std::pair<std::int64_t, std::int64_t> counts{-1, -1};
  sqlite3* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  // Both counts come from a single statement, so they describe the same state of the database even
  // though the driver holds a connection of its own.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(conn,
                         "SELECT (SELECT count(*) FROM chunks), (SELECT count(*) FROM embeddings)",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << db << ": " << sqlite3_errmsg(conn);
  } else if (sqlite3_step(stmt) == SQLITE_ROW) {
    counts = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  }
  // Finalize and close both accept null, so the failure path and the normal path share this
  // cleanup. The statement goes first, since sqlite3_close refuses a connection that still has
  // one.
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return counts;
}

// Keeps the order of the rows, which is ascending by id when they come from chunk_rows. Comparing
// the result with a written list therefore checks for gaps and duplicates together.
std::vector<std::int64_t> ids_of(const std::vector<Row>& rows) {
  std::vector<std::int64_t> ids;
  for (const Row& r : rows) ids.push_back(r.id);
  return ids;
}

// The test model's vector of a text embedded as it is.
std::vector<float> reference_vector(const std::string& text) {
  // The file holds parallel arrays: the text at index i belongs to the vector at index i under the
  // model's name. The match is exact, so a changed space or comma in a test text finds nothing.
  const auto ref = Json::parse(read_all(kData / "models" / "reference.json"));
  const Json& texts = ref["texts"];
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return ref["vectors"]["tiny-bert"][i].get<std::vector<float>>();
  // This failure does not end the test. The empty vector returned after it differs in length from
  // a stored one, so the caller's length check stops there before any element is read.
  ADD_FAILURE() << "no reference vector for " << text;
  return {};
}

// What a command without a result value answers, once call() has taken the id off. Comparing the
// whole object also rules out extra keys.
const Json kOkNull = Json::parse(R"({"ok":null})");

// Gives each test its own folder, chat server and driver process. A test usually prepares files,
// calls write_config, then start, exchanges lines through call and ends with finish. The order
// matters because the driver takes its configuration path and the server address at start, and
// because finish treats every answer still unread as a surplus one.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folder.
    dir_ = fs::temp_directory_path() /
           ("driver-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so whatever an earlier run left under the same name is
    // cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Lower bound for the message times that expect_messages checks. It is taken before any driver
    // runs, in whole seconds like the times themselves.
    started_ = std::time(nullptr);
    // Installed before a driver exists, so the first request already finds a handler. Tests that
    // need errors or pauses replace it later and may still pass requests on to answer().
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }
  void TearDown() override {
    // The error_code overloads keep a cleanup problem from throwing out of TearDown. The folder's
    // permissions are opened first because entries cannot be removed from a folder that is closed
    // to its owner.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  // Streams "Hello", ", ", "world" for answers; titles and summaries are plain.
  virtual Reply answer(const RecordedRequest& r) {
    // The stream test has to come first. A streamed question carries earlier messages and
    // retrieved text, which could contain the words looked for below and would then get a title or
    // summary reply. The match is on exact bytes, so it needs the request written without a space
    // after the colon.
    if (r.body.find("\"stream\":true") != std::string::npos)
      return vell::testing::stream_reply({"Hello", ", ", "world"});
    // The title and summary requests are recognised by Japanese words in their prompts. If a
    // prompt's wording changes, the request falls through to "plain answer" and the tests that
    // expect these titles or summaries fail.
    if (r.body.find("会話タイトル") != std::string::npos)
      return vell::testing::completion_reply("テスト");
    if (r.body.find("要約") != std::string::npos)
      return vell::testing::completion_reply("short summary");
    return vell::testing::completion_reply("plain answer");
  }

  // Under root, hands the test folder to an unprivileged user for the driver to run
  // as, since root reads and moves anything; otherwise nothing.
  void hand_to_unprivileged_user(std::optional<unsigned>& user) {
    // For other users the optional stays empty, and start() then runs the driver as the current
    // user.
    if (geteuid() != 0) return;
    user = 65534;
    ASSERT_EQ(chown(dir_.c_str(), *user, *user), 0);
    // Only what exists at this moment changes hands, so the configuration and input files must be
    // written before the call. lchown changes a link itself and not its target, which may lie
    // outside the test folder.
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      ASSERT_EQ(lchown(e.path().c_str(), *user, *user), 0) << e.path();
  }

  // Writes the settings that the expected numbers in the tests are built on. Chunks of 200 with an
  // overlap of 20 begin every 180 characters, and a threshold of -1.0 lets scores such as 0.84
  // through, so top_k alone limits the hits. A non-empty extra_conversation replaces both history
  // limits instead of adding to them, so it has to name each one it needs and end with a newline.
  void write_config(const std::string& extra_conversation = "", std::string onnx = "",
                    std::string history_dir = "history", std::string doc_prefix = "passage: ") {
    // An empty argument stands for the tiny test model, which lets a caller change a later
    // parameter without spelling out this path. The tokenizer path stays the same whichever model
    // is chosen.
    if (onnx.empty()) onnx = (kModel / "model.onnx").string();
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before a driver can read it. Values go between TOML quotes without escaping, so
    // paths and prefixes must not contain quotes or backslashes.
    std::ofstream(dir_ / "config.toml")
        << "[vell]\n"
           "db_path = \"data/chunks.db\"\n"
           "chunk_size = 200\n"
           "chunk_overlap = 20\n"
           "top_k = 3\n"
           "score_threshold = -1.0\n"
           "[embedder]\n"
           "model_type = \"bert\"\n"
           "onnx_path = \""
        << onnx
        << "\"\n"
           "tokenizer_path = \""
        << (kModel / "tokenizer.json").string()
        << "\"\n"
           "doc_prefix = \""
        << doc_prefix
        << "\"\n"
           "query_prefix = \"query: \"\n"
           "embed_batch_size = 4\n"
           "[llm]\n"
           "base_url = \""
        << server_.url("/v1")
        << "\"\n"
           "model = \"test-model\"\n"
           "api_key = \"secret-key\"\n"
           "[conversation]\n"
        << (extra_conversation.empty() ? "max_history_turns = 10\nsummary_keep_recent = 2\n"
                                       : extra_conversation)
        << "auto_save_summary = true\n"
           "summary_dir = \"summaries\"\n"
           "history_dir = \""
        << history_dir << "\"\n";
  }

  // Runs the driver with the test folder and the configuration written there. A test that wants a
  // different configuration file has to build a DriverProcess itself, because VELL_CONFIG is set
  // here over any value in env.
  std::unique_ptr<DriverProcess> start(std::map<std::string, std::string> env = {},
                                       std::optional<unsigned> run_as = std::nullopt) {
    env["VELL_CONFIG"] = (dir_ / "config.toml").string();
    // Deleted history files go to a trash of the test's own, never the user's.
    env.emplace("XDG_DATA_HOME", (dir_ / "data-home").string());
    // emplace above does nothing if the caller already gave XDG_DATA_HOME, while the assignment of
    // VELL_CONFIG always wins.
    return std::make_unique<DriverProcess>(COMMAND_DRIVER, env, dir_, run_as);
  }

  // Sends one call and waits for its settled line.
  Json call(DriverProcess& d, const std::string& cmd, Json args = Json::object(),
            std::vector<Json>* events = nullptr) {
    // Each call takes the next number, so its answer can be told from those of calls that are
    // still running. Calls sent by hand use strings or a far higher number and cannot collide with
    // it.
    const Json id = next_id_++;
    d.send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto r = d.result_of(id, events);
    EXPECT_TRUE(r.has_value()) << "no answer to " << cmd << "; stderr: " << d.stderr_text();
    // Without the id the answer is just its ok or err part and can be compared as a whole object,
    // whatever number the call had.
    if (r) r->erase("id");
    // A missing answer is reported above and becomes an empty object. A lookup such as ["ok"] on
    // it then gives null and fails the caller's comparison as well.
    return r.value_or(Json::object());
  }

  // Messages as get_messages gives them: role, content and the time in
  // seconds since the epoch, keys in that order.
  void expect_messages(const Json& got,
                       const std::vector<std::pair<std::string, std::string>>& want) {
    // These assertions are fatal because the loop indexes got by the size of want. A fatal
    // assertion only leaves this method, and the calling test goes on.
    ASSERT_TRUE(got.is_array()) << got.dump();
    ASSERT_EQ(got.size(), want.size()) << got.dump();
    for (std::size_t i = 0; i < want.size(); ++i) {
      const Json& m = got[i];
      // Json keeps the order in which keys were written, so this list checks order and
      // completeness in one comparison.
      std::vector<std::string> keys;
      for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "created_at"})) << m.dump();
      EXPECT_EQ(m.value("role", ""), want[i].first) << m.dump();
      EXPECT_EQ(m.value("content", ""), want[i].second) << m.dump();
      const std::string at = m.value("created_at", "");
      // The time must be a string of digits. The check is fatal because std::stoll would throw on
      // other text and end the test with an exception instead of this message.
      ASSERT_TRUE(!at.empty() && at.find_first_not_of("0123456789") == std::string::npos)
          << m.dump();
      EXPECT_GE(std::stoll(at), started_) << m.dump();
      EXPECT_LE(std::stoll(at), std::time(nullptr)) << m.dump();
    }
  }

  std::vector<std::string> history_names() {
    std::vector<std::string> names;
    // Iterating over a missing folder throws, so the history folder has to exist before this is
    // called. The iteration order is unspecified, hence the sort before names are compared.
    for (const auto& e : fs::directory_iterator(dir_ / "history"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Ends the input; the driver exits with 0 and no call is answered twice.
  void finish(DriverProcess& d) {
    d.close_input();
    EXPECT_EQ(d.wait(), 0) << d.stderr_text();
    for (const Json& line : d.rest())
      EXPECT_FALSE(line.contains("id")) << "a second or unasked answer: " << line.dump();
  }

  // Creates the parent folders first because copy_file does not, which lets a test name a nested
  // target directly.
  void copy_fixture(const std::string& name, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(kData / "ingest" / name, to, fs::copy_options::overwrite_existing);
  }

  fs::path dir_;
  std::time_t started_ = 0;
  ChatServer server_;
  int next_id_ = 1;
};

TEST_F(DriverTest, StartsLikeTheApplicationAndReportsStartFailures) {
  {
    // Built directly because start() would set VELL_CONFIG to the test's own file. No
    // configuration exists at this point, so the driver has to stop at its first step with exit
    // code 1.
    DriverProcess d(COMMAND_DRIVER, {{"VELL_CONFIG", (dir_ / "nothing.toml").string()}}, dir_);
    EXPECT_EQ(d.wait(), 1);
    // rfind with position 0 can match only at the start, so a result of 0 means that the text
    // begins with the given prefix. The tail, which carries the system's own reason, is left open.
    // The same form is used for prefixes in the tests below.
    EXPECT_EQ(d.stderr_text().rfind("Failed to load config '" + (dir_ / "nothing.toml").string() +
                                        "': Failed to read config: ",
                                    0),
              0u)
        << d.stderr_text();
  }
  // Here the configuration is readable and only the model is absent, so the start fails one stage
  // later and with a different message. Each failure has to name its own stage.
  write_config("", (dir_ / "missing.onnx").string());
  auto d = start();
  EXPECT_EQ(d->wait(), 1);
  EXPECT_EQ(
      d->stderr_text().rfind(
          "Failed to initialize app state: Failed to init embedder: Failed to read ONNX: ", 0),
      0u)
      << d->stderr_text();
}

// Walks one session through its whole life: index a mixed folder, ask with and without retrieval,
// list, save, load, delete and reset. Each step depends on what the earlier ones left, so a step
// cannot be moved or removed without revising the numbers after it.
TEST_F(DriverTest, IndexesAsksSavesAndLoads) {
  const fs::path docs = dir_ / "docs";
  copy_fixture("people.csv", docs / "people.csv");
  copy_fixture("mixed.md", docs / "sub" / "mixed.md");
  copy_fixture("sample.html", docs / "sample.html");
  copy_fixture("ja_shift_jis.txt", docs / "ja.txt");
  copy_fixture("mysql.sql", docs / "dump.sql");
  copy_fixture("workbook.xlsx", docs / "book.xlsx");
  for (const char* sub : {"pdf", "audio", "video", "db"}) {
    for (const auto& e : fs::directory_iterator(kData / "ingest" / sub)) {
      const auto ext = e.path().extension().string();
      // The fixture folders may hold other files beside the media, and this picks only the listed
      // kinds. All go flat into docs under their own name, so equal names would overwrite one
      // another.
      if (ext == ".pdf" || ext == ".mp3" || ext == ".m4a" || ext == ".mp4" || ext == ".srt" ||
          ext == ".db") {
        fs::copy_file(e.path(), docs / e.path().filename(), fs::copy_options::overwrite_existing);
      }
    }
  }
  // The two files test different silences. An image is a known kind whose reading fails and must
  // be warned about; a .bin file has no reader and must not be mentioned at all. Both are checked
  // against the error output at the end.
  std::ofstream(docs / "photo.png") << "not really a picture";
  std::ofstream(docs / "skipped.bin") << "no reader";
  write_config();
  auto d = start();

  Json stats = call(*d, "index_stats");
  EXPECT_EQ(stats["ok"], Json::parse(R"({"total_chunks":0,"by_source_type":[]})"));

  // A null extensions value means no filter, unlike an empty array, which lets no file of a folder
  // through.
  Json ingest = call(*d, "ingest", {{"path", docs.string()}, {"extensions", nullptr}});
  ASSERT_TRUE(ingest.contains("ok")) << ingest.dump() << d->stderr_text();
  const auto total = ingest["ok"]["total_chunks"].get<std::uint64_t>();
  // Lower bounds rather than exact counts, since the totals depend on how many fixtures the
  // folders hold. The exact relation is tested afterwards, where the statistics must add up to the
  // total reported here.
  EXPECT_GT(total, 8u);
  EXPECT_GE(ingest["ok"]["files_processed"].get<std::uint64_t>(), 7u);
  EXPECT_EQ(ingest["ok"].begin().key(), "total_chunks");

  stats = call(*d, "index_stats")["ok"];
  EXPECT_EQ(stats["total_chunks"], total);
  std::set<std::string> types;
  // Starting from the largest value lets the first pair pass. After that each count may be at most
  // the one before, so the list must run from the most frequent type to the least, and the sum
  // must reach the total.
  std::uint64_t counted = 0, previous = UINT64_MAX;
  for (const auto& pair : stats["by_source_type"]) {
    types.insert(pair[0].get<std::string>());
    EXPECT_LE(pair[1].get<std::uint64_t>(), previous);
    previous = pair[1].get<std::uint64_t>();
    counted += previous;
  }
  EXPECT_EQ(counted, total);
  EXPECT_TRUE(types.count("text") && types.count("spreadsheet") && types.count("sqlite_dump"))
      << stats.dump();

  // A question with retrieval: the pieces arrive as events, in order, before the result.
  std::vector<Json> events;
  Json answer = call(
      *d, "chat",
      {{"sessionId", "20261217_101500"}, {"message", "Who is in the table?"}, {"useVell", true}},
      &events);
  EXPECT_EQ(answer["ok"], "Hello, world");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(
      events[0].dump(),
      R"({"event":"stream_token","payload":{"session_id":"20261217_101500","token":"Hello"}})");
  EXPECT_EQ(events[2]["payload"]["token"], "world");
  // The first request is the streamed question. At least one more follows it, because a new
  // session also asks the server for a title.
  const auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("以下のコンテキストを参考に回答してください。"),
            std::string::npos);
  EXPECT_NE(requests[0].body.find("(source: "), std::string::npos);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-key");

  // Without retrieval no context goes out.
  server_.clear_requests();
  events.clear();
  answer = call(*d, "chat",
                {{"sessionId", "20261217_101500"}, {"message", "And then?"}, {"useVell", false}},
                &events);
  EXPECT_EQ(answer["ok"], "Hello, world");
  // The records were cleared before this turn, so index 0 is the new question. Without that the
  // request of the first turn, which does contain the context, would be looked at again.
  EXPECT_EQ(server_.requests()[0].body.find("コンテキスト"), std::string::npos);

  Json sessions = call(*d, "list_sessions")["ok"];
  ASSERT_EQ(sessions.size(), 1u);
  // Two questions with their answers are four messages but two turns. The title is the server's
  // fixed reply to the title request.
  EXPECT_EQ(sessions[0].dump(),
            R"({"session_id":"20261217_101500","title":"テスト","turn_count":2})");
  expect_messages(call(*d, "get_messages", {{"sessionId", "20261217_101500"}})["ok"],
                  {{"user", "Who is in the table?"},
                   {"assistant", "Hello, world"},
                   {"user", "And then?"},
                   {"assistant", "Hello, world"}});

  // Saving twice must leave one file: the second save replaces the first, which the single row of
  // load_history below confirms.
  EXPECT_EQ(call(*d, "save_session", {{"sessionId", "20261217_101500"}}), kOkNull);
  EXPECT_EQ(call(*d, "save_session", {{"sessionId", "20261217_101500"}}), kOkNull);
  Json history = call(*d, "load_history")["ok"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["session_id"], "20261217_101500");
  EXPECT_EQ(history[0]["title"], "テスト");
  EXPECT_TRUE(fs::exists(history[0]["path"].get<std::string>()));

  Json loaded = call(*d, "load_conversation", {{"sessionId", "20261217_101500"}})["ok"];
  EXPECT_EQ(loaded["id"], "20261217_101500");
  EXPECT_EQ(loaded["messages"].size(), 4u);
  EXPECT_EQ(call(*d, "load_conversation", {{"sessionId", "19990101_000000"}})["err"],
            "Session not found: 19990101_000000");

  // A delete takes the open copy and the file; the file waits in the trash.
  const fs::path saved = history[0]["path"].get<std::string>();
  // The first delete reports that something was removed. The second finds neither an open copy nor
  // a file and answers false, which is a normal result and not an error.
  EXPECT_EQ(call(*d, "delete_session", {{"sessionId", "20261217_101500"}})["ok"], true);
  EXPECT_EQ(call(*d, "delete_session", {{"sessionId", "20261217_101500"}})["ok"], false);
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());
  EXPECT_EQ(call(*d, "load_history")["ok"], Json::array());
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::exists(dir_ / "data-home" / "Trash" / "files" / saved.filename()));

  EXPECT_EQ(call(*d, "reset_index"), kOkNull);
  EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], 0);

  finish(*d);
  const std::string err = d->stderr_text();
  EXPECT_NE(err.find("[WARN] skipped " + (docs / "photo.png").string() + ": "), std::string::npos)
      << err;
  EXPECT_EQ(err.find("skipped.bin"), std::string::npos);
}

// With a limit of one turn and one recent turn kept, three questions are enough to push older
// turns into a summary. The server's "short summary" must then arrive in exactly one file under
// the expected heading.
TEST_F(DriverTest, LongSessionIsCompactedWithASummaryFile) {
  write_config("max_history_turns = 1\nsummary_keep_recent = 1\n");
  auto d = start();
  for (const char* q : {"one", "two", "three"}) {
    Json r =
        call(*d, "chat", {{"sessionId", "20261217_120000"}, {"message", q}, {"useVell", false}});
    ASSERT_EQ(r["ok"], "Hello, world") << r.dump();
  }
  // All requests are searched because the summary request comes between questions and title
  // requests, and its position is not part of what is tested.
  bool summary_requested = false;
  for (const auto& r : server_.requests())
    summary_requested = summary_requested || r.body.find("簡潔に要約") != std::string::npos;
  EXPECT_TRUE(summary_requested);
  ASSERT_TRUE(fs::exists(dir_ / "summaries"));
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "summaries")) {
    ++files;
    EXPECT_NE(read_all(e.path()).find("## Summary\nshort summary"), std::string::npos);
  }
  EXPECT_EQ(files, 1);
}

// Covers unknown commands, wrong types, missing keys, bad paths and lines that are not calls. Each
// must get an answer, and the list at the end shows that none of them opened a session.
TEST_F(DriverTest, BadCallsAreAnsweredOnceAndNothingChanges) {
  write_config();
  auto d = start();
  // Command names must match exactly, including case and a trailing space. A null argument counts
  // as present but of the wrong type, so its message differs from that of a missing key. A chat
  // call with only useVell missing names that key, since the other two are in order.
  struct Case {
    const char* cmd;
    Json args;
    const char* err;
  } cases[] = {
      {"Chat", Json::object(), "command Chat not found"},
      {"chat ", Json::object(), "command chat  not found"},
      {"get_messages",
       {{"sessionId", 5}},
       "invalid args `sessionId` for command `get_messages`: invalid type: integer `5`, expected a "
       "string"},
      {"get_messages",
       {{"sessionId", nullptr}},
       "invalid args `sessionId` for command `get_messages`: invalid type: null, expected a "
       "string"},
      {"get_messages", Json::object(),
       "invalid args `sessionId` for command `get_messages`: command get_messages missing required "
       "key sessionId"},
      {"chat",
       {{"sessionId", "s"}, {"message", "m"}},
       "invalid args `useVell` for command `chat`: command chat missing required key useVell"},
      {"ingest",
       {{"extensions", nullptr}},
       "invalid args `path` for command `ingest`: command ingest missing required key path"},
      {"ingest", {{"path", "/definitely/not/here"}}, "Path not found: /definitely/not/here"},
  };
  for (auto& c : cases) EXPECT_EQ(call(*d, c.cmd, c.args)["err"], c.err) << c.cmd;
  // The link itself exists but its target does not. The path check has to follow the link, so the
  // answer is the same as for a path that is not there.
  fs::create_symlink(dir_ / "gone", dir_ / "broken");
  EXPECT_EQ(call(*d, "ingest", {{"path", (dir_ / "broken").string()}})["err"],
            "Path not found: " + (dir_ / "broken").string());

  // send_raw goes round the JSON building of the other calls. The answer is taken as the next
  // line, which works because nothing else is running and no other output is due.
  d->send_raw("this is not json");
  auto line = d->next();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->contains("err"));
  // Valid JSON without a command still has an id, and the answer has to carry it so that the
  // sender can match the two.
  d->send_raw(R"({"id": 99})");
  line = d->next();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)["id"], 99);

  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());
  finish(*d);
}

TEST_F(DriverTest, FailedTurnKeepsAnEmptySessionAndSendsNothingBack) {
  write_config();
  // Every request fails, so the turn breaks before a single piece arrives. That explains the empty
  // event list and why no title is ever set.
  server_.set_handler([](const RecordedRequest&) {
    return vell::testing::error_reply(500, "server_error", "boom");
  });
  auto d = start();
  std::vector<Json> events;
  Json r = call(*d, "chat",
                {{"sessionId", "20261217_130000"}, {"message", "hi"}, {"useVell", true}}, &events);
  ASSERT_TRUE(r.contains("err")) << r.dump();
  EXPECT_EQ(r["err"].get<std::string>().rfind("Error in streaming response: ", 0), 0u) << r.dump();
  EXPECT_TRUE(events.empty());
  // The session is created before the server answers, so it remains after the failure. The
  // question is not kept either: the turn count is 0 and there is nothing to save.
  EXPECT_EQ(call(*d, "list_sessions")["ok"].dump(),
            R"([{"session_id":"20261217_130000","title":null,"turn_count":0}])");
  // A session without messages and an id that is not open: nothing to save.
  EXPECT_EQ(call(*d, "save_session", {{"sessionId", "20261217_130000"}}), kOkNull);
  EXPECT_EQ(call(*d, "save_session", {{"sessionId", "20261217_139999"}}), kOkNull);
  EXPECT_EQ(history_names(), std::vector<std::string>{});
  // Nothing with messages: nothing saved at the end.
  finish(*d);
  // Both outcomes are accepted, a history folder that was never made and one that is empty. Only a
  // file in it would be wrong.
  EXPECT_FALSE(fs::exists(dir_ / "history") && !fs::is_empty(dir_ / "history"));
}

// Two calls are sent before either answer is awaited, so the folder run and the question with
// retrieval overlap on the same database. Neither may fail because the other holds it.
TEST_F(DriverTest, IngestAndChatRunTogether) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  for (int i = 0; i < 40; ++i)
    std::ofstream(docs / ("f" + std::to_string(i) + ".txt")) << std::string(600, 'a' + (i % 26));
  write_config();
  auto d = start();
  d->send(Json{{"id", "ingest"}, {"cmd", "ingest"}, {"args", {{"path", docs.string()}}}});
  d->send(Json{{"id", "chat"},
               {"cmd", "chat"},
               {"args", {{"sessionId", "20261217_140000"}, {"message", "hi"}, {"useVell", true}}}});
  // The answers may come in either order. The ids are strings here, which also shows that the
  // driver hands an id back as it came.
  auto chat = d->result_of("chat");
  auto ingest = d->result_of("ingest");
  ASSERT_TRUE(chat && ingest);
  EXPECT_EQ((*chat)["ok"], "Hello, world") << chat->dump();
  EXPECT_EQ((*ingest)["ok"]["files_processed"], 40) << ingest->dump();
  // Asked only after the ingest has settled. Asked earlier, the count would depend on how far the
  // run had come.
  EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], (*ingest)["ok"]["total_chunks"]);
  finish(*d);
}

TEST_F(DriverTest, QuitSavesOpenSessionsAndEndsAtOnce) {
  write_config();
  auto d = start();
  call(*d, "chat", {{"sessionId", "20261217_150000"}, {"message", "hi"}, {"useVell", false}});
  // A quit line ends the driver while its input is still open, which is the difference from
  // finish(). The chat above has been answered, so the one file expected below can only come from
  // the save at exit.
  d->send(Json{{"quit", true}});
  EXPECT_EQ(d->wait(), 0);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "history")) {
    ++files;
    // A history file name begins with the session id and an underscore, and the title follows. The
    // test leaves the title part open.
    EXPECT_EQ(e.path().filename().string().rfind("20261217_150000_", 0), 0u);
  }
  EXPECT_EQ(files, 1);
}

// The history folder is placed below a regular file, so it can never be created, not even by root.
// The driver must still start, answer questions and exit with 0. Saving and loading are refused
// with the cause, and listing the history simply gives nothing.
TEST_F(DriverTest, UnusableHistoryDirectoryIsReportedAtExit) {
  std::ofstream(dir_ / "blocker") << "a file where a directory should be";
  write_config("", "", (dir_ / "blocker" / "history").string());
  auto d = start();
  call(*d, "chat", {{"sessionId", "20261217_160000"}, {"message", "hi"}, {"useVell", false}});
  EXPECT_EQ(call(*d, "load_history"), Json::parse(R"({"ok":[]})"));
  const std::string refused = "Failed to create history dir: Not a directory";
  struct Case {
    const char* cmd;
    Json args;
  } cases[] = {
      {"save_all_sessions", Json::object()},
      {"save_session", {{"sessionId", "20261217_160000"}}},
      {"save_session", {{"sessionId", "20261217_169999"}}},  // not open: refused all the same
      {"load_conversation", {{"sessionId", "20261217_160000"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(*d, c.cmd, c.args), (Json{{"err", refused}})) << c.cmd;
  // The failed load left the open session as it was.
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "20261217_160000"}})["ok"].size(), 2u);
  // While the driver runs, the cause travels only in the answers. The line on the error output
  // appears during the exit-time save, and finish() still requires exit code 0.
  EXPECT_EQ(d->stderr_text(), "");
  finish(*d);
  EXPECT_EQ(d->stderr_text(), "Failed to init history manager: " + refused + "\n");
}

TEST_F(DriverTest, IngestFiltersFoldersOnlyAndRefusesACutPath) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "sub");
  for (const char* name : {"a.txt", "B.TxT", "c.md", "sub/d.txt", ".env"})
    std::ofstream(docs / name) << "Some words in " << name << "\n";
  write_config();
  auto d = start();
  // The expected count follows from five files. With no filter four are read: a.txt, B.TxT, c.md
  // and sub/d.txt. "TXT" ignores case and takes three of them. ".txt" with its dot matches
  // nothing, since extensions are compared without one, and an empty array also lets nothing
  // through.
  struct Case {
    fs::path path;
    Json extensions;
    int files;
  } cases[] = {
      {docs, nullptr, 4},  // .env has no extension, so no reader
      {docs, Json::array({"TXT"}), 3},
      {docs, Json::array({".txt"}), 0},
      {docs, Json::array(), 0},
      {docs, Json::array({"MD"}), 1},
      {docs / "a.txt", Json::array({"md"}), 1},  // a single file is not filtered
  };
  std::uint64_t total = 0;
  for (const auto& c : cases) {
    Json r = call(*d, "ingest", {{"path", c.path.string()}, {"extensions", c.extensions}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["files_processed"], c.files) << c.path << " " << c.extensions.dump();
    // Each text is far shorter than 200 characters, so every file gives one chunk and both numbers
    // are the same.
    EXPECT_EQ(r["ok"]["total_chunks"], c.files) << c.path << " " << c.extensions.dump();
    // Runs add to the index and do not replace earlier rows for the same file. The sum is 4 + 3 +
    // 0 + 0 + 1 + 1 = 9, and the statistics at the end must show it.
    total += r["ok"]["total_chunks"].get<std::uint64_t>();
  }
  // A NUL byte must not cut the path down to a file that exists.
  const std::string cut = (docs / "a.txt").string() + std::string(1, '\0') + ".md";
  EXPECT_EQ(call(*d, "ingest", {{"path", cut}})["err"], "Path not found: " + cut);
  EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], total);
  finish(*d);
}

// A query is a question outside any session: the server gets one request that is not streamed,
// there is no title request, no events appear and no session is listed afterwards. Retrieval adds
// context only when it is asked for and the index holds something.
TEST_F(DriverTest, QueryAnswersWithoutSessionOrEvents) {
  const fs::path docs = dir_ / "docs";
  copy_fixture("people.csv", docs / "people.csv");
  write_config();
  auto d = start();
  std::vector<Json> events;
  // Empty start-up index: no context, even with retrieval asked for.
  Json r = call(*d, "query", {{"text", "Who?"}, {"useVell", true}}, &events);
  EXPECT_EQ(r["ok"], "plain answer") << r.dump();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body.find("コンテキスト"), std::string::npos);
  EXPECT_EQ(server_.requests()[0].body.find("\"stream\":true"), std::string::npos);

  ASSERT_TRUE(call(*d, "ingest", {{"path", docs.string()}}).contains("ok"));
  // Clearing the records keeps the count at one request per query and makes index 0 the request
  // just sent.
  server_.clear_requests();
  r = call(*d, "query", {{"text", "Who?"}, {"useVell", true}}, &events);
  EXPECT_EQ(r["ok"], "plain answer") << r.dump();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("(source: "), std::string::npos);

  server_.clear_requests();
  r = call(*d, "query", {{"text", "Who?"}, {"useVell", false}}, &events);
  EXPECT_EQ(r["ok"], "plain answer");
  EXPECT_EQ(server_.requests()[0].body.find("コンテキスト"), std::string::npos);

  // The same list was passed to all three queries, so this one check covers them together.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());
  finish(*d);
}

TEST_F(DriverTest, SaveAllSessionsWritesOnlySessionsWithMessages) {
  write_config();
  // Only the question with the marked text fails, and everything else gets the usual replies. One
  // session therefore ends up with messages and one without, and both stay open.
  server_.set_handler([this](const RecordedRequest& r) {
    if (r.body.find("broken question") != std::string::npos)
      return vell::testing::error_reply(500, "server_error", "boom");
    return answer(r);
  });
  auto d = start();
  EXPECT_TRUE(
      call(*d, "chat", {{"sessionId", "20261217_170000"}, {"message", "hi"}, {"useVell", false}})
          .contains("ok"));
  EXPECT_TRUE(
      call(*d, "chat",
           {{"sessionId", "20261217_170100"}, {"message", "broken question"}, {"useVell", false}})
          .contains("err"));
  // Both sessions count as open, so the single file found below comes from a choice made while
  // saving, not from a session that was never created.
  EXPECT_EQ(call(*d, "list_sessions")["ok"].size(), 2u);
  EXPECT_EQ(call(*d, "save_all_sessions"), kOkNull);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "history"))
    names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("20261217_170000_", 0), 0u) << names[0];
  finish(*d);
}

// A writer that died mid-transaction leaves a hot journal, whose rollback the
// reader does on a private copy in the temporary directory.
void make_hot_journal_database(const fs::path& db) {
  const fs::path live = db.parent_path() / "live.db";
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(live.c_str(), &conn), SQLITE_OK);
  // A cache of one page forces SQLite to write changed pages into the database file before the
  // commit, which it may do only after the journal is on disk. About 150,000 bytes of blobs are
  // far more than that cache holds. The row 'committed' lies before BEGIN and is what a rollback
  // has to bring back.
  std::string sql =
      "PRAGMA cache_size=1; CREATE TABLE t (v); INSERT INTO t VALUES ('committed'); BEGIN;";
  for (int i = 0; i < 500; ++i) sql += "INSERT INTO t VALUES (zeroblob(300));";
  ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(fs::exists(live.string() + "-journal"));
  // Both copies are taken while the transaction is open. Closing the connection rolls it back and
  // removes the journal, so copying later would give an ordinary database. The journal keeps the
  // database's name plus "-journal", because SQLite finds it by that name.
  fs::copy_file(live, db);
  fs::copy_file(live.string() + "-journal", db.string() + "-journal");
  sqlite3_close(conn);
  fs::remove(live);
  fs::remove(live.string() + "-journal");
}

TEST_F(DriverTest, HotJournalDatabaseWithoutATemporaryDirectoryIsAnErrorNotACrash) {
  fs::create_directories(dir_ / "hot");
  make_hot_journal_database(dir_ / "hot" / "crashed.db");
  // A regular file serves as TMPDIR, so nothing can be created below it for any user, root
  // included.
  std::ofstream(dir_ / "not_a_dir") << "x";
  write_config();
  // With no usable temporary directory the private copy cannot be made.
  auto d = start({{"TMPDIR", (dir_ / "not_a_dir").string()}});
  Json r = call(*d, "ingest", {{"path", (dir_ / "hot" / "crashed.db").string()}});
  // The file itself is only read, and its journal cannot be rolled back there.
  EXPECT_EQ(r, (Json{{"err", "Failed to query tables: attempt to write a readonly database"}}));
  // The lock was released and the driver goes on.
  EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], 0);
  finish(*d);
}

TEST_F(DriverTest, SpecialEntriesNeitherHangNorWarn) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "sub");
  std::ofstream(docs / "sub" / "a.txt") << "Some words.\n";
  // The link points back to its grandparent. A walk that followed it would meet a.txt again and
  // again, so the single chunk and the single file expected below show that it does not.
  fs::create_directory_symlink(docs, docs / "sub" / "up");  // a cycle
  fs::create_symlink(docs / "gone.txt", docs / "broken.txt");
  // Opening a FIFO for reading blocks until somebody writes to it. The .txt name gives it an
  // extension that has a reader, so only its file type can keep it from being opened.
  ASSERT_EQ(mkfifo((docs / "pipe.txt").c_str(), 0600), 0);
  write_config();
  auto d = start();
  Json r = call(*d, "ingest", {{"path", docs.string()}});
  EXPECT_EQ(r["ok"], Json::parse(R"({"total_chunks":1,"files_processed":1})")) << r.dump();
  // Given alone, a FIFO is not read: nothing would ever write to it.
  r = call(*d, "ingest", {{"path", (docs / "pipe.txt").string()}});
  EXPECT_EQ(r["ok"], Json::parse(R"({"total_chunks":0,"files_processed":0})")) << r.dump();
  finish(*d);
  // (A sanitizer build may add its own report at exit.)
  EXPECT_EQ(d->stderr_text().find("[WARN]"), std::string::npos) << d->stderr_text();
}

TEST_F(DriverTest, SynchronousCommandsAnswerWhileATurnStreams) {
  write_config();
  // Only the streamed reply is slowed down. The pauses leave time to send a second command after
  // the first piece and see it answered before the turn is done.
  server_.set_handler([this](const RecordedRequest& r) {
    Reply reply = answer(r);
    if (r.body.find("\"stream\":true") != std::string::npos)
      reply.pause = std::chrono::milliseconds(500);
    return reply;
  });
  auto d = start();
  d->send(
      Json{{"id", "chat"},
           {"cmd", "chat"},
           {"args", {{"sessionId", "20261217_180000"}, {"message", "hi"}, {"useVell", false}}}});
  auto first = d->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["event"], "stream_token") << first->dump();
  // Mid-stream: the session exists, still without the turn's messages.
  d->send(Json{{"id", "list"}, {"cmd", "list_sessions"}, {"args", Json::object()}});
  std::optional<Json> line;
  // Pieces of the running turn may arrive before the answer, so event lines are passed over. The
  // first line that is not an event must belong to the list command; if it were the chat's, the
  // command would have waited for the whole turn.
  while ((line = d->next()) && line->contains("event")) {
  }
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ((*line)["id"], "list") << "the main thread waited for the turn";
  EXPECT_EQ((*line)["ok"].dump(),
            R"([{"session_id":"20261217_180000","title":null,"turn_count":0}])");
  auto chat = d->result_of("chat");
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ((*chat)["ok"], "Hello, world");
  finish(*d);
}

TEST_F(DriverTest, EveryTaskLoadsTheModelAgain) {
  const fs::path model = dir_ / "model";
  // The model is copied because one of its files is deleted below, and the shared fixture must
  // stay as it is. The tokenizer is still read from the fixture folder.
  fs::copy(kModel, model);
  std::ofstream(dir_ / "a.txt") << "Some words.\n";
  write_config("", (model / "model.onnx").string());
  auto d = start();
  // Waiting for an answer ensures that the model was loaded once for the start. Removing the file
  // earlier would make the start fail and not the tasks.
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());  // start-up is over
  fs::remove(model / "model.onnx");                           // every task must read it afresh
  struct Case {
    const char* cmd;
    Json args;
  } cases[] = {
      {"chat", {{"sessionId", "20261217_190000"}, {"message", "hi"}, {"useVell", false}}},
      {"query", {{"text", "hi"}, {"useVell", false}}},
      {"ingest", {{"path", (dir_ / "a.txt").string()}}},
  };
  // The chat and the query do not use retrieval and still fail, so the model is read whether or
  // not the turn needs a vector.
  for (const auto& c : cases) {
    Json r = call(*d, c.cmd, c.args);
    ASSERT_TRUE(r.contains("err")) << c.cmd << ": " << r.dump();
    EXPECT_EQ(r["err"].get<std::string>().rfind("Failed to read ONNX: ", 0), 0u) << r.dump();
  }
  // A missing path is refused before the model is looked at.
  const std::string gone = (dir_ / "gone.txt").string();
  EXPECT_EQ(call(*d, "ingest", {{"path", gone}}), (Json{{"err", "Path not found: " + gone}}));
  // No request went out at all, so the model is read before the server is contacted.
  EXPECT_EQ(server_.request_count(), 0u);
  // The chat failed before it touched the sessions, the ingest before it wrote.
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());
  EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], 0);
  finish(*d);
}

TEST_F(DriverTest, TurnWithRetrievalFailsBeforeTheServerWhenTheIndexCannotBeOpened) {
  write_config();
  auto d = start();
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());  // start-up is over
  // A folder where the database file was: every fresh open of the index fails.
  const fs::path db = dir_ / "data" / "chunks.db";
  // The files with the suffixes -wal and -shm are those SQLite keeps beside a database in WAL
  // mode. fs::remove only returns false when a file is missing, so the list is fine for other
  // modes too. All must go before a folder can take the database's name.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  fs::create_directory(db);
  std::vector<Json> events;
  // Nothing reached the server and no session was opened, so the index is opened before either of
  // them. The same question without retrieval then succeeds in the same process.
  EXPECT_EQ(
      call(*d, "chat", {{"sessionId", "20261217_230000"}, {"message", "hi"}, {"useVell", true}},
           &events),
      (Json{{"err", "Failed to open DB '" + db.string() + "': unable to open database file"}}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());
  // Without retrieval the turn never opens the index.
  EXPECT_EQ(
      call(*d, "chat", {{"sessionId", "20261217_230000"}, {"message", "hi"}, {"useVell", false}}),
      (Json{{"ok", "Hello, world"}}));
  finish(*d);
}

TEST_F(DriverTest, LoadedSessionKeepsItsFileIdButLivesUnderTheAskedId) {
  fs::create_directories(dir_ / "history");
  // Written without spaces and in a fixed key order because the loaded conversation is compared
  // with it byte for byte. The id inside differs from the one in the file names, which is the
  // point of this test.
  const std::string conversation = R"({"id":"other","title":"t","summary":null,"messages":[)"
                                   R"({"role":"user","content":"q","created_at":"1"},)"
                                   R"({"role":"assistant","content":"a","created_at":"2"}],)"
                                   R"("created_at":"1","updated_at":"2"})";
  std::ofstream(dir_ / "history" / "20261217_200000_t.json") << conversation;
  // The text before " trailing" is a complete JSON value. A parser that stopped after it would
  // accept the file, so the error shows that the whole content is required to be JSON.
  std::ofstream(dir_ / "history" / "20261217_210000_bad.json") << conversation << " trailing";
  write_config();
  auto d = start();
  Json loaded = call(*d, "load_conversation", {{"sessionId", "20261217_200000"}});
  EXPECT_EQ(loaded["ok"].dump(), conversation);
  Json bad = call(*d, "load_conversation", {{"sessionId", "20261217_210000"}});
  EXPECT_EQ(bad["err"].get<std::string>().rfind("Failed to parse history file: ", 0), 0u)
      << bad.dump();
  // Two ids are in play. The list shows the id stored in the file, "other", while every command
  // finds the session only under the id it was loaded by. Asking for "other" gives an empty list
  // and no error.
  EXPECT_EQ(call(*d, "list_sessions")["ok"].dump(),
            R"([{"session_id":"other","title":"t","turn_count":1}])");
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "20261217_200000"}})["ok"].size(), 2u);
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "other"}})["ok"], Json::array());

  std::vector<Json> events;
  Json r =
      call(*d, "chat", {{"sessionId", "20261217_200000"}, {"message", "more"}, {"useVell", false}},
           &events);
  EXPECT_EQ(r["ok"], "Hello, world");
  ASSERT_FALSE(events.empty());
  // Events carry the id the caller used. With the stored id, a caller could not connect the pieces
  // to its question.
  for (const auto& e : events) EXPECT_EQ(e["payload"]["session_id"], "20261217_200000");
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "20261217_200000"}})["ok"].size(), 4u);
  EXPECT_EQ(call(*d, "delete_session", {{"sessionId", "20261217_200000"}})["ok"], true);
  finish(*d);
}

// A turn whose pieces come 1.5 s apart (the first at once), on top of a finished first turn.
class SlowTurnTest : public DriverTest {
 protected:
  // The base SetUp runs first since it makes the folder and installs a handler, which is then
  // replaced. A call the other way round would lose the pauses.
  void SetUp() override {
    DriverTest::SetUp();
    server_.set_handler([this](const RecordedRequest& r) {
      Reply reply = answer(r);
      // The counter moves only for streamed requests because && stops before it for others, so
      // title requests do not count. The first stream sees 0 and runs at full speed; the second
      // sees 1 and gets the pause.
      if (r.body.find("\"stream\":true") != std::string::npos && streams_++ > 0)
        reply.pause = std::chrono::milliseconds(1500);
      return reply;
    });
  }

  // Starts the slow turn after a first one and returns once its first piece arrived.
  void start_slow_turn(vell::testing::DriverProcess& d, const std::string& id) {
    // The first turn completes, so the session already has messages and a title. The second is
    // sent without waiting, under the id "slow", and its answer is left for the test to collect.
    // On return only "Hello" has arrived, with the other two pieces due after 1.5 and 3 seconds.
    std::vector<Json> events;
    ASSERT_TRUE(
        call(d, "chat", {{"sessionId", id}, {"message", "one"}, {"useVell", false}}, &events)
            .contains("ok"));
    d.send(Json{{"id", "slow"},
                {"cmd", "chat"},
                {"args", {{"sessionId", id}, {"message", "two"}, {"useVell", false}}}});
    auto first = d.next();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ((*first)["event"], "stream_token") << first->dump();
  }

  // Atomic because the handler can run on a thread of the server and not on the test's own.
  std::atomic<int> streams_ = 0;
};

TEST_F(SlowTurnTest, QuitStopsATurnAndSavesItAsFarAsItStreamed) {
  write_config();
  auto d = start();
  start_slow_turn(*d, "20261217_220000");
  d->send(Json{{"quit", true}});
  // The turn still has 3 s of pieces to go; quit stops it instead of waiting.
  EXPECT_EQ(d->wait(), 0);
  // The remaining lines can include events, so only those with an id are collected. Exactly one is
  // expected: the stopped turn must be answered, and not twice.
  std::vector<Json> answers;
  for (const Json& line : d->rest())
    if (line.contains("id")) answers.push_back(line);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], "Hello");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "history")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::pair<std::string, std::string>> messages;
  // The saved file has to agree with the answer. The second turn is stored with its question and
  // the partial "Hello", next to the complete first turn.
  const Json saved = Json::parse(read_all(files[0]));
  for (const Json& m : saved["messages"])
    messages.emplace_back(m["role"], m["content"]);
  EXPECT_EQ(messages,
            (std::vector<std::pair<std::string, std::string>>{{"user", "one"},
                                                              {"assistant", "Hello, world"},
                                                              {"user", "two"},
                                                              {"assistant", "Hello"}}));
}

TEST_F(SlowTurnTest, DeleteStopsTheSessionsTurnWhichDoesNotBringItBack) {
  write_config();
  auto d = start();
  start_slow_turn(*d, "20261217_230000");
  // Saved while the second turn is still running, so a file exists for the delete to take away.
  // The empty folder at the end then shows that neither the stopped turn nor the exit wrote a new
  // one.
  ASSERT_TRUE(call(*d, "save_session", {{"sessionId", "20261217_230000"}}).contains("ok"));
  EXPECT_EQ(call(*d, "delete_session", {{"sessionId", "20261217_230000"}})["ok"], true);
  // The turn answers with what it had rather than going on to its last piece.
  auto slow = d->result_of("slow");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ((*slow)["ok"], "Hello") << slow->dump();
  EXPECT_EQ(call(*d, "list_sessions")["ok"], Json::array());
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "20261217_230000"}})["ok"], Json::array());
  // Nor does the exit-time save write it again.
  finish(*d);
  EXPECT_TRUE(fs::is_empty(dir_ / "history"));
}

TEST_F(DriverTest, IngestWritesEachChunkWithItsVectorAndATurnSendsItsHitsAndHistory) {
  // Without a document prefix the stored vectors are the model's reference vectors.
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  // Each text must appear word for word in reference.json, where reference_vector looks it up. The
  // files get a final newline that the texts lack, so the equality of content below also shows
  // that it is trimmed.
  const std::map<std::string, std::string> texts = {
      {"fox.txt", "The quick brown fox jumped over the lazy dog."},
      {"hello.txt", "hello world"},
      {"long.txt", "the quick brown fox jumps over the lazy dog and the cat sat on the mat"},
      {"vello.txt", "vello, tiny embedding model!"},
      {"zebra.txt", "zebra xylophone"},
  };
  for (const auto& [name, text] : texts) std::ofstream(docs / name) << text << "\n";
  write_config("", "", "history", "");
  auto d = start();
  EXPECT_EQ(call(*d, "ingest", {{"path", docs.string()}})["ok"].dump(),
            R"({"total_chunks":5,"files_processed":5})");

  // Ids follow the walk, which takes the entries in the order the file system lists them.
  std::vector<std::string> listed;
  // The folder is unchanged since the ingest, so listing it again gives the same order. Sorting
  // the names here would break the comparison with the ids.
  for (const auto& e : fs::directory_iterator(docs)) listed.push_back(e.path().string());
  const auto rows = chunk_rows(dir_ / "data" / "chunks.db");
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(row.id, static_cast<std::int64_t>(i));
    EXPECT_EQ(row.file_path, listed[i]);
    EXPECT_EQ(row.source_type, "text");
    EXPECT_TRUE(row.page_null);
    EXPECT_EQ(row.chunk_index, 0);
    const std::string& text = texts.at(fs::path(row.file_path).filename().string());
    EXPECT_EQ(row.content, text);
    const auto want = reference_vector(text);
    ASSERT_EQ(row.vector.size(), want.size()) << text;
    for (std::size_t j = 0; j < want.size(); ++j)
      EXPECT_NEAR(row.vector[j], want[j], 1e-5) << text << " [" << j << "]";
  }

  ASSERT_EQ(call(*d, "chat",
                 {{"sessionId", "20261217_101500"}, {"message", "hello world"}, {"useVell", true}}),
            (Json{{"ok", "Hello, world"}}));
  ASSERT_EQ(call(*d, "chat",
                 {{"sessionId", "20261217_101500"}, {"message", "And then?"}, {"useVell", false}}),
            (Json{{"ok", "Hello, world"}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);  // the first turn, its title, the second turn
  const std::string system =
      "You are a helpful assistant. Answer the user's question based on the provided context. "
      "If the context doesn't contain relevant information, say so honestly.";
  // Builds the expected request as text. Json keeps the order in which keys are set, so messages,
  // model, stream and temperature must be set in just this order for the comparison to hold.
  auto body = [](std::vector<std::pair<std::string, std::string>> messages) {
    Json list = Json::array();
    for (auto& [role, content] : messages) {
      Json m = Json::object();
      m["role"] = role;
      m["content"] = content;
      list.push_back(m);
    }
    Json b = Json::object();
    b["messages"] = list;
    b["model"] = "test-model";
    b["stream"] = true;
    b["temperature"] = 0.7;
    return b.dump();
  };
  // Scores of "query: hello world" against the five texts: long 0.9609, vello 0.9148,
  // zebra 0.8447, fox 0.8318, hello 0.7433; top_k is 3.
  const std::string context =
      "以下のコンテキストを参考に回答してください。\n\n"
      "[1] (source: " +
      (docs / "long.txt").string() + ", score: 0.96)\n" + texts.at("long.txt") +
      "\n\n---\n\n[2] (source: " + (docs / "vello.txt").string() + ", score: 0.91)\n" +
      texts.at("vello.txt") + "\n\n---\n\n[3] (source: " + (docs / "zebra.txt").string() +
      ", score: 0.84)\n" + texts.at("zebra.txt");
  // The context and the question are two separate user messages. The history sent later holds only
  // the question, so the context of one turn is not repeated in the next.
  EXPECT_EQ(requests[0].body,
            body({{"system", system}, {"user", context}, {"user", "hello world"}}));
  // The second turn carries the first as history, and no context without retrieval.
  EXPECT_EQ(requests[2].body, body({{"system", system},
                                    {"user", "hello world"},
                                    {"assistant", "Hello, world"},
                                    {"user", "And then?"}}));
  finish(*d);
}

TEST_F(DriverTest, FolderRunCountsFilesByPathAndWarnsOnceForAnImage) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs);
  // 300 characters: two chunks of 200 overlapping by 20.
  std::ofstream(dir_ / "shared.txt") << std::string(300, 's');
  // The expected total is made up of one chunk from words.txt and two from each link, so 1 + 2 + 2
  // = 5 chunks from three files. Chunks of the 300 characters begin at 0 and at 180.
  std::ofstream(docs / "words.txt") << "Some words.\n";
  std::ofstream(docs / "blank.txt") << " \n\t \r\n";
  std::ofstream(docs / "photo.png") << "not really a picture";
  fs::create_symlink(dir_ / "shared.txt", docs / "one.txt");
  fs::create_symlink(dir_ / "shared.txt", docs / "two.txt");
  write_config();
  auto d = start();
  // The blank file gives nothing; the shared file counts once for each path.
  EXPECT_EQ(call(*d, "ingest", {{"path", docs.string()}})["ok"].dump(),
            R"({"total_chunks":5,"files_processed":3})");
  const std::string photo = (docs / "photo.png").string();
  const std::string refusal = "OCR processing not yet implemented for file: " + photo;
  EXPECT_EQ(d->stderr_text(), "[WARN] skipped " + photo + ": " + refusal + "\n");
  std::multiset<std::string> paths;
  // A multiset keeps repeated paths, so it checks how many chunks each path has. The rows carry
  // the paths of the links and not that of the file they share.
  for (const Row& row : chunk_rows(dir_ / "data" / "chunks.db")) paths.insert(row.file_path);
  EXPECT_EQ(paths,
            (std::multiset<std::string>{(docs / "words.txt").string(), (docs / "one.txt").string(),
                                        (docs / "one.txt").string(), (docs / "two.txt").string(),
                                        (docs / "two.txt").string()}));
  // Given alone, the image fails the command with the same text.
  EXPECT_EQ(call(*d, "ingest", {{"path", photo}}), (Json{{"err", refusal}}));
  EXPECT_EQ(call(*d, "index_stats")["ok"].dump(),
            R"({"total_chunks":5,"by_source_type":[["text",5]]})");
  finish(*d);
  // Still the one line from the folder run. The refusal of the single image went into its answer
  // and was not also written as a warning.
  EXPECT_EQ(d->stderr_text(), "[WARN] skipped " + photo + ": " + refusal + "\n");
}

TEST_F(DriverTest, WriteFailureMidRunKeepsTheChunksWrittenBefore) {
  // 920 characters: five chunks of 200 overlapping by 20.
  std::string text;
  // The chunks begin at 0, 180, 360, 540 and 720, and the last one ends exactly at 920. Since 180
  // is not a multiple of 26, the repeating alphabet starts at a different letter from one chunk to
  // the next.
  for (int i = 0; i < 920; ++i) text += static_cast<char>('a' + i % 26);
  const fs::path file = dir_ / "long.txt";
  std::ofstream(file) << text;
  const fs::path db = dir_ / "data" / "chunks.db";
  write_config();
  auto d = start();
  // Once it answers, the driver has made the database.
  ASSERT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], 0);
  // The fault is tied to the third chunk, not to an id: a later insert would
  // take the free id and be written if the loop went on past the failure.
  struct Case {
    const char* trigger;
    const char* err;
  } cases[] = {
      {"BEFORE INSERT ON chunks WHEN NEW.chunk_index = 2", "Failed to insert chunk: refused"},
      {"BEFORE INSERT ON embeddings WHEN "
       "(SELECT chunk_index FROM chunks WHERE id = NEW.chunk_id) = 2",
       "Failed to insert embedding: refused"},
  };
  for (const auto& c : cases) {
    // RAISE(ABORT) undoes the statement that fired the trigger and passes its text on as the error
    // message, which is how "refused" comes to stand at the end of the expected answer. The
    // trigger is part of the database, so it also applies to the driver's connection.
    exec_sql(db, std::string("CREATE TRIGGER refuse ") + c.trigger +
                     " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    EXPECT_EQ(call(*d, "ingest", {{"path", file.string()}}), (Json{{"err", c.err}})) << c.trigger;
    // The first two chunks stay, in the index and in the file.
    EXPECT_EQ(call(*d, "index_stats")["ok"].dump(),
              R"({"total_chunks":2,"by_source_type":[["text",2]]})")
        << c.trigger;
    std::vector<std::int64_t> with_vectors;
    // Rows without a vector are left out, because the second case can leave a chunk row without
    // one. The statistics must report 2 in both cases, so such a row is not counted there either.
    for (const Row& row : chunk_rows(db))
      if (!row.vector.empty()) with_vectors.push_back(row.chunk_index);
    EXPECT_EQ(with_vectors, (std::vector<std::int64_t>{0, 1})) << c.trigger;

    // The next run goes on from there; a row left without its vector is replaced.
    exec_sql(db, "DROP TRIGGER refuse;");
    EXPECT_EQ(call(*d, "ingest", {{"path", file.string()}})["ok"].dump(),
              R"({"total_chunks":5,"files_processed":1})")
        << c.trigger;
    // The second run stores the whole file again after the two chunks that stayed: 2 + 5 = 7 rows.
    // The ids run from 0 to 6 without a gap, so the id of the refused chunk is used again.
    const auto rows = chunk_rows(db);
    EXPECT_EQ(ids_of(rows), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6})) << c.trigger;
    for (const Row& row : rows) EXPECT_EQ(row.vector.size(), 16u) << c.trigger << " " << row.id;
    EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], 7) << c.trigger;
    // Empties the index so that the next case starts from id 0 and its counts hold again.
    EXPECT_EQ(call(*d, "reset_index"), kOkNull);
  }
  finish(*d);
}

TEST_F(DriverTest, EmbeddingFailureWritesNothing) {
  std::ofstream(dir_ / "a.txt") << "Some words.\n";
  // This model loads but answers with a tensor of four dimensions; "passage: Some
  // words." is 7 tokens long.
  write_config("", (kData / "models" / "tiny-bert-4d" / "model.onnx").string());
  auto d = start();
  EXPECT_EQ(call(*d, "ingest", {{"path", (dir_ / "a.txt").string()}}),
            (Json{{"err",
                   "Batch embedding failed: Invalid output shape: [1, 1, 7, 16]. Expected 2D or 3D "
                   "tensor."}}));
  EXPECT_EQ(call(*d, "index_stats")["ok"]["total_chunks"], 0);
  // Read from the table itself, since a chunk row without a vector would not show in the
  // statistics. No row may be written before its embedding exists.
  EXPECT_EQ(chunk_rows(dir_ / "data" / "chunks.db").size(), 0u);
  finish(*d);
}

TEST_F(DriverTest, FolderThatCannotBeListedGivesNothingAndNoMessage) {
  fs::create_directories(dir_ / "closed");
  std::ofstream(dir_ / "closed" / "a.txt") << "Some words.\n";
  write_config();
  // Root lists every folder: the driver then runs as an unprivileged user.
  std::optional<unsigned> user;
  // Comes after the files and the configuration are written, so that they change hands too. The
  // macro is needed because a fatal failure inside the helper would otherwise not stop this test.
  ASSERT_NO_FATAL_FAILURE(hand_to_unprivileged_user(user));
  fs::permissions(dir_ / "closed", fs::perms::none);
  auto d = start({}, user);
  EXPECT_EQ(call(*d, "ingest", {{"path", (dir_ / "closed").string()}})["ok"].dump(),
            R"({"total_chunks":0,"files_processed":0})");
  // Opened again before the end so that TearDown can empty the folder. The driver has already
  // answered by then.
  fs::permissions(dir_ / "closed", fs::perms::owner_all);
  finish(*d);
  EXPECT_EQ(d->stderr_text(), "");
}

TEST_F(DriverTest, FailedResetKeepsTheIndex) {
  std::ofstream(dir_ / "a.txt") << "Some words.\n";
  const fs::path db = dir_ / "data" / "chunks.db";
  write_config();
  auto d = start();
  EXPECT_EQ(call(*d, "reset_index"), kOkNull);  // an empty store stays empty
  EXPECT_EQ(call(*d, "ingest", {{"path", (dir_ / "a.txt").string()}})["ok"].dump(),
            R"({"total_chunks":1,"files_processed":1})");
  // The trigger lets the reset begin and then refuses the deletion of a chunk. Whatever the reset
  // did before that has to be undone, which the counts of {1, 1} check for both tables.
  exec_sql(db,
           "CREATE TRIGGER keep BEFORE DELETE ON chunks BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(call(*d, "reset_index"), (Json{{"err", "Failed to clear DB: kept"}}));
  EXPECT_EQ(call(*d, "index_stats")["ok"].dump(),
            R"({"total_chunks":1,"by_source_type":[["text",1]]})");
  // Both tables: the chunk must keep its vector too.
  EXPECT_EQ(table_counts(db), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  exec_sql(db, "DROP TRIGGER keep;");
  // The same command succeeds once the trigger is gone, so the failed attempt left no open
  // transaction or lock behind.
  EXPECT_EQ(call(*d, "reset_index"), kOkNull);
  EXPECT_EQ(call(*d, "index_stats")["ok"].dump(), R"({"total_chunks":0,"by_source_type":[]})");
  EXPECT_EQ(table_counts(db), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  finish(*d);
}

TEST_F(DriverTest, SaveAllSessionsReportsASessionItCannotWriteAndSavesTheOthers) {
  write_config();
  auto d = start();
  // The first and last sessions get the blocked names and the middle one stays writable. Its file
  // must appear even though another session fails.
  const std::string ids[] = {"20261217_170000", "20261217_170100", "20261217_170200"};
  for (const std::string& id : ids)
    ASSERT_EQ(call(*d, "chat", {{"sessionId", id}, {"message", "hi"}, {"useVell", false}}),
              (Json{{"ok", "Hello, world"}}));
  // Two of the three history files are folders, which no file can replace. In
  // whatever order the sessions are visited, a failure comes before another one.
  fs::create_directories(dir_ / "history" / (ids[0] + "_blocked.json"));
  fs::create_directories(dir_ / "history" / (ids[2] + "_blocked.json"));
  const std::string cause = "Failed to write history file: Is a directory";
  // The lines are sorted because the order in which sessions are visited is not fixed. Sorting
  // also puts the two reports of one session next to each other for the last check.
  const auto stderr_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(d->stderr_text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  const std::vector<std::string> failed = {"Failed to save session " + ids[0] + ": " + cause,
                                           "Failed to save session " + ids[2] + ": " + cause};

  // Saved alone, a blocked session is refused with the cause, and no partly
  // written file stays beside the folder.
  EXPECT_EQ(call(*d, "save_session", {{"sessionId", ids[0]}}), (Json{{"err", cause}}));
  EXPECT_EQ(history_names(),
            (std::vector<std::string>{ids[0] + "_blocked.json", ids[2] + "_blocked.json"}));
  EXPECT_EQ(d->stderr_text(), "");

  // The command answers ok although two of the three sessions could not be written; the reasons
  // appear only on the error output. A single save reports the same cause in its answer and writes
  // nothing there.
  EXPECT_EQ(call(*d, "save_all_sessions"), kOkNull);
  EXPECT_EQ(stderr_lines(), failed);
  EXPECT_EQ(history_names(),
            (std::vector<std::string>{ids[0] + "_blocked.json", ids[1] + "_テスト.json",
                                      ids[2] + "_blocked.json"}));
  const auto saved = Json::parse(read_all(dir_ / "history" / (ids[1] + "_テスト.json")));
  EXPECT_EQ(saved["messages"].size(), 2u);
  EXPECT_EQ(call(*d, "save_session", {{"sessionId", ids[1]}}), kOkNull);
  // All stay open.
  EXPECT_EQ(call(*d, "list_sessions")["ok"].size(), 3u);
  finish(*d);
  // The exit-time save meets the same folders.
  EXPECT_EQ(stderr_lines(), (std::vector<std::string>{failed[0], failed[0], failed[1], failed[1]}));
}

TEST_F(DriverTest, HistoryRowsComeNewestFirstAndALoadReplacesTheOpenCopy) {
  fs::create_directories(dir_ / "history");
  const std::string saved = R"({"id":"20261217_090000","title":"old","summary":null,"messages":[)"
                            R"({"role":"user","content":"q","created_at":"1"},)"
                            R"({"role":"assistant","content":"a","created_at":"2"}],)"
                            R"("created_at":"1","updated_at":"2"})";
  const char* names[] = {"20261217_090000_old", "20261218_080000_newest", "20261217_230000_mid"};
  // All three files hold the same conversation with the title "old". The rows expected below have
  // different titles, so the list takes id and title from the file names and not from the
  // contents.
  for (const char* name : names)
    std::ofstream(dir_ / "history" / (name + std::string(".json"))) << saved;
  std::ofstream(dir_ / "history" / "notes.txt") << "not a history file";
  write_config();
  auto d = start();
  Json want = Json::array();
  for (const char* name : {names[1], names[2], names[0]}) {
    Json row = Json::object();
    // The id is the first 15 characters, the underscore sits at index 15 and the title starts at
    // 16. "20261217_090000_old" therefore gives "20261217_090000" and "old".
    row["session_id"] = std::string(name).substr(0, 15);
    row["title"] = std::string(name).substr(16);
    row["path"] = (dir_ / "history" / (name + std::string(".json"))).string();
    want.push_back(row);
  }
  EXPECT_EQ(call(*d, "load_history")["ok"].dump(), want.dump());

  // A turn under the saved id, never saved, is replaced by the file's content.
  ASSERT_EQ(call(*d, "chat",
                 {{"sessionId", "20261217_090000"}, {"message", "unsaved"}, {"useVell", false}}),
            (Json{{"ok", "Hello, world"}}));
  // The file wins over the open copy. The messages afterwards are only the two stored ones, and
  // the question "unsaved" with its answer is gone.
  EXPECT_EQ(call(*d, "load_conversation", {{"sessionId", "20261217_090000"}})["ok"].dump(), saved);
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "20261217_090000"}})["ok"].dump(),
            R"([{"role":"user","content":"q","created_at":"1"},)"
            R"({"role":"assistant","content":"a","created_at":"2"}])");
  EXPECT_EQ(call(*d, "list_sessions")["ok"].dump(),
            R"([{"session_id":"20261217_090000","title":"old","turn_count":1}])");
  finish(*d);
}

TEST_F(DriverTest, DeleteMovesEveryFileOfTheSessionToTheTrash) {
  const fs::path history = dir_ / "history";
  const fs::path trash = dir_ / "data-home" / "Trash";
  fs::create_directories(history);
  auto conversation = [](const std::string& id) {
    return R"({"id":")" + id +
           R"(","title":"t","summary":null,"messages":[)"
           R"({"role":"user","content":"q","created_at":"1"},)"
           R"({"role":"assistant","content":"a","created_at":"2"}],)"
           R"("created_at":"1","updated_at":"2"})";
  };
  // The three states cover where a session can live: only on disk, on disk and open, or only in
  // memory after a question. A delete has to answer true for each of them.
  struct Case {
    std::string id;
    enum { kClosed, kLoaded, kAsked } open;
    std::vector<std::string> files;  // file names in the history folder
  };
  const std::vector<Case> cases = {
      {"20261217_080000", Case::kLoaded, {"20261217_080000_saved.json"}},
      // Two files under one id (a second made by another copy of the program): both go.
      {"20261217_090000", Case::kClosed, {"20261217_090000_a.json", "20261217_090000_b.json"}},
      {"20261217_100000", Case::kAsked, {}},
  };
  for (const Case& c : cases)
    for (const std::string& name : c.files) std::ofstream(history / name) << conversation(c.id);
  // A session that no case deletes. It must be the only file left, which shows that a delete takes
  // files by id and not the whole folder.
  std::ofstream(history / "20261217_110000_kept.json") << conversation("20261217_110000");
  write_config();
  auto d = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.open == Case::kLoaded)
      ASSERT_TRUE(call(*d, "load_conversation", {{"sessionId", c.id}}).contains("ok"));
    if (c.open == Case::kAsked)
      ASSERT_EQ(call(*d, "chat", {{"sessionId", c.id}, {"message", "hi"}, {"useVell", false}}),
                (Json{{"ok", "Hello, world"}}));
    EXPECT_EQ(call(*d, "delete_session", {{"sessionId", c.id}}), (Json{{"ok", true}}));
    for (const std::string& name : c.files) {
      EXPECT_FALSE(fs::exists(history / name)) << name;
      // The content must be unchanged in the trash, so the file is moved as it was and not
      // rewritten from the open copy.
      EXPECT_EQ(read_all(trash / "files" / name), conversation(c.id)) << name;
      // What a file manager needs to put it back.
      EXPECT_NE(read_all(trash / "info" / (name + ".trashinfo")).find("Path="), std::string::npos)
          << name;
    }
    EXPECT_EQ(call(*d, "get_messages", {{"sessionId", c.id}})["ok"], Json::array());
    EXPECT_EQ(call(*d, "delete_session", {{"sessionId", c.id}}), (Json{{"ok", false}}));
  }
  EXPECT_EQ(history_names(), (std::vector<std::string>{"20261217_110000_kept.json"}));
  EXPECT_EQ(call(*d, "delete_session", {{"sessionId", "19990101_000000"}}), (Json{{"ok", false}}));
  finish(*d);
}

TEST_F(DriverTest, DeleteThatCannotMoveAFileFailsAndKeepsTheSession) {
  const fs::path history = dir_ / "history";
  fs::create_directories(history);
  const std::string name = "20261217_120000_x.json";
  std::ofstream(history / name) << R"({"id":"20261217_120000","title":"x","summary":null,)"
                                   R"("messages":[{"role":"user","content":"q","created_at":"1"}],)"
                                   R"("created_at":"1","updated_at":"2"})";
  write_config();
  // Root may move anything: the driver then runs as an unprivileged user.
  std::optional<unsigned> user;
  ASSERT_NO_FATAL_FAILURE(hand_to_unprivileged_user(user));
  // GLib loses two strings when a move into the trash fails; the leak check can tell
  // them by their caller only with whole stacks (tests/lsan.supp).
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto d =
      start({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0"}}, user);
  ASSERT_TRUE(call(*d, "load_conversation", {{"sessionId", "20261217_120000"}}).contains("ok"));
  // Moving a file out of a folder needs write permission on that folder. Reading stays allowed, so
  // the driver still finds the file and fails only at the move itself.
  fs::permissions(history, fs::perms::owner_read | fs::perms::owner_exec);
  const Json r = call(*d, "delete_session", {{"sessionId", "20261217_120000"}});
  // Given back straight after the call, before any assertion, because the checks below and the
  // exit-time save need the folder again.
  fs::permissions(history, fs::perms::owner_all);
  const std::string err = r.value("err", "");
  EXPECT_EQ(err.rfind("Failed to delete history file: ", 0), 0u) << r.dump();
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << r.dump();
  EXPECT_TRUE(fs::exists(history / name));
  // The open copy is dropped only if its file could be moved. Otherwise the file would remain
  // while the session was gone from the list.
  EXPECT_EQ(call(*d, "get_messages", {{"sessionId", "20261217_120000"}})["ok"].size(), 1u);
  EXPECT_EQ(call(*d, "load_history")["ok"].size(), 1u);
  finish(*d);
}

TEST_F(DriverTest, CraftedFilesAreSkippedWithTheLimitAndTheRestIsIndexed) {
  const fs::path docs = dir_ / "docs";
  copy_fixture("people.csv", docs / "people.csv");
  // For each workbook: its name, the part that the message must mention, and the factor by which
  // its size is multiplied to give the limit. Inflated sheets have the factor 32 and the text of a
  // sheet has 64.
  const std::tuple<std::string, std::string, int> books[] = {
      {"inflating_sheet.xlsx", "part xl/worksheets/sheet1.xml of 16777445 bytes", 32},
      {"understated_sheet.xlsx", "the inflated part xl/worksheets/sheet1.xml", 32},
      {"shared_string.xlsx", "the text of sheet Sheet1", 64},
      {"sparse.xlsx", "the text of sheet Sheet1", 64},
  };
  for (const auto& [b, what, factor] : books) copy_fixture("hostile/" + b, docs / b);
  std::ofstream(docs / "wide.csv") << "a,b\n" << std::string(100000, ',') << "\n";
  copy_fixture("hostile/xref_object_number.pdf", docs / "fuzzed.pdf");
  write_config();
  auto d = start();
  Json ingest = call(*d, "ingest", {{"path", docs.string()}, {"extensions", nullptr}});
  ASSERT_TRUE(ingest.contains("ok")) << ingest.dump() << d->stderr_text();
  // Only people.csv gets through. One bad file is skipped with a warning and must not fail the run
  // or leave chunks behind, so the statistics show a single type.
  EXPECT_EQ(ingest["ok"]["files_processed"], 1);
  const Json stats = call(*d, "index_stats")["ok"];
  EXPECT_EQ(stats["total_chunks"], ingest["ok"]["total_chunks"]);
  ASSERT_EQ(stats["by_source_type"].size(), 1u) << stats.dump();
  EXPECT_EQ(stats["by_source_type"][0][0], "spreadsheet");
  finish(*d);
  const std::string err = d->stderr_text();
  for (const auto& [b, what, factor] : books) {
    // The limit is worked out from the fixture's real size, so the expected text stays right if a
    // fixture is replaced. A file of 10000 bytes with the factor 32 would give 320000 + 1048576 =
    // 1368576 bytes.
    const std::string line =
        "[WARN] skipped " + (docs / b).string() + ": Failed to read Excel file: " + what +
        " exceeds the limit of " + std::to_string(factor * fs::file_size(docs / b) + 1048576) +
        " bytes (" + std::to_string(factor) + " times the file's size plus 1 MiB)\n";
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  EXPECT_NE(err.find("[WARN] skipped " + (docs / "wide.csv").string() +
                     ": Failed to read CSV record: CSV error: record 1 (line: 2, byte: 4): found "
                     "record with 100001 fields, but the previous record has 2 fields\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[WARN] skipped " + (docs / "fuzzed.pdf").string() +
                     ": Failed to extract text from PDF: Failed to load PDF: the object number "
                     "20000009 exceeds the limit of 1048576 objects (one per 4 bytes of the "
                     "file, at least 1048576)\n"),
            std::string::npos)
      << err;
}

}  // namespace
