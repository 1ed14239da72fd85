/*
 * Builds a tokenizer from JSON and turns text into ids, type ids and attention masks. from_json
 * takes every setting from the tokenizer file, while load also reads three companion files and
 * replaces truncation and padding with its own. Both go through build, which creates the pipeline
 * parts before registering added tokens. Encoding then runs added-token extraction with
 * normalization, pre-tokenization, the model, truncation, post-processing and padding, in that
 * order. A batch encodes its rows one by one and pads them to a common length.
 */
#include "core/tokenizer/tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/text.h"
#include "core/tokenizer/added_tokens.h"
#include "core/tokenizer/json_util.h"
#include "core/tokenizer/models.h"
#include "core/tokenizer/normalizers.h"
#include "core/tokenizer/post_processors.h"
#include "core/tokenizer/pre_tokenizers.h"

namespace vell {

using nlohmann::json;

namespace {

// Only single texts are encoded here, so LongestFirst and OnlyFirst cut alike, and OnlySecond
// fails as soon as something has to be cut.
enum class Strategy { LongestFirst, OnlyFirst, OnlySecond };

struct Truncation {
  std::size_t max_length = 512;
  Strategy strategy = Strategy::LongestFirst;
  bool from_left = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // else the longest row of the batch
  bool left = false;
  // 0 turns rounding off.
  std::size_t multiple_of = 0;
  std::int64_t pad_id = 0;
  std::int64_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

// The JSON library reports syntax errors by throwing; they are turned into a Result here so that
// callers handle one kind of failure.
Result<json> parse_json(std::string_view text, const char* name) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(std::string(name) + " is not valid JSON: " + e.what());
  }
}

// A missing or null key gives the fallback, but a negative number, a fraction or another type is
// an error.
Result<std::size_t> get_size(const json& spec, const char* key, std::size_t fallback,
                             const char* owner) {
  const auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return fallback;
  if (!it->is_number_unsigned()) {
    return fail(std::string(owner) + ": \"" + key + "\" must be a non-negative integer");
  }
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// An empty optional means truncation is off, which differs from a failed Result. Missing keys keep
// the struct's defaults.
Result<std::optional<Truncation>> parse_truncation(const json& spec) {
  if (spec.is_null()) return std::optional<Truncation>();
  if (!spec.is_object()) return fail("truncation must be an object or null");
  Truncation t;
  auto max = get_size(spec, "max_length", 512, "truncation");
  if (!max) return max.take_error();
  t.max_length = *max;
  if (auto it = spec.find("strategy"); it != spec.end()) {
    // A value that is not a string becomes an empty string, which matches no name and ends in the
    // error below.
    const std::string s = it->is_string() ? it->get<std::string>() : std::string();
    if (s == "LongestFirst") {
      t.strategy = Strategy::LongestFirst;
    } else if (s == "OnlyFirst") {
      t.strategy = Strategy::OnlyFirst;
    } else if (s == "OnlySecond") {
      t.strategy = Strategy::OnlySecond;
    } else {
      return fail("truncation: unknown \"strategy\"");
    }
  }
  if (auto it = spec.find("direction"); it != spec.end()) {
    const std::string d = it->is_string() ? it->get<std::string>() : std::string();
    if (d != "Left" && d != "Right") return fail("truncation: unknown \"direction\"");
    t.from_left = d == "Left";
  }
  return std::optional<Truncation>(t);
}

Result<std::optional<Padding>> parse_padding(const json& spec) {
  if (spec.is_null()) return std::optional<Padding>();
  if (!spec.is_object()) return fail("padding must be an object or null");
  Padding p;
  if (auto it = spec.find("strategy"); it != spec.end()) {
    // Accepts an object such as {"Fixed": 128} or the string "BatchLongest". Without the key,
    // fixed stays empty, which also means the longest row.
    if (it->is_object() && it->contains("Fixed") && (*it)["Fixed"].is_number_unsigned()) {
      p.fixed = static_cast<std::size_t>((*it)["Fixed"].get<std::uint64_t>());
    } else if (!(it->is_string() && it->get<std::string>() == "BatchLongest")) {
      return fail("padding: unknown \"strategy\"");
    }
  }
  if (auto it = spec.find("direction"); it != spec.end()) {
    const std::string d = it->is_string() ? it->get<std::string>() : std::string();
    if (d != "Left" && d != "Right") return fail("padding: unknown \"direction\"");
    p.left = d == "Left";
  }
  auto multiple = get_size(spec, "pad_to_multiple_of", 0, "padding");
  auto id = get_size(spec, "pad_id", 0, "padding");
  auto type = get_size(spec, "pad_type_id", 0, "padding");
  if (!multiple) return multiple.take_error();
  if (!id) return id.take_error();
  if (!type) return type.take_error();
  p.multiple_of = *multiple;
  // Ids are reduced to 32 bits before widening, so 4294967296 would become 0.
  p.pad_id = static_cast<std::int64_t>(static_cast<std::uint32_t>(*id));
  p.pad_type_id = static_cast<std::int64_t>(static_cast<std::uint32_t>(*type));
  auto token = tok::get_string_or(spec, "pad_token", "[PAD]", "padding");
  if (!token) return token.take_error();
  p.pad_token = std::move(*token);
  return std::optional<Padding>(std::move(p));
}

// Rows already long enough are left alone, never cut. The count comes from ids alone, so the three
// vectors must have equal lengths on entry to stay aligned. Padding gets mask 0.
void pad_to(Encoding& e, std::size_t length, const Padding& p) {
  if (e.ids.size() >= length) return;
  const std::size_t n = length - e.ids.size();
  const auto at = [&](std::vector<std::int64_t>& v) { return p.left ? v.begin() : v.end(); };
  e.ids.insert(at(e.ids), n, p.pad_id);
  e.type_ids.insert(at(e.type_ids), n, p.pad_type_id);
  e.attention_mask.insert(at(e.attention_mask), n, 0);
}

std::size_t padded_length(std::size_t longest, const Padding& p) {
  std::size_t length = p.fixed ? *p.fixed : longest;
  // Rounds up to the next multiple: length 13 with multiple 8 has remainder 5, so 3 is added to
  // make 16. The zero test also prevents a division by zero.
  if (p.multiple_of > 0 && length % p.multiple_of != 0) {
    length += p.multiple_of - length % p.multiple_of;
  }
  return length;
}

}  // namespace

// The normalizer, pre-tokenizer and post-processor may be null and are then skipped. The model is
// used without a check, so it must be set before encoding.
struct Tokenizer::Impl {
  std::unique_ptr<tok::Normalizer> normalizer;
  std::unique_ptr<tok::PreTokenizer> pre_tokenizer;
  std::unique_ptr<tok::Model> model;
  std::unique_ptr<tok::PostProcessor> post_processor;
  tok::AddedVocabulary added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;
};

Result<Encoding> Tokenizer::Impl::encode(std::string_view text, bool add_special_tokens) const {
  // Declared outside the if because text may view it until the end of the function.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  std::vector<tok::Split> splits;
  added.extract_and_normalize(text, normalizer.get(), splits);
  if (pre_tokenizer) pre_tokenizer->pre_tokenize(splits);
  Encoding e;
  for (const tok::Split& s : splits) {
    // Added tokens already carry their id and bypass the model; for other pieces the model appends
    // its ids to the same vector, which keeps text order.
    if (s.token >= 0) {
      e.ids.push_back(s.token);
    } else if (auto st = model->tokenize(s.text, e.ids); !st) {
      return st.take_error();
    }
  }
  const std::size_t added_count =
      add_special_tokens && post_processor ? post_processor->added_tokens() : 0;
  // Room is kept for the special tokens the post-processor adds; a limit below
  // their count leaves the text whole, as the reference library does.
  if (truncation && truncation->max_length >= added_count) {
    // The condition above keeps this from wrapping. A limit of 512 with 2 special tokens leaves
    // 510 ids for the text.
    const std::size_t max = truncation->max_length - added_count;
    if (e.ids.size() > max) {
      if (truncation->strategy == Strategy::OnlySecond) {
        return fail("Truncation error: Second sequence not provided");
      }
      if (truncation->from_left) {
        // Keeps the last max ids: with 5 ids and a max of 3, the first 2 go.
        e.ids.erase(e.ids.begin(), e.ids.end() - static_cast<std::ptrdiff_t>(max));
      } else {
        e.ids.resize(max);
      }
    }
  }
  // Type ids must match the ids before the post-processor runs, since it receives both.
  e.type_ids.assign(e.ids.size(), 0);
  if (post_processor) post_processor->process(e.ids, e.type_ids, add_special_tokens);
  // Filled only after post-processing, so that the special tokens are also marked as attended.
  e.attention_mask.assign(e.ids.size(), 1);
  // The row is its own longest here, so without a fixed length only the rounding to a multiple can
  // add padding.
  if (padding) pad_to(e, padded_length(e.ids.size(), *padding), *padding);
  return e;
}

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens);
}

// Special tokens are always requested. The result is stored row after row, so row i begins at i *
// length in each vector. One failing text fails the whole batch.
Result<EncodedBatch> Tokenizer::encode_batch(std::span<const std::string> texts) const {
  std::vector<Encoding> rows;
  rows.reserve(texts.size());
  std::size_t longest = 0;
  for (const std::string& text : texts) {
    // When padding is configured, the row may come back already padded, and longest then counts
    // that padding too.
    auto e = impl_->encode(text, true);
    if (!e) return e.take_error();
    longest = std::max(longest, e->ids.size());
    rows.push_back(std::move(*e));
  }
  // The flat layout needs rows of equal length, so a tokenizer without padding settings still pads
  // here, on the right with id 0.
  const Padding fallback;
  const Padding& pad = impl_->padding ? *impl_->padding : fallback;
  // A row longer than a fixed padding length stays whole: the batch widens.
  const std::size_t length = std::max(longest, padded_length(longest, pad));
  EncodedBatch batch;
  batch.rows = rows.size();
  batch.length = length;
  batch.ids.reserve(rows.size() * length);
  batch.type_ids.reserve(rows.size() * length);
  batch.attention_mask.reserve(rows.size() * length);
  for (Encoding& e : rows) {
    // Must come before the copies, since every row has to add exactly length entries.
    pad_to(e, length, pad);
    batch.ids.insert(batch.ids.end(), e.ids.begin(), e.ids.end());
    batch.type_ids.insert(batch.type_ids.end(), e.type_ids.begin(), e.type_ids.end());
    batch.attention_mask.insert(batch.attention_mask.end(), e.attention_mask.begin(),
                                e.attention_mask.end());
  }
  return batch;
}

namespace {

// Makes the parts in a fixed order and returns the first error. Added tokens come last because
// registering them needs the finished model and normalizer.
Result<std::shared_ptr<Tokenizer::Impl>> build(const json& root) {
  if (!root.is_object()) return fail("the tokenizer file is not a JSON object");
  auto impl = std::make_shared<Tokenizer::Impl>();
  // A missing key reads as null, so leaving a section out and setting it to null have the same
  // effect.
  const auto field = [&](const char* key) { return root.contains(key) ? root[key] : json(); };
  auto normalizer = tok::make_normalizer(field("normalizer"));
  if (!normalizer) return normalizer.take_error();
  impl->normalizer = std::move(*normalizer);
  auto pre = tok::make_pre_tokenizer(field("pre_tokenizer"));
  if (!pre) return pre.take_error();
  impl->pre_tokenizer = std::move(*pre);
  auto model = tok::make_model(field("model"));
  if (!model) return model.take_error();
  impl->model = std::move(*model);
  auto post = tok::make_post_processor(field("post_processor"));
  if (!post) return post.take_error();
  impl->post_processor = std::move(*post);
  auto truncation = parse_truncation(field("truncation"));
  if (!truncation) return truncation.take_error();
  impl->truncation = *truncation;
  auto padding = parse_padding(field("padding"));
  if (!padding) return padding.take_error();
  impl->padding = std::move(*padding);

  const json added = field("added_tokens");
  if (!added.is_null() && !added.is_array()) return fail("\"added_tokens\" must be an array");
  // Null is allowed above and gives an empty loop here.
  for (const json& t : added.is_array() ? added : json::array()) {
    if (!t.is_object() || !t.contains("content") || !t["content"].is_string()) {
      return fail("every added token needs a \"content\" string");
    }
    tok::AddedToken token;
    token.content = t["content"].get<std::string>();
    // Each key is paired with the address of its member, whose current value is passed as the
    // default.
    for (auto [key, flag] :
         {std::pair{"single_word", &token.single_word}, std::pair{"lstrip", &token.lstrip},
          std::pair{"rstrip", &token.rstrip}, std::pair{"normalized", &token.normalized},
          std::pair{"special", &token.special}}) {
      auto b = tok::get_bool(t, key, *flag, "added token");
      if (!b) return b.take_error();
      *flag = *b;
    }
    // Has to follow the loop, because it needs the final value of special. Without the key, a
    // special token is matched unnormalized and an ordinary one normalized.
    if (!t.contains("normalized")) token.normalized = !token.special;
    // Tokens are registered one at a time, in file order.
    impl->added.add_tokens({token}, *impl->model, impl->normalizer.get());
  }
  return impl;
}

}  // namespace

// Truncation and padding stay as the tokenizer file gives them, or off when it has none.
Result<Tokenizer> Tokenizer::from_json(std::string_view tokenizer_json) {
  auto root = parse_json(tokenizer_json, "tokenizer.json");
  if (!root) return root.take_error();
  auto impl = build(*root);
  if (!impl) return impl.take_error();
  return Tokenizer(std::move(*impl));
}

// Parses and checks the companion files before building, so their errors are reported ahead of any
// error in the pipeline description. Their limits and padding then override those of the tokenizer
// file.
Result<Tokenizer> Tokenizer::load(std::string_view tokenizer_json, std::string_view config_json,
                                  std::string_view special_tokens_map_json,
                                  std::string_view tokenizer_config_json) {
  auto root = parse_json(tokenizer_json, "tokenizer.json");
  if (!root) return root.take_error();
  auto config = parse_json(config_json, "config.json");
  if (!config) return config.take_error();
  auto special_map = parse_json(special_tokens_map_json, "special_tokens_map.json");
  if (!special_map) return special_map.take_error();
  auto tok_config = parse_json(tokenizer_config_json, "tokenizer_config.json");
  if (!tok_config) return tok_config.take_error();

  // tokenizer_config.json: the length limit and the pad token.
  if (!tok_config->is_object()) return fail("tokenizer_config.json is not a JSON object");
  const auto max_it = tok_config->find("model_max_length");
  if (max_it == tok_config->end() || !max_it->is_number()) {
    return fail("tokenizer_config.json has no numeric \"model_max_length\"");
  }
  std::size_t model_max = 0;
  if (max_it->is_number_unsigned()) {
    model_max = static_cast<std::size_t>(max_it->get<std::uint64_t>());
  } else if (max_it->is_number_integer()) {
    // A negative limit counts as 0, which fails further down if the post-processor adds any
    // tokens.
    model_max = 0;  // negative
  } else {
    const double d = max_it->get<double>();
    // Written as a negation so that NaN would land here too, along with zero and negative values.
    if (!(d > 0)) {
      // Integers too large for 64 bits are parsed as floating point, so a huge "no limit" value
      // arrives in this branch. Casting a double of 2^64 or more to a 64-bit integer is undefined,
      // hence the clamp below.
      model_max = 0;
    } else if (d >= 18446744073709551616.0) {
      model_max = std::numeric_limits<std::size_t>::max();
    } else {
      model_max = static_cast<std::size_t>(d);
    }
  }
  const auto pad_it = tok_config->find("pad_token");
  if (pad_it == tok_config->end() || !pad_it->is_string()) {
    return fail("tokenizer_config.json has no string \"pad_token\"");
  }

  // config.json: the pad id.
  std::int64_t pad_id = 0;
  if (config->is_object()) {
    const auto it = config->find("pad_token_id");
    if (it != config->end() && it->is_number_unsigned()) {
      pad_id = static_cast<std::int64_t>(static_cast<std::uint32_t>(it->get<std::uint64_t>()));
    }
  }

  // special_tokens_map.json: every string or object value becomes a special token.
  std::vector<tok::AddedToken> specials;
  // Any other JSON type adds no tokens and is not an error.
  if (special_map->is_object()) {
    for (auto it = special_map->begin(); it != special_map->end(); ++it) {
      const json& v = it.value();
      tok::AddedToken token;
      token.special = true;
      // A plain string sets only the content; its matching flags keep the defaults of AddedToken.
      if (v.is_string()) {
        token.content = v.get<std::string>();
      } else if (v.is_object()) {
        const auto content = v.find("content");
        if (content == v.end() || !content->is_string()) {
          return fail("special_tokens_map.json: \"" + it.key() + "\" has no string \"content\"");
        }
        token.content = content->get<std::string>();
        for (auto [key, flag] :
             {std::pair{"single_word", &token.single_word}, std::pair{"lstrip", &token.lstrip},
              std::pair{"rstrip", &token.rstrip}, std::pair{"normalized", &token.normalized}}) {
          // The four flags are mandatory in the object form, whereas build falls back to defaults
          // for the tokenizer file's own tokens.
          const auto f = v.find(key);
          if (f == v.end() || !f->is_boolean()) {
            return fail("special_tokens_map.json: \"" + it.key() + "\" has no boolean \"" + key +
                        "\"");
          }
          *flag = f->get<bool>();
        }
      } else {
        // Lists, numbers and other values are ignored.
        continue;
      }
      specials.push_back(std::move(token));
    }
  }

  auto impl = build(*root);
  if (!impl) return impl.take_error();
  Impl& t = **impl;
  Truncation trunc;
  // 512 is the ceiling whatever the model allows: 8192 gives 512, while 128 stays 128.
  trunc.max_length = std::min<std::size_t>(512, model_max);
  const std::size_t special_count = t.post_processor ? t.post_processor->added_tokens() : 0;
  // encode skips truncation when the limit is below the special token count, so such a limit is
  // refused here instead of being silently ignored. A limit equal to the count is accepted and
  // leaves no ids for the text.
  if (trunc.max_length < special_count) {
    return fail("a model_max_length of " + std::to_string(trunc.max_length) +
                " leaves no room for the " + std::to_string(special_count) + " special tokens");
  }
  // Replaces the file's truncation as a whole, including its direction: the cut is now at the end
  // of the text.
  t.truncation = trunc;
  // Starts from the defaults, so a fixed length, left padding or multiple from the tokenizer file
  // is dropped.
  Padding pad;
  pad.pad_id = pad_id;
  pad.pad_token = pad_it->get<std::string>();
  t.padding = std::move(pad);
  // These follow the tokenizer file's own added tokens, which build has already registered.
  for (const tok::AddedToken& token : specials) {
    t.added.add_tokens({token}, *t.model, t.normalizer.get());
  }
  return Tokenizer(std::move(*impl));
}

}  // namespace vell
