// Pages per second of the PDF reader next to poppler's pdftotext on the same document.
// The document (plain Helvetica text pages) is written at start-up into a temporary folder.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ingestor/pdf.h"

extern char** environ;

namespace {

constexpr int kPages = 300;
constexpr int kLinesPerPage = 55;
// An odd number, so that element kRounds / 2 of the sorted times (the fourth of seven) is the true
// median.
constexpr int kRounds = 7;

// Objects are numbered by their position in `objects`, starting at 1: catalog 1, page tree 2, font
// 3, then page p at 4 + 2p and its content at 5 + 2p. The references are written as numbers, so
// adding or moving a push_back means changing them too.
std::string make_pdf() {
  static const char* const kWords[] = {
      "index",  "vector", "answer", "local",  "question", "document", "chunk", "search",
      "model",  "stream", "folder", "report", "meeting",  "budget",   "plan",  "quarter",
      "review", "notes",  "draft",  "final",  "summary",  "table",    "page",  "figure"};
  // A small generator with a fixed seed, so the document is the same on every run. The unsigned
  // arithmetic wraps at 32 bits, and the index is taken from the upper half because the low bits
  // of such a generator repeat quickly.
  std::uint32_t seed = 7;
  auto word = [&] {
    seed = seed * 1103515245u + 12345u;
    return kWords[(seed >> 16) % (sizeof kWords / sizeof *kWords)];
  };
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int p = 0; p < kPages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) +
                    " >>");
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (int p = 0; p < kPages; ++p) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(5 + 2 * p) + " 0 R >>");
    std::string content = "BT /F1 9 Tf 12 TL 40 760 Td\n";
    for (int l = 0; l < kLinesPerPage; ++l) {
      // Neither this text nor the words contain parentheses or backslashes, so the line can go
      // into a PDF string without escaping.
      std::string line = "Page " + std::to_string(p + 1) + " line " + std::to_string(l + 1) + ":";
      while (line.size() < 100) line += std::string(" ") + word();
      content += "(" + line + ") Tj T*\n";
    }
    content += "ET";
    // /Length counts the content only, not the line break before endstream.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is the size before the object is appended, which is where its "N 0 obj" begins.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count is one more than the objects because entry 0 heads the free list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (std::size_t off : offsets) {
    // A cross-reference entry must be exactly 20 bytes: 10 digits, space, 5 digits, space, "n",
    // space and newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool run_pdftotext(const std::string& pdf, const std::string& out) {
  const char* argv[] = {"pdftotext", "-q", pdf.c_str(), out.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pdftotext", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return false;
  }
  int status = 0;
  // waitpid can be interrupted by a signal, so it is repeated until it has the status.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  // mkdtemp replaces the X's in place, so this must be a writable array, and `dir` points into it.
  char tmpl[] = "/tmp/vell-bench-pdf-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  const std::string pdf = std::string(dir) + "/pages.pdf";
  const std::string txt = std::string(dir) + "/pages.txt";
  { std::ofstream(pdf, std::ios::binary) << make_pdf(); }

  std::vector<double> ours, theirs;
  std::size_t text_bytes = 0;
  bool pdftotext_ok = true;
  for (int round = 0; round < kRounds; ++round) {
    // The two readers take turns within each round, so a slow spell of the machine tends to affect
    // both.
    auto t = std::chrono::steady_clock::now();
    auto text = vell::extract_pdf_text(pdf);
    ours.push_back(seconds_since(t));
    if (!text) {
      std::fprintf(stderr, "extract_pdf_text failed: %s\n", text.error().c_str());
      return 1;
    }
    text_bytes = text->size();

    t = std::chrono::steady_clock::now();
    // run_pdftotext stands on the left of && so that it still runs after an earlier failure. A
    // single failed round leaves the flag false and drops the comparison.
    pdftotext_ok = run_pdftotext(pdf, txt) && pdftotext_ok;
    theirs.push_back(seconds_since(t));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  const double our_median = ours[kRounds / 2];
  const double their_median = theirs[kRounds / 2];

  std::printf("document: %d pages, %zu bytes of text, %d rounds (median)\n", kPages, text_bytes,
              kRounds);
  std::printf("extract_pdf_text : %8.1f pages/s  (%.1f ms per document)\n", kPages / our_median,
              our_median * 1000);
  if (pdftotext_ok) {
    std::printf(
        "pdftotext        : %8.1f pages/s  (%.1f ms per document, process start included)\n",
        kPages / their_median, their_median * 1000);
    std::printf("time ratio (ours / pdftotext): %.2f  (target: at most 1.5)\n",
                our_median / their_median);
  } else {
    std::printf("pdftotext        : not available\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
