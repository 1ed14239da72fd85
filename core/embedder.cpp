#include "core/embedder.h"

#include <fcntl.h>
#include <onnxruntime_cxx_api.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/tokenizer/tokenizer.h"
#include "core/worker_pool.h"

namespace vell {

namespace {

// Batch size of a query embedding; one text always fits one batch.
constexpr std::size_t kDefaultBatchSize = 256;

std::string os_message(int err) { return std::system_category().message(err); }

// The whole file; the error is the system's message.
Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_message(errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_message(err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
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

}  // namespace

struct Embedder::Model {
  Ort::Session session;
  Tokenizer tokenizer;
  bool token_type_ids = false;
  std::string output_name;

  Result<std::vector<std::vector<float>>> embed(std::span<const std::string> texts,
                                                std::size_t batch_size);
  Status embed_batch(std::span<const std::string> texts, std::vector<float>* out);
};

Status Embedder::Model::embed_batch(std::span<const std::string> texts, std::vector<float>* out) {
  auto encoded = tokenizer.encode_batch(texts);
  if (!encoded) return fail(encoded.error());
  EncodedBatch& batch = encoded.value();
  const std::size_t rows = texts.size();
  if (batch.rows != rows || batch.ids.size() != rows * batch.length ||
      batch.attention_mask.size() != batch.ids.size() ||
      (token_type_ids && batch.type_ids.size() != batch.ids.size()))
    return fail("the tokenizer returned a batch of another size");
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[2] = {static_cast<std::int64_t>(rows),
                                   static_cast<std::int64_t>(batch.length)};
    std::vector<const char*> names = {"input_ids", "attention_mask"};
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, batch.ids.data(),
                                                            batch.ids.size(), shape, 2));
    inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, batch.attention_mask.data(),
                                                            batch.attention_mask.size(), shape, 2));
    if (token_type_ids) {
      names.push_back("token_type_ids");
      inputs.push_back(Ort::Value::CreateTensor<std::int64_t>(memory, batch.type_ids.data(),
                                                              batch.type_ids.size(), shape, 2));
    }
    const char* output = output_name.c_str();
    std::vector<Ort::Value> outputs = session.Run(Ort::RunOptions{nullptr}, names.data(),
                                                  inputs.data(), inputs.size(), &output, 1);
    if (outputs.empty() || !outputs[0].IsTensor()) return fail("the model returned no tensor");
    const Ort::TensorTypeAndShapeInfo info = outputs[0].GetTensorTypeAndShapeInfo();
    const std::vector<std::int64_t> dims = info.GetShape();
    if (dims.size() != 2 && dims.size() != 3)
      return fail("Invalid output shape: " + shape_text(dims) + ". Expected 2D or 3D tensor.");
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      return fail("the model's first output is not a tensor of 32-bit floats");
    if (dims[0] != static_cast<std::int64_t>(rows))
      return fail("the model returned " + std::to_string(dims[0]) + " rows for a batch of " +
                  std::to_string(rows));
    if (dims.size() == 3 && dims[1] < 1)
      return fail("Invalid output shape: " + shape_text(dims) + ". Expected 2D or 3D tensor.");
    // [batch, tokens, hidden]: the first token's state; [batch, width]: the row.
    const std::size_t width = static_cast<std::size_t>(dims.back());
    const std::size_t stride = dims.size() == 3 ? static_cast<std::size_t>(dims[1]) * width : width;
    const float* data = outputs[0].GetTensorData<float>();
    for (std::size_t i = 0; i < rows; ++i) {
      out[i].assign(data + i * stride, data + i * stride + width);
      normalise(out[i]);
    }
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<std::vector<std::vector<float>>> Embedder::Model::embed(std::span<const std::string> texts,
                                                               std::size_t batch_size) {
  const std::size_t n = texts.size();
  const std::size_t batches = n == 0 ? 0 : (n - 1) / batch_size + 1;
  std::vector<std::vector<float>> vectors(n);
  std::vector<std::optional<std::string>> errors(batches);
  auto run = [&](std::size_t b) {
    const std::size_t first = b * batch_size;
    const std::size_t count = std::min(batch_size, n - first);
    Status s = embed_batch(texts.subspan(first, count), vectors.data() + first);
    if (!s) errors[b] = s.error();
  };
  if (batches == 1)
    run(0);
  else
    WorkerPool::embedding().parallel_for(batches, run);
  for (auto& e : errors)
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
  auto onnx = read_file(config.onnx_path);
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
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(static_cast<int>(WorkerPool::logical_processors()));
    // Idle pool threads would otherwise spin and keep every core busy.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    session = Ort::Session(**env, onnx->data(), onnx->size(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session.GetInputCount(); ++i)
      if (std::string_view(session.GetInputNameAllocated(i, allocator).get()) == "token_type_ids")
        token_type_ids = true;
    if (session.GetOutputCount() == 0)
      return fail("Failed to load embedding model: the model declares no output");
    output_name = session.GetOutputNameAllocated(0, allocator).get();
  } catch (const std::exception& e) {
    return fail(std::string("Failed to load embedding model: ") + e.what());
  }
  onnx = std::string();  // the session keeps what it needs
  auto tokenizer = Tokenizer::load(*tokenizer_json, companions[0], companions[1], companions[2]);
  if (!tokenizer) return fail("Failed to load embedding model: " + tokenizer.error());
  auto model = std::make_unique<Model>(Model{std::move(session), std::move(tokenizer).value(),
                                             token_type_ids, std::move(output_name)});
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
    std::span<const std::string> contents) const {
  // A batch size of 0 cannot cut the texts into batches.
  if (config_.embed_batch_size == 0)
    return fail("Batch embedding failed: embed_batch_size must be at least 1");
  std::vector<std::string> texts;
  texts.reserve(contents.size());
  for (const std::string& c : contents) texts.push_back(config_.doc_prefix + c);
  auto vectors = model_->embed(texts, static_cast<std::size_t>(config_.embed_batch_size));
  if (!vectors) return fail("Batch embedding failed: " + vectors.error());
  return vectors;
}

}  // namespace vell
