#include "core/embedder.h"

#include <fcntl.h>
#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <system_error>

#include "core/memory_budget.h"
#include "core/tokenizer/tokenizer.h"
#include "core/worker_pool.h"

namespace vell {

namespace {

// Batch size of a query embedding; one text always fits one batch.
constexpr std::size_t kDefaultBatchSize = 256;

std::string os_message(int err) { return std::system_category().message(err); }

// An open file read to its end; the error is the system's message.
Result<std::string> read_all(int fd) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_message(errno));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// The whole file; the error is the system's message.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  auto data = read_all(fd);
  ::close(fd);
  return data;
}

// The model file, opened to see that it reads. A regular file gives nothing
// more: the session reads it itself, by its path, straight into its own
// buffers, which spares a copy of the whole model read here first. Anything
// else (a pipe) gives its bytes, as it can be read only once.
Result<std::optional<std::string>> open_model(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>();
  }
  auto data = read_all(fd);
  ::close(fd);
  if (!data) return fail(data.error());
  return std::optional<std::string>(std::move(data).value());
}

// The directory part of a path: none for an empty path or a root alone, empty
// (the current directory) for a bare file name. Trailing separators and "."
// components are not names.
std::optional<std::string> directory_part(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::size_t last_start = std::string_view::npos;
  std::size_t count = 0;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    // A "." counts only as the leading component of a relative path.
    if (part != "." || (i == 0 && !absolute)) {
      last_start = i;
      ++count;
    }
    i = end;
  }
  if (count == 0) return std::nullopt;
  std::string_view dir = path.substr(0, last_start);
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    if (dir.size() >= 2 && dir.substr(dir.size() - 2) == "/.") {
      dir.remove_suffix(1);
      continue;
    }
    break;
  }
  return std::string(dir);
}

std::string join_path(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The one ONNX Runtime environment of the process, created by the first model
// load and kept until exit.
Result<Ort::Env*> ort_env() {
  static std::mutex mutex;
  static Ort::Env* env = nullptr;
  std::lock_guard lock(mutex);
  if (!env) {
    try {
      // Failures come back as messages; ORT must not also print them.
      auto created = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_FATAL, "default");
      created->EnableTelemetryEvents();
      env = created.release();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
  return env;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// Scales to length 1: the sum of squares in float32, in element order.
void normalise(std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  const float n = std::sqrt(s) + 1e-12f;
  for (float& x : v) x /= n;
}

// The figures of the encoder that decide how much memory a run takes, from
// config.json where it gives them; the defaults are those of a BERT-base
// encoder, larger than the small models this runs in practice.
struct Dimensions {
  std::uint64_t hidden = 768;
  std::uint64_t heads = 12;
  std::uint64_t intermediate = 0;  // 4 x hidden when not given
};

Dimensions read_dimensions(const std::string& config_json, std::int64_t output_width) {
  Dimensions d;
  if (output_width > 0) d.hidden = static_cast<std::uint64_t>(output_width);
  const nlohmann::json j = nlohmann::json::parse(config_json, nullptr, false);
  const auto take = [&](const char* key, std::uint64_t& into) {
    if (!j.is_object()) return;
    const auto it = j.find(key);
    if (it != j.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0 &&
        it->get<std::uint64_t>() < (1u << 20))
      into = it->get<std::uint64_t>();
  };
  take("hidden_size", d.hidden);
  take("num_attention_heads", d.heads);
  take("intermediate_size", d.intermediate);
  if (d.intermediate == 0) d.intermediate = 4 * d.hidden;
  return d;
}

// Activation memory of one text padded to `length` tokens while a layer runs:
// the attention scores of every head (the scores, their masked and their
// normalised copies), a dozen hidden-state tensors and the feed-forward
// expansion, in 32-bit floats. Layers run one after another, so their count
// does not add up.
std::uint64_t row_bytes(const Dimensions& d, std::uint64_t length) {
  return 4 * (3 * d.heads * length * length + (12 * d.hidden + 3 * d.intermediate) * length);
}

}  // namespace

struct Embedder::Model {
  Ort::Session session;
  Tokenizer tokenizer;
  bool token_type_ids = false;
  std::string output_name;
  Dimensions dimensions;

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts,
                                                std::size_t batch_size,
                                                const std::stop_token& stop = {});
  Status run(const EncodedBatch& batch, std::size_t first, std::size_t rows,
             const std::size_t* text_of_row, std::vector<std::vector<float>>& vectors);
};

// Runs rows [first, first + rows) of a tokenized batch, at the batch's length;
// row i's vector goes to vectors[text_of_row[i]].
Status Embedder::Model::run(const EncodedBatch& batch, std::size_t first, std::size_t rows,
                            const std::size_t* text_of_row,
                            std::vector<std::vector<float>>& vectors) {
  const std::size_t offset = first * batch.length;
  const std::size_t size = rows * batch.length;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows),
                                   static_cast<std::int64_t>(batch.length)};
    // ORT only reads inputs; the tensors view the batch's arrays in place.
    const auto view = [&](const std::vector<std::int64_t>& v) {
      return Ort::Value::CreateTensor<std::int64_t>(
          memory, const_cast<std::int64_t*>(v.data()) + offset, size, shape, 2);
    };
    std::vector<const char*> names = {"input_ids", "attention_mask"};
    std::vector<Ort::Value> inputs;
    inputs.push_back(view(batch.ids));
    inputs.push_back(view(batch.attention_mask));
    if (token_type_ids) {
      names.push_back("token_type_ids");
      inputs.push_back(view(batch.type_ids));
    }
    const char* output = output_name.c_str();
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, names.data(),
                                                  inputs.data(), inputs.size(), &output, 1);
    if (outputs.empty() || !outputs[0].IsTensor()) return fail("the model returned no tensor");
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> dims = info.GetShape();
    // A refused shape is named as the whole batch would have given it.
    const auto refuse_shape = [&] {
      std::vector<std::int64_t> whole = dims;
      if (!whole.empty() && whole[0] == static_cast<std::int64_t>(rows))
        whole[0] = static_cast<std::int64_t>(batch.rows);
      return fail("Invalid output shape: " + shape_text(whole) + ". Expected 2D or 3D tensor.");
    };
    if (dims.size() != 2 && dims.size() != 3) return refuse_shape();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return fail("the model's first output is not a tensor of 32-bit floats");
    if (dims[0] != static_cast<std::int64_t>(rows))
      return fail("the model returned " + std::to_string(dims[0]) + " rows for a batch of " +
                  std::to_string(rows));
    if (dims.size() == 3 && dims[1] < 1) return refuse_shape();
    // [batch, tokens, hidden]: the first token's state; [batch, width]: the row.
    const std::size_t width = static_cast<std::size_t>(dims.back());
    const std::size_t stride = dims.size() == 3 ? static_cast<std::size_t>(dims[1]) * width : width;
    const float* data = outputs[0].GetTensorData<float>();
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<float>& out = vectors[text_of_row[i]];
      out.assign(data + i * stride, data + i * stride + width);
      normalise(out);
    }
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Texts are cut into batches of `batch_size` after sorting them by token
// length, so that a batch holds texts of similar lengths and little padding
// (each batch is padded to its longest text); the vectors go back to text
// order. A batch then runs as one or more runs of
// consecutive rows: enough runs that every processor has several, and runs small
// enough that one per processor fits the process's embedding memory budget.
// Each run holds its estimate in that budget while it runs, so the memory of
// all runs in flight (of this call and any other) stays inside it.
Result<std::vector<std::vector<float>>> Embedder::Model::embed(std::span<const std::string> texts,
                                                               std::size_t batch_size,
                                                               const std::stop_token& stop) {
  const std::size_t n = texts.size();
  const std::size_t batches = n == 0 ? 0 : (n - 1) / batch_size + 1;
  std::vector<std::vector<float>> vectors(n);
  if (n == 0) return vectors;
  WorkerPool& pool = WorkerPool::embedding();
  MemoryBudget& budget = MemoryBudget::embedding();

  // Tokenizes `source` in batches; the first failing batch in text order
  // decides the message.
  std::vector<Result<EncodedBatch>> encoded(batches, fail(""));
  const auto encode_all = [&](std::span<const std::string> source) -> Status {
    pool.parallel_for(batches, [&](std::size_t b) {
      const std::size_t first = b * batch_size;
      encoded[b] = tokenizer.encode_batch(source.subspan(first, std::min(batch_size, n - first)));
    });
    for (std::size_t b = 0; b < batches; ++b) {
      const std::size_t rows = std::min(batch_size, n - b * batch_size);
      if (!encoded[b]) return fail(encoded[b].error());
      const EncodedBatch& e = *encoded[b];
      if (e.rows != rows || e.ids.size() != rows * e.length ||
          e.attention_mask.size() != e.ids.size() ||
          (token_type_ids && e.type_ids.size() != e.ids.size()))
        return fail("the tokenizer returned a batch of another size");
    }
    return {};
  };
  if (Status s = encode_all(texts); !s) return fail(s.error());

  // text_of_row[k]: the text at position k of the length-sorted order. Equal
  // lengths keep their text order.
  std::vector<std::size_t> text_of_row(n);
  std::iota(text_of_row.begin(), text_of_row.end(), std::size_t{0});
  if (batches > 1) {
    std::vector<std::size_t> length(n);
    for (std::size_t b = 0; b < batches; ++b) {
      const EncodedBatch& e = *encoded[b];
      for (std::size_t r = 0; r < e.rows; ++r)
        length[b * batch_size + r] = static_cast<std::size_t>(
            std::count(e.attention_mask.begin() + static_cast<std::ptrdiff_t>(r * e.length),
                       e.attention_mask.begin() + static_cast<std::ptrdiff_t>((r + 1) * e.length),
                       std::int64_t{1}));
    }
    std::stable_sort(text_of_row.begin(), text_of_row.end(),
                     [&](std::size_t x, std::size_t y) { return length[x] < length[y]; });
    std::vector<std::string> sorted;
    sorted.reserve(n);
    for (std::size_t i : text_of_row) sorted.push_back(texts[i]);
    if (Status s = encode_all(sorted); !s) return fail(s.error());
  }

  struct Run {
    std::size_t batch, first, rows;
    std::uint64_t bytes;
  };
  std::vector<Run> runs;
  const std::uint64_t processors = pool.threads();
  const std::uint64_t limit = budget.limit();
  for (std::size_t b = 0; b < batches; ++b) {
    const std::uint64_t rows = encoded[b]->rows;
    const std::uint64_t per_row =
        std::max<std::uint64_t>(1, row_bytes(dimensions, encoded[b]->length));
    const std::uint64_t fit = std::max<std::uint64_t>(1, limit / (processors * per_row));
    std::uint64_t parts = (rows + fit - 1) / fit;
    // About four runs per processor, so that one busy core does not hold up
    // the call at its end; runs keep at least 16 rows where memory allows.
    if (processors > 1)
      parts = std::max(parts, std::min((4 * processors * rows + n - 1) / n,
                                       std::max<std::uint64_t>(1, rows / 16)));
    parts = std::clamp<std::uint64_t>(parts, 1, rows);
    for (std::uint64_t p = 0, first = 0; p < parts; ++p) {
      const std::uint64_t count = rows / parts + (p < rows % parts ? 1 : 0);
      runs.push_back(
          {b, static_cast<std::size_t>(first), static_cast<std::size_t>(count), count * per_row});
      first += count;
    }
  }
  std::vector<std::optional<std::string>> run_errors(runs.size());
  pool.parallel_for(runs.size(), [&](std::size_t i) {
    if (stop.stop_requested()) {
      run_errors[i] = "stopped";
      return;
    }
    const Run& r = runs[i];
    const BudgetHold hold(budget, r.bytes);
    Status s = run(*encoded[r.batch], r.first, r.rows,
                   text_of_row.data() + r.batch * batch_size + r.first, vectors);
    if (!s) run_errors[i] = s.error();
  });
  for (auto& e : run_errors)
    if (e) return fail(std::move(*e));
  return vectors;
}

Embedder::Embedder(std::unique_ptr<Model> model, EmbedderConfig config)
    : model_(std::move(model)), config_(std::move(config)) {}
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;
Embedder::~Embedder() = default;

Result<Embedder> Embedder::create(EmbedderConfig config) {
  const std::optional<std::string> dir = directory_part(config.onnx_path);
  if (!dir) return fail("Invalid onnx_path");
  auto onnx = open_model(config.onnx_path);
  if (!onnx) return fail("Failed to read ONNX: " + onnx.error());
  auto tokenizer_json = read_file(config.tokenizer_path);
  if (!tokenizer_json) return fail("Failed to read tokenizer: " + tokenizer_json.error());
  std::string companions[3];
  const char* names[3] = {"config.json", "special_tokens_map.json", "tokenizer_config.json"};
  for (int i = 0; i < 3; ++i) {
    const std::string path = join_path(*dir, names[i]);
    auto bytes = read_file(path);
    if (!bytes) return fail("Failed to read " + path + ": " + bytes.error());
    companions[i] = std::move(bytes).value();
  }

  auto env = ort_env();
  if (!env) return fail("Failed to load embedding model: " + env.error());
  Ort::Session session{nullptr};
  bool token_type_ids = false;
  std::string output_name;
  std::int64_t output_width = 0;
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // One thread per run: the runs of a call go in parallel on the embedding
    // pool, one per usable processor, so ORT's own pool would only add threads
    // that fight those for the same cores.
    options.SetIntraOpNumThreads(1);
    // Idle pool threads would otherwise spin and keep every core busy.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    if (*onnx)
      session = Ort::Session(**env, (*onnx)->data(), (*onnx)->size(), options);
    else
      session = Ort::Session(**env, config.onnx_path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      if (std::string_view(session.GetInputNameAllocated(i, allocator).get()) == "token_type_ids")
        token_type_ids = true;
    if (session.GetOutputCount() == 0)
      return fail("Failed to load embedding model: the model declares no output");
    output_name = session.GetOutputNameAllocated(0, allocator).get();
    const Ort::TypeInfo type = session.GetOutputTypeInfo(0);
    if (type.GetONNXType() == ONNX_TYPE_TENSOR) {
      const std::vector<std::int64_t> dims = type.GetTensorTypeAndShapeInfo().GetShape();
      if (!dims.empty()) output_width = dims.back();
    }
  } catch (const std::exception& e) {
    return fail(std::string("Failed to load embedding model: ") + e.what());
  }
  onnx->reset();  // the session keeps what it needs
  auto tokenizer = Tokenizer::load(*tokenizer_json, companions[0], companions[1], companions[2]);
  if (!tokenizer) return fail("Failed to load embedding model: " + tokenizer.error());
  auto model = std::make_unique<Model>(Model{std::move(session), std::move(tokenizer).value(),
                                             token_type_ids, std::move(output_name),
                                             read_dimensions(companions[0], output_width)});
  return Embedder(std::move(model), std::move(config));
}

Result<std::vector<float>> Embedder::embed_query(std::string_view text) const {
  const std::string s = config_.query_prefix + std::string(text);
  auto vectors = model_->embed(std::span<const std::string>(&s, 1), kDefaultBatchSize);
  if (!vectors) return fail("Embedding failed: " + vectors.error());
  if (vectors->empty()) return fail("No embeddings returned");
  return std::move(vectors->front());
}

Result<std::vector<std::vector<float>>> Embedder::embed_documents(
    std::span<const std::string> contents, std::stop_token stop) const {
  // A batch size of 0 cannot cut the texts into batches.
  if (config_.embed_batch_size == 0)
    return fail("Batch embedding failed: embed_batch_size must be at least 1");
  std::vector<std::string> texts;
  texts.reserve(contents.size());
  for (const std::string& c : contents) texts.push_back(config_.doc_prefix + c);
  auto vectors = model_->embed(texts, static_cast<std::size_t>(config_.embed_batch_size), stop);
  if (!vectors) return fail("Batch embedding failed: " + vectors.error());
  return vectors;
}

}  // namespace vell
