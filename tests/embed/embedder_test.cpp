/*
 * Checks the embedder against vectors computed beforehand for small models kept as test data. A
 * typical test builds a configuration, creates an Embedder from it and compares query or document
 * vectors with reference.json, which is parsed once and shared. Failure tests work on copies of a
 * model set in a scratch directory, damage them and compare the error text. The budget, the
 * working directory and the scratch area are shared by the whole process, so a test that changes
 * the first two puts them back, and these tests are not meant to overlap in one process.
 */
#include "core/embedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_budget.h"
#include "core/tokenizer/tokenizer.h"

namespace vell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kModels = fs::path(VELL_TEST_DATA) / "models";

// Binary mode keeps model bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncating rewrites an existing file in place instead of replacing it, which the test of a
// rewritten model depends on.
void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Texts, their token ids and the vectors numpy computed for each model.
struct Reference {
  // The index of a text here is also its index in ids and in each model's list of vectors.
  std::vector<std::string> texts;
  std::vector<std::vector<std::int64_t>> ids;
  // Kept as JSON and looked up by model name, then by text index; only the vector asked for is
  // converted.
  nlohmann::json vectors;
};

const Reference& reference() {
  // Initialisation of a local static runs once even when several threads arrive together, as they
  // can in the threaded test. Afterwards the data is only read.
  static const Reference r = [] {
    const auto j = nlohmann::json::parse(read(kModels / "reference.json"));
    return Reference{j["texts"].get<std::vector<std::string>>(),
                     j["ids"].get<std::vector<std::vector<std::int64_t>>>(), j["vectors"]};
  }();
  return r;
}

// Finds the text by exact comparison. The model name must be a key of the vectors, because looking
// up a missing key in constant JSON is not checked. An unknown text marks a failure and gives an
// empty vector.
std::vector<float> expected(const std::string& model, const std::string& text) {
  const Reference& r = reference();
  for (std::size_t i = 0; i < r.texts.size(); ++i)
    if (r.texts[i] == text) return r.vectors[model][i].get<std::vector<float>>();
  ADD_FAILURE() << "no reference for " << text;
  return {};
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want,
                  const std::string& what) {
  // Stops this helper before the loop could index past the shorter vector; the calling test goes
  // on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-5f) << what << " element " << i;
}

// Model and tokenizer come from the same directory. Prefixes keep the defaults of EmbedderConfig
// unless a test sets them.
EmbedderConfig config_for(const std::string& model, std::uint64_t batch_size = 128) {
  EmbedderConfig c;
  c.model_type = "bert";
  c.onnx_path = (kModels / model / "model.onnx").string();
  c.tokenizer_path = (kModels / model / "tokenizer.json").string();
  c.embed_batch_size = batch_size;
  return c;
}

Embedder make(EmbedderConfig c) {
  auto e = Embedder::create(std::move(c));
  if (!e) {
    ADD_FAILURE() << e.error();
    // There is no embedder to return after a failure, so the whole test program ends. Tests that
    // expect creation to fail call Embedder::create themselves.
    std::abort();
  }
  return std::move(e).value();
}

// A fresh directory per test under the test's temporary area.
fs::path scratch_dir() {
  // There is a current test only while one is running, so this cannot be called during static
  // initialisation.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path d =
      fs::path(::testing::TempDir()) / "vell_embed" / info->test_suite_name() / info->name();
  // Clears what an earlier run left behind. A second call within the same test also wipes what the
  // first one held.
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Each name is both a directory under kModels and a key of the reference vectors. The threaded
// test indexes this list modulo 3, so its length matters there.
const char* const kGoodModels[] = {"tiny-bert", "tiny-bert-no-types", "tiny-bert-2d"};

TEST(Embedder, TokenizesTheReferenceTextsAsTheGeneratorDid) {
  // Pins the token ids, so that a vector mismatch below points at the model side.
  const fs::path d = kModels / "tiny-bert";
  auto tok =
      Tokenizer::load(read(d / "tokenizer.json"), read(d / "config.json"),
                      read(d / "special_tokens_map.json"), read(d / "tokenizer_config.json"));
  ASSERT_TRUE(tok.ok()) << tok.error();
  for (std::size_t i = 0; i < reference().texts.size(); ++i) {
    // Texts go in one at a time, so that the ids hold one row with no padding for a longer
    // neighbour.
    auto enc = tok->encode_batch(std::span<const std::string>(&reference().texts[i], 1));
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ(enc->ids, reference().ids[i]) << reference().texts[i];
  }
}

TEST(Embedder, DocumentVectorsMatchTheReferenceInTextOrderForEveryBatchSize) {
  const auto& texts = reference().texts;
  // Repeated texts: many concurrent batches whose results must come back in order.
  std::vector<std::string> many;
  // Each round starts one text later: round 0 begins with text 0, round 1 with text 1 and ends
  // with text 0. The same text thus meets different batch positions and neighbours.
  for (int r = 0; r < 12; ++r)
    for (std::size_t i = 0; i < texts.size(); ++i) many.push_back(texts[(i + r) % texts.size()]);
  for (const char* model : kGoodModels) {
    for (std::uint64_t batch : {1u, 3u, 8u, 1000u}) {
      const Embedder e = make(config_for(model, batch));
      auto got = e.embed_documents(many);
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_EQ(got->size(), many.size());
      for (std::size_t i = 0; i < many.size(); ++i) {
        expect_close((*got)[i], expected(model, many[i]),
                     std::string(model) + " batch " + std::to_string(batch) + " text " + many[i]);
        // The square root is not needed: the sum of squares is 1 exactly when the length is 1.
        float norm = 0;
        for (float x : (*got)[i]) norm += x * x;
        EXPECT_NEAR(norm, 1.0f, 1e-5f);
      }
    }
  }
}

TEST(Embedder, QueryVectorsMatchTheReferenceIncludingTheEmptyText) {
  for (const char* model : kGoodModels) {
    const Embedder e = make(config_for(model));
    for (const std::string& text : reference().texts) {
      auto v = e.embed_query(text);
      ASSERT_TRUE(v.ok()) << v.error();
      expect_close(*v, expected(model, text), std::string(model) + " " + text);
    }
  }
}

TEST(Embedder, PrefixesAreJoinedDirectlyToTheText) {
  EmbedderConfig c = config_for("tiny-bert");
  c.query_prefix = "query: ";
  c.doc_prefix = "passage: ";
  const Embedder e = make(c);
  auto q = e.embed_query("hello world");
  ASSERT_TRUE(q.ok()) << q.error();
  // The lookup uses the joined text, so reference.json must list it in this form. The space comes
  // from the prefix itself; an added or dropped one could change the ids or the words.
  expect_close(*q, expected("tiny-bert", "query: hello world"), "query");
  auto d = e.embed_documents(std::vector<std::string>{"a cat sat on the mat"});
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ(d->size(), 1u);
  expect_close((*d)[0], expected("tiny-bert", "passage: a cat sat on the mat"), "document");
}

TEST(Embedder, TextsBeyondTheMaximumLengthDependOnlyOnTheirFirstTokens) {
  // model_max_length is 16: [CLS], 14 word pieces, [SEP].
  const std::string head = "the quick brown fox jumps over the lazy dog and the cat sat on";
  // The head has 14 words, each giving at least one word piece, so it fills the 14 places and
  // whatever follows is cut off.
  const Embedder e = make(config_for("tiny-bert"));
  auto a = e.embed_query(head + " the mat");
  auto b = e.embed_query(head + " hello world, hello world!");
  ASSERT_TRUE(a.ok() && b.ok());
  // Exact equality is fair here, because both queries reach the model with the same ids and the
  // same shape. Documents run as a batch and get the usual tolerance.
  EXPECT_EQ(*a, *b);
  auto docs = e.embed_documents(std::vector<std::string>{head + " a", head + " vello test"});
  ASSERT_TRUE(docs.ok()) << docs.error();
  expect_close((*docs)[0], *a, "document");
  expect_close((*docs)[1], *a, "document");
}

TEST(Embedder, EmptyListGivesNoVectors) {
  const Embedder e = make(config_for("tiny-bert"));
  auto v = e.embed_documents({});
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_TRUE(v->empty());
}

TEST(Embedder, BatchSizeZeroIsRefused) {
  // Creation accepts a batch size of zero; the refusal comes when documents are embedded.
  const Embedder e = make(config_for("tiny-bert", 0));
  auto v = e.embed_documents(std::vector<std::string>{"hello"});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "Batch embedding failed: embed_batch_size must be at least 1");
  // Queries do not use it.
  EXPECT_TRUE(e.embed_query("hello").ok());
}

TEST(Embedder, FourDimensionalOutputIsRefused) {
  // The first number of the shape is the count of texts in the run: 1 for the query, 2 for a full
  // batch. The 4 is the token count of "hello world" with [CLS] and [SEP]. "the lazy dog" needs at
  // least 5, so the document error is that of the batch holding the other two texts.
  const Embedder e = make(config_for("tiny-bert-4d", 2));
  auto q = e.embed_query("hello world");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(),
            "Embedding failed: Invalid output shape: [1, 1, 4, 16]. Expected 2D or 3D tensor.");
  // Some batches fail, so no vector comes back for any text.
  auto d = e.embed_documents(std::vector<std::string>{"hello world", "a cat", "the lazy dog"});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(
      d.error(),
      "Batch embedding failed: Invalid output shape: [2, 1, 4, 16]. Expected 2D or 3D tensor.");
}

// Both functions take the scratch directory because paths in the configuration and in the message
// are known only at run time. config may also create or damage files there, so it has to run
// before the embedder is created.
struct CreateFailure {
  const char* what;
  std::function<EmbedderConfig(const fs::path& scratch)> config;
  std::function<std::string(const fs::path& scratch)> message;
  // Set where the message ends in a detail from further down, whose wording is not fixed here.
  bool prefix_only = false;
};

// Copies the tiny-bert set into `dir`, all but `left_out`, and configures it there.
EmbedderConfig tiny_bert_copy(const fs::path& dir, std::string_view left_out = "") {
  for (const auto& entry : fs::directory_iterator(kModels / "tiny-bert"))
    if (entry.path().filename() != left_out)
      fs::copy_file(entry.path(), dir / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
  // Both paths are pointed at the copy, so damage done there never reaches the shared test data.
  EmbedderConfig c = config_for("tiny-bert");
  c.onnx_path = (dir / "model.onnx").string();
  c.tokenizer_path = (dir / "tokenizer.json").string();
  return c;
}

// Copies the tiny-bert set into `dir`, then spoils one file.
EmbedderConfig spoiled(const fs::path& dir, const std::string& file, const std::string& bytes,
                       bool remove = false) {
  // The full set is copied first, which leaves the named file as the one thing that can cause the
  // failure.
  EmbedderConfig c = tiny_bert_copy(dir);
  if (remove)
    fs::remove(dir / file);
  else
    write(dir / file, bytes);
  return c;
}

TEST(Embedder, CreateFailuresCarryTheirMessages) {
  // Read once and captured by reference in the cases below, so these strings must outlive the
  // table.
  const std::string model = read(kModels / "tiny-bert" / "model.onnx");
  const std::string tokenizer = read(kModels / "tiny-bert" / "tokenizer.json");
  const std::string enoent = "No such file or directory";
  const CreateFailure cases[] = {
      {"empty path",
       [](const fs::path&) {
         auto c = config_for("tiny-bert");
         c.onnx_path = "";
         return c;
       },
       [](const fs::path&) { return std::string("Invalid onnx_path"); }},
      {"root",
       [](const fs::path&) {
         auto c = config_for("tiny-bert");
         c.onnx_path = "//";
         return c;
       },
       [](const fs::path&) { return std::string("Invalid onnx_path"); }},
      {"missing model",
       [](const fs::path& s) {
         auto c = config_for("tiny-bert");
         c.onnx_path = (s / "none.onnx").string();
         return c;
       },
       [&](const fs::path&) { return "Failed to read ONNX: " + enoent; }},
      {"model is a directory",
       [](const fs::path& s) {
         auto c = config_for("tiny-bert");
         // On Linux a directory can be opened for reading and fails only when read, so this covers
         // the error of the read, not of the open.
         c.onnx_path = s.string();
         return c;
       },
       [&](const fs::path&) { return std::string("Failed to read ONNX: Is a directory"); }},
      {"missing tokenizer",
       [](const fs::path& s) {
         auto c = config_for("tiny-bert");
         c.tokenizer_path = (s / "t.json").string();
         return c;
       },
       [&](const fs::path&) { return "Failed to read tokenizer: " + enoent; }},
      {"companions missing beside the model, tokenizer elsewhere",
       [&](const fs::path& s) {
         write(s / "model.onnx", model);
         auto c = config_for("tiny-bert");
         c.onnx_path = (s / "model.onnx").string();
         return c;
       },
       [&](const fs::path& s) {
         // The tokenizer path still points at the complete set, yet the scratch config.json is
         // reported: companion files are sought beside the model, not beside the tokenizer.
         return "Failed to read " + (s / "config.json").string() + ": " + enoent;
       }},
      {"special tokens map missing",
       [](const fs::path& s) { return spoiled(s, "special_tokens_map.json", "", true); },
       [&](const fs::path& s) {
         return "Failed to read " + (s / "special_tokens_map.json").string() + ": " + enoent;
       }},
      {"tokenizer config missing",
       [](const fs::path& s) { return spoiled(s, "tokenizer_config.json", "", true); },
       [&](const fs::path& s) {
         return "Failed to read " + (s / "tokenizer_config.json").string() + ": " + enoent;
       }},
      {"truncated model",
       [&](const fs::path& s) {
         return spoiled(s, "model.onnx", model.substr(0, model.size() / 2));
       },
       [](const fs::path&) { return std::string("Failed to load embedding model: "); }, true},
      {"empty model", [](const fs::path& s) { return spoiled(s, "model.onnx", ""); },
       [](const fs::path&) { return std::string("Failed to load embedding model: "); }, true},
      {"garbage model",
       [](const fs::path& s) { return spoiled(s, "model.onnx", "not a model at all"); },
       [](const fs::path&) { return std::string("Failed to load embedding model: "); }, true},
      {"truncated tokenizer",
       [&](const fs::path& s) { return spoiled(s, "tokenizer.json", tokenizer.substr(0, 100)); },
       [](const fs::path&) { return std::string("Failed to load embedding model: "); }, true},
      {"malformed config.json",
       [](const fs::path& s) { return spoiled(s, "config.json", "{\"pad"); },
       [](const fs::path&) { return std::string("Failed to load embedding model: "); }, true},
      {"tokenizer config without model_max_length",
       [](const fs::path& s) {
         // This is well-formed JSON, so the refusal comes from the absent key and not from
         // parsing.
         return spoiled(s, "tokenizer_config.json", R"({"pad_token": "[PAD]"})");
       },
       [](const fs::path&) { return std::string("Failed to load embedding model: "); }, true},
  };
  for (const CreateFailure& c : cases) {
    // The distance from the start of the array is the case number. scratch_dir() empties the
    // parent each time, so files of earlier cases are gone.
    const fs::path s = scratch_dir() / std::to_string(&c - cases);
    fs::create_directories(s);
    auto e = Embedder::create(c.config(s));
    ASSERT_FALSE(e.ok()) << c.what;
    if (c.prefix_only) {
      EXPECT_THAT(e.error(), StartsWith(c.message(s))) << c.what;
      // A message equal to the bare prefix would say nothing about the cause, so some detail must
      // follow it.
      EXPECT_GT(e.error().size(), c.message(s).size()) << c.what;
    } else {
      EXPECT_EQ(e.error(), c.message(s)) << c.what;
    }
  }
}

// Runs `body` with the working directory set to `dir`.
template <class F>
void in_directory(const fs::path& dir, F body) {
  // The working directory belongs to the whole process, so no other thread may rely on relative
  // paths meanwhile. A failed ASSERT inside a lambda body leaves only that lambda, and the old
  // directory is still restored.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

TEST(Embedder, BareModelNameReadsCompanionsFromTheCurrentDirectory) {
  // Made absolute before the directory changes, as a relative path would then point elsewhere.
  const fs::path model_dir = fs::absolute(kModels / "tiny-bert");
  EmbedderConfig c = config_for("tiny-bert");
  c.onnx_path = "model.onnx";
  c.tokenizer_path = (model_dir / "tokenizer.json").string();
  in_directory(model_dir, [&] {
    auto e = Embedder::create(c);
    ASSERT_TRUE(e.ok()) << e.error();
    auto v = e->embed_query("hello world");
    ASSERT_TRUE(v.ok()) << v.error();
    expect_close(*v, expected("tiny-bert", "hello world"), "bare name");
  });
  // Only the model in the current directory: config.json is looked for there.
  const fs::path s = scratch_dir();
  // The tokenizer path stays valid, so the missing config.json is the first obstacle. Its name
  // appears without a directory because the model path has none.
  fs::copy_file(model_dir / "model.onnx", s / "model.onnx");
  in_directory(s, [&] {
    auto e = Embedder::create(c);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), "Failed to read config.json: No such file or directory");
  });
}

TEST(Embedder, EmbeddersOnSeveralThreadsAtOnce) {
  // Each task builds its own embedder, as chat and ingest do at the same time.
  std::vector<std::thread> threads;
  // A thread counts itself only after all its vectors match; a failed creation or embedding
  // returns early and leaves the sum short.
  std::atomic<int> good{0};
  // The models used are 0, 1, 2 and 0 again, so one model is loaded by two threads at once. t is
  // captured by value because the loop goes on changing it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto e = Embedder::create(config_for(kGoodModels[t % 3], 2));
      if (!e) return;
      auto v = e->embed_documents(reference().texts);
      if (!v) return;
      bool same = true;
      for (std::size_t i = 0; i < v->size(); ++i) {
        const auto want = expected(kGoodModels[t % 3], reference().texts[i]);
        for (std::size_t j = 0; j < want.size(); ++j)
          same = same && std::fabs((*v)[i][j] - want[j]) <= 1e-5f;
      }
      if (same) ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 4);
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
std::uint64_t status_bytes(const std::string& field) {
  // A line such as "VmRSS:   1234 kB" gives 1234 * 1024 = 1263616: stoull skips the leading blanks
  // and stops at the unit. The colon keeps a longer field name from matching. Zero means that the
  // field was not found.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// `count` texts of the tiny vocabulary, from about 300 to 510 tokens long.
std::vector<std::string> long_texts(std::size_t count) {
  const char* const words[] = {"the",   "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                               "hello", "world", "a",     "cat", "sat",   "on",   "mat",  "tiny"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    // Text 0 has 300 words, text 1 has 337, and text 6 wraps round to 312, so neighbouring texts
    // differ in length.
    const std::size_t n = 300 + (i * 37) % 210;
    for (std::size_t w = 0; w < n; ++w) {
      if (w) t += ' ';
      // Since 7 and 16 share no factor, any 16 words in a row use the whole list once; i shifts
      // the starting word.
      t += words[(w * 7 + i) % 16];
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(EmbedderMemory, LongTextsStayInsideTheProcessBudgetAndMatchOneRunAtATime) {
  // 16 heads over ~512 positions: about 17 MB of attention scores per text,
  // so three batches of 16 would take over a gigabyte at once unbounded.
  const std::vector<std::string> texts = long_texts(48);
  const Embedder e = make(config_for("wide-attention", 16));
  MemoryBudget& budget = MemoryBudget::embedding();
  // The budget is shared by the process, so its limit is remembered for the tests that follow.
  const std::uint64_t saved = budget.limit();

  // The reference: one run of one text at a time.
  budget.set_limit(1);
  auto alone = e.embed_documents(texts);
  ASSERT_TRUE(alone.ok()) << alone.error();

  // At about 17 MB per text, a batch of 16 needs some 272 MB. Staying under 160 MB therefore takes
  // smaller runs, not just fewer batches at once.
  constexpr std::uint64_t kLimit = 160ull << 20;
  budget.set_limit(kLimit);
  // The runs above went over their limit of 1, so the mark must restart before it is compared with
  // kLimit.
  budget.reset_high_water();
  {
    // The block closes the stream, so the reset has reached the kernel before the memory readings
    // begin.
    std::ofstream clear("/proc/self/clear_refs");  // restarts VmHWM from VmRSS
    clear << "5";
  }
  const std::uint64_t rss_before = status_bytes("VmRSS");
  // An ingest and a question's embedding at the same time share the budget.
  Result<std::vector<std::vector<float>>> other = fail("not run");
  std::thread second([&] { other = e.embed_documents(std::span(texts).subspan(0, 20)); });
  auto got = e.embed_documents(texts);
  // The thread reads texts and writes other, so neither result may be judged before the join.
  second.join();
  const std::uint64_t rss_peak = status_bytes("VmHWM");
  // Restored ahead of the checks, since a failed ASSERT leaves the test at once.
  budget.set_limit(saved);

  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_LE(budget.high_water(), kLimit);
  ASSERT_EQ(got->size(), texts.size());
  ASSERT_EQ(other->size(), 20u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ((*got)[i].size(), (*alone)[i].size());
    for (std::size_t j = 0; j < (*alone)[i].size(); ++j) {
      EXPECT_NEAR((*got)[i][j], (*alone)[i][j], 1e-6f) << "text " << i;
      if (i < 20) {
        EXPECT_NEAR((*other)[i][j], (*alone)[i][j], 1e-6f) << "text " << i;
      }
    }
  }
  // The resident peak follows the budget, not the batches queued: allow for
  // the allocator's slack and, in sanitizer builds, the freed-memory quarantine.
  std::uint64_t slack = 96ull << 20;
#if defined(__SANITIZE_ADDRESS__)
  slack += 256ull << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // The nested #if is needed because a compiler without __has_feature could not parse the call in
  // a combined condition.
  slack += 256ull << 20;
#endif
#endif
  // Zero stands for a reading that was not available, and the comparison is then skipped.
  if (rss_before > 0 && rss_peak > 0) {
    // The minimum keeps the unsigned difference from wrapping: a peak of 100 after 120 gives 0, a
    // peak of 300 gives 180. Without a sanitizer the bound is 160 + 96 = 256 MB.
    EXPECT_LE(rss_peak - std::min(rss_peak, rss_before), kLimit + slack)
        << "peak " << (rss_peak >> 20) << " MB, before " << (rss_before >> 20) << " MB";
  }
}

TEST(Embedder, LengthSortedBatchesGiveTheVectorsOfEachTextAlone) {
  // Lengths from about 10 to 200 tokens in an order where batches cut in text
  // order would pad short texts to long ones.
  std::vector<std::string> texts = long_texts(12);
  // Lengths in bytes run from 50 to 930 in steps of 80: text 0 gets 50, text 1 gets 610, text 2
  // gets 210. As 7 and 12 share no factor, the twelve lengths all differ. The source texts are
  // longer than this, so resize only cuts, possibly inside a word.
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i].resize(50 + (i * 7) % 12 * 80);
  const auto embed = [&](std::uint64_t batch) {
    auto v = make(config_for("wide-attention", batch)).embed_documents(texts);
    EXPECT_TRUE(v.ok()) << v.error();
    // A failed run gives an empty list, which the size checks below catch before anything is
    // indexed.
    return v.ok() ? std::move(v).value() : std::vector<std::vector<float>>();
  };
  const auto alone = embed(1);         // no padding at all
  const auto sorted = embed(5);        // several batches, cut after sorting
  const auto one_batch = embed(1000);  // everything padded to the longest text
  ASSERT_EQ(alone.size(), texts.size());
  ASSERT_EQ(sorted.size(), texts.size());
  ASSERT_EQ(one_batch.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    for (std::size_t j = 0; j < alone[i].size(); ++j) {
      EXPECT_NEAR(sorted[i][j], alone[i][j], 1e-6f) << "text " << i;
      EXPECT_NEAR(one_batch[i][j], alone[i][j], 1e-6f) << "text " << i;
    }
}

TEST(Embedder, AModelFileRemovedAfterALoadFailsTheNextLoad) {
  // Nothing of a loaded model outlives its embedder: the next call reads the file.
  const fs::path d = scratch_dir();
  const EmbedderConfig c = tiny_bert_copy(d);
  {
    const Embedder first = make(c);
    ASSERT_TRUE(first.embed_query("hello world").ok());
  }
  fs::remove(d / "model.onnx");
  // The second attempt shows that a failed load leaves nothing behind that changes the next
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto again = Embedder::create(c);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Failed to read ONNX: No such file or directory");
  }
}

TEST(Embedder, AModelFileRewrittenInPlaceGivesTheNewModelsVectors) {
  // The same path and the same inode, new contents: each load reads what the
  // file holds now, whatever an earlier load of it built.
  const fs::path d = scratch_dir();
  const EmbedderConfig c = tiny_bert_copy(d);
  const std::string text = reference().texts[1];
  // The list returns to its first model at the end, so a result remembered from the first load
  // could not hide behind the later ones. The tokenizer files stay those of tiny-bert, which works
  // because the reference ids are common to the models.
  for (const char* model : {"tiny-bert", "tiny-bert-2d", "tiny-bert-no-types", "tiny-bert"}) {
    write(d / "model.onnx", read(kModels / model / "model.onnx"));
    const Embedder e = make(c);
    auto v = e.embed_query(text);
    ASSERT_TRUE(v.ok()) << v.error();
    expect_close(*v, expected(model, text), model);
  }
}

TEST(Embedder, AModelFromANamedPipeIsReadOnce) {
  // A pipe cannot be opened and read a second time by the session.
  const fs::path d = scratch_dir();
  // The model is left out of the copy because mkfifo fails when the name already exists.
  const EmbedderConfig c = tiny_bert_copy(d, "model.onnx");
  const fs::path pipe = c.onnx_path;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for writing waits for a reader and the other way round, so writing and loading
  // need separate threads.
  std::thread writer([&] { write(pipe, read(kModels / "tiny-bert" / "model.onnx")); });
  auto e = Embedder::create(c);
  // Joined before the first ASSERT on the result, because destroying a thread that is still
  // joinable ends the program.
  writer.join();
  ASSERT_TRUE(e.ok()) << e.error();
  const std::string text = reference().texts[1];
  auto v = e->embed_query(text);
  ASSERT_TRUE(v.ok()) << v.error();
  expect_close(*v, expected("tiny-bert", text), "model read from a pipe");
}

TEST(EmbedderMemory, TheProcessBudgetDoesNotGrowWithTheProcessors) {
  // Both bounds are fixed sizes, 64 MB and 1536 MB, and must hold whatever the machine's processor
  // count.
  const std::uint64_t limit = MemoryBudget::embedding().limit();
  EXPECT_LE(limit, 1536ull << 20);
  EXPECT_GE(limit, 64ull << 20);
}

}  // namespace
}  // namespace vell
