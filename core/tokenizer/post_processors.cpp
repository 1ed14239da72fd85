/*
 * Adds special tokens around the ids of an encoded text and sets the type ids that run parallel to
 * them. make_post_processor turns the JSON of a tokenizer file into a PostProcessor; template
 * pieces have their special tokens resolved to ids at that point, so process does no lookups and
 * cannot report an error. process changes both lists in place, and added_tokens tells beforehand
 * how many ids that adds when special tokens are wanted. A Sequence hands the same two lists from
 * part to part.
 */
#include "core/tokenizer/post_processors.h"

#include <map>
#include <string>

#include "core/tokenizer/json_util.h"

namespace vell::tok {
namespace {

using nlohmann::json;

// One piece of a template: the sequence, or the ids of a special token.
struct Piece {
  // When true, ids stays empty and the piece stands for the input itself.
  bool sequence = false;
  // A list, because one special token of a template may stand for several ids.
  std::vector<std::int64_t> ids;
  std::int64_t type_id = 0;
};

// Rebuilds both lists by walking the pieces in order. With the pieces [CLS] = 1, A, [SEP] = 2, the
// ids 7, 8 become 1, 7, 8, 2.
class Template final : public PostProcessor {
 public:
  explicit Template(std::vector<Piece> single) : single_(std::move(single)) {}
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    // Counts ids and not pieces, so a special token with two ids adds 2.
    for (const Piece& p : single_) n += p.sequence ? 0 : p.ids.size();
    return n;
  }
  void process(std::vector<std::int64_t>& ids, std::vector<std::int64_t>& type_ids,
               bool add_special_tokens) const override {
    // Built aside because ids is still the source for the sequence piece while the output grows.
    std::vector<std::int64_t> out_ids, out_types;
    out_ids.reserve(ids.size() + 4);
    out_types.reserve(ids.size() + 4);
    for (const Piece& p : single_) {
      if (p.sequence) {
        out_ids.insert(out_ids.end(), ids.begin(), ids.end());
        // The type ids passed in are not read: each id of the sequence gets the type id of its
        // piece. This happens even when add_special_tokens is false, where Surround leaves the
        // lists alone.
        out_types.insert(out_types.end(), ids.size(), p.type_id);
      } else if (add_special_tokens) {
        out_ids.insert(out_ids.end(), p.ids.begin(), p.ids.end());
        out_types.insert(out_types.end(), p.ids.size(), p.type_id);
      }
    }
    ids = std::move(out_ids);
    type_ids = std::move(out_types);
  }

 private:
  std::vector<Piece> single_;
};

// [cls] sequence [sep], as BERT and RoBERTa put them.
class Surround final : public PostProcessor {
 public:
  Surround(std::int64_t cls, std::int64_t sep) : cls_(cls), sep_(sep) {}
  std::size_t added_tokens() const override { return 2; }
  void process(std::vector<std::int64_t>& ids, std::vector<std::int64_t>& type_ids,
               bool add_special_tokens) const override {
    if (!add_special_tokens) return;
    ids.insert(ids.begin(), cls_);
    ids.push_back(sep_);
    // Both lists grow by one at each end, so they stay equally long; the added tokens have type id
    // 0.
    type_ids.insert(type_ids.begin(), 0);
    type_ids.push_back(0);
  }

 private:
  std::int64_t cls_, sep_;
};

// Changes offsets only, which this runner does not report.
class NoChange final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(std::vector<std::int64_t>&, std::vector<std::int64_t>&, bool) const override {}
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  std::size_t added_tokens() const override {
    std::size_t n = 0;
    // A plain sum holds because each part adds its own tokens on top of those already there.
    for (const auto& p : parts_) n += p->added_tokens();
    return n;
  }
  void process(std::vector<std::int64_t>& ids, std::vector<std::int64_t>& type_ids,
               bool add_special_tokens) const override {
    // Order matters: a later part treats the tokens added by an earlier one as part of the
    // sequence, so a template also replaces their type ids.
    for (const auto& p : parts_) p->process(ids, type_ids, add_special_tokens);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Reads a pair such as ["[SEP]", 102] and returns 102. The token text must be a string but is not
// compared with any vocabulary.
Result<std::int64_t> token_pair_id(const json& spec, const char* key, const std::string& owner) {
  const auto it = spec.find(key);
  // The checks run from left to right and guard each other: the elements are touched only once the
  // value is known to be an array of two, and get runs only on an unsigned number.
  if (it == spec.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string() ||
      !(*it)[1].is_number_unsigned() || (*it)[1].get<std::uint64_t>() > 0xFFFFFFFFu) {
    return fail(owner + ": \"" + key + "\" must be [token, id]");
  }
  return static_cast<std::int64_t>((*it)[1].get<std::uint64_t>());
}

Result<std::int64_t> type_id_of(const json& v, const std::string& owner) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu) {
    return fail(owner + ": \"type_id\" must be a non-negative integer");
  }
  return static_cast<std::int64_t>(v.get<std::uint64_t>());
}

using SpecialMap = std::map<std::string, std::vector<std::int64_t>>;

// Turns one template entry into a Piece. has_a is set when the entry is sequence A and otherwise
// left as it was, so the caller can pass the same flag for all entries and test it once at the
// end.
Result<Piece> template_piece(const json& p, const SpecialMap& specials, bool& has_a) {
  const std::string owner = "TemplateProcessing";
  std::string name;
  // Type id 0 applies when the entry names none.
  std::int64_t type_id = 0;
  bool is_sequence = false;
  // is_object comes first because a const json value may be indexed by key only if it is an object
  // that has the key.
  if (p.is_object() && p.contains("Sequence") && p["Sequence"].is_object()) {
    const auto& s = p["Sequence"];
    auto id = get_string(s, "id", owner);
    if (!id) return id.take_error();
    if (*id != "A" && *id != "B") return fail(owner + ": a sequence must be A or B");
    name = *id;
    is_sequence = true;
    if (s.contains("type_id")) {
      auto t = type_id_of(s["type_id"], owner);
      if (!t) return t.take_error();
      type_id = *t;
    }
  } else if (p.is_object() && p.contains("SpecialToken") && p["SpecialToken"].is_object()) {
    const auto& s = p["SpecialToken"];
    auto id = get_string(s, "id", owner);
    if (!id) return id.take_error();
    name = *id;
    if (s.contains("type_id")) {
      auto t = type_id_of(s["type_id"], owner);
      if (!t) return t.take_error();
      type_id = *t;
    }
  } else {
    return fail(owner + ": a template piece must be a Sequence or a SpecialToken");
  }
  Piece piece;
  piece.type_id = type_id;
  if (is_sequence) {
    piece.sequence = true;
    // B is a valid name in the format, for the second text of a pair, but a template for one text
    // has nothing to put there, so it gets a message of its own.
    if (name == "B") return fail(owner + ": the single template cannot use sequence B");
    has_a = true;
    return piece;
  }
  const auto it = specials.find(name);
  if (it == specials.end()) return fail(owner + ": missing special token \"" + name + "\"");
  // Copied, not moved: the same special token may occur several times in one template.
  piece.ids = it->second;
  return piece;
}

// Reads special_tokens before single, because the pieces refer to the tokens by name. An absent or
// null special_tokens is accepted and causes an error only if a piece names a token.
Result<std::unique_ptr<PostProcessor>> make_template(const json& spec) {
  const std::string owner = "TemplateProcessing";
  SpecialMap specials;
  if (auto it = spec.find("special_tokens"); it != spec.end() && !it->is_null()) {
    if (!it->is_object()) return fail(owner + ": \"special_tokens\" must be an object");
    for (auto s = it->begin(); s != it->end(); ++s) {
      const auto& v = s.value();
      if (!v.is_object() || !v.contains("ids") || !v["ids"].is_array()) {
        return fail(owner + ": special token \"" + s.key() + "\" has no ids");
      }
      std::vector<std::int64_t> ids;
      for (const auto& id : v["ids"]) {
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() > 0xFFFFFFFFu) {
          return fail(owner + ": special token \"" + s.key() + "\" has an invalid id");
        }
        ids.push_back(static_cast<std::int64_t>(id.get<std::uint64_t>()));
      }
      // Pieces look a token up by its "id" string, so that is the key when present; the key of the
      // JSON object is only the substitute.
      const std::string name =
          v.contains("id") && v["id"].is_string() ? v["id"].get<std::string>() : s.key();
      // If two entries carry the same name, the one read last stays.
      specials[name] = std::move(ids);
    }
  }
  const auto single = spec.find("single");
  if (single == spec.end()) return fail(owner + ": \"single\" is missing");
  const json& pieces = *single;
  if (!pieces.is_array()) return fail(owner + ": \"single\" must be a template");
  std::vector<Piece> out;
  bool has_a = false;
  for (const auto& p : pieces) {
    auto piece = template_piece(p, specials, has_a);
    if (!piece) return piece.take_error();
    out.push_back(std::move(*piece));
  }
  // Without sequence A the output would hold special tokens alone and the text would be lost.
  if (!has_a) return fail(owner + ": the single template lacks sequence A");
  return std::unique_ptr<PostProcessor>(std::make_unique<Template>(std::move(out)));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> make_post_processor(const json& spec) {
  // Null means no post-processing: a successful result that holds a null pointer, which the caller
  // has to test for.
  if (spec.is_null()) return std::unique_ptr<PostProcessor>();
  auto type = component_type(spec, "post_processor");
  if (!type) return type.take_error();
  const std::string& t = *type;
  if (t == "TemplateProcessing") return make_template(spec);
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    // Both fields are read before either is tested, so when both are wrong the error is about
    // "sep".
    auto sep = token_pair_id(spec, "sep", t);
    auto cls = token_pair_id(spec, "cls", t);
    if (!sep) return sep.take_error();
    if (!cls) return cls.take_error();
    // The constructor takes cls first, the reverse of the order in which they are read; both are
    // plain integers, so a swap would compile.
    return std::unique_ptr<PostProcessor>(std::make_unique<Surround>(*cls, *sep));
  }
  if (t == "ByteLevel") return std::unique_ptr<PostProcessor>(std::make_unique<NoChange>());
  if (t == "Sequence") {
    const auto it = spec.find("processors");
    if (it == spec.end() || !it->is_array()) {
      return fail("Sequence post-processor: \"processors\" must be an array");
    }
    std::vector<std::unique_ptr<PostProcessor>> parts;
    for (const auto& p : *it) {
      auto part = make_post_processor(p);
      if (!part) return part.take_error();
      // Null entries yield no processor and are dropped, which lets Sequence call its parts
      // without testing them.
      if (*part) parts.push_back(std::move(*part));
    }
    return std::unique_ptr<PostProcessor>(std::make_unique<Sequence>(std::move(parts)));
  }
  return fail("unsupported post-processor type \"" + t + "\"");
}

}  // namespace vell::tok
