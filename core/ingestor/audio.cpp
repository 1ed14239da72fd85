#include "core/ingestor/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v1genres.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfile.h>
#include <taglib/tfilestream.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/ingestor/limits.h"
#include "core/ingestor/path_text.h"
#include "core/text.h"

namespace vell {
namespace {

constexpr std::string_view kTitle = "タイトル: ";
constexpr std::string_view kArtist = "アーティスト: ";
constexpr std::string_view kAlbum = "アルバム: ";
constexpr std::string_view kYear = "年: ";
constexpr std::string_view kGenre = "ジャンル: ";
constexpr std::string_view kComment = "コメント: ";

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string file_name_text(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  if (name == "..") return {};
  return path_text(name);
}

// ---------------------------------------------------------------- ID3v2 (mp3)

// TagLib renames frames while reading (TYER becomes TDRC and may be merged with TDAT;
// TCON's "(13)" references are rewritten). Those two frames are kept verbatim here under
// lower-case names, which no real frame can carry.
constexpr const char* kVerbatimYear = "Tyer";
constexpr const char* kVerbatimGenre = "Tcon";
// deflate never expands by more than this: a compressed frame of n bytes inflates to at
// most about 1032 n bytes.
constexpr std::uint64_t kMaxInflateRatio = 1032;

template <class F>
struct FrameHeaderOf;
template <class C, class H>
struct FrameHeaderOf<bool (C::*)(H*) const> {
  using type = H;
};

class VerbatimFrameFactory : public TagLib::ID3v2::FrameFactory {
  // Frame::Header is a protected name of Frame (only the base factory is its friend); the
  // type is taken from the base hook's signature instead.
  using Header = FrameHeaderOf<decltype(&VerbatimFrameFactory::updateFrame)>::type;

 public:
  explicit VerbatimFrameFactory(ByteLimit limit) : limit_(limit) {}
  ~VerbatimFrameFactory() override = default;

  // Set when the wanted frames would pass the tag text limit; the tag is then refused.
  const std::string& over() const { return over_; }

 protected:
  bool updateFrame(Header* header) const override {
    const TagLib::ByteVector id = header->frameID();
    // Only the six fields are parsed: other frames (pictures, chapters that nest frames
    // without a depth limit) are dropped unread.
    static const char* const kWanted[] = {"TIT2", "TPE1", "TALB", "TYER", "TCON", "COMM",
                                          "TT2",  "TP1",  "TAL",  "TYE",  "TCO",  "COM"};
    bool wanted = false;
    for (const char* w : kWanted) wanted = wanted || id == w;
    // TagLib inflates a compressed frame whole and without a limit, also one it keeps
    // unparsed. Only a wanted frame whose worst case fits into what is left of the limit
    // is left to it; every other compressed frame is marked encrypted, which TagLib keeps
    // as stored, and is passed over.
    const bool compressed = header->compression() && !header->encryption();
    if (compressed) {
      const std::uint64_t worst = std::uint64_t{header->frameSize()} * kMaxInflateRatio;
      if (!wanted || !over_.empty() || used_ + worst > limit_.bytes) {
        keep_stored(header);
        return false;
      }
      used_ += worst;
    } else if (wanted && over_.empty()) {
      // Stored text is bounded by the file, but not by what a chunk should hold.
      used_ += header->frameSize();
      if (used_ > limit_.bytes) {
        over_ = over_limit("the tag's text, up to frame " + std::string(id.data(), id.size()) +
                               " of " + std::to_string(header->frameSize()) + " bytes,",
                           limit_);
      }
    }
    if (!wanted || !over_.empty()) return false;
    if (id == "TYER" || id == "TYE") {
      header->setFrameID(kVerbatimYear);
      return true;
    }
    if (id == "TCON" || id == "TCO") {
      header->setFrameID(kVerbatimGenre);
      return true;
    }
    return FrameFactory::updateFrame(header);
  }

 private:
  static void keep_stored(Header* header) {
    const unsigned version = header->version();
    const unsigned size = header->frameSize();
    TagLib::ByteVector bytes = header->frameID();
    if (bytes.size() != 4 || version < 3) return;
    if (version == 3) {
      bytes.append(TagLib::ByteVector::fromUInt(size));
      bytes.append('\0');
      bytes.append('\xC0');  // compressed, encrypted
    } else {
      for (int shift = 21; shift >= 0; shift -= 7)
        bytes.append(static_cast<char>((size >> shift) & 0x7F));
      bytes.append('\0');
      bytes.append('\x0D');  // compressed, encrypted, data length indicator
    }
    header->setData(bytes, version);
  }

  ByteLimit limit_;
  mutable std::uint64_t used_ = 0;
  mutable std::string over_;
};

// A TagLib file over a read-only stream, only to hand ID3v2::Tag a place to read from.
class ReadOnlyFile : public TagLib::File {
 public:
  explicit ReadOnlyFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

std::string to_utf8(const TagLib::String& s) { return utf8_lossy(s.to8Bit(true)); }

// The text of a text frame; multiple values (ID3v2.4 separates them by NUL) joined by "/".
std::optional<std::string> frame_text(const TagLib::ID3v2::Tag& tag, const char* id) {
  const TagLib::ID3v2::FrameList& frames = tag.frameList(id);
  if (frames.isEmpty()) return std::nullopt;
  const auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frames.front());
  if (text == nullptr) return std::nullopt;
  return to_utf8(text->fieldList().toString("/"));
}

// Leading zeros dropped, then a signed 32-bit decimal: sign, digits, nothing else.
std::optional<std::int32_t> parse_year(std::string_view s) {
  while (!s.empty() && s.front() == '0') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Where the ID3v2 tag starts: at the file's start, or in the "ID3 " chunk of a RIFF
// (WAVE) or AIFF container.
// A chunk name is four printable ASCII characters; anything else is not a container
// worth walking on (a file of zeros would otherwise be walked 8 bytes at a time).
bool is_chunk_name(const TagLib::ByteVector& v) {
  for (unsigned i = 0; i < 4; ++i) {
    if (v[i] < 0x20 || v[i] > 0x7E) return false;
  }
  return true;
}

constexpr int kMaxChunks = 4096;

// Where the ID3v2 tag starts: at the file's start, or in the "ID3 " chunk of a RIFF
// (WAVE) or AIFF container, walked by the chunks' declared sizes.
std::optional<long> find_id3v2(TagLib::File& file) {
  file.seek(0);
  const TagLib::ByteVector head = file.readBlock(12);
  if (head.startsWith("ID3")) return 0L;
  const bool riff = head.startsWith("RIFF");
  const bool aiff = head.startsWith("FORM");
  if (head.size() < 12 || (!riff && !aiff)) return std::nullopt;
  const long long end = file.length();
  long long pos = 12;
  for (int n = 0; n < kMaxChunks && pos + 8 <= end; ++n) {
    file.seek(static_cast<long>(pos));
    const TagLib::ByteVector chunk = file.readBlock(8);
    if (chunk.size() < 8 || !is_chunk_name(chunk)) break;
    const long long size = chunk.toUInt(4U, !riff);
    if (chunk.startsWith("ID3 ") || chunk.startsWith("id3 ")) return static_cast<long>(pos + 8);
    pos += 8 + size + (size & 1);
  }
  return std::nullopt;
}

Result<std::string> read_id3(const std::filesystem::path& path) {
  TagLib::FileStream stream(path.c_str(), true);
  if (!stream.isOpen()) return fail("Failed to read ID3 tag: cannot open file");
  ReadOnlyFile file(&stream);
  const std::optional<long> offset = find_id3v2(file);
  if (!offset) return fail("Failed to read ID3 tag: no ID3v2 tag found");

  file.seek(*offset);
  const TagLib::ByteVector header = file.readBlock(TagLib::ID3v2::Header::size());
  if (header.size() < TagLib::ID3v2::Header::size()) {
    return fail("Failed to read ID3 tag: truncated tag header");
  }
  const auto version = static_cast<unsigned char>(header[3]);
  if (version < 2 || version > 4) {
    return fail("Failed to read ID3 tag: unsupported ID3v2 version 2." + std::to_string(version));
  }
  for (int i = 6; i < 10; ++i) {
    if (static_cast<unsigned char>(header[i]) >= 0x80) {
      return fail("Failed to read ID3 tag: malformed tag size");
    }
  }

  VerbatimFrameFactory factory(tag_text_limit(static_cast<std::uint64_t>(file.length())));
  TagLib::ID3v2::Tag tag(&file, *offset, &factory);
  if (!factory.over().empty()) return fail("Failed to read ID3 tag: " + factory.over());

  std::vector<std::string> lines;
  if (auto t = frame_text(tag, "TIT2")) lines.push_back(std::string(kTitle) + *t);
  if (auto t = frame_text(tag, "TPE1")) lines.push_back(std::string(kArtist) + *t);
  if (auto t = frame_text(tag, "TALB")) lines.push_back(std::string(kAlbum) + *t);
  if (auto t = frame_text(tag, kVerbatimYear)) {
    if (auto year = parse_year(*t)) lines.push_back(std::string(kYear) + std::to_string(*year));
  }
  if (auto t = frame_text(tag, kVerbatimGenre)) lines.push_back(std::string(kGenre) + *t);
  for (const TagLib::ID3v2::Frame* frame : tag.frameList("COMM")) {
    const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    if (comment == nullptr) continue;
    std::string text = to_utf8(comment->text());
    if (!text.empty()) lines.push_back(std::string(kComment) + text);
  }
  if (lines.empty()) return "Audio file: " + file_name_text(path);
  return join_lines(lines);
}

// ---------------------------------------------------------------- MP4 metadata (m4a)

// A small reader of the atoms on the path moov/udta/meta/ilst. Only that path is
// entered, so a file of deeply nested atoms costs no stack.
class AtomReader {
 public:
  // Atoms walked in one container at most: a file of empty atoms would otherwise cost a
  // read for every 8 bytes.
  static constexpr std::size_t kMaxAtoms = 65536;

  struct Atom {
    std::uint64_t begin = 0;  // payload
    std::uint64_t end = 0;
    char type[4] = {};

    bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
  };

  explicit AtomReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  bool read(std::uint64_t pos, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(pos));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      p += got;
      pos += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // The atoms directly inside [begin, end), in file order. Stops at the first atom that
  // does not fit and names the fault; the atoms before it stay in `out`.
  std::optional<std::string> scan(std::uint64_t begin, std::uint64_t end,
                                  std::vector<Atom>& out) const {
    std::uint64_t pos = begin;
    while (pos < end) {
      if (out.size() >= kMaxAtoms) return "more than " + std::to_string(kMaxAtoms) + " atoms";
      unsigned char h[8];
      if (end - pos < 8 || !read(pos, h, 8)) return "truncated atom header";
      std::uint64_t size = be(h, 4);
      std::uint64_t header = 8;
      if (size == 1) {
        unsigned char big[8];
        if (end - pos < 16 || !read(pos + 8, big, 8)) return "truncated atom header";
        size = be(big, 8);
        header = 16;
      } else if (size == 0) {
        size = end - pos;  // extends to the end of its parent
      }
      if (size < header || size > end - pos) return "invalid atom size";
      Atom a;
      a.begin = pos + header;
      a.end = pos + size;
      std::memcpy(a.type, h + 4, 4);
      out.push_back(a);
      pos += size;
    }
    return std::nullopt;
  }

  Result<std::vector<Atom>> children(std::uint64_t begin, std::uint64_t end) const {
    std::vector<Atom> atoms;
    if (auto error = scan(begin, end, atoms)) return fail(*error);
    return atoms;
  }

  std::uint64_t size() const { return size_; }

  static std::uint64_t be(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

struct DataItem {
  std::uint32_t type = 0;
  std::string value;
};

std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  auto unit = [&](std::size_t k) {
    return static_cast<char32_t>((static_cast<unsigned char>(bytes[k]) << 8) |
                                 static_cast<unsigned char>(bytes[k + 1]));
  };
  while (i + 1 < bytes.size()) {
    char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      const char32_t low = unit(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = kReplacementChar;
    append_utf8(out, u);
  }
  if (i < bytes.size()) append_utf8(out, kReplacementChar);
  return out;
}

class Mp4Tags {
 public:
  static Result<Mp4Tags> read(const AtomReader& r) {
    // A broken atom after moov (a cut-off download) does not hide the metadata.
    std::vector<AtomReader::Atom> atoms;
    const std::optional<std::string> top_error = r.scan(0, r.size(), atoms);
    if (atoms.empty() && top_error) return fail(*top_error);
    if (atoms.empty() || !atoms.front().is("ftyp")) return fail("no ftyp atom at the start");
    const AtomReader::Atom* moov = find(atoms, "moov");
    if (moov == nullptr) return fail(top_error ? *top_error : "no moov atom");

    Mp4Tags tags;
    auto moov_children = r.children(moov->begin, moov->end);
    if (!moov_children) return fail(moov_children.error());
    const AtomReader::Atom* udta = find(*moov_children, "udta");
    if (udta == nullptr) return tags;
    auto udta_children = r.children(udta->begin, udta->end);
    if (!udta_children) return fail(udta_children.error());
    const AtomReader::Atom* meta = find(*udta_children, "meta");
    if (meta == nullptr) return tags;
    // meta is a full box (version and flags first), except in some QuickTime writers.
    std::uint64_t meta_begin = meta->begin;
    unsigned char peek[8];
    if (meta->end - meta->begin >= 8 && r.read(meta->begin, peek, 8) &&
        !(std::memcmp(peek + 4, "hdlr", 4) == 0 || std::memcmp(peek + 4, "ilst", 4) == 0)) {
      meta_begin += 4;
    }
    if (meta_begin > meta->end) return fail("invalid meta atom");
    auto meta_children = r.children(meta_begin, meta->end);
    if (!meta_children) return fail(meta_children.error());
    const AtomReader::Atom* ilst = find(*meta_children, "ilst");
    if (ilst == nullptr) return tags;
    auto items = r.children(ilst->begin, ilst->end);
    if (!items) return fail(items.error());
    tags.items_ = std::move(items).value();
    tags.reader_ = &r;
    tags.limit_ = tag_text_limit(r.size());
    return tags;
  }

  // The data items of the first atom of this type, or none when there is no such atom.
  Result<std::optional<std::vector<DataItem>>> data(const char* type) const {
    if (reader_ == nullptr) return std::optional<std::vector<DataItem>>();
    const AtomReader::Atom* item = find(items_, type);
    if (item == nullptr) return std::optional<std::vector<DataItem>>();
    auto children = reader_->children(item->begin, item->end);
    if (!children) return fail(children.error());
    std::vector<DataItem> out;
    for (const AtomReader::Atom& a : *children) {
      if (!a.is("data")) continue;
      if (a.end - a.begin < 8) return fail("invalid data atom");
      unsigned char head[8];
      if (!reader_->read(a.begin, head, 8)) return fail("truncated data atom");
      DataItem d;
      d.type = static_cast<std::uint32_t>(AtomReader::be(head + 1, 3));
      const std::uint64_t size = a.end - a.begin - 8;
      used_ += size;
      if (used_ > limit_.bytes) {
        return fail(over_limit(
            "the tag's text, up to a data item of " + std::to_string(size) + " bytes,", limit_));
      }
      d.value.resize(size);
      if (!d.value.empty() && !reader_->read(a.begin + 8, d.value.data(), d.value.size())) {
        return fail("truncated data atom");
      }
      out.push_back(std::move(d));
    }
    return std::optional<std::vector<DataItem>>(std::move(out));
  }

 private:
  static const AtomReader::Atom* find(const std::vector<AtomReader::Atom>& atoms,
                                      const char* type) {
    for (const AtomReader::Atom& a : atoms)
      if (a.is(type)) return &a;
    return nullptr;
  }

  std::vector<AtomReader::Atom> items_;
  const AtomReader* reader_ = nullptr;
  // The data items read so far, counted against the tag text limit.
  ByteLimit limit_;
  mutable std::uint64_t used_ = 0;
};

constexpr std::uint32_t kTypeImplicit = 0;
constexpr std::uint32_t kTypeUtf8 = 1;
constexpr std::uint32_t kTypeUtf16 = 2;
constexpr std::uint32_t kTypeInteger = 21;

std::optional<std::string> item_text(const DataItem& d) {
  if (d.type == kTypeUtf8) return utf8_lossy(d.value);
  if (d.type == kTypeUtf16) return utf16be_to_utf8(d.value);
  return std::nullopt;
}

std::vector<std::string> texts(const std::optional<std::vector<DataItem>>& items) {
  std::vector<std::string> out;
  if (!items) return out;
  for (const DataItem& d : *items)
    if (auto t = item_text(d)) out.push_back(std::move(*t));
  return out;
}

std::optional<std::string> first_text(const std::optional<std::vector<DataItem>>& items) {
  std::vector<std::string> all = texts(items);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// The standard genre of a gnre item: 1 to 80 in ID3v1 numbering plus one.
std::optional<std::string> standard_genre(const std::optional<std::vector<DataItem>>& items) {
  if (!items) return std::nullopt;
  for (const DataItem& d : *items) {
    if (d.value.size() != 2 || (d.type != kTypeImplicit && d.type != kTypeInteger)) continue;
    const auto v =
        static_cast<int>(AtomReader::be(reinterpret_cast<const unsigned char*>(d.value.data()), 2));
    if (v >= 1 && v <= 80) return to_utf8(TagLib::ID3v1::genre(v - 1));
    return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> read_m4a(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to read M4A tag: " + std::string(std::strerror(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Failed to read M4A tag: not a regular file");
  }
  AtomReader reader(fd, static_cast<std::uint64_t>(st.st_size));
  auto tags = Mp4Tags::read(reader);
  if (!tags) return fail("Failed to read M4A tag: " + tags.error());

  std::vector<std::string> lines;
  auto add_first = [&](const char* atom, std::string_view label) -> Status {
    auto items = tags->data(atom);
    if (!items) return std::move(items).take_error();
    if (auto t = first_text(*items)) lines.push_back(std::string(label) + *t);
    return {};
  };
  Status status;
  if (!(status = add_first("\xA9nam", kTitle)))
    return fail("Failed to read M4A tag: " + status.error());
  if (!(status = add_first("\xA9"
                           "ART",
                           kArtist)))
    return fail("Failed to read M4A tag: " + status.error());
  if (!(status = add_first("\xA9"
                           "alb",
                           kAlbum)))
    return fail("Failed to read M4A tag: " + status.error());
  if (!(status = add_first("\xA9"
                           "day",
                           kYear)))
    return fail("Failed to read M4A tag: " + status.error());

  auto gnre = tags->data("gnre");
  if (!gnre) return fail("Failed to read M4A tag: " + gnre.error());
  std::optional<std::string> genre = standard_genre(*gnre);
  if (!genre) {
    auto gen = tags->data("\xA9gen");
    if (!gen) return fail("Failed to read M4A tag: " + gen.error());
    genre = first_text(*gen);
  }
  if (genre) lines.push_back(std::string(kGenre) + *genre);

  auto cmt = tags->data(
      "\xA9"
      "cmt");
  if (!cmt) return fail("Failed to read M4A tag: " + cmt.error());
  for (std::string& c : texts(*cmt))
    if (!c.empty()) lines.push_back(std::string(kComment) + c);

  if (lines.empty()) return "Audio file: " + file_name_text(path);
  return join_lines(lines);
}

}  // namespace

Result<std::string> extract_audio_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("Audio file not found: " + path_text(path));
  const std::string ext = path_extension(path);
  if (ext == "mp3") return read_id3(path);
  if (ext == "m4a") return read_m4a(path);
  if (ext == "flac" || ext == "ogg" || ext == "wav") {
    return "Audio file: " + path_text(path) + " (metadata extraction not yet implemented for " +
           ext + ")";
  }
  return fail("Unsupported audio format: " + ext);
}

}  // namespace vell
