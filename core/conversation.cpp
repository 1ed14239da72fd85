/*
 * Builds conversation records, turns them into JSON and reads them back in one streaming pass.
 * Writing goes through an ordered JSON tree, so keys keep a fixed order. In reading, the parser
 * calls a handler for each event; the handler keeps a stack of open brackets, decides from the
 * innermost one what the next value must be, and stores it straight into the record. The first
 * refusal stops the parse, and its offset is turned into a line and column. The handler and the
 * reader must share one stream, since error positions are taken from how far it has advanced.
 */
#include "core/conversation.h"

#include "core/found_value.h"

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/chunker.h"
#include "core/text.h"

namespace vell {

Conversation Conversation::create(std::string id) {
  Conversation c;
  c.id = std::move(id);
  c.created_at = now_timestamp();
  c.updated_at = c.created_at;
  return c;
}

void Conversation::add_message(Message message) {
  updated_at = now_timestamp();
  messages.push_back(std::move(message));
}

nlohmann::ordered_json to_json(const Message& message) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["role"] = message.role;
  j["content"] = message.content;
  j["created_at"] = message.created_at;
  return j;
}

nlohmann::ordered_json to_json(const Conversation& conversation) {
  auto optional = [](const std::optional<std::string>& s) {
    // An absent text becomes null and an empty one stays "", so the two remain distinct when the
    // record is read back.
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const Message& m : conversation.messages) messages.push_back(to_json(m));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = conversation.id;
  j["title"] = optional(conversation.title);
  j["summary"] = optional(conversation.summary);
  j["messages"] = std::move(messages);
  j["created_at"] = conversation.created_at;
  j["updated_at"] = conversation.updated_at;
  return j;
}

// The width 2 gives line breaks and two spaces per level; -1 gives a single line. The library
// throws on bad text, and the catch turns that into a failed Result.
Result<std::string> write_conversation_json(const Conversation& conversation, bool indented) {
  try {
    // strict: text that is not UTF-8 is an error rather than silently altered
    return to_json(conversation)
        .dump(indented ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

namespace {

// --- reading -------------------------------------------------------------
//
// RapidJSON's SAX reader does the JSON syntax; the handler below applies the
// record rules (any key order, unknown keys skipped, duplicates and missing
// fields refused, the array form) as the events arrive, so an error carries
// the position at which it was met.

constexpr std::array<std::string_view, 6> kConversationFields = {
    "id", "title", "summary", "messages", "created_at", "updated_at"};
constexpr std::array<std::string_view, 3> kMessageFields = {"role", "content", "created_at"};
// The numbers do four jobs: index into the name table, place in the array form, bit in
// Frame::seen, and case label. A reordering or a new field must change the enum, its table, the
// literal lengths 6 and 3 in the handler, and the default branches of store() together.
enum ConvField { kId, kTitle, kSummary, kMessages, kConvCreated, kUpdated };
enum MsgField { kRole, kContent, kMsgCreated };
// Required fields, in the order in which a missing one is reported.
constexpr std::array<int, 4> kConversationRequired = {kId, kMessages, kConvCreated, kUpdated};
// Outside every table's index range. It must not reach a shift or a table lookup, so Key() returns
// before setting a bit for it.
constexpr int kNoField = -1;

// What a coming value is allowed to be. start() combines it with the bracket's type to pick a
// FrameKind; the two string cases have no frame, because a bracket there is refused.
enum class Expect { kConversation, kMessage, kMessages, kString, kOptionalString, kSkip };
enum class FrameKind { kConvObject, kConvArray, kMsgObject, kMsgArray, kMessagesArray, kSkip };

// One open bracket. advance() raises count for objects too, but just the array kinds read it.
struct Frame {
  FrameKind kind;
  int field = kNoField;   // objects: the field whose value comes next (kNoField: skip it)
  std::size_t count = 0;  // arrays: values seen
  unsigned seen = 0;      // objects: bit per field already given
};

std::string expected_text(Expect e) {
  switch (e) {
    case Expect::kConversation:
      return "struct Conversation";
    case Expect::kMessage:
      return "struct Message";
    case Expect::kMessages:
      return "a sequence";
    default:
      return "a string";
  }
}

// Fills conversation_ as events arrive. Each event returns true to go on or false, through
// error(), to stop the reader. A value passes through expect(), is stored or opens a frame, and is
// then counted by advance(); a bracketed value is counted when it closes, not when it opens.
class ConversationHandler {
 public:
  // Kept by reference: it must be the very stream the reader advances and must outlive the
  // handler.
  explicit ConversationHandler(const rapidjson::MemoryStream& stream) : stream_(stream) {}

  bool Null() { return scalar(nullptr, "null", true); }
  bool Bool(bool b) { return scalar(nullptr, b ? "boolean `true`" : "boolean `false`"); }
  bool Int(int i) { return integer(std::to_string(i)); }
  bool Uint(unsigned u) { return integer(std::to_string(u)); }
  bool Int64(std::int64_t i) { return integer(std::to_string(i)); }
  bool Uint64(std::uint64_t u) { return integer(std::to_string(u)); }
  bool Double(double d) {
    return scalar(nullptr, "floating point `" + float_display(d) + "`");
  }
  // Only called with kParseNumbersAsStringsFlag, which we do not set.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    std::string_view text(s, len);
    if (!is_valid_utf8(text)) return error("lone surrogate in hex escape");
    return scalar(&text, "");
  }

  bool StartObject() {
    return bracket([&] { return start(true); });
  }
  bool StartArray() {
    return bracket([&] { return start(false); });
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    std::string_view key(s, len);
    if (!is_valid_utf8(key)) return error("lone surrogate in hex escape");
    Frame& f = stack_.back();
    // Keys inside a skipped value are neither matched nor checked for duplicates.
    if (f.kind == FrameKind::kSkip) return true;
    auto match = [&](auto& names) {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == key) return static_cast<int>(i);
      return kNoField;
    };
    // The chosen index waits in the frame until the value arrives; expect() reads it and advance()
    // clears it.
    f.field = f.kind == FrameKind::kConvObject ? match(kConversationFields) : match(kMessageFields);
    if (f.field == kNoField) return true;
    // For a second "summary", bit 2 is already set, so the key is refused before its value could
    // replace the first one.
    if (f.seen & (1u << f.field)) return error("duplicate field `" + std::string(key) + "`");
    f.seen |= 1u << f.field;
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    return bracket([&] { return end_object(); });
  }
  bool EndArray(rapidjson::SizeType) {
    return bracket([&] { return end_array(); });
  }

  // Moves the record out, so it is meant for one call after a successful parse.
  Conversation take() { return std::move(conversation_); }
  bool has_error() const { return !error_.empty(); }
  const std::string& error_text() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  template <class F>
  bool bracket(F f) {
    // Tells error() that the stream still stands on the bracket. It is cleared again so that a
    // later scalar error steps back one byte.
    at_bracket_ = true;
    bool ok = f();
    at_bracket_ = false;
    return ok;
  }

  bool end_object() {
    Frame f = stack_.back();
    if (f.kind == FrameKind::kConvObject) {
      // title and summary are not in the list: left out, they stay nullopt, the same as an
      // explicit null.
      for (int field : kConversationRequired)
        if (!(f.seen & (1u << field)))
          return error("missing field `" + std::string(kConversationFields[field]) + "`");
    } else if (f.kind == FrameKind::kMsgObject) {
      for (int field = 0; field < 3; ++field)
        if (!(f.seen & (1u << field)))
          return error("missing field `" + std::string(kMessageFields[field]) + "`");
    }
    return finish();
  }

  bool end_array() {
    Frame f = stack_.back();
    // Too many values were already refused by expect(), so just the short case is left: ["a",
    // null] closes with count 2 and reports invalid length 2.
    if (f.kind == FrameKind::kConvArray && f.count < 6)
      return error("invalid length " + std::to_string(f.count) +
                   ", expected struct Conversation with 6 elements");
    if (f.kind == FrameKind::kMsgArray && f.count < 3)
      return error("invalid length " + std::to_string(f.count) +
                   ", expected struct Message with 3 elements");
    return finish();
  }

  // What the next value must be, given the innermost open frame.
  Result<Expect> expect() {
    // No open frame means this is the root value, so a root of 5 is refused as an integer where
    // struct Conversation was expected.
    if (stack_.empty()) return Expect::kConversation;
    Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::kSkip:
        return Expect::kSkip;
      case FrameKind::kMessagesArray:
        return Expect::kMessage;
      case FrameKind::kConvObject:
      case FrameKind::kConvArray: {
        int field = f.field;
        if (f.kind == FrameKind::kConvArray) {
          // Without this stop, a seventh string would fall into the default branches and overwrite
          // updated_at.
          if (f.count >= 6) return fail("trailing characters");
          field = static_cast<int>(f.count);
        }
        // Remembered for store() and field_target_optional(), which run right after and cannot
        // tell an array's field from Frame::field.
        field_ = field;
        switch (field) {
          case kNoField:
            return Expect::kSkip;
          case kTitle:
          case kSummary:
            return Expect::kOptionalString;
          case kMessages:
            return Expect::kMessages;
          default:
            return Expect::kString;
        }
      }
      case FrameKind::kMsgObject:
      case FrameKind::kMsgArray: {
        int field = f.field;
        if (f.kind == FrameKind::kMsgArray) {
          if (f.count >= 3) return fail("trailing characters");
          field = static_cast<int>(f.count);
        }
        field_ = field;
        return field == kNoField ? Expect::kSkip : Expect::kString;
      }
    }
    return Expect::kSkip;
  }

  // `text` is the string value, or null for a value of another type described by `what`.
  bool scalar(const std::string_view* text, const std::string& what, bool is_null = false) {
    auto e = expect();
    if (!e) return error(e.error());
    switch (*e) {
      case Expect::kSkip:
        return advance();
      case Expect::kOptionalString:
        if (is_null) {
          field_target_optional() = std::nullopt;
          return advance();
        }
        // A string for title or summary is stored like a required one; a number or boolean falls
        // out to the type error.
        [[fallthrough]];
      case Expect::kString:
        if (text) {
          store(std::string(*text));
          return advance();
        }
        break;
      default:
        break;
    }
    // A null role, for example, gives: invalid type: null, expected a string.
    return error("invalid type: " + (text ? "string " + quoted_text(*text) : what) +
                 ", expected " + expected_text(*e));
  }

  bool integer(const std::string& digits) { return scalar(nullptr, "integer `" + digits + "`"); }

  bool start(bool object) {
    auto e = expect();
    if (!e) return error(e.error());
    FrameKind kind;
    switch (*e) {
      case Expect::kSkip:
        kind = FrameKind::kSkip;
        break;
      case Expect::kConversation:
        kind = object ? FrameKind::kConvObject : FrameKind::kConvArray;
        break;
      case Expect::kMessage:
        kind = object ? FrameKind::kMsgObject : FrameKind::kMsgArray;
        // One buffer serves every message, since messages cannot nest; resetting it keeps values
        // of the previous one out.
        message_ = Message{};
        break;
      case Expect::kMessages:
        if (!object) {
          kind = FrameKind::kMessagesArray;
          conversation_.messages.clear();
          break;
        }
        [[fallthrough]];
      default:
        return error(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected " +
                     expected_text(*e));
    }
    stack_.push_back(Frame{kind});
    return true;
  }

  // Closes the innermost frame and counts it as one value of its parent.
  bool finish() {
    // The kind is copied first because pop_back destroys the frame. The message is appended only
    // here, after end_object() or end_array() has found it complete.
    FrameKind kind = stack_.back().kind;
    stack_.pop_back();
    if (kind == FrameKind::kMsgObject || kind == FrameKind::kMsgArray)
      conversation_.messages.push_back(std::move(message_));
    return advance();
  }

  bool advance() {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    f.field = kNoField;
    ++f.count;
    return true;
  }

  std::optional<std::string>& field_target_optional() {
    return field_ == kTitle ? conversation_.title : conversation_.summary;
  }

  void store(std::string value) {
    // The frame kind must be tested first: kRole and kId are both 0, so field_ alone does not say
    // which record is meant.
    FrameKind kind = stack_.back().kind;
    if (kind == FrameKind::kMsgObject || kind == FrameKind::kMsgArray) {
      switch (field_) {
        case kRole:
          message_.role = std::move(value);
          break;
        case kContent:
          message_.content = std::move(value);
          break;
        default:
          message_.created_at = std::move(value);
          break;
      }
      return;
    }
    switch (field_) {
      case kId:
        conversation_.id = std::move(value);
        break;
      case kTitle:
        conversation_.title = std::move(value);
        break;
      case kSummary:
        conversation_.summary = std::move(value);
        break;
      case kConvCreated:
        conversation_.created_at = std::move(value);
        break;
      default:
        conversation_.updated_at = std::move(value);
        break;
    }
  }

  // The iterative reader reports a bracket before taking it and any other value
  // after its last byte: the error points at the bracket or at that last byte.
  bool error(std::string text) {
    error_ = std::move(text);
    std::size_t next = stream_.Tell();
    // In {"id":5} the number ends with the stream at 7, so the error gets offset 6, the digit
    // itself. The test for 0 keeps the subtraction from wrapping.
    error_offset_ = at_bracket_ || next == 0 ? next : next - 1;
    return false;
  }

  const rapidjson::MemoryStream& stream_;
  std::vector<Frame> stack_;
  int field_ = kNoField;
  Conversation conversation_;
  Message message_;
  // Empty means no error, so every message passed to error() must have text.
  std::string error_;
  std::size_t error_offset_ = 0;
  bool at_bracket_ = false;
};

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string syntax_message(rapidjson::ParseErrorCode code, std::string_view text,
                           std::size_t offset) {
  using namespace rapidjson;
  // Separates input that stopped too early from a wrong byte, and guards the read of text[offset]
  // below.
  const bool at_end = offset >= text.size();
  switch (code) {
    case kParseErrorDocumentEmpty:
      return "EOF while parsing a value";
    case kParseErrorDocumentRootNotSingular:
      return "trailing characters";
    case kParseErrorValueInvalid:
      return at_end ? "EOF while parsing a value" : "expected value";
    case kParseErrorObjectMissName:
      return at_end ? "EOF while parsing an object" : "key must be a string";
    case kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringUnicodeSurrogateInvalid:
      return at_end ? "EOF while parsing a string" : "invalid unicode escape";
    case kParseErrorStringEscapeInvalid:
    case kParseErrorStringMissQuotationMark:
      if (at_end) return "EOF while parsing a string";
      if (text[offset] == '\\') return "invalid escape";
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case kParseErrorStringInvalidEncoding:
      return "invalid UTF-8";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return at_end ? "EOF while parsing a value" : "invalid number";
    default:
      return "syntax error";
  }
}

}  // namespace

Result<Conversation> read_conversation_json(std::string_view text) {
  // RapidJSON counts string lengths in 32 bits.
  if (text.size() > std::numeric_limits<rapidjson::SizeType>::max())
    return fail("input too large" + position_suffix(text, 0));
  // The stream views the text without copying it and is bounded by its size, so no terminating NUL
  // is needed.
  rapidjson::MemoryStream stream(text.data(), text.size());
  ConversationHandler handler(stream);
  rapidjson::Reader reader;
  // Iterative: deep nesting in a skipped value costs heap, never stack.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
  rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  // Asked before the reader's result: a refusal by the handler also makes the parse fail, but with
  // a general termination code that would read as "syntax error".
  if (handler.has_error())
    return fail(handler.error_text() + position_suffix(text, handler.error_offset()));
  if (result.IsError()) {
    return fail(syntax_message(result.Code(), text, result.Offset()) +
                position_suffix(text, result.Offset()));
  }
  // The reader takes a NUL byte for the end of input; anything left is extra data.
  if (stream.Tell() != text.size())
    return fail("trailing characters" + position_suffix(text, stream.Tell()));
  return handler.take();
}

}  // namespace vell
