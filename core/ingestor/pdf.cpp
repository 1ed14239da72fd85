#include "core/ingestor/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/ingestor/pdf_bounds.h"
#include "core/text.h"

namespace vell {
namespace {

constexpr std::size_t kMinTextBytes = 50;
constexpr std::string_view kScannedMessage =
    "PDF appears to be scanned (insufficient text extracted). OCR support needed.";

// Poppler reports why a load failed only through one process-wide callback, on the
// thread that hit the error. Each load points this thread's slot at its own buffer.
thread_local std::string* t_load_error = nullptr;

void on_poppler_error(const std::string& message, void*) {
  if (t_load_error == nullptr) return;  // messages outside a load are not needed
  std::string_view m = message;
  if (m.starts_with("error: ")) m.remove_prefix(7);
  // Keep the latest: it names what finally stopped the load.
  t_load_error->assign(m.substr(0, 1000));
}

void install_error_callback() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(on_poppler_error, nullptr); });
}

struct LoadErrorCapture {
  explicit LoadErrorCapture(std::string& buffer) { t_load_error = &buffer; }
  ~LoadErrorCapture() { t_load_error = nullptr; }
  LoadErrorCapture(const LoadErrorCapture&) = delete;
  LoadErrorCapture& operator=(const LoadErrorCapture&) = delete;
};

Error load_failure(std::string_view reason) {
  return fail("Failed to extract text from PDF: Failed to load PDF: " + std::string(reason));
}

// Poppler ends a page's text with line ends and a form feed of its own; the page text
// here is what comes before them, so pages join with exactly one "\n".
std::string_view page_body(std::string_view text) {
  while (!text.empty() && (text.back() == '\f' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> extract_pdf_text(const std::filesystem::path& path) {
  install_error_callback();
  // Refused before poppler sees it: a declared number would make its tables huge.
  if (Status bounded = check_pdf_file_declared_sizes(path); !bounded) {
    return load_failure(bounded.error());
  }

  std::unique_ptr<poppler::document> doc;
  std::string error;
  {
    LoadErrorCapture capture(error);
    doc.reset(poppler::document::load_from_file(path.native()));
  }
  if (!doc) return load_failure(error.empty() ? "unknown error" : error);
  // Reading the pages of a locked document crashes poppler; refuse it first.
  if (doc->is_locked()) return load_failure("the document is protected by a password");

  std::string text;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (page) {
      const poppler::byte_array bytes =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text += page_body(std::string_view(bytes.data(), bytes.size()));
    }
    text += '\n';
  }

  std::string_view trimmed = trim(text);
  if (trimmed.size() < kMinTextBytes) return fail(std::string(kScannedMessage));
  return std::string(trimmed);
}

}  // namespace vell
