/*
 * Turns a byte stream that arrives in arbitrary pieces into finished events. feed cuts the bytes
 * into lines and holds an unfinished one in line_; take_line applies one whole line to the fields
 * gathered so far, and a blank line emits them. All parse state lives in members, so one parser
 * serves one stream and its pieces must come in order.
 */
#include "core/event_stream.h"

#include <algorithm>
#include <limits>

#include "core/text.h"

namespace vell {

void EventStreamParser::feed(std::string_view bytes, std::vector<ServerSentEvent>& out) {
  std::size_t pos = 0;
  // A CR ending the previous piece may be the first half of a CRLF.
  if (pending_cr_ && !bytes.empty()) {
    // Without this skip, "data: a\r" followed by "\ndata: b" would show a blank line between the
    // two and end the event early.
    pending_cr_ = false;
    if (bytes[0] == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(pos));
      return;
    }
    std::string_view line = bytes.substr(pos, end - pos);
    // A line lying within one piece is passed on without copying. Otherwise the view points into
    // line_, which may be cleared only after take_line returns.
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    take_line(line, out);
    line_.clear();
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos == bytes.size()) {
        pending_cr_ = true;
      } else if (bytes[pos] == '\n') {
        ++pos;
      }
    }
  }
}

bool EventStreamParser::pending() const { return has_fields_ || !line_.empty(); }

void EventStreamParser::take_line(std::string_view raw, std::vector<ServerSentEvent>& out) {
  if (first_line_) {
    first_line_ = false;
    if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  }
  if (raw.empty()) {
    // A blank line ends the event; one without data is dropped.
    has_fields_ = false;
    if (data_.empty()) {
      event_.clear();
      return;
    }
    data_.pop_back();  // the "\n" after the last data line
    ServerSentEvent ev;
    ev.event = event_.empty() ? "message" : std::move(event_);
    ev.data = std::move(data_);
    // Copied, not moved: the id carries over to later events until another id field replaces it.
    ev.id = last_id_;
    out.push_back(std::move(ev));
    data_.clear();
    event_.clear();
    return;
  }
  // The stream is UTF-8; bytes that are not become U+FFFD.
  std::string decoded;
  std::string_view line = raw;
  if (!is_valid_utf8(raw)) {
    decoded = utf8_lossy(raw);
    line = decoded;
  }
  if (line.front() == ':') return;  // comment
  has_fields_ = true;
  std::string_view field = line;
  std::string_view value;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one space goes, so "data:  x" yields " x". A line without a colon is a field name with
    // an empty value.
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (!value.empty() &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t ms = 0;
      for (char c : value) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so a huge number saturates instead of wrapping around.
        if (ms > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          ms = std::numeric_limits<std::uint64_t>::max();
          break;
        }
        ms = ms * 10 + digit;
      }
      retry_ = ms;
    }
  }
}

}  // namespace vell
