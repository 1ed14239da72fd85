// Start-up: the search for the configuration file, loading, and the real
// executable's exit codes and standard-error lines.
#include "app/startup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program; run() copies it to build the
// child's environment.
extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr std::string_view kConfig = R"([vell]
db_path = "data/chunks.db"
chunk_size = 500
chunk_overlap = 50
top_k = 5
score_threshold = 0.3

[embedder]
model_type = "minilm"
onnx_path = "models/model.onnx"
tokenizer_path = "models/tokenizer.json"
doc_prefix = ""
query_prefix = ""

[llm]
base_url = "http://127.0.0.1:9/v1"
model = "m"
api_key = "k"

[conversation]
max_history_turns = 10
summary_keep_recent = 4
auto_save_summary = false
summary_dir = "summaries"
history_dir = "history"
)";

// Changes the first occurrence only. The text must occur in kConfig: otherwise find returns npos
// and replace throws std::out_of_range, which fails the test.
std::string replaced(std::string_view from, std::string_view to) {
  std::string doc(kConfig);
  doc.replace(doc.find(from), from.size(), to);
  return doc;
}

// Creates missing parent directories. Binary mode keeps deliberate byte sequences, such as a byte
// order mark or invalid UTF-8, exactly as given.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vell-startup-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the string's writable buffer. The
    // canonical form is stored because config_base_dir resolves symbolic links, and comparisons
    // would fail if the temporary directory were reached through one.
    path_ = fs::canonical(mkdtemp(pattern.data()));
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// --- the search ----------------------------------------------------------

TEST(FindConfigPath, StagesInOrder) {
  TempDir tmp;
  // The candidates are added from the weakest to the strongest and none is removed, so each check
  // shows the new one winning over those already there.
  const fs::path bin = tmp.path() / "bin";
  const fs::path cwd = tmp.path() / "a" / "b";
  fs::create_directories(bin);
  fs::create_directories(cwd);
  // The content is empty because the search goes by existence alone.
  write_file(tmp.path() / "a" / "config.toml", "");

  // No file named vell is created in bin; the search uses only the directory part of that path.
  ConfigSearch search{std::nullopt, (bin / "vell").string(), cwd.string()};
  // Upward from the current directory: the parent holds one.
  EXPECT_EQ(find_config_path(search), (tmp.path() / "a" / "config.toml").string());

  // The current directory is tried before its parent.
  write_file(cwd / "config.toml", "");
  EXPECT_EQ(find_config_path(search), (cwd / "config.toml").string());

  // Beside the executable wins over the current directory; a directory counts.
  fs::create_directories(bin / "config.toml");
  EXPECT_EQ(find_config_path(search), (bin / "config.toml").string());

  // The environment wins over everything, unchecked and unchanged, even empty.
  for (const char* env : {"missing/x.toml", "", " spaced "}) {
    search.env_value = env;
    EXPECT_EQ(find_config_path(search), env);
  }
}

TEST(FindConfigPath, FallsBackToTheBareName) {
  TempDir tmp;
  // Without an executable path or a current directory nothing is looked up
  // but a relative "config.toml", which the test's own directory lacks.
  if (fs::exists("config.toml")) GTEST_SKIP() << "a config.toml lies in the test's directory";
  EXPECT_EQ(find_config_path(ConfigSearch{}), "config.toml");
  // "vell" has no directory part and the current directory is empty, so neither stage has a place
  // to look.
  EXPECT_EQ(find_config_path(ConfigSearch{std::nullopt, "vell", ""}), "config.toml");
}

TEST(FindConfigPath, FindsAFileTwoLevelsUp) {
  TempDir tmp;
  const fs::path deep = tmp.path() / "x" / "y";
  fs::create_directories(deep);
  write_file(tmp.path() / "config.toml", "");
  // The walk must go on past x, which holds no file either, to reach the one in the temporary
  // directory.
  EXPECT_EQ(find_config_path(ConfigSearch{std::nullopt, std::nullopt, deep.string()}),
            (tmp.path() / "config.toml").string());
}

// --- loading -------------------------------------------------------------

TEST(ConfigBaseDir, CanonicalParentWithFallbacks) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real);
  // Going through a link shows that the result is the resolved directory, not merely the text
  // before the last slash.
  fs::create_directory_symlink(real, tmp.path() / "link");
  const std::string cwd = fs::current_path().string();

  EXPECT_EQ(config_base_dir((tmp.path() / "link" / "config.toml").string()), real.string());
  // Only the directory has to exist: neither config.toml nor c.toml is ever created here.
  EXPECT_EQ(config_base_dir((tmp.path() / "link" / ".." / "real" / "c.toml").string()),
            real.string());
  EXPECT_EQ(config_base_dir("config.toml"), cwd);              // bare name
  EXPECT_EQ(config_base_dir("no-such-dir/config.toml"), cwd);  // canonical fails
  EXPECT_EQ(config_base_dir("/config.toml"), "/");
  EXPECT_EQ(config_base_dir("./config.toml"), cwd);
}

TEST(LoadConfig, ResolvesTheFivePathKeysAgainstTheFilesDirectory) {
  TempDir tmp;
  const fs::path file = tmp.path() / "app" / "config.toml";
  // The changed prefix ends in a space, so the check below also shows that values are not trimmed.
  write_file(file, replaced("query_prefix = \"\"", "query_prefix = \"q: \""));
  auto config = load_config(file.string());
  // The assertion ends the test on failure, since the value may be read only when loading
  // succeeded.
  ASSERT_TRUE(config) << config.error();
  const std::string base = (tmp.path() / "app").string();
  EXPECT_EQ(config->vell.db_path, base + "/data/chunks.db");
  EXPECT_EQ(config->embedder.onnx_path, base + "/models/model.onnx");
  EXPECT_EQ(config->embedder.tokenizer_path, base + "/models/tokenizer.json");
  EXPECT_EQ(config->conversation.summary_dir, base + "/summaries");
  EXPECT_EQ(config->conversation.history_dir, base + "/history");
  // Nothing else is touched.
  EXPECT_EQ(config->embedder.model_type, "minilm");
  EXPECT_EQ(config->embedder.query_prefix, "q: ");
  EXPECT_EQ(config->llm.base_url, "http://127.0.0.1:9/v1");
}

TEST(LoadConfig, AbsolutePathKeysStayAsWritten) {
  TempDir tmp;
  std::string doc(kConfig);
  // The quotes are part of each search text so that it matches the value and not a key such as
  // history_dir. The new values contain "//", "/./" and "/../", which any normalising would
  // change. None of these files has to exist for the load to succeed.
  for (auto [from, to] :
       {std::pair{"\"data/chunks.db\"", "\"/x/db//c.db\""},
        std::pair{"\"models/model.onnx\"", "\"/m/./model.onnx\""},
        std::pair{"\"models/tokenizer.json\"", "\"/m/../t.json\""},
        std::pair{"\"summaries\"", "\"/s\""}, std::pair{"\"history\"", "\"/\""}}) {
    doc.replace(doc.find(from), std::string_view(from).size(), to);
  }
  write_file(tmp.path() / "config.toml", doc);
  auto config = load_config((tmp.path() / "config.toml").string());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->vell.db_path, "/x/db//c.db");
  EXPECT_EQ(config->embedder.onnx_path, "/m/./model.onnx");
  EXPECT_EQ(config->embedder.tokenizer_path, "/m/../t.json");
  EXPECT_EQ(config->conversation.summary_dir, "/s");
  EXPECT_EQ(config->conversation.history_dir, "/");
}

TEST(LoadConfig, FailureMessages) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  // Five bytes come before the invalid one ("#", a space and "caf"), hence offset 5 in the
  // expected message.
  write_file(dir / "bad_utf8.toml", "# caf\xE9\n");
  write_file(dir / "syntax.toml", replaced("top_k = 5", "top_k = = 5"));
  // Renaming the table leaves the file valid TOML, so the failure is about the missing llm table
  // and not about syntax.
  write_file(dir / "no_llm.toml", replaced("[llm]", "[llm_old]"));
  // An overlap of 500 equals the chunk size, which is the smallest value that must be refused.
  write_file(dir / "overlap.toml", replaced("chunk_overlap = 50", "chunk_overlap = 500"));
  // The overlap is still 50, so this file breaks the overlap rule as well. The expected message
  // shows that the chunk size is checked first.
  write_file(dir / "zero.toml", replaced("chunk_size = 500", "chunk_size = 0"));
  // kConfig has no embed_batch_size, so the key is added after query_prefix, where it still
  // belongs to the embedder table.
  write_file(dir / "batch.toml",
             replaced("query_prefix = \"\"", "query_prefix = \"\"\nembed_batch_size = 0"));
  fs::create_directories(dir / "dir.toml");

  // The expected texts are compared as prefixes, because the parse error carries on after the line
  // number with its column and details.
  const std::pair<std::string, std::string> cases[] = {
      {(dir / "missing.toml").string(),
       "Failed to read config: No such file or directory (os error 2)"},
      {"", "Failed to read config: No such file or directory (os error 2)"},
      {(dir / "dir.toml").string(), "Failed to read config: Is a directory (os error 21)"},
      {(dir / "bad_utf8.toml").string(),
       "Failed to read config: file is not valid UTF-8 (invalid byte sequence at offset 5)"},
      {(dir / "syntax.toml").string(), "Failed to parse config: TOML parse error at line 5, "},
      {(dir / "no_llm.toml").string(), "Failed to parse config: missing field `llm`"},
      {(dir / "overlap.toml").string(),
       "Invalid config: vell.chunk_overlap must be less than vell.chunk_size (found 500 and "
       "500)"},
      {(dir / "zero.toml").string(), "Invalid config: vell.chunk_size must be at least 1"},
      {(dir / "batch.toml").string(),
       "Invalid config: embedder.embed_batch_size must be at least 1"},
  };
  for (const auto& [path, message] : cases) {
    auto config = load_config(path);
    ASSERT_FALSE(config) << path;
    EXPECT_THAT(config.error(), StartsWith(message)) << path;
  }
}

TEST(LoadConfig, SkipsAByteOrderMark) {
  TempDir tmp;
  // The mark's three bytes come straight before "[vell]", so the first table is read correctly
  // only if they are skipped.
  write_file(tmp.path() / "config.toml", "\xEF\xBB\xBF" + std::string(kConfig));
  auto config = load_config((tmp.path() / "config.toml").string());
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->vell.top_k, 5u);
}

// --- the executable ------------------------------------------------------

struct Outcome {
  // Stays -1 if the process could not be started or was ended by a signal, so it cannot match an
  // expected exit code.
  int exit_code = -1;
  std::string err;
};

// Runs the executable at `exe` in `cwd` with VELL_CONFIG set to `config`
// (unset when absent) and its standard error captured (or closed).
Outcome run(const fs::path& exe, const fs::path& cwd, std::optional<std::string> config,
            bool close_stderr = false) {
  // The file lies in the child's working directory, which must exist, and is truncated by each run
  // that captures standard error.
  const fs::path err_file = cwd / ".stderr";
  std::vector<std::string> env;
  // No display: a start-up that builds the whole state then stops at the
  // desktop shell instead of opening a window.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("VELL_CONFIG=") && !var.starts_with("DISPLAY=") &&
        !var.starts_with("WAYLAND_DISPLAY="))
      env.emplace_back(*e);
  }
  if (config) env.push_back("VELL_CONFIG=" + *config);
  // The pointers refer to the strings inside env, so they are collected only once env is complete;
  // a later push_back could move the strings.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe_text = exe.string();
  char* argv[] = {const_cast<char*>(exe_text.c_str()), nullptr};

  // The strings and arrays are prepared before the fork, leaving the child with plain system calls
  // until execve.
  const pid_t pid = fork();
  if (pid == 0) {
    // Codes 126 and 127 tell a failed set-up apart from the executable's own code 1. As the
    // directory changes before execve, a relative exe would be looked up from cwd.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (close_stderr) {
      close(2);
    } else {
      const int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
      close(fd);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  Outcome out;
  int status = 0;
  // waitpid blocks until the child has ended, so its error output is complete when it is read
  // below.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  }
  if (!close_stderr) out.err = read_file(err_file);
  return out;
}

const fs::path kExe = VELL_EXE;

// The state was built (model, store, chat-server client): the process got as
// far as the desktop shell, which has no display here.
void expect_reached_shell(const Outcome& out) {
  EXPECT_EQ(out.exit_code, 1);
  // Exit code 1 is also what a configuration failure gives, so this text is what proves the
  // start-up got this far. It is compared in full, so an extra warning on standard error fails the
  // test. The display name is empty because run() drops DISPLAY.
  EXPECT_EQ(out.err, "Failed to start the desktop shell: cannot open display ''\n");
}

// The executable builds the whole application state, so its files name the
// committed test model.
std::string runnable(std::string_view text) {
  // Works on the result of replaced() too, as long as both model paths are still in the text.
  // "models/model.onnx" becomes VELL_TEST_DATA followed by "/models/tiny-bert/model.onnx".
  std::string doc(text);
  const std::string model = std::string(VELL_TEST_DATA) + "/models/tiny-bert/";
  for (const char* name : {"model.onnx", "tokenizer.json"}) {
    const std::string from = std::string("models/") + name;
    doc.replace(doc.find(from), from.size(), model + name);
  }
  return doc;
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory that is
// removed afterwards.
class Executable : public ::testing::Test {
 protected:
  // A copy of the executable in a directory of its own, so that the test
  // decides what lies beside it.
  fs::path private_exe() {
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(kExe, bin / "vell", fs::copy_options::overwrite_existing);
    return bin / "vell";
  }
  fs::path dir(const std::string& name) {
    const fs::path p = tmp_.path() / name;
    fs::create_directories(p);
    return p;
  }

  TempDir tmp_;
};

TEST_F(Executable, StartsFromAValidFileAndOpensTheStore) {
  const fs::path app = dir("app");
  write_file(app / "config.toml", runnable(kConfig));
  // Running from another directory shows that the relative db_path is resolved against the
  // configuration file's place, since the store must appear under app.
  const Outcome out = run(kExe, dir("elsewhere"), (app / "config.toml").string());
  expect_reached_shell(out);
  EXPECT_TRUE(fs::exists(app / "data" / "chunks.db"));
}

TEST_F(Executable, ConfigurationFailuresEndWithCodeOne) {
  const fs::path app = dir("app");
  write_file(app / "syntax.toml", runnable(replaced("top_k = 5", "top_k = ]")));
  write_file(app / "no_llm.toml", runnable(replaced("[llm]", "[llm_old]")));
  // The invalid byte follows six others (db, a space, the equals sign, a space and the quote),
  // hence offset 6 below.
  write_file(app / "latin1.toml", "db = \"\xE9\"\n");
  write_file(app / "overlap.toml", runnable(replaced("chunk_overlap = 50", "chunk_overlap = 600")));
  const std::string missing = (app / "missing.toml").string();
  const std::string p = app.string();

  // These lines are compared whole, including the newline, so nothing else may be printed. An
  // empty value is not the same as an unset variable: it is taken as the path '' and fails, with
  // no search.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Failed to load config '" + missing +
                    "': Failed to read config: No such file or directory (os error 2)\n"},
      {"",
       "Failed to load config '': Failed to read config: No such file or directory (os "
       "error 2)\n"},
      {p, "Failed to load config '" + p +
              "': Failed to read config: Is a directory (os error "
              "21)\n"},
      {p + "/latin1.toml", "Failed to load config '" + p +
                               "/latin1.toml': Failed to read config: file is not valid UTF-8 "
                               "(invalid byte sequence at offset 6)\n"},
      {p + "/no_llm.toml", "Failed to load config '" + p +
                               "/no_llm.toml': Failed to parse config: missing field "
                               "`llm`\n"},
      {p + "/overlap.toml", "Failed to load config '" + p +
                                "/overlap.toml': Invalid config: vell.chunk_overlap must be "
                                "less than vell.chunk_size (found 600 and 500)\n"},
  };
  for (const auto& [config, line] : cases) {
    const Outcome out = run(kExe, app, config);
    EXPECT_EQ(out.exit_code, 1) << config;
    EXPECT_EQ(out.err, line);
  }

  const Outcome syntax = run(kExe, app, p + "/syntax.toml");
  EXPECT_EQ(syntax.exit_code, 1);
  EXPECT_THAT(syntax.err, StartsWith("Failed to load config '" + p +
                                     "/syntax.toml': Failed to parse config: TOML parse error "
                                     "at line 5, column 9\n"));
  // No database was created on the way.
  EXPECT_FALSE(fs::exists(app / "data"));
}

TEST_F(Executable, StoreFailureEndsWithCodeOne) {
  const fs::path app = dir("app");
  // A plain file stands where the database's parent directory would be, so the store cannot be
  // opened whatever the user's permissions are.
  write_file(app / "blocker", "a file where a directory should be");
  write_file(app / "config.toml", runnable(replaced("data/chunks.db", "blocker/chunks.db")));
  const Outcome out = run(kExe, app, (app / "config.toml").string());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, StartsWith("Failed to initialize app state: Failed to open store: "));
  EXPECT_EQ(out.err.back(), '\n');
}

TEST_F(Executable, ClosedStandardErrorStillEndsWithCodeOne) {
  const fs::path app = dir("app");
  // With no descriptor 2 there is no output to compare; the point is that a failed write of the
  // message does not change the exit code.
  EXPECT_EQ(run(kExe, app, (app / "missing.toml").string(), true).exit_code, 1);
}

TEST_F(Executable, FileBesideTheExecutableWinsOverTheCurrentDirectory) {
  const fs::path exe = private_exe();
  const fs::path cwd = dir("work");
  write_file(exe.parent_path() / "config.toml", runnable(kConfig));
  // This file lacks the llm table, so choosing it would end in a parse failure instead of reaching
  // the shell.
  write_file(cwd / "config.toml", runnable(replaced("[llm]", "[broken]")));

  const Outcome out = run(exe, cwd, std::nullopt);
  expect_reached_shell(out);
  EXPECT_TRUE(fs::exists(exe.parent_path() / "data" / "chunks.db"));
  EXPECT_FALSE(fs::exists(cwd / "data"));

  // A directory of that name is found too, and the search stops there.
  fs::remove(exe.parent_path() / "config.toml");
  fs::create_directory(exe.parent_path() / "config.toml");
  // The broken file is still in the working directory. Had the search gone on to it, the message
  // would name that file and the missing field.
  const Outcome dir_out = run(exe, cwd, std::nullopt);
  EXPECT_EQ(dir_out.exit_code, 1);
  EXPECT_EQ(dir_out.err, "Failed to load config '" + (exe.parent_path() / "config.toml").string() +
                             "': Failed to read config: Is a directory (os error 21)\n");
}

TEST_F(Executable, SearchesUpwardFromTheCurrentDirectory) {
  // The private copy has no config.toml beside it, so the stage that looks there finds nothing and
  // the upward search is reached.
  const fs::path exe = private_exe();
  const fs::path top = dir("top");
  const fs::path cwd = dir("top/a/b");
  write_file(top / "config.toml", runnable(kConfig));

  const Outcome out = run(exe, cwd, std::nullopt);
  expect_reached_shell(out);
  EXPECT_TRUE(fs::exists(top / "data" / "chunks.db"));

  // A VELL_CONFIG that is not valid UTF-8 counts as unset.
  fs::remove_all(top / "data");
  // The byte 0xFF never occurs in UTF-8. Had the value been used, loading would have failed;
  // instead the store removed above is created again through the search.
  const Outcome bad_env = run(exe, cwd, std::string("\xFF.toml"));
  expect_reached_shell(bad_env);
  EXPECT_TRUE(fs::exists(top / "data" / "chunks.db"));
}

TEST_F(Executable, NoFileAnywhereNamesTheBareName) {
  const fs::path exe = private_exe();
  const fs::path cwd = dir("empty/dir");
  // The search climbs out of the test's directory, so a file in any parent would be found and the
  // test could not hold. The loop stops at the root, which is its own parent, so the root is
  // checked separately.
  for (fs::path p = cwd; p != p.parent_path(); p = p.parent_path()) {
    if (fs::exists(p / "config.toml")) GTEST_SKIP() << p << " holds a config.toml";
  }
  if (fs::exists("/config.toml")) GTEST_SKIP() << "/config.toml exists";

  const Outcome out = run(exe, cwd, std::nullopt);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "Failed to load config 'config.toml': Failed to read config: No such file or "
            "directory (os error 2)\n");
}

TEST_F(Executable, BareFileNameResolvesAgainstTheCurrentDirectory) {
  const fs::path cwd = dir("here");
  write_file(cwd / "config.toml", runnable(kConfig));
  // The name has no directory part, so the base is the child's working directory and the store is
  // created there.
  const Outcome out = run(kExe, cwd, std::string("config.toml"));
  expect_reached_shell(out);
  EXPECT_TRUE(fs::exists(cwd / "data" / "chunks.db"));
}

}  // namespace
}  // namespace vell
