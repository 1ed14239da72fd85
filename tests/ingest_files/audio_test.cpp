/*
 * Drives extract_audio_metadata with small hand-built or fixture files and compares its result,
 * either labelled text lines or an error message, with exact strings. The local builders wrap text
 * into frame payloads and MP4 items, the helpers in files.h wrap those into whole files, and the
 * tests write them to a private temporary folder before reading them back. A readable file with no
 * usable field is a success that gives "Audio file: " and its name, so the tests tell that
 * fallback apart from an error. Results are asserted to hold a value before they are dereferenced.
 * One test goes through ingest_file instead, to pin how audio becomes a chunk.
 */
#include "core/ingestor/audio.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ingestor/ingestor.h"
#include "tests/ingest_files/files.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

using testing::atom;
using testing::be32;
using testing::checked_contents;
using testing::id3_file;
using testing::id3_frame;
using testing::ingest_data;
using testing::PlaceholderId;
using testing::read_bytes;
using testing::syncsafe;
using testing::TempDir;
using testing::write_bytes;

// ------------------------------------------------------------------ byte builders

std::string latin1_text(std::string_view s) { return std::string(1, '\0') + std::string(s); }

// Payload of an ID3 comment frame: encoding byte 0 for Latin-1, a three-letter language, a
// description closed by a NUL, then the text. Without that NUL a reader could not tell where the
// description ends.
std::string comment(std::string_view text, std::string_view desc = "") {
  return std::string(1, '\0') + "eng" + std::string(desc) + std::string(1, '\0') +
         std::string(text);
}

// Payload of one MP4 item value: a 32-bit type, a 32-bit locale left at 0, then the bytes. The
// types used here are 0 (implicit), 1 (UTF-8), 2 (UTF-16), 13 (JPEG) and 21 (integer).
std::string data(std::uint32_t type, std::string_view value) {
  return atom("data", be32(type) + be32(0) + std::string(value));
}

std::string utf8(std::string_view s) { return data(1, s); }

// Nests the items as moov/udta/meta/ilst behind an ftyp atom, with a dummy mdat last. With
// meta_version false, the four version and flag bytes that normally precede meta's children are
// left out, so the hdlr atom starts right at meta's payload.
std::string m4a_file(const std::string& items, bool meta_version = true) {
  const std::string hdlr = atom("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
  const std::string meta = atom(
      "meta", (meta_version ? std::string(4, '\0') : std::string()) + hdlr + atom("ilst", items));
  return atom("ftyp", "M4A " + be32(0) + "M4A isom") + atom("moov", atom("udta", meta)) +
         atom("mdat", std::string(16, '\0'));
}

// ------------------------------------------------------------------ fixtures

struct FileCase {
  const char* file;
  // Also picks the comparison: true needs the whole text to match, false only the start of the
  // error.
  bool ok;
  std::string expected;  // the text, or the start of the error
};

TEST(AudioMetadata, TaggedFixturesGiveLabelledLines) {
  const FileCase cases[] = {
      {"v23.mp3", true,
       "タイトル: テストの曲\nアーティスト: Artist Name\nアルバム: Album\n年: 99\n"
       "ジャンル: (17)\nコメント: First comment\nコメント: 二つ目のコメント"},
      {"v24.mp3", true,
       "タイトル: Title\nアーティスト: Someone\nジャンル: Rock/Pop\nコメント: A comment"},
      {"v24_tdrc.mp3", true, "タイトル: Dated"},
      {"no_fields.mp3", true, "Audio file: no_fields.mp3"},
      {"riff_tagged.mp3", true, "タイトル: Inside RIFF"},
      {"no_tag.mp3", false, "Failed to read ID3 tag: "},
      {"tagged.m4a", true,
       "タイトル: M4A タイトル\nアーティスト: M4A Artist\nアルバム: M4A Album\n"
       "年: 2020-05-01\nジャンル: Chiptune\nコメント: first\nコメント: second"},
      {"gnre.m4a", true, "タイトル: Numbered genre\nジャンル: Pop"},
  };
  for (const FileCase& c : cases) {
    // The fixtures cover the fallback too: no_fields.mp3 has a tag but nothing to show and
    // succeeds, while no_tag.mp3 has no tag and must fail.
    auto text = extract_audio_metadata(ingest_data(std::string("audio/") + c.file));
    if (c.ok) {
      ASSERT_TRUE(text) << c.file << ": " << text.error();
      EXPECT_EQ(*text, c.expected) << c.file;
    } else {
      ASSERT_FALSE(text) << c.file << " gave: " << *text;
      EXPECT_TRUE(text.error().starts_with(c.expected)) << c.file << ": " << text.error();
    }
  }
}

TEST(AudioMetadata, ExtensionAndExistenceDecideTheReader) {
  TempDir dir;
  // The upper-case copy must reach the MP3 reader, so the extension is compared without regard to
  // case.
  std::filesystem::copy_file(ingest_data("audio/v24_tdrc.mp3"), dir / "SONG.MP3");
  auto upper = extract_audio_metadata(dir / "SONG.MP3");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(*upper, "タイトル: Dated");

  // The content is not audio, yet the call succeeds: for these extensions the answer rests on the
  // name and on the file being there.
  for (const char* name : {"track.flac", "Track.FLAC", "a.ogg", "b.wav"}) {
    write_bytes(dir / name, "not even audio");
    auto r = extract_audio_metadata(dir / name);
    ASSERT_TRUE(r) << r.error();
    // substr(1) drops the dot. The message keeps the path as given but shows the extension in
    // lower case, so Track.FLAC ends in "for flac".
    std::string ext = std::filesystem::path(name).extension().string().substr(1);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(*r, "Audio file: " + (dir / name).string() +
                      " (metadata extraction not yet implemented for " + ext + ")");
  }

  write_bytes(dir / "x.aac", "");
  auto unsupported = extract_audio_metadata(dir / "x.aac");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "Unsupported audio format: aac");

  // gone.flac shows that a missing file is reported before the "not yet implemented" text is
  // given.
  for (const char* name : {"gone.mp3", "gone.m4a", "gone.flac"}) {
    auto missing = extract_audio_metadata(dir / name);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Audio file not found: " + (dir / name).string());
  }
}

TEST(AudioMetadata, RoutedAudioIsOneUncutChunk) {
  const auto path = ingest_data("audio/v23.mp3");
  // Arguments as small as 5 and 1 would cut ordinary text into many pieces; the metadata must
  // still come back whole, as one chunk equal to the direct reader's result.
  auto chunks = ingest_file(path, "mp3", 5, 1);
  ASSERT_TRUE(chunks) << chunks.error();
  EXPECT_EQ(checked_contents(*chunks, "audio", path.string(), PlaceholderId::Position),
            std::vector<std::string>{*extract_audio_metadata(path)});
}

// ------------------------------------------------------------------ ID3v2 details

TEST(AudioMetadata, Id3YearReadsOnlyTyerAsASigned32BitNumber) {
  // A null second value means no year line at all. Leading zeros go before the number is read,
  // which is why "00-1" gives -1 and "0000" gives nothing. Spaces or letters on either side spoil
  // the value, and 2147483648 is one past the largest signed 32-bit number.
  const std::pair<const char*, const char*> cases[] = {
      {"0099", "99"},
      {"1999a", nullptr},
      {"+5", "5"},
      {"-12", "-12"},
      {"2147483647", "2147483647"},
      {"2147483648", nullptr},
      {"-2147483648", "-2147483648"},
      {"0000", nullptr},
      {"", nullptr},
      {" 1999", nullptr},
      {"00-1", "-1"},
      {"1999 ", nullptr},
  };
  TempDir dir;
  for (int version : {3, 4}) {
    for (const auto& [year, expected] : cases) {
      const auto p = dir / "y.mp3";
      // The TDAT frame holds a day and month that must not leak into the year line, whatever TYER
      // holds.
      write_bytes(p, id3_file(version, id3_frame(version, "TIT2", latin1_text("T")) +
                                           id3_frame(version, "TYER", latin1_text(year)) +
                                           id3_frame(version, "TDAT", latin1_text("0312"))));
      auto r = extract_audio_metadata(p);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, expected ? std::string("タイトル: T\n年: ") + expected : "タイトル: T")
          << "v2." << version << " TYER \"" << year << "\"";
    }
  }
}

TEST(AudioMetadata, Id3FieldsKeepTheirTextAndOrder) {
  TempDir dir;
  const auto p = dir / "f.mp3";
  // Empty title and artist still show; empty comments do not; genre stays verbatim.
  write_bytes(p, id3_file(3, id3_frame(3, "COMM", comment("first")) +
                                 id3_frame(3, "TPE1", latin1_text("")) +
                                 id3_frame(3, "TIT2", std::string(1, '\0')) +
                                 id3_frame(3, "COMM", comment("", "empty")) +
                                 id3_frame(3, "TCON", latin1_text("(17)Rock")) +
                                 id3_frame(3, "TIT2", latin1_text("second title")) +
                                 id3_frame(3, "COMM", comment("last", "d"))));
  auto r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  // Lines come in a fixed order, not in tag order: the first COMM opens the tag but is shown after
  // the genre. The first TIT2 wins even though it is empty, so "second title" never appears.
  EXPECT_EQ(*r, "タイトル: \nアーティスト: \nジャンル: (17)Rock\nコメント: first\nコメント: last");

  // ID3v2.2 frames have three-letter names.
  write_bytes(
      p, id3_file(
             2, id3_frame(2, "TT2", latin1_text("Old")) + id3_frame(2, "TYE", latin1_text("0042")) +
                    id3_frame(2, "TCO", latin1_text("(3)")) + id3_frame(2, "COM", comment("c"))));
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  // The short names map to the same labels, and the year goes through the same number reading:
  // "0042" becomes 42.
  EXPECT_EQ(*r, "タイトル: Old\n年: 42\nジャンル: (3)\nコメント: c");

  // Three lines: title, artist, two comments of which one is empty.
  write_bytes(p, id3_file(4, id3_frame(4, "TIT2", latin1_text("A")) +
                                 id3_frame(4, "TPE1", latin1_text("B")) +
                                 id3_frame(4, "COMM", comment("kept")) +
                                 id3_frame(4, "COMM", comment("", "x"))));
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "タイトル: A\nアーティスト: B\nコメント: kept");
}

TEST(AudioMetadata, BrokenId3TagsFailOrDegradeWithoutCrashing) {
  TempDir dir;
  const auto p = dir / "bad.mp3";
  // A known good frame, reused below to show whether reading got as far as it or was stopped
  // before it.
  const std::string title = id3_frame(3, "TIT2", latin1_text("Survivor"));

  write_bytes(p, "");
  auto r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read ID3 tag: no ID3v2 tag found");

  // Version byte 5, then revision, flags and a four-byte size, all zero. The version alone must
  // cause the refusal, although a valid frame follows.
  write_bytes(p, "ID3\x05" + std::string(6, '\0') + title);
  r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read ID3 tag: unsupported ID3v2 version 2.5");

  // The size bytes of a tag header carry seven bits each, so 0x80 in the first one is illegal. The
  // explicit length 10 keeps the NUL bytes that would otherwise end the literal.
  write_bytes(p, std::string("ID3\x03\0\0\x80\0\0\0", 10) + title);
  r = extract_audio_metadata(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read ID3 tag: malformed tag size");

  // Absurd sizes: a tag claiming 256 MB reads the frames that are there; a frame
  // of size 0 ends the frames like padding; a header alone has none.
  const std::pair<std::string, const char*> absurd[] = {
      {id3_file(3, title, 0x0FFFFFFF), "タイトル: Survivor"},
      {id3_file(3, "TIT2" + be32(0) + std::string(2, '\0') + title), "Audio file: bad.mp3"},
      {std::string("ID3\x03\0\0", 6) + syncsafe(100), "Audio file: bad.mp3"},
  };
  // The last two rows expect the file name rather than an error: a valid header without readable
  // frames counts as a tag with no fields.
  for (const auto& [bytes, want] : absurd) {
    write_bytes(p, bytes);
    r = extract_audio_metadata(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, want);
  }
  // Frames claiming more than the tag holds: TagLib stops at such a frame before the
  // frame hook sees its size, so it costs nothing, counts against no limit, and the
  // frames before it are kept.
  for (const std::string& bytes :
       {id3_file(3, title + "TPE1" + be32(0x7FFFFFFF) + std::string(2, '\0') + "x"),
        id3_file(4, title + "TPE1" + syncsafe(0x0FFFFFFF) + std::string(2, '\0') + "x")}) {
    write_bytes(p, bytes);
    r = extract_audio_metadata(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "タイトル: Survivor");
  }

  // Chapter frames nested a hundred thousand deep.
  const int depth = 100000;
  std::string chapters;
  std::string inner = title;
  // Sizes must be known from the inside out, but the headers are written from the outside in, so
  // they are worked out first. Wrapping a string 100,000 times instead would copy megabytes at
  // each level.
  std::vector<std::uint32_t> sizes(depth);
  std::uint32_t size = static_cast<std::uint32_t>(inner.size());
  for (int i = depth - 1; i >= 0; --i) {
    // A chapter frame's content starts with its ID "c" and a NUL (2 bytes) and four 32-bit times
    // and offsets (16 bytes). The title frame has 19 bytes, so the innermost chapter declares 37.
    // Adding its 10-byte header makes 47, and the next one out declares 65.
    size += 2 + 16;
    sizes[i] = size;
    size += 10;
  }
  for (int i = 0; i < depth; ++i) {
    chapters += "CHAP" + be32(sizes[i]) + std::string(2, '\0') + std::string("c\0", 2) +
                std::string(16, '\0');
  }
  write_bytes(p, id3_file(3, title + chapters + inner));
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "タイトル: Survivor");

  // A tag cut off every 7 bytes: each frame gives what of it is left. The
  // frames' texts lie at TIT2 20-35, TPE1 45-72, TALB 82-89, TCON 99-105, TYER
  // 131-137, COMM 147-166 and 176-212; a year of "0" is no year. Each row holds
  // from its cut on.
  const std::string good = read_bytes(ingest_data("audio/v23.mp3"));
  // The lines that are complete once the album starts, shared by the later rows.
  const std::string head = "タイトル: テストの曲\nアーティスト: Artist Name\nアルバム: ";
  const std::pair<std::size_t, std::string> from_cut[] = {
      {7, "Failed to read ID3 tag: truncated tag header"},
      {14, "Audio file: bad.mp3"},
      {28, "タイトル: テス"},
      {35, "タイトル: テストの曲"},
      {63, "タイトル: テストの曲\nアーティスト: Artist "},
      {70, "タイトル: テストの曲\nアーティスト: Artist Name"},
      {84, head + "A"},
      {91, head + "Album"},
      {105, head + "Album\nジャンル: (17)"},
      {140, head + "Album\n年: 99\nジャンル: (17)"},
      {161, head + "Album\n年: 99\nジャンル: (17)\nコメント: First com"},
      {168, head + "Album\n年: 99\nジャンル: (17)\nコメント: First comment"},
      {203, head + "Album\n年: 99\nジャンル: (17)\nコメント: First comment\nコメント: 二つ目の"},
      {210,
       head + "Album\n年: 99\nジャンル: (17)\nコメント: First comment\nコメント: 二つ目のコメント"},
  };
  // The rows are sorted by cut and the last one reached wins, so cut 77 uses the row for 70. Keep
  // them ascending. Their cuts are multiples of 7 like the step; a different step would land on
  // offsets the table does not describe.
  for (std::size_t cut = 0; cut < 400 && cut < good.size(); cut += 7) {
    std::string want = "Failed to read ID3 tag: no ID3v2 tag found";
    for (const auto& [first, text] : from_cut)
      if (cut >= first) want = text;
    write_bytes(p, good.substr(0, cut));
    r = extract_audio_metadata(p);
    EXPECT_EQ(r ? *r : r.error(), want) << "cut at " << cut;
  }
}

// ID3v2.3 compressed frame: flag 0x80 in the second flag byte, the inflated size first.
std::string compressed_frame(std::string_view id, std::string_view payload) {
  // compressBound gives the worst case, so the buffer is large enough; compress then puts the real
  // length into size, and the resize drops the unused tail.
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(payload.data()), static_cast<uLong>(payload.size()));
  packed.resize(size);
  const std::string body = be32(static_cast<std::uint32_t>(payload.size())) + packed;
  return std::string(id) + be32(static_cast<std::uint32_t>(body.size())) +
         std::string("\0\x80", 2) + body;
}

TEST(AudioMetadata, CompressedFramesAreInflatedOnlyWhenSmall) {
  TempDir dir;
  const auto p = dir / "z.mp3";
  std::string noise(80 * 1024, '\0');
  std::uint32_t seed = 1;
  // A fixed-seed generator gives the same noise on each run, and its top byte is used because the
  // low bits repeat quickly. Noise hardly compresses, so the packed frame stays near 80 KiB.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  write_bytes(p, id3_file(3, compressed_frame("TIT2", latin1_text("Packed title")) +
                                 compressed_frame("TPE1", latin1_text(noise)) +
                                 id3_frame(3, "TALB", latin1_text("Plain"))));
  auto r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  // The noise frame is missing although it would inflate to only about 80 KiB: what counts is how
  // far its packed size could expand. The album after it shows that passing over one frame does
  // not end the reading.
  EXPECT_EQ(*r, "タイトル: Packed title\nアルバム: Plain");
}

// ------------------------------------------------------------------ MP4 details

TEST(AudioMetadata, Mp4GenreTakesTheStandardListThenTheGenreText) {
  TempDir dir;
  const auto p = dir / "g.m4a";
  const std::string gen = atom("\xA9gen", utf8("Fallback"));
  // Stores the genre number as two big-endian bytes, so 14 becomes 00 0E.
  auto genre = [](int v) {
    return atom("gnre", data(0, std::string{static_cast<char>(v >> 8), static_cast<char>(v)}));
  };
  // Numbers start at 1, so 1 is Blues and 80, the last accepted, is Hard Rock. A usable gnre wins
  // wherever it stands; 0, 81 and 100 fall back to the genre text, if there is one. The two rows
  // of type 21 differ in width: the two-byte value is accepted, the four-byte one is not.
  const std::pair<std::string, std::string> cases[] = {
      {genre(14) + gen, "ジャンル: Pop"},
      {gen + genre(1), "ジャンル: Blues"},
      {genre(80), "ジャンル: Hard Rock"},
      {genre(100) + gen, "ジャンル: Fallback"},
      {genre(0) + gen, "ジャンル: Fallback"},
      {atom("gnre", data(21, be32(14))) + gen, "ジャンル: Fallback"},
      {atom("gnre", data(21, std::string("\0\x0e", 2))), "ジャンル: Pop"},
      {genre(81), "Audio file: g.m4a"},
  };
  for (const auto& [items, expected] : cases) {
    write_bytes(p, m4a_file(items));
    auto r = extract_audio_metadata(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected);
  }
}

TEST(AudioMetadata, Mp4TextsTakeTheFirstStringItemOfTheFirstAtom) {
  TempDir dir;
  const auto p = dir / "t.m4a";
  // Big-endian units 0041, 00E9, D83D DE00 and D800. The pair joins to U+1F600, and the last unit
  // has no partner, so it must come out as U+FFFD.
  const std::string utf16 = std::string("\0A\0\xE9\xD8\x3D\xDE\x00\xD8\x00", 10);  // lone high last
  // Some names are split after \xA9 because a hex escape takes in every hex digit that follows:
  // the A of ART, the d of day, the c of cmt and the a of alb would become part of it.
  const std::string items =
      atom("\xA9nam", data(13, "jpegbytes") + data(2, utf16) + utf8("ignored")) +
      atom("\xA9nam", utf8("second atom")) +
      atom(
          "\xA9"
          "ART",
          utf8("")) +
      atom(
          "\xA9"
          "day",
          utf8("")) +
      atom(
          "\xA9"
          "cmt",
          utf8("") + utf8("one") + data(2, std::string("\0t\0w\0o", 6)));
  write_bytes(p, m4a_file(items));
  auto r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  // The picture item is skipped and the UTF-16 one taken as the title. Empty artist and year still
  // show their labels, but an empty comment does not. Comments are the exception to taking one
  // string: each non-empty item in the atom gets its own line.
  EXPECT_EQ(*r, "タイトル: Aé😀\uFFFD\nアーティスト: \n年: \nコメント: one\nコメント: two");

  // QuickTime writers leave out meta's version field; 64-bit atom sizes are read too.
  write_bytes(p, m4a_file(atom("\xA9"
                               "alb",
                               utf8("QT")),
                          false));
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "アルバム: QT");
  const std::string moov =
      atom("udta", atom("meta", std::string(4, '\0') + atom("ilst", atom("\xA9"
                                                                         "alb",
                                                                         utf8("Big")))));
  // A size field of 1 says that the real size follows the type as 64 bits, written here as a zero
  // high half and a low half. The 16 added is that longer header: the payload has 55 bytes, so the
  // atom declares 71.
  write_bytes(p, atom("ftyp", "M4A " + be32(0)) + be32(1) + "moov" + be32(0) +
                     be32(static_cast<std::uint32_t>(16 + moov.size())) + moov);
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "アルバム: Big");
}

TEST(AudioMetadata, BrokenMp4FilesFailWithTheReaderMessage) {
  TempDir dir;
  const auto p = dir / "b.m4a";
  const std::string ftyp = atom("ftyp", "M4A " + be32(0));
  // Sizes fail in both directions: 0xFFFFFFF0 runs past the file, and 4 is less than the 8-byte
  // header itself. The last row's data atom holds one byte, too few for its type and locale
  // fields.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Failed to read M4A tag: "},
      {atom("moov", ""), "Failed to read M4A tag: no ftyp atom at the start"},
      {ftyp, "Failed to read M4A tag: no moov atom"},
      {ftyp + be32(0xFFFFFFF0) + "moov", "Failed to read M4A tag: invalid atom size"},
      {ftyp + atom("moov", be32(4) + "udta"), "Failed to read M4A tag: invalid atom size"},
      {ftyp + atom("moov", atom("udta", atom("meta", std::string(4, '\0') +
                                                         atom("ilst", atom("\xA9nam",
                                                                           atom("data", "x")))))),
       "Failed to read M4A tag: invalid data atom"},
  };
  for (const auto& [bytes, expected] : cases) {
    write_bytes(p, bytes);
    auto r = extract_audio_metadata(p);
    ASSERT_FALSE(r) << "gave " << *r;
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  }

  // Without udta there is nothing to show but the name.
  write_bytes(p, ftyp + atom("moov", atom("mvhd", std::string(100, '\0'))));
  auto r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Audio file: b.m4a");

  // Atoms nested 200,000 deep (TagLib's own MP4 parser recurses into them).
  std::string deep = ftyp;
  const int depth = 200000;
  // Only headers are written, since each atom holds nothing but the next one. Its size covers
  // itself and all that follow: 1,600,000 bytes for the outermost, 8 for the innermost, which is
  // empty.
  for (int i = 0; i < depth; ++i)
    deep += be32(static_cast<std::uint32_t>(8 * (depth - i))) + "moov";
  write_bytes(p, deep);
  r = extract_audio_metadata(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Audio file: b.m4a");

  // Cut anywhere, the top-level atoms (ftyp 0-28, free 28-36, mdat 36-69, moov
  // 69-2112) no longer fit the file: an atom runs past the end, or a header is cut.
  const std::string good = read_bytes(ingest_data("audio/tagged.m4a"));
  // The offsets used below belong to this exact fixture, so a changed file stops the test here
  // instead of failing in confusing ways.
  ASSERT_EQ(good.size(), 2112u);
  for (std::size_t cut = 0; cut < good.size(); cut += 13) {
    std::string want = "Failed to read M4A tag: invalid atom size";
    if (cut == 0) want = "Failed to read M4A tag: no ftyp atom at the start";
    // A cut 1 to 7 bytes into a header leaves it incomplete; with steps of 13 that happens at 39,
    // inside the mdat header. No step lands exactly on 28, 36 or 69, where the remaining atoms
    // would be whole and the missing moov would be reported instead.
    for (std::size_t header : {28, 36, 69})
      if (cut > header && cut < header + 8) want = "Failed to read M4A tag: truncated atom header";
    write_bytes(p, good.substr(0, cut));
    r = extract_audio_metadata(p);
    EXPECT_EQ(r ? *r : r.error(), want) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vell
