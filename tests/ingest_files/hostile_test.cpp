// Crafted files that would expand far beyond their size, or cost time far beyond it,
// if read without limits: each reader refuses them with a message naming the limit, or
// reads them within bounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/ingestor/audio.h"
#include "core/ingestor/html.h"
#include "core/ingestor/html_depth.h"
#include "core/ingestor/ingestor.h"
#include "core/ingestor/limits.h"
#include "core/ingestor/pdf.h"
#include "core/ingestor/pdf_bounds.h"
#include "tests/ingest_files/files.h"

namespace vell {
namespace {

using testing::atom;
using testing::be32;
using testing::id3_file;
using testing::id3_frame;
using testing::ingest_data;
using testing::read_bytes;
using testing::syncsafe;
using testing::TempDir;
using testing::write_bytes;

// Writes `head` and makes the file `size` bytes long without writing the rest (zeros
// that take no disk space).
void write_sparse(const std::filesystem::path& p, std::string_view head, std::uint64_t size) {
  write_bytes(p, head);
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

std::string limit_text(const std::filesystem::path& p, int factor) {
  return "exceeds the limit of " +
         std::to_string(factor * std::filesystem::file_size(p) + 1048576) + " bytes (" +
         std::to_string(factor) + " times the file's size plus 1 MiB)";
}

TEST(Limits, ExpansionAndTagText) {
  EXPECT_EQ(expansion_limit(0).bytes, 1048576u);
  EXPECT_EQ(expansion_limit(1000).bytes, 64000u + 1048576u);
  EXPECT_EQ(inflate_limit(1000).bytes, 32000u + 1048576u);
  EXPECT_GE(expansion_limit(UINT64_MAX).bytes, UINT64_MAX - 63);  // no wrap-around
  EXPECT_EQ(tag_text_limit(1000).bytes, 64000u + 1048576u);
  EXPECT_EQ(tag_text_limit(1u << 30).bytes, 16u << 20);
  EXPECT_EQ(over_limit("x", tag_text_limit(1u << 30)),
            "x exceeds the limit of 16777216 bytes (16 MiB of tag text)");
}

// ------------------------------------------------------------------ PDF

// A one-page PDF with a correct cross-reference table and the given page text.
std::string one_page_pdf(std::string_view text) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string xref = "xref\n0 6\n0000000000 65535 f \n";
  for (int i = 0; i < 5; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t start = pdf.size();
  return pdf + xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(start) +
         "\n%%EOF\n";
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

constexpr std::string_view kPdfRule =
    " exceeds the limit of 1048576 objects (one per 4 bytes of "
    "the file, at least 1048576)";

TEST(HostilePdf, DeclaredTableSizesOverTheLimitAreRefusedBeforeLoading) {
  TempDir dir;
  const std::string text = "This ordinary page carries more than fifty bytes of text to read.";
  const std::string pdf = one_page_pdf(text);
  write_bytes(dir / "ordinary.pdf", pdf);
  auto ordinary = extract_pdf_text(dir / "ordinary.pdf");
  ASSERT_TRUE(ordinary) << ordinary.error();
  EXPECT_EQ(*ordinary, text);

  const struct {
    const char* name;
    std::string bytes;
    std::string what;
  } cases[] = {
      {"object.pdf", replaced(pdf, "\n2 0 obj", "\n20000009 0 obj"), "the object number 20000009"},
      {"subsection.pdf", replaced(pdf, "xref\n0 6", "xref\n0 20000009"),
       "the cross-reference subsection 0 20000009"},
      {"size.pdf", replaced(pdf, "/Size 6", "/Size 30000000"), "the /Size 30000000"},
      {"escaped.pdf", replaced(pdf, "/Size 6", "/S#69ze 30000000"), "the /Size 30000000"},
      {"stream.pdf",
       replaced(pdf, "/Size 6 ", "/Type /XRef /Size 6 /W [1 2 1] /Index [0 3 20000000 6] "),
       "the /Index subsection 20000000 6"},
  };
  const std::string failed = "Failed to extract text from PDF: Failed to load PDF: ";
  for (const auto& c : cases) {
    write_bytes(dir / c.name, c.bytes);
    auto r = extract_pdf_text(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), failed + c.what + std::string(kPdfRule)) << c.name;
  }
  // The file fuzzing found: 942 bytes that cost poppler 13 s and 790 MB.
  auto fuzzed = extract_pdf_text(ingest_data("hostile/xref_object_number.pdf"));
  ASSERT_FALSE(fuzzed);
  EXPECT_EQ(fuzzed.error(), failed + "the object number 20000009" + std::string(kPdfRule));
}

TEST(HostilePdf, TheLimitGrowsWithTheFileAndPassesWhatFits) {
  EXPECT_EQ(pdf_object_limit(0), 1048576u);
  EXPECT_EQ(pdf_object_limit(16u << 20), 4u << 20);
  const struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"1048575 0 obj", true},
      {"1048576 0 obj", false},
      {"1\n 00001048576 0\r\nobj", false},
      {"endobj 30000000 0 R", true},
      {"30000000 obj", true},
      {"xref\n0 1048576\n", true},
      {"xref\n1 1048576\n", false},
      {"xref\n0 1\n0000000000 65535 f \n2000000 3\n", false},  // a later subsection
      {"startxref\n3000000000\n", true},                       // an offset, not a size
      {"/Size 1048576", true},
      {"/Size %note\n 1048577", false},
      {"/Size [30000000 4]", true},  // a sampled function's dimensions
      {"/SizeX 30000000", true},
      {"/Index [0 10 1048570 6]", true},
      {"/Index [0 10 1048570 7]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_pdf_declared_sizes(c.bytes).ok(), c.ok) << c.bytes;
  }
  std::string big(8u << 20, ' ');
  big.replace(0, 13, "/Size 2097152");
  EXPECT_TRUE(check_pdf_declared_sizes(big).ok());
  big.replace(0, 13, "/Size 2097153");
  EXPECT_FALSE(check_pdf_declared_sizes(big).ok());
}

// ------------------------------------------------------------------ workbooks

TEST(HostileWorkbook, RefusedWithTheLimitNamed) {
  const std::pair<const char*, int> files[] = {
      {"inflating_sheet.xlsx", 32},    // a sheet that inflates to 16 MiB
      {"understated_sheet.xlsx", 32},  // the same, its zip headers claiming 1,000 bytes
      {"shared_string.xlsx", 64},      // a 512 KiB shared string named by 2,000 cells
      {"sparse.xlsx", 64},             // values in A1 and XFD1024 only
  };
  for (const auto& [name, factor] : files) {
    const auto p = ingest_data("hostile") / name;
    auto r = ingest_file(p, "xlsx", 1000, 100);
    ASSERT_FALSE(r) << name << ": " << r->size() << " chunks";
    EXPECT_TRUE(r.error().starts_with("Failed to read Excel file: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(limit_text(p, factor))) << r.error();
  }
}

// ------------------------------------------------------------------ CSV

TEST(HostileCsv, AWideRecordIsCountedNotStored) {
  TempDir dir;
  const auto p = dir / "wide.csv";
  write_bytes(p, "a,b\n" + std::string(1000000, ',') + "\n");
  auto r = ingest_file(p, "csv", 1000, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to read CSV record: CSV error: record 1 (line: 2, byte: 4): found record with "
            "1000001 fields, but the previous record has 2 fields");
  // A wide header sets a count that no short record meets.
  write_bytes(p, std::string(500000, ',') + "\nx\n");
  r = ingest_file(p, "csv", 1000, 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to read CSV record: CSV error: record 1 (line: 2, byte: 500001): found record "
            "with 1 fields, but the previous record has 500001 fields");
}

// ------------------------------------------------------------------ audio tags

TEST(HostileAudio, ARiffFileOfZerosIsNotWalkedByteByByte) {
  TempDir dir;
  const auto p = dir / "zeros.mp3";
  write_sparse(p, "RIFF" + std::string(4, '\0') + "WAVE", std::uint64_t{1} << 30);
  auto r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read ID3 tag: no ID3v2 tag found");
  // Empty chunks with proper names are walked, a bounded number of them.
  std::string riff = "RIFF" + std::string(4, '\0') + "WAVE";
  for (int i = 0; i < 5000; ++i) riff += "junk" + std::string(4, '\0');
  riff += "ID3 " + std::string(4, '\0');
  write_bytes(p, riff);
  r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read ID3 tag: no ID3v2 tag found");
}

// ID3v2.4 frame compressed with zlib: flags compression and data length indicator, the
// inflated size first.
std::string compressed_v4_frame(std::string_view id, std::string_view payload) {
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()), 9);
  packed.resize(size);
  const std::string body = syncsafe(static_cast<std::uint32_t>(payload.size())) + packed;
  return std::string(id) + syncsafe(static_cast<std::uint32_t>(body.size())) +
         std::string("\0\x09", 2) + body;
}

TEST(HostileAudio, ACompressedFrameThatCouldInflatePastTheLimitIsPassedOver) {
  TempDir dir;
  const auto p = dir / "bomb.mp3";
  // 16 MiB of text in about 16 KB: as much as 1032 times that is more than the file may
  // expand to, so the frame is not inflated.
  write_bytes(p, id3_file(4, compressed_v4_frame(
                                 "TIT2", std::string(1, '\0') + std::string(16 << 20, 'C')) +
                                 id3_frame(4, "TPE1", std::string(1, '\0') + "Plain")));
  ASSERT_LT(std::filesystem::file_size(p), 20000u);
  auto r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "アーティスト: Plain");
  // A small compressed frame is still read.
  write_bytes(p, id3_file(4, compressed_v4_frame("TIT2", std::string(1, '\0') + "Packed")));
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "タイトル: Packed");
}

TEST(HostileAudio, AStoredFrameOverTheTagTextLimitRefusesTheFile) {
  TempDir dir;
  const auto p = dir / "long.mp3";
  const std::uint32_t size = 17 << 20;
  write_sparse(p,
               "ID3" + std::string{4, 0, 0} + syncsafe(size + 10) + "TIT2" + syncsafe(size) +
                   std::string(2, '\0'),
               size + 200);
  auto r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to read ID3 tag: the tag's text, up to frame TIT2 of 17825792 bytes, exceeds "
            "the limit of 16777216 bytes (16 MiB of tag text)");
}

TEST(HostileAudio, AnMp4DataAtomIsCheckedBeforeItIsRead) {
  TempDir dir;
  const auto p = dir / "huge.m4a";
  // A title whose data atom holds 2 GiB, all of it in the (sparse) file.
  const std::uint64_t value = std::uint64_t{1} << 31;
  const std::string hdlr = atom("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
  const std::uint64_t data = 16 + value, nam = 8 + data, ilst = 8 + nam;
  const std::uint64_t meta = 8 + 4 + hdlr.size() + ilst, udta = 8 + meta, moov = 8 + udta;
  const std::string ftyp = atom("ftyp", "M4A " + be32(0) + "M4A isom");
  const std::string head = ftyp + be32(static_cast<std::uint32_t>(moov)) + "moov" +
                           be32(static_cast<std::uint32_t>(udta)) + "udta" +
                           be32(static_cast<std::uint32_t>(meta)) + "meta" + std::string(4, '\0') +
                           hdlr + be32(static_cast<std::uint32_t>(ilst)) + "ilst" +
                           be32(static_cast<std::uint32_t>(nam)) + "\xA9nam" +
                           be32(static_cast<std::uint32_t>(data)) + "data" + be32(1) + be32(0);
  write_sparse(p, head, ftyp.size() + moov);
  auto r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to read M4A tag: the tag's text, up to a data item of 2147483648 bytes, "
            "exceeds the limit of 16777216 bytes (16 MiB of tag text)");
}

TEST(HostileAudio, AContainerOfEmptyAtomsIsWalkedABoundedNumberOfSteps) {
  TempDir dir;
  const auto p = dir / "many.m4a";
  std::string frees;
  for (int i = 0; i < 70000; ++i) frees += atom("free", "");
  write_bytes(p, atom("ftyp", "M4A " + be32(0)) + atom("moov", frees));
  auto r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read M4A tag: more than 65536 atoms");
}

// ------------------------------------------------------------------ HTML

std::string nested(std::size_t depth, std::string_view tag = "div") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "<" + std::string(tag) + ">";
  return s;
}

TEST(HostileHtml, DeepNestingIsFlattenedAndKeepsTheText) {
  // 200,000 levels: read in about linear time, the text unchanged.
  std::string deep = nested(200000) + "deep";
  for (int i = 0; i < 200000; ++i) deep += "</div>";
  deep += "after";
  EXPECT_EQ(html_to_text(deep), "deep\nafter");

  // Past the limit every element still separates the text around it.
  std::string levels, want;
  for (int i = 0; i < 700; ++i) {
    levels += "<span>L" + std::to_string(i);
    want += (i ? "\n" : "") + ("L" + std::to_string(i));
  }
  for (int i = 699; i >= 0; --i) levels += "</span>e" + std::to_string(i);
  for (int i = 699; i >= 0; --i) want += "\ne" + std::to_string(i);
  ASSERT_TRUE(flatten_deep_html(levels).has_value());
  EXPECT_EQ(html_to_text(levels), want);
}

TEST(HostileHtml, SkippedElementsStaySkippedPastTheLimit) {
  const std::string deep = nested(600) +
                           "<script>var hidden</script><style>p{}</style>"
                           "<noscript><p>nojs <div>inner</div></p></noscript>"
                           "<template><b>tpl</b></template>shown";
  EXPECT_EQ(html_to_text(deep), "shown");
}

TEST(HostileHtml, FormattingLeftOpenIsNotCopiedIntoEveryParagraph) {
  // Each paragraph ends the bold elements before it, which the parser would copy again
  // into the next one: 2,000 paragraphs, 2 million copies. Past 3 open ones they are
  // flattened, and the text stays.
  std::string doc, want;
  for (int i = 0; i < 2000; ++i) {
    doc += "<p><b id=" + std::to_string(i) + ">x" + std::to_string(i);
    want += (i ? "\n" : "") + ("x" + std::to_string(i));
  }
  ASSERT_TRUE(flatten_deep_html(doc).has_value());
  EXPECT_EQ(html_to_text(doc), want);
  // Up to 3 are left as they are.
  EXPECT_FALSE(flatten_deep_html("<font><b><i>a<p>b<p>c").has_value());
  EXPECT_EQ(html_to_text("<font><b><i><u>a<p>b</i>c<p>d"), "a\nb\nc\nd");
}

TEST(HostileHtml, OrdinaryDocumentsAreLeftAsTheyAre) {
  const std::string docs[] = {
      read_bytes(ingest_data("sample.html")),
      // Long runs of elements whose start tags close the previous one.
      "<ul>" +
          [] {
            std::string s;
            for (int i = 0; i < 2000; ++i) s += "<li>item <p>para <b>x</b>";
            return s;
          }() +
          "</ul>",
      "<table>" +
          [] {
            std::string s;
            for (int i = 0; i < 2000; ++i) s += "<tr><td>a<td>b";
            return s;
          }() +
          "</table>",
      nested(500) + "x",
      // Depth inside comments, attributes and raw text is no depth.
      "<!--" + nested(1000) + "--><p title='" + nested(1000) + "'><script>" + nested(1000) +
          "</script><textarea>" + nested(1000) + "</textarea>",
  };
  for (const std::string& d : docs)
    EXPECT_FALSE(flatten_deep_html(d).has_value()) << d.substr(0, 80);
}

}  // namespace
}  // namespace vell
