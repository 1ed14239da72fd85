/*
 * Checks PDF text extraction on fixture documents, unreadable files, damaged copies and parallel
 * loads. The call under test is extract_pdf_text, which gives either a text or an error message;
 * one test goes through ingest_file instead, to see the same text cut into chunks and the same
 * refusal passed on. The damage test depends on a fixed fixture size and a fixed number sequence,
 * so its expected results hold for those exact inputs.
 */
#include "core/ingestor/pdf.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/ingestor/ingestor.h"
#include "core/ingestor/path_text.h"
#include "tests/ingest_files/files.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

using testing::checked_contents;
using testing::ingest_data;
using testing::PlaceholderId;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

constexpr const char* kScanned =
    "PDF appears to be scanned (insufficient text extracted). OCR support needed.";
constexpr const char* kLoadFailed = "Failed to extract text from PDF: Failed to load PDF: ";

// The flag ok decides whether expected is compared with the text or with the error. The damage
// test leaves file unused and labels its inputs by cut position or round.
struct PdfCase {
  const char* file;
  bool ok;
  std::string expected;  // the text, or the whole error message
};

TEST(PdfText, FixturesGiveTheirPageTextsOrTheirRefusal) {
  // Pages are joined by one line break, as two_pages.pdf shows, so a page without text between two
  // others leaves two in a row.
  const std::string gap = "First page line with enough text to pass.\n\nThird page line.";
  // The len and jp fixtures sit on both sides of the limit, which fits 50 UTF-8 bytes rather than
  // 50 characters: the 50 ASCII letters pass, and so do 17 kana, which take 3 bytes each and make
  // 51, while 16 would make 48.
  const PdfCase cases[] = {
      {"two_pages.pdf", true,
       "Hello from the first page of the test document.\n"
       "日本語のテキストも読めます。二ページ目です。"},
      {"gap_pages.pdf", true, gap},
      {"blank_edges.pdf", true, "Only the middle page carries any text at all here."},
      {"len49.pdf", false, kScanned},
      {"len50.pdf", true, "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij"},
      {"jp16.pdf", false, kScanned},
      {"jp17.pdf", true, "あいうえおかきくけこさしすせそたち"},
      {"image_only.pdf", false, kScanned},
      {"no_pages.pdf", false, kScanned},
      {"owner_locked.pdf", true, gap},
      {"locked.pdf", false, std::string(kLoadFailed) + "the document is protected by a password"},
  };
  for (const PdfCase& c : cases) {
    auto text = extract_pdf_text(ingest_data(std::string("pdf/") + c.file));
    if (c.ok) {
      ASSERT_TRUE(text) << c.file << ": " << text.error();
      EXPECT_EQ(*text, c.expected) << c.file;
    } else {
      ASSERT_FALSE(text) << c.file << " gave: " << *text;
      EXPECT_EQ(text.error(), c.expected) << c.file;
    }
  }
}

TEST(PdfText, UnreadableFilesNestTheReaderMessage) {
  TempDir dir;
  const auto missing = dir / "missing.pdf";
  auto r = extract_pdf_text(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kLoadFailed)) << r.error();
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();

  write_bytes(dir / "notes.pdf", "just some plain text that is not a PDF document\n");
  r = extract_pdf_text(dir / "notes.pdf");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kLoadFailed)) << r.error();
  EXPECT_GT(r.error().size(), std::string(kLoadFailed).size());
}

TEST(PdfText, RoutedPdfBecomesPageLessChunks) {
  const auto path = ingest_data("pdf/gap_pages.pdf");
  // Windows start at 0, 15, 30 and 45, so neighbours share 5 characters and the last holds the
  // remaining 14.
  auto chunks = ingest_file(path, "pdf", 20, 5);
  ASSERT_TRUE(chunks) << chunks.error();
  // The 59 characters of the text in windows of 20 that step by 15.
  EXPECT_EQ(checked_contents(*chunks, "pdf", path.string(), PlaceholderId::Position),
            (std::vector<std::string>{"First page line with", " with enough text to",
                                      "xt to pass.\n\nThird p", "ird page line."}));

  auto refused = ingest_file(ingest_data("pdf/image_only.pdf"), "pdf", 20, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kScanned);
}

// Cut and damaged documents end in text or one of the reader's errors, never a
// crash; what each one gives is written out.
TEST(PdfText, TruncatedAndCorruptedDocumentsFailCleanly) {
  TempDir dir;
  const std::string good = read_bytes(ingest_data("pdf/two_pages.pdf"));
  const std::string locked = read_bytes(ingest_data("pdf/locked.pdf"));
  // The random offsets below are taken modulo the document size, so a fixture of another size
  // would move the damage and invalidate the table of hit rounds.
  ASSERT_EQ(good.size(), 63994u);
  const std::string page_two = "日本語のテキストも読めます。二ページ目です。";
  const std::string text = "Hello from the first page of the test document.\n" + page_two;
  const std::string no_xref = std::string(kLoadFailed) + "Couldn't read xref table";
  const std::string password = std::string(kLoadFailed) + "the document is protected by a password";
  // A failed ASSERT_ in here returns from the lambda alone, so the remaining cuts and rounds still
  // run.
  const auto expect_gives = [](const Result<std::string>& r, const PdfCase& want,
                               const std::string& what) {
    if (want.ok) {
      ASSERT_TRUE(r) << what << ": " << r.error();
      EXPECT_EQ(*r, want.expected) << what;
    } else {
      ASSERT_FALSE(r) << what << " gave: " << *r;
      EXPECT_EQ(r.error(), want.expected) << what;
    }
  };
  const auto p = dir / "damaged.pdf";

  // The cuts at 21331, 31997 and 63794 bytes keep much of the document but lose its end, where a
  // PDF records the position of its xref table.
  const std::pair<std::size_t, PdfCase> cuts[] = {
      {0, {"", false, std::string(kLoadFailed) + "Document stream is empty"}},
      {9, {"", false, no_xref}},
      {100, {"", false, no_xref}},
      {good.size() / 3, {"", false, no_xref}},
      {good.size() / 2, {"", false, no_xref}},
      {good.size() - 200, {"", false, no_xref}},
      {good.size() - 1, {"", true, text}},  // only the last line break is gone
  };
  for (const auto& [cut, want] : cuts) {
    write_bytes(p, good.substr(0, cut));
    expect_gives(extract_pdf_text(p), want, "cut at " + std::to_string(cut));
  }

  // A few random bytes overwritten, in a copy of the good document or, every
  // fourth round, of the locked one. The locked copies stay locked and most good
  // ones keep their text; these rounds hit it.
  const std::map<int, PdfCase> hit = {
      {4, {"", true, page_two}},
      {13, {"", false, kScanned}},
      {20, {"", false, kScanned}},
      // The first page's font lost its mapping: its glyph codes come out as they are.
      {44,
       {"", true,
        "\x01\x02\x03\x03\x04\x05\x06\x07\x04\x08\x05 \x02\x05\x06 \x07 \x05 "
        "\x0e\x0f\x02\x05\x04\x06\x05 \x02\x05 \x02 \x05\x10\x04\x11\x12\x08\x02\x13 \x14\n"
        "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\n\n!\"#$%&'(!\""}},
      {54, {"", true, "Helofrmthispagdcun.\n" + page_two}},
      {55, {"", false, kScanned}},
  };
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 60; ++round) {
    std::string bytes = (round % 4 == 3) ? locked : good;
    // Round 4 writes 1 + 4 % 8 = 5 bytes. Since C++17 the right side of an assignment is evaluated
    // first, so the value is drawn before the position; swapping the draws would change the damage
    // and with it the table above.
    for (int k = 0; k < 1 + round % 8; ++k)
      bytes[next() % bytes.size()] = static_cast<char>(next());
    write_bytes(p, bytes);
    const auto it = hit.find(round);
    const PdfCase want = it != hit.end()  ? it->second
                         : round % 4 == 3 ? PdfCase{"", false, password}
                                          : PdfCase{"", true, text};
    expect_gives(extract_pdf_text(p), want, "round " + std::to_string(round));
  }
}

// The load error is captured per thread: concurrent failures keep their own reasons.
TEST(PdfText, ConcurrentLoadsReportTheirOwnErrors) {
  TempDir dir;
  write_bytes(dir / "plain.pdf", "not a pdf at all\n");
  std::vector<std::thread> threads;
  // Each thread writes to its own slot of a vector sized beforehand, so no lock is needed.
  std::vector<std::string> problems(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto missing = dir / ("missing-" + std::to_string(t) + ".pdf");
        // Odd threads ask for a missing file with their own number in its name while even ones
        // load a good document. A reason taken from another thread would show a different number.
        auto r = extract_pdf_text(t % 2 ? missing : ingest_data("pdf/gap_pages.pdf"));
        if (t % 2 == 0) {
          if (!r) problems[t] = r.error();
        } else if (r || r.error().find(missing.filename().string()) == std::string::npos) {
          problems[t] = r ? "loaded" : r.error();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
}

}  // namespace
}  // namespace vell
