// Tokens added on top of the model's vocabulary (special tokens among them):
// found in the text before the model sees it, with their whitespace and
// whole-word rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/tokenizer/models.h"
#include "core/tokenizer/normalizers.h"
#include "core/tokenizer/splits.h"

namespace vell::tok {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
  bool operator==(const AddedToken&) const = default;
};

class AddedVocabulary {
 public:
  // Tokens already known (here or in the model) keep their id; others get the
  // next free one. Entries whose flags differ replace the earlier entry.
  void add_tokens(const std::vector<AddedToken>& tokens, const Model& model,
                  const Normalizer* normalizer);

  std::optional<std::int64_t> token_to_id(std::string_view content, const Model& model) const;

  // Cuts `text` at the added tokens found in it, normalizing the pieces between.
  void extract_and_normalize(std::string_view text, const Normalizer* normalizer,
                             std::vector<Split>& out) const;

 private:
  // Leftmost-longest matching of a set of patterns.
  struct Matcher {
    struct Node {
      std::unordered_map<unsigned char, std::uint32_t> next;
      std::int64_t pattern = -1;  // index into ids
    };
    std::vector<Node> nodes;
    std::vector<std::int64_t> ids;
    std::array<bool, 256> first{};
    void build(const std::vector<std::string>& patterns, std::vector<std::int64_t> pattern_ids);
    // The longest pattern starting at `at`: (length, id), or length 0.
    std::pair<std::size_t, std::int64_t> longest_at(std::string_view s, std::size_t at) const;
  };

  void refresh(const Model& model, const Normalizer* normalizer);
  void find_matches(const std::string& text, const Matcher& matcher, bool at_origin,
                    std::vector<Split>& out) const;

  std::unordered_map<std::string, std::int64_t> map_;
  std::unordered_map<std::int64_t, AddedToken> map_r_;
  std::vector<AddedToken> added_;
  std::vector<AddedToken> special_;
  std::unordered_set<std::string> special_set_;
  Matcher plain_;
  Matcher normalized_;
};

}  // namespace vell::tok
