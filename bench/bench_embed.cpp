// Embedding throughput and peak memory on chunk-sized texts with the real
// bert-base-uncased vocabulary, on a random encoder of the size of
// all-MiniLM-L6-v2 that the test-model generator writes into the build tree on
// first run (it is not committed). Sets: English 500-character chunks,
// Japanese chunks of about 510 tokens, short questions, and chunks of real
// files in the order ingest meets them. Run it under `taskset -c 0-3` and
// similar to see how it scales with the cores it may use.
//
//   bench_embed [--sets english,japanese,queries,files] [--scale X]
//               [--files DIR] [--japanese N]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/heap.h"
#include "bench/minilm_model.h"
#include "core/embedder.h"
#include "core/ingestor/ingestor.h"
#include "core/tokenizer/tokenizer.h"
#include "core/worker_pool.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// CPU seconds used by the whole process (all threads).
double cpu_seconds() {
  // getrusage splits each time into whole seconds and microseconds, so both parts of user and
  // kernel time are added: 3 s and 250,000 us of user time alone give 3.25.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM), 0 when unreadable.
double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The line must start with the field name and go on with a colon, so a longer name with the same
  // beginning is not taken for it. atof skips the blanks and stops at the unit: "VmRSS:   204800
  // kB" gives 204800 / 1024 = 200, so the result is in MB although the kernel reports kB.
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atof(line.c_str() + n + 1) / 1024.0;
  return 0;
}

// Starts a new peak-resident-memory measurement (VmHWM) from the current size.
void reset_peak() {
  // Writing 5 sets VmHWM back to the present resident size. The stream is flushed when it goes out
  // of scope, so the reset has happened by the time the caller goes on. A failed write is not
  // reported; VmHWM then still holds the older, higher peak.
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error, so the caller learns of it only through whatever parses the text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kEnglish[] = {
    "The committee met on Tuesday to review the quarterly budget and the plans for the new "
    "library wing.",
    "Several members asked whether the heating system could be replaced before the winter.",
    "According to the report, visitor numbers rose by twelve percent compared with last year.",
    "The architect presented three options, each with a different balance of cost and light.",
    "Volunteers have catalogued more than four thousand photographs from the town archive.",
    "A public meeting will be held next month so that residents can comment on the designs.",
    "Funding from the regional council covers roughly half of the expected construction costs.",
    "The remaining amount is to be raised through donations, grants and a small loan.",
    "Staff noted that the reading room is often full on Saturday mornings during exam season.",
    "Minutes of the meeting, including the detailed figures, are available at the front desk.",
};

// Each sentence ends in its own full stop and Japanese puts no space between sentences, so main
// passes `spaced` as false for this set.
const char* const kJapanese[] = {
    "委員会は火曜日に会合を開き、四半期の予算と図書館の新しい棟の計画を検討した。",
    "複数の委員が、冬が来る前に暖房設備を交換できるかどうかを尋ねた。",
    "報告書によると、来館者数は前年と比べて十二パーセント増加した。",
    "建築家は費用と採光のバランスが異なる三つの案を示した。",
    "ボランティアは町の資料館にある四千枚以上の写真を目録にまとめた。",
    "住民が設計について意見を述べられるよう、来月に公開の会合が開かれる。",
    "地域の議会からの補助金は、見込まれる建設費のおよそ半分をまかなう。",
    "残りの金額は寄付や助成金、小口の融資によって集める予定である。",
    "職員によれば、試験の時期には土曜日の午前中に閲覧室が満席になることが多い。",
    "詳しい数字を含む会議の議事録は受付で閲覧できる。",
};

const char* const kQuestions[] = {
    "When is the public meeting about the library?",
    "How much does the regional council pay?",
    "Who catalogued the photographs?",
    "Why is the reading room full on Saturdays?",
    "What did the architect present?",
    "Where are the minutes of the meeting?",
};

// `count` texts of about `chars` code points, sentences drawn at random.
template <std::size_t N>
std::vector<std::string> make_texts(const char* const (&sentences)[N], std::size_t count,
                                    std::size_t chars, bool spaced, unsigned seed) {
  // A fixed seed repeats the same texts on every run, which keeps timings comparable. main gives
  // each set its own seed.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, N - 1);
  std::vector<std::string> out;
  auto code_points = [](const std::string& s) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per code
    // point: a three-byte Japanese character adds 1, not 3.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    // The length is tested before a sentence is added, so a text ends with the first whole
    // sentence that reaches `chars` and may overshoot by part of a sentence. With `chars` at 1 it
    // is exactly one sentence, which is how main gets its short questions.
    while (code_points(t) < chars) {
      if (spaced && !t.empty()) t += ' ';
      t += sentences[pick(rng)];
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Chunks of the text files below `dir` in the order a folder ingest meets
// them (directory order, 500 characters, overlap 50), at most `limit`.
std::vector<std::string> file_chunks(const fs::path& dir, std::size_t limit) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing. A folder that cannot be opened gives an end
  // iterator at once, hence an empty result, which run() reports as "no texts".
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end && out.size() < limit; it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    // The extension is compared first, so file status is asked for only on matching names. The
    // match is case-sensitive: "README.MD" is passed over. Below, substr(1) drops the dot, turning
    // ".md" into "md".
    if ((ext != ".txt" && ext != ".md") || !it->is_regular_file(ec)) continue;
    auto chunks = vell::ingest_file(it->path(), ext.substr(1), 500, 50);
    // A file the ingestor rejects is left out and the walk goes on, so one bad document does not
    // end the benchmark.
    if (!chunks) continue;
    for (auto& c : *chunks) {
      // The limit can be reached in the middle of a file. This leaves the inner loop, and the size
      // test in the outer loop then ends the walk.
      if (out.size() == limit) break;
      out.push_back(std::move(c.content));
    }
  }
  return out;
}

// Works in three steps: token lengths and padding are worked out first, outside the timing, then a
// small warm-up call is made, and only the embed_documents call over all texts is measured. A
// failure there is printed and the function returns, so main still goes on to the next set.
void run(const char* label, const vell::Embedder& embedder, const vell::Tokenizer& tokenizer,
         const std::vector<std::string>& texts, std::size_t batch_size) {
  // The averages and percentages below divide by the number of texts and tokens, so an empty set
  // has to leave here.
  if (texts.empty()) {
    std::printf("\n%s: no texts\n", label);
    return;
  }
  // Tokens the model sees, and the padding of batches cut in text order.
  std::size_t tokens = 0, chars = 0, padded = 0;
  std::vector<std::size_t> lengths;
  for (const std::string& t : texts) {
    // Every text is encoded as a batch of its own, so its length cannot depend on its neighbours.
    // A text that fails to encode counts as 0 tokens.
    auto enc = tokenizer.encode_batch(std::span<const std::string>(&t, 1));
    lengths.push_back(enc ? enc->ids.size() : 0);
    tokens += lengths.back();
    for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  }
  // Cost of batches in which every text is padded to the longest one. With batch size 2, lengths
  // 10, 100, 20, 90 cost 2*100 + 2*90 = 380 for 220 real tokens (42.1 % padding); sorted they cost
  // 2*20 + 2*100 = 240 (8.3 %). The last batch may be shorter, which `n` allows for. batch_size
  // must be above 0, since `first` advances by it.
  const auto padded_tokens = [&](const std::vector<std::size_t>& l) {
    std::size_t sum = 0;
    for (std::size_t first = 0; first < l.size(); first += batch_size) {
      const std::size_t n = std::min(batch_size, l.size() - first);
      sum += n * *std::max_element(l.begin() + first, l.begin() + first + n);
    }
    return sum;
  };
  padded = padded_tokens(lengths);
  // Both padding figures are calculated from the lengths alone. They show what sorting would save,
  // not which batches the embedder really forms.
  std::vector<std::size_t> sorted_lengths = lengths;
  std::sort(sorted_lengths.begin(), sorted_lengths.end());
  const std::size_t padded_sorted = padded_tokens(sorted_lengths);
  // Warm-up: the first run pays for ONNX Runtime's lazy set-up.
  (void)embedder.embed_documents(
      std::span<const std::string>(texts.data(), std::min<std::size_t>(texts.size(), 8)));

  // Read after the warm-up, so memory that call left behind counts as "before" and not as part of
  // the measured peak.
  const double rss0 = status_mb("VmRSS");
  // Must stay directly before the measured call: without it VmHWM would still hold the peak of
  // model loading or of an earlier set.
  reset_peak();
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto vectors = embedder.embed_documents(texts);
  const double wall = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  const double peak = status_mb("VmHWM");
  if (!vectors) {
    std::printf("%s: %s\n", label, vectors.error().c_str());
    return;
  }
  const double n = static_cast<double>(texts.size());
  // Scales CPU time to the processors available: 20 s of CPU over 5 s of wall time on 8 processors
  // is 100 * 20 / (5 * 8) = 50 % busy.
  const double cores = static_cast<double>(vell::WorkerPool::logical_processors());
  std::printf("\n%s: %zu texts, %.0f characters and %.0f tokens per text, batch size %zu\n", label,
              texts.size(), static_cast<double>(chars) / n, static_cast<double>(tokens) / n,
              batch_size);
  std::printf("  embed_documents      %8.2f s   %8.1f texts/s  %9.0f tokens/s\n", wall, n / wall,
              static_cast<double>(tokens) / wall);
  std::printf("  peak resident        %8.0f MB  (%.0f MB before the call)\n", peak, rss0);
  std::printf(
      "  padding: %.1f %% of the tokens in batches cut in text order, %.1f %% sorted\n",
      100.0 * static_cast<double>(padded - tokens) / static_cast<double>(padded),
      100.0 * static_cast<double>(padded_sorted - tokens) / static_cast<double>(padded_sorted));
  std::printf("  cores busy           %8.0f %%   (CPU time %.1f s over %.0f processors)\n",
              100.0 * cpu / (wall * cores), cpu, cores);
}

}  // namespace

int main(int argc, char** argv) {
  vell::bench::start_heap_as_the_application(argv);
  std::string sets = "english,japanese,queries,files";
  double scale = 1.0;
  std::size_t japanese = 1000;
  fs::path files_dir = "/usr/share/doc";
  // Options come in pairs of name and value. A last name without a value is ignored, and an
  // unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--sets")
      sets = argv[i + 1];
    else if (a == "--scale")
      scale = std::max(0.01, std::atof(argv[i + 1]));
    else if (a == "--japanese")
      japanese = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (a == "--files")
      files_dir = argv[i + 1];
  }
  // A plain substring search: the order of names in --sets does not matter, the sets run in the
  // fixed order below.
  const auto wants = [&](const char* s) { return sets.find(s) != std::string::npos; };

  const auto minilm = vell::bench::minilm_embedder_config();
  if (!minilm) return 1;
  const vell::EmbedderConfig& config = *minilm;
  const fs::path vocab_dir = fs::path(config.tokenizer_path).parent_path();
  const fs::path model_dir = fs::path(config.onnx_path).parent_path();
  std::printf("processors this process may use: %zu\n", vell::WorkerPool::logical_processors());

  const auto t0 = Clock::now();
  auto embedder = vell::Embedder::create(config);
  if (!embedder) {
    std::printf("%s\n", embedder.error().c_str());
    return 1;
  }
  // Taken before the repeats, so that one-time costs of the first creation stay out of their
  // average.
  const double create_s = seconds_since(t0);
  // Each chat or ingest call builds its embedder anew: time a few more.
  const auto t_again = Clock::now();
  // Each result is destroyed at once, so the average of the three includes tearing the embedder
  // down.
  for (int i = 0; i < 3; ++i) (void)vell::Embedder::create(config);
  std::printf("Embedder::create (%.0f MB model): first %.3f s, then %.3f s each\n",
              static_cast<double>(fs::file_size(config.onnx_path)) / 1e6, create_s,
              seconds_since(t_again) / 3);
  const auto t_tok = Clock::now();
  // A separate tokenizer, used by run() to count tokens. The time printed for it includes reading
  // the four files, of which only tokenizer.json comes from the vocabulary's folder.
  auto tokenizer = vell::Tokenizer::load(
      read(vocab_dir / "tokenizer.json"), read(model_dir / "config.json"),
      read(model_dir / "special_tokens_map.json"), read(model_dir / "tokenizer_config.json"));
  if (!tokenizer) {
    std::printf("tokenizer: %s\n", tokenizer.error().c_str());
    return 1;
  }
  std::printf("  of which Tokenizer::load: %.3f s\n", seconds_since(t_tok));
  // Resident memory must not climb with each load.
  const auto cycle = [&] {
    // `e` dies at the end of the lambda, so each call is a full create, embed and destroy cycle.
    auto e = vell::Embedder::create(config);
    if (e) (void)e->embed_query("When is the public meeting about the library?");
  };
  // One cycle runs before the baseline is read, so memory that is taken once and kept does not
  // look like growth. The loop starts at 1 to make 20 cycles in total.
  cycle();
  const double rss_one = status_mb("VmRSS");
  for (int i = 1; i < 20; ++i) cycle();
  std::printf("  resident after 1 and after 20 create, embed, destroy cycles: %.0f MB, %.0f MB\n",
              rss_one, status_mb("VmRSS"));

  // Truncates to whole texts. --scale is held at 0.01 or more, so count(1024) is at least 10. The
  // Japanese set takes its size from --japanese and is not scaled.
  const auto count = [&](double base) { return static_cast<std::size_t>(base * scale); };
  const std::size_t batch = static_cast<std::size_t>(config.embed_batch_size);
  if (wants("english"))
    run("English 500-character chunks", *embedder, *tokenizer,
        make_texts(kEnglish, count(1024), 500, true, 1), batch);
  if (wants("japanese"))
    run("Japanese 510-token chunks", *embedder, *tokenizer,
        make_texts(kJapanese, japanese, 520, false, 2), batch);
  if (wants("queries")) {
    run("Short questions", *embedder, *tokenizer, make_texts(kQuestions, count(2048), 1, true, 3),
        batch);
    const auto q0 = Clock::now();
    for (int i = 0; i < 20; ++i)
      (void)embedder->embed_query("When is the public meeting about the library?");
    // 20 calls, so seconds * 1000 / 20 is seconds * 50: 0.2 s in total prints as 10.0 ms.
    std::printf("  embed_query, one short question: %.1f ms\n", seconds_since(q0) * 50.0);
  }
  if (wants("files"))
    run(("Chunks of the files below " + files_dir.string() + ", in ingest order").c_str(),
        *embedder, *tokenizer, file_chunks(files_dir, count(2048)), batch);
  return 0;
}
