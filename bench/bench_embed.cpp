// Embedding throughput on chunk-sized texts (about 500 characters, English
// and Japanese) with the real bert-base-uncased vocabulary, on a random
// encoder of the size of all-MiniLM-L6-v2 that the test-model generator
// writes into the build tree on first run (it is not committed). Prints texts/s,
// tokens/s, the tokenizer's share of the time and how busy the cores were.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/minilm_model.h"
#include "core/embedder.h"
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
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

// `count` texts of about `chars` code points, sentences drawn at random.
template <std::size_t N>
std::vector<std::string> make_texts(const char* const (&sentences)[N], std::size_t count,
                                    std::size_t chars, bool spaced, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, N - 1);
  std::vector<std::string> out;
  auto code_points = [](const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    while (code_points(t) < chars) {
      if (spaced && !t.empty()) t += ' ';
      t += sentences[pick(rng)];
    }
    out.push_back(std::move(t));
  }
  return out;
}

struct Figures {
  double seconds;
  double cpu;
};

void run(const char* label, const vell::Embedder& embedder, const vell::Tokenizer& tokenizer,
         const std::vector<std::string>& texts, std::size_t batch_size) {
  // Tokens the model sees (padding excluded).
  std::size_t tokens = 0, chars = 0;
  for (const std::string& t : texts) {
    auto enc = tokenizer.encode_batch(std::span<const std::string>(&t, 1));
    if (enc) tokens += enc->ids.size();
    for (unsigned char c : t) chars += (c & 0xC0) != 0x80;
  }
  // Warm-up: the first run pays for ONNX Runtime's lazy set-up.
  (void)embedder.embed_documents(
      std::span<const std::string>(texts.data(), std::min<std::size_t>(texts.size(), batch_size)));

  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto vectors = embedder.embed_documents(texts);
  const double wall = seconds_since(t0);
  const double cpu = cpu_seconds() - cpu0;
  if (!vectors) {
    std::printf("%s: %s\n", label, vectors.error().c_str());
    return;
  }

  // Tokenization alone, the way embed_documents does it: one encode_batch per
  // batch, the batches on the embedding pool.
  const std::size_t batches = (texts.size() + batch_size - 1) / batch_size;
  const auto t1 = Clock::now();
  vell::WorkerPool::embedding().parallel_for(batches, [&](std::size_t b) {
    const std::size_t first = b * batch_size;
    const std::size_t n = std::min(batch_size, texts.size() - first);
    (void)tokenizer.encode_batch(std::span<const std::string>(texts.data() + first, n));
  });
  const double tok_wall = seconds_since(t1);
  const auto t2 = Clock::now();
  for (std::size_t b = 0; b < batches; ++b) {
    const std::size_t first = b * batch_size;
    const std::size_t n = std::min(batch_size, texts.size() - first);
    (void)tokenizer.encode_batch(std::span<const std::string>(texts.data() + first, n));
  }
  const double tok_one = seconds_since(t2);

  const double n = static_cast<double>(texts.size());
  const double cores = static_cast<double>(vell::WorkerPool::logical_processors());
  std::printf("\n%s: %zu texts, %.0f characters and %.0f tokens per text, batch size %zu\n", label,
              texts.size(), static_cast<double>(chars) / n, static_cast<double>(tokens) / n,
              batch_size);
  std::printf("  embed_documents      %8.2f s   %8.1f texts/s  %9.0f tokens/s\n", wall, n / wall,
              static_cast<double>(tokens) / wall);
  std::printf("  cores busy           %8.0f %%   (CPU time %.1f s over %.0f logical processors)\n",
              100.0 * cpu / (wall * cores), cpu, cores);
  std::printf("  tokenization alone   %8.3f s   on the pool = %.2f %% of embed_documents\n",
              tok_wall, 100.0 * tok_wall / wall);
  std::printf("                       %8.3f s   on one thread: %.0f texts/s, %.0f tokens/s\n",
              tok_one, n / tok_one, static_cast<double>(tokens) / tok_one);
}

}  // namespace

int main(int argc, char** argv) {
  const auto minilm = vell::bench::minilm_embedder_config();
  if (!minilm) return 1;
  const vell::EmbedderConfig& config = *minilm;
  const fs::path vocab_dir = fs::path(config.tokenizer_path).parent_path();
  const fs::path model_dir = fs::path(config.onnx_path).parent_path();

  const auto t0 = Clock::now();
  auto embedder = vell::Embedder::create(config);
  if (!embedder) {
    std::printf("%s\n", embedder.error().c_str());
    return 1;
  }
  std::printf("Embedder::create (%.0f MB model): %.2f s\n",
              static_cast<double>(fs::file_size(config.onnx_path)) / 1e6, seconds_since(t0));
  auto tokenizer = vell::Tokenizer::load(
      read(vocab_dir / "tokenizer.json"), read(model_dir / "config.json"),
      read(model_dir / "special_tokens_map.json"), read(model_dir / "tokenizer_config.json"));
  if (!tokenizer) {
    std::printf("tokenizer: %s\n", tokenizer.error().c_str());
    return 1;
  }

  // Scale with a number on the command line, e.g. 2 for twice the texts.
  const double scale = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 1.0;
  const auto count = [&](double base) { return static_cast<std::size_t>(base * scale) + 1; };
  run("English", *embedder, *tokenizer, make_texts(kEnglish, count(511), 500, true, 1), 128);
  run("Japanese", *embedder, *tokenizer, make_texts(kJapanese, count(255), 500, false, 2), 128);

  const auto q0 = Clock::now();
  for (int i = 0; i < 10; ++i)
    (void)embedder->embed_query("When is the public meeting about the library?");
  std::printf("\nembed_query, short question: %.1f ms\n", seconds_since(q0) * 100.0);
  return 0;
}
