#include "core/ingestor/pdf_bounds.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

namespace vell {
namespace {

// Poppler keeps about 40 bytes per table entry and may double the table when it grows,
// so the limit costs at most about 20 times the file's size (80 MB under the floor).
// Real documents hold 200 to 600 bytes per object; the densest file made on purpose
// (200,000 bare integers packed into compressed object streams) holds 9. One entry per
// 4 bytes leaves room above both; the floor covers small files with sparse numbering.
constexpr std::uint64_t kBytesPerObject = 4;
constexpr std::uint64_t kObjectFloor = std::uint64_t{1} << 20;
constexpr std::string_view kRule = "one per 4 bytes of the file, at least 1048576";
// Larger numbers are all over any limit; saturating keeps the sums from wrapping.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view b) : b_(b), limit_(pdf_object_limit(b.size())) {}

  Status run() {
    for (std::size_t i = 0; i < b_.size();) {
      const char c = b_[i];
      std::optional<std::string> over;
      std::size_t next = i + 1;
      if (c == '/') {
        over = after_name(i, next);
      } else if (c == 'o' && b_.substr(i, 3) == "obj") {
        over = object_header(i);
        next = i + 3;
      } else if (c == 'x' && b_.substr(i, 4) == "xref" && (i == 0 || !is_alpha(b_[i - 1]))) {
        over = xref_table(i + 4, next);
      }
      if (over)
        return fail(*over + " exceeds the limit of " + std::to_string(limit_) + " objects (" +
                    std::string(kRule) + ")");
      i = next;
    }
    return {};
  }

 private:
  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // White space and comments, as poppler's lexer skips them.
  std::size_t skip_space(std::size_t i) const {
    while (i < b_.size()) {
      if (is_space(b_[i])) {
        ++i;
      } else if (b_[i] == '%') {
        while (i < b_.size() && b_[i] != '\n' && b_[i] != '\r') ++i;
      } else {
        break;
      }
    }
    return i;
  }

  // An unsigned integer token ("+" allowed); nothing when there is none.
  std::optional<std::uint64_t> integer(std::size_t& i) const {
    std::size_t j = i;
    if (j < b_.size() && b_[j] == '+') ++j;
    if (j >= b_.size() || !is_digit(b_[j])) return std::nullopt;
    std::uint64_t n = 0;
    for (; j < b_.size() && is_digit(b_[j]); ++j) n = std::min(kHuge, n * 10 + (b_[j] - '0'));
    i = j;
    return n;
  }

  // A name with its #xx escapes decoded, as poppler reads it; `end` is set past it.
  std::string name_at(std::size_t slash, std::size_t& end) const {
    std::string name;
    std::size_t i = slash + 1;
    while (i < b_.size() && !is_space(b_[i]) && !is_delimiter(b_[i]) && name.size() < 16) {
      if (b_[i] == '#' && i + 2 < b_.size() && hex_value(b_[i + 1]) >= 0 &&
          hex_value(b_[i + 2]) >= 0) {
        name += static_cast<char>(hex_value(b_[i + 1]) * 16 + hex_value(b_[i + 2]));
        i += 3;
      } else {
        name += b_[i++];
      }
    }
    end = i;
    return name;
  }

  // "/Size n" (trailers and cross-reference streams) and "/Index [first count ...]"
  // (cross-reference streams).
  std::optional<std::string> after_name(std::size_t slash, std::size_t& next) const {
    const std::string name = name_at(slash, next);
    std::size_t i = skip_space(next);
    if (name == "Size") {
      if (auto n = integer(i); n && *n > limit_) return "the /Size " + std::to_string(*n);
    } else if (name == "Index" && i < b_.size() && b_[i] == '[') {
      ++i;
      while (true) {
        i = skip_space(i);
        const auto first = integer(i);
        i = skip_space(i);
        const auto count = first ? integer(i) : std::nullopt;
        if (!count) break;
        if (*first + *count > limit_) {
          return "the /Index subsection " + std::to_string(*first) + " " + std::to_string(*count);
        }
      }
    }
    return std::nullopt;
  }

  // "n g obj": poppler numbers an object by its header when it rebuilds a damaged table.
  std::optional<std::string> object_header(std::size_t obj) const {
    std::size_t i = obj;
    const auto back_over = [&](bool (*pred)(char)) {
      const std::size_t from = i;
      while (i > 0 && pred(b_[i - 1])) --i;
      return from - i;
    };
    if (back_over(is_space) == 0 || back_over(is_digit) == 0 || back_over(is_space) == 0) {
      return std::nullopt;
    }
    if (back_over(is_digit) == 0) return std::nullopt;
    const auto n = integer(i);
    if (n && *n >= limit_) return "the object number " + std::to_string(*n);
    return std::nullopt;
  }

  // "xref" then subsections of "first count" lines, each followed by count entries of
  // "offset generation n|f". Poppler grows its table to first + count before reading them.
  std::optional<std::string> xref_table(std::size_t i, std::size_t& next) const {
    next = i;
    if (i < b_.size() && !is_space(b_[i]) && !is_delimiter(b_[i])) return std::nullopt;
    while (true) {
      i = skip_space(i);
      const auto first = integer(i);
      i = skip_space(i);
      const auto count = first ? integer(i) : std::nullopt;
      if (!count) return std::nullopt;
      if (*first + *count > limit_) {
        return "the cross-reference subsection " + std::to_string(*first) + " " +
               std::to_string(*count);
      }
      for (std::uint64_t k = 0; k < *count; ++k) {
        i = skip_space(i);
        if (!integer(i)) return std::nullopt;
        i = skip_space(i);
        if (!integer(i)) return std::nullopt;
        i = skip_space(i);
        if (i >= b_.size() || (b_[i] != 'n' && b_[i] != 'f')) return std::nullopt;
        next = ++i;
      }
      next = i;
    }
  }

  std::string_view b_;
  std::uint64_t limit_;
};

}  // namespace

std::uint64_t pdf_object_limit(std::uint64_t file_size) {
  return std::max(kObjectFloor, file_size / kBytesPerObject);
}

Status check_pdf_declared_sizes(std::string_view bytes) { return Scanner(bytes).run(); }

Status check_pdf_file_declared_sizes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    return {};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return {};
  ::madvise(map, size, MADV_SEQUENTIAL);
  Status s = check_pdf_declared_sizes(std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return s;
}

}  // namespace vell
