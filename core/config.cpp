#include "core/config.h"

// toml++ is used header-only here, whatever the system package's flags say:
// that lets us pick the language level (the unreleased features carry the TOML
// 1.1 additions: newlines and trailing commas in inline tables, \e and \xHH,
// times without seconds) and build without exceptions, so errors stay values.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_UNRELEASED_FEATURES 1
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "core/text.h"

namespace vell {
namespace {

using toml::node;
using toml::source_region;

// One fault of the file: its text and, when it can be placed, where.
struct Fault {
  std::string text;
  std::optional<source_region> where;
};

template <class T>
using Parsed = std::variant<T, Fault>;

bool failed(const auto& parsed) { return parsed.index() == 1; }

std::string hex_lower(std::uint32_t v) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;
  return std::string(buf, end);
}

// The found text in double quotes, with quotes, backslashes and control
// characters escaped so the message stays on one line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = next_code_point(s, pos);
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{" + hex_lower(static_cast<std::uint32_t>(cp)) + "}";
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, never in exponent form,
// always with a decimal point when finite.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "?";
  std::string out(buf, end);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// What was found, as the "invalid type"/"invalid value" texts describe it.
std::string describe(const node& n) {
  switch (n.type()) {
    case toml::node_type::integer:
      return "integer `" + std::to_string(*n.value<std::int64_t>()) + "`";
    case toml::node_type::floating_point:
      return "floating point `" + float_text(*n.value<double>()) + "`";
    case toml::node_type::boolean:
      return std::string("boolean `") + (*n.value<bool>() ? "true" : "false") + "`";
    case toml::node_type::string:
      return "string " + quote(*n.value<std::string_view>());
    case toml::node_type::array:
      return "sequence";
    default:  // table, date, time, date-time
      return "map";
  }
}

Fault invalid_type(const node& n, std::string_view expected) {
  return Fault{"invalid type: " + describe(n) + ", expected " + std::string(expected), n.source()};
}

Parsed<std::string> to_text(const node& n) {
  if (auto s = n.value_exact<std::string>()) return std::move(*s);
  return invalid_type(n, "a string");
}

// TOML integers are signed 64-bit, so the reader already refuses anything
// above 2^63 - 1; here only the sign is left to check.
Parsed<std::uint64_t> to_usize(const node& n) {
  if (auto i = n.value_exact<std::int64_t>()) {
    if (*i < 0) {
      return Fault{"invalid value: " + describe(n) + ", expected usize", n.source()};
    }
    return static_cast<std::uint64_t>(*i);
  }
  return invalid_type(n, "usize");
}

// Round to the nearest float; finite values past the largest float become
// infinite, as IEEE narrowing does (done by hand so it is never undefined).
float narrow(double v) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway from FLT_MAX to 2^128
  if (std::isfinite(v) && std::fabs(v) >= kOverflow) {
    return v < 0 ? -HUGE_VALF : HUGE_VALF;
  }
  return static_cast<float>(v);
}

Parsed<float> to_f32(const node& n) {
  if (auto d = n.value_exact<double>()) return narrow(*d);
  if (auto i = n.value_exact<std::int64_t>()) return static_cast<float>(*i);
  return invalid_type(n, "f32");
}

Parsed<bool> to_bool(const node& n) {
  if (auto b = n.value_exact<bool>()) return *b;
  return invalid_type(n, "a boolean");
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// toml++ keeps a table's keys sorted by name; each key remembers where it was
// first written, which gives back the document order.
std::vector<std::pair<std::string_view, const node*>> in_document_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const node*>> items;
  items.reserve(t.size());
  for (const auto& [k, v] : t) items.emplace_back(&k, &v);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return before(a.first->source().begin, b.first->source().begin);
  });
  std::vector<std::pair<std::string_view, const node*>> out;
  out.reserve(items.size());
  for (const auto& [k, v] : items) out.emplace_back(k->str(), v);
  return out;
}

// One field of a section: its key, how it is read, and whether it was seen.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  std::optional<Fault> (*read)(const node&, Record&);
};

template <class Record, class T, T Record::*Member, Parsed<T> (*Convert)(const node&)>
std::optional<Fault> read_into(const node& n, Record& r) {
  auto parsed = Convert(n);
  if (failed(parsed)) return std::get<1>(std::move(parsed));
  r.*Member = std::get<0>(std::move(parsed));
  return std::nullopt;
}

template <class Record, std::string Record::*M>
constexpr Field<Record> text_field(std::string_view key) {
  return {key, true, &read_into<Record, std::string, M, &to_text>};
}
template <class Record, std::uint64_t Record::*M>
constexpr Field<Record> usize_field(std::string_view key, bool required = true) {
  return {key, required, &read_into<Record, std::uint64_t, M, &to_usize>};
}

constexpr Field<VellConfig> kVellFields[] = {
    text_field<VellConfig, &VellConfig::db_path>("db_path"),
    usize_field<VellConfig, &VellConfig::chunk_size>("chunk_size"),
    usize_field<VellConfig, &VellConfig::chunk_overlap>("chunk_overlap"),
    usize_field<VellConfig, &VellConfig::top_k>("top_k"),
    {"score_threshold", true, &read_into<VellConfig, float, &VellConfig::score_threshold, &to_f32>},
};

constexpr Field<EmbedderConfig> kEmbedderFields[] = {
    text_field<EmbedderConfig, &EmbedderConfig::model_type>("model_type"),
    text_field<EmbedderConfig, &EmbedderConfig::onnx_path>("onnx_path"),
    text_field<EmbedderConfig, &EmbedderConfig::tokenizer_path>("tokenizer_path"),
    text_field<EmbedderConfig, &EmbedderConfig::doc_prefix>("doc_prefix"),
    text_field<EmbedderConfig, &EmbedderConfig::query_prefix>("query_prefix"),
    usize_field<EmbedderConfig, &EmbedderConfig::embed_batch_size>("embed_batch_size", false),
};

constexpr Field<LlmConfig> kLlmFields[] = {
    text_field<LlmConfig, &LlmConfig::base_url>("base_url"),
    text_field<LlmConfig, &LlmConfig::model>("model"),
    text_field<LlmConfig, &LlmConfig::api_key>("api_key"),
};

constexpr Field<ConversationConfig> kConversationFields[] = {
    usize_field<ConversationConfig, &ConversationConfig::max_history_turns>("max_history_turns"),
    usize_field<ConversationConfig, &ConversationConfig::summary_keep_recent>(
        "summary_keep_recent"),
    {"auto_save_summary", true,
     &read_into<ConversationConfig, bool, &ConversationConfig::auto_save_summary, &to_bool>},
    text_field<ConversationConfig, &ConversationConfig::summary_dir>("summary_dir"),
    text_field<ConversationConfig, &ConversationConfig::history_dir>("history_dir"),
};

// Reads one section: keys in document order, then the absent required fields
// in declaration order. Arrays in place of a table are refused.
template <class Record, std::size_t N>
std::optional<Fault> read_section(const node& n, std::string_view struct_name,
                                  const Field<Record> (&fields)[N], Record& out) {
  const toml::table* table = n.as_table();
  if (table == nullptr) return invalid_type(n, "struct " + std::string(struct_name));
  bool seen[N] = {};
  for (const auto& [key, value] : in_document_order(*table)) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].key != key) continue;
      if (auto fault = fields[i].read(*value, out)) return fault;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].required && !seen[i]) {
      return Fault{"missing field `" + std::string(fields[i].key) + "`", n.source()};
    }
  }
  return std::nullopt;
}

// Line `line` (from 1) of the text, without its line break.
std::string_view line_of(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t i = 1; i < line; ++i) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view out = text.substr(start, end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

// The reader's message: where the fault is (line and column in characters,
// from 1), the line with the place marked, then the fault text.
std::string format_fault(std::string_view text, const Fault& fault) {
  if (!fault.where || fault.where->begin.line == 0) return fault.text;
  const toml::source_position begin = fault.where->begin;
  const toml::source_position end = fault.where->end;
  const std::string number = std::to_string(begin.line);
  const std::string gutter(number.size(), ' ');
  const std::string line = utf8_lossy(line_of(text, begin.line));

  // Indent under the line, keeping its tabs so the marker lines up.
  std::string marker;
  std::size_t pos = 0;
  for (std::size_t col = 1; col < begin.column && pos < line.size(); ++col) {
    marker += next_code_point(line, pos) == U'\t' ? '\t' : ' ';
  }
  std::size_t width = 1;
  if (end.line == begin.line && end.column > begin.column) width = end.column - begin.column;
  marker.append(width, '^');

  std::string out =
      "TOML parse error at line " + number + ", column " + std::to_string(begin.column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + line + "\n";
  out += gutter + " | " + marker + "\n";
  out += fault.text;
  return out;
}

}  // namespace

Result<AppConfig> parse_config(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  toml::parse_result doc = toml::parse(text);
  if (!doc) {
    const toml::parse_error& err = doc.error();
    return fail(format_fault(text, Fault{std::string(err.description()), err.source()}));
  }

  AppConfig config;
  bool seen[4] = {};
  std::optional<Fault> fault;
  for (const auto& [key, value] : in_document_order(doc.table())) {
    if (key == "vell") {
      fault = read_section(*value, "VellConfig", kVellFields, config.vell);
      seen[0] = true;
    } else if (key == "embedder") {
      fault = read_section(*value, "EmbedderConfig", kEmbedderFields, config.embedder);
      seen[1] = true;
    } else if (key == "llm") {
      fault = read_section(*value, "LlmConfig", kLlmFields, config.llm);
      seen[2] = true;
    } else if (key == "conversation") {
      fault = read_section(*value, "ConversationConfig", kConversationFields, config.conversation);
      seen[3] = true;
    }
    if (fault) return fail(format_fault(text, *fault));
  }
  static constexpr std::string_view kSections[] = {"vell", "embedder", "llm", "conversation"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return fail("missing field `" + std::string(kSections[i]) + "`");
  }
  return config;
}

Status check_config_limits(const AppConfig& config) {
  const VellConfig& v = config.vell;
  if (v.chunk_size == 0) {
    return fail("Invalid config: vell.chunk_size must be at least 1 (found 0)");
  }
  if (v.chunk_overlap >= v.chunk_size) {
    return fail("Invalid config: vell.chunk_overlap must be less than vell.chunk_size (found " +
                std::to_string(v.chunk_overlap) + " and " + std::to_string(v.chunk_size) + ")");
  }
  if (config.embedder.embed_batch_size == 0) {
    return fail("Invalid config: embedder.embed_batch_size must be at least 1 (found 0)");
  }
  return {};
}

std::string resolve_config_path(std::string_view base_dir, std::string_view value) {
  if (value.starts_with('/')) return std::string(value);
  std::string out = utf8_lossy(base_dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += value;
  return out;
}

// ---- Windows path rules -------------------------------------------------

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

enum class PrefixKind { None, Verbatim, VerbatimUnc, VerbatimDisk, DeviceNs, Unc, Disk };

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t len = 0;

  bool verbatim() const {
    return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc ||
           kind == PrefixKind::VerbatimDisk;
  }
  bool drive() const { return kind == PrefixKind::Disk || kind == PrefixKind::VerbatimDisk; }
};

// Length of the first component of `s`, up to a separator (only a backslash
// inside extended-length paths).
std::size_t component_len(std::string_view s, bool verbatim) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (verbatim ? s[i] == '\\' : is_sep(s[i])) return i;
  }
  return s.size();
}

// Server and share after two separators: the length taken, and whether a
// server name was there.
std::size_t server_share_len(std::string_view s, bool verbatim) {
  const std::size_t server = component_len(s, verbatim);
  if (server == s.size()) return server;
  const std::size_t share = component_len(s.substr(server + 1), verbatim);
  return share == 0 ? server : server + 1 + share;
}

Prefix parse_prefix(std::string_view p) {
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.starts_with("\\\\?\\")) {
      std::string_view rest = p.substr(4);
      if (rest.starts_with("UNC\\")) {
        return {PrefixKind::VerbatimUnc, 8 + server_share_len(rest.substr(4), true)};
      }
      if (rest.size() >= 2 && is_alpha(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || rest[2] == '\\')) {
        return {PrefixKind::VerbatimDisk, 6};
      }
      return {PrefixKind::Verbatim, 4 + component_len(rest, true)};
    }
    if (p.size() >= 4 && p[2] == '.' && is_sep(p[3])) {
      return {PrefixKind::DeviceNs, 4 + component_len(p.substr(4), false)};
    }
    const std::string_view rest = p.substr(2);
    if (component_len(rest, false) > 0) {
      return {PrefixKind::Unc, 2 + server_share_len(rest, false)};
    }
    return {};
  }
  if (p.size() >= 2 && is_alpha(p[0]) && p[1] == ':') return {PrefixKind::Disk, 2};
  return {};
}

enum class Comp { Prefix, Root, Cur, Parent, Normal };

struct Component {
  Comp kind;
  std::string_view text;
};

// Splits a path into its components the way Windows path parsing does: "."
// is kept only as the first component of a relative path or inside an
// extended-length path; empty components vanish.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  const Prefix prefix = parse_prefix(p);
  const bool verbatim = prefix.verbatim();
  std::string_view rest = p.substr(prefix.len);
  if (prefix.kind != PrefixKind::None) out.push_back({Comp::Prefix, p.substr(0, prefix.len)});
  const bool root = !rest.empty() && (verbatim ? rest[0] == '\\' : is_sep(rest[0]));
  if (root) {
    out.push_back({Comp::Root, "\\"});
    rest.remove_prefix(1);
  } else if (prefix.kind != PrefixKind::None && prefix.kind != PrefixKind::Disk && !verbatim) {
    out.push_back({Comp::Root, "\\"});
  }
  bool first = out.empty();
  while (!rest.empty()) {
    const std::size_t n = component_len(rest, verbatim);
    const std::string_view c = rest.substr(0, n);
    rest.remove_prefix(n < rest.size() ? n + 1 : n);
    if (c.empty()) continue;
    if (c == ".") {
      if (first || verbatim) out.push_back({Comp::Cur, c});
    } else if (c == "..") {
      out.push_back({Comp::Parent, c});
    } else {
      out.push_back({Comp::Normal, c});
    }
    first = false;
  }
  return out;
}

}  // namespace

std::string resolve_config_path_windows(std::string_view base_dir, std::string_view value) {
  const std::string base = utf8_lossy(base_dir);
  const Prefix value_prefix = parse_prefix(value);
  // An absolute value, or one with a drive (D:data), replaces the base.
  if (value_prefix.kind != PrefixKind::None) return std::string(value);

  const Prefix base_prefix = parse_prefix(base);
  if (base_prefix.verbatim() && !value.empty()) {
    // Extended-length paths are taken literally by Windows, so . and .. are
    // worked out here and every separator is a backslash.
    std::vector<Component> parts = components(base);
    for (const Component& c : components(value)) {
      switch (c.kind) {
        case Comp::Root:
          parts.resize(std::min<std::size_t>(parts.size(), 1));
          parts.push_back(c);
          break;
        case Comp::Cur:
          break;
        case Comp::Parent:
          if (!parts.empty() && parts.back().kind == Comp::Normal) parts.pop_back();
          break;
        default:
          parts.push_back(c);
      }
    }
    std::string out;
    bool need_sep = false;
    for (const Component& c : parts) {
      if (need_sep && c.kind != Comp::Root) out += '\\';
      out += c.text;
      if (c.kind == Comp::Root) {
        need_sep = false;
      } else if (c.kind == Comp::Prefix) {
        need_sep = !base_prefix.drive() && base_prefix.len > 0;
      } else {
        need_sep = true;
      }
    }
    return out;
  }

  if (!value.empty() && is_sep(value[0])) {
    // Rooted but without a drive: keep only the base's drive or share.
    return base.substr(0, base_prefix.len) + std::string(value);
  }
  bool need_sep = !base.empty() && !is_sep(base.back());
  if (base_prefix.drive() && base_prefix.len == base.size()) need_sep = false;
  return base + (need_sep ? "\\" : "") + std::string(value);
}

}  // namespace vell
