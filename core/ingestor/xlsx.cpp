/*
 * Reads worksheets from an XLSX package, which is a zip archive of XML parts, and renders each as
 * lines of cells joined by " | ". XlsxWorkbook::open follows the relationships from the package
 * root to the workbook, loads the shared strings and records which part holds each sheet;
 * sheet_text later reads one sheet from the archive, which stays open. Two running totals in Impl,
 * bytes inflated and text produced, are kept across calls and measured against limits worked out
 * from the file's size. Once a limit is passed its message stays in Impl::over, and later
 * sheet_text calls return it for any worksheet.
 */
#include "core/ingestor/xlsx.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <pugixml.hpp>
#include <tuple>

#include "core/ingestor/limits.h"
#include "core/text.h"

namespace vell {
namespace {

// The highest row and column accepted, both counted from 1.
constexpr std::uint32_t kMaxRows = 1048576;
constexpr std::uint32_t kMaxCols = 16384;
// Positions of a rectangle rendered at most (a sparse sheet can span the whole grid).
constexpr std::uint64_t kMaxRectangle = std::uint64_t{1} << 24;

// The archive is only read, so it is discarded rather than closed with a write-back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied into a string before zip_error_fini, which releases the text held by the error object.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// A part's bytes. `inflated` counts the bytes of all parts read so far: past `limit`
// (whether the entry declares more or inflates to more) the read stops and `over`
// receives the message. So a package that names one large part from many places costs
// no more than one that holds it once.
Result<std::string> read_part(zip_t* z, const std::string& name, const ByteLimit& limit,
                              std::uint64_t& inflated, std::string& over) {
  const zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return fail("missing part " + name);
  const auto index = static_cast<zip_uint64_t>(idx);
  zip_stat_t st;
  zip_stat_init(&st);
  // The declared size is checked before any inflating. `inflated` never exceeds limit.bytes, so
  // the subtraction cannot wrap: with a limit of 100 and 70 already read, a part of 40 is refused
  // because 40 > 30.
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0 &&
      st.size > limit.bytes - inflated) {
    const std::string part = "part " + name + " of " + std::to_string(st.size) + " bytes";
    // The wording tells whether this part is too large by itself or only together with those read
    // before it.
    over = over_limit(st.size > limit.bytes ? part : "the parts read, up to " + part + ",", limit);
    return fail(over);
  }
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (f == nullptr) return fail(std::string(zip_error_strerror(zip_get_error(z))));
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string err = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return fail(err);
    }
    if (n == 0) break;
    // Counts what really comes out, since the declared size may be absent or wrong. The test comes
    // before the append, so `out` never grows past what is left.
    if (out.size() + static_cast<std::uint64_t>(n) > limit.bytes - inflated) {
      zip_fclose(f);
      over = over_limit(out.size() + static_cast<std::uint64_t>(n) > limit.bytes
                            ? "the inflated part " + name
                            : "the inflated parts, up to " + name + ",",
                        limit);
      return fail(over);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  // Only a part read to its end is added to the total.
  inflated += out.size();
  return out;
}

// The name without its namespace prefix, so "x:row" and "row" compare equal whatever prefix the
// writer chose. The view points into the document and is valid only while that lives.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view s = n.name();
  const std::size_t colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

std::string_view local_name(const pugi::xml_attribute& a) {
  std::string_view s = a.name();
  const std::size_t colon = s.find(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

// The first matching element, or a null node. pugixml lets a null node be queried like an empty
// one, so callers can chain lookups without testing each step.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

// An attribute by its exact name, else by local name (so "id" also finds "r:id", whatever
// prefix the writer chose for the relationships namespace).
pugi::xml_attribute attr(const pugi::xml_node& n, std::string_view name) {
  // The exact name is tried over all attributes first, so a plain "id" wins over a prefixed one
  // that stands before it.
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (a.name() == name) return a;
  }
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (local_name(a) == name) return a;
  }
  return {};
}

Result<pugi::xml_document*> parse(pugi::xml_document& doc, const std::string& bytes,
                                  const std::string& part) {
  // load_buffer makes its own copy, so `bytes` may be freed afterwards. parse_ws_pcdata keeps text
  // made only of white space, without which a cell holding a single space would come out empty.
  const pugi::xml_parse_result r =
      doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!r) return fail(part + ": " + r.description() + " at offset " + std::to_string(r.offset));
  return &doc;
}

// ST_Xstring escapes characters XML cannot hold as _xHHHH_.
std::string unescape_xstring(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // An escape takes seven characters, from the underscore at i to the one at i + 6.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned v = 0;
      const auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
      // All four characters must be hex digits, or the text is copied as it stands.
      // "_x005F_x000D_" becomes "_x000D_": the first escape yields an underscore, and the rest no
      // longer starts with one.
      if (r.ec == std::errc() && r.ptr == s.data() + i + 6) {
        // Surrogate halves have no UTF-8 form of their own, so the replacement character stands in
        // for them.
        if ((v >= 0xD800 && v <= 0xDFFF)) {
          append_utf8(out, kReplacementChar);
        } else {
          append_utf8(out, v);
        }
        i += 7;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

// The text of a string item (<si> or <is>): its <t> and the <t> of its runs; phonetic
// runs (<rPh>) are not part of the value.
void string_item_text(const pugi::xml_node& item, std::string& out) {
  // Text is appended to `out` still escaped; callers run unescape_xstring over the joined result.
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view n = local_name(c);
    if (n == "t") {
      out += c.text().get();
    } else if (n == "r") {
      for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling()) {
        if (t.type() == pugi::node_element && local_name(t) == "t") out += t.text().get();
      }
    }
  }
}

// Keeps the closing slash, so "xl/workbook.xml" gives "xl/" and a name can be added directly. A
// part at the root gives an empty string.
std::string part_dir(const std::string& part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// A relationship target resolved against the source part's folder.
std::string resolve_target(const std::string& source_dir, std::string_view target) {
  // A leading slash means the package root, so the source folder is left out.
  std::string joined = !target.empty() && target[0] == '/' ? std::string(target.substr(1))
                                                           : source_dir + std::string(target);
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string seg = joined.substr(start, slash - start);
    if (seg == "..") {
      // "../a.xml" seen from "xl/worksheets/" becomes "xl/a.xml". A ".." with nothing left to
      // remove is dropped, so the result never climbs above the root.
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

struct Rel {
  std::string type;
  std::string target;  // resolved part name
};

// Relationships of a part, by id. A missing relationships part is an empty list.
Result<std::vector<std::pair<std::string, Rel>>> read_rels(zip_t* z, const std::string& part,
                                                           const ByteLimit& limit,
                                                           std::uint64_t& inflated,
                                                           std::string& over) {
  const std::string dir = part_dir(part);
  const std::string file = part.substr(dir.size());
  // "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels". An empty `part`
  // stands for the package itself and gives "_rels/.rels".
  const std::string rels_name = dir + "_rels/" + file + ".rels";
  std::vector<std::pair<std::string, Rel>> rels;
  if (zip_name_locate(z, rels_name.c_str(), ZIP_FL_NOCASE) < 0) return rels;
  auto bytes = read_part(z, rels_name, limit, inflated, over);
  if (!bytes) return fail(bytes.error());
  pugi::xml_document doc;
  if (auto p = parse(doc, bytes.value(), rels_name); !p) return fail(p.error());
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r) != "Relationship") continue;
    // An external target lies outside the package and cannot be resolved to a part name.
    if (std::string_view(attr(r, "TargetMode").value()) == "External") continue;
    rels.emplace_back(attr(r, "Id").value(),
                      Rel{attr(r, "Type").value(), resolve_target(dir, attr(r, "Target").value())});
  }
  return rels;
}

// Only the end of the type is compared, because the URI before it differs between the transitional
// and strict forms of the format.
bool type_is(const std::string& type, std::string_view suffix) {
  return type.size() >= suffix.size() &&
         type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "B12" -> column 2, row 12 (both from 1).
bool parse_ref(std::string_view ref, std::uint32_t& col, std::uint32_t& row) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits of base 26 with A as 1, and | 0x20 folds them to lower case: "AB" is 1 *
    // 26 + 2 = 28, and "XFD" is 16384, the last column allowed.
    c = c * 26 + static_cast<std::uint64_t>((ref[i] | 0x20) - 'a' + 1);
    // Checked at each letter, so a long run of letters cannot overflow `c`.
    if (c > kMaxCols) return false;
    ++i;
  }
  // Both letters and a row are needed: "12" and "B" are refused. `col` and `row` are written only
  // on success.
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  const auto res = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  if (res.ec != std::errc() || res.ptr != ref.data() + ref.size() || r == 0 || r > kMaxRows) {
    return false;
  }
  col = static_cast<std::uint32_t>(c);
  row = static_cast<std::uint32_t>(r);
  return true;
}

bool parse_double(std::string_view s, double& out) {
  s = trim(s);
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up, so "12abc" fails, as does a value too large for a double.
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// A cell's text: its own, or a shared string that many cells may name.
struct CellText {
  std::string own;
  // Points into Impl::shared, which is not changed after open, so the pointer stays good while the
  // cells of a sheet are collected. Many cells can name one long string without copying it.
  const std::string* shared = nullptr;

  const std::string& text() const { return shared != nullptr ? *shared : own; }
};

struct Cell {
  std::uint32_t row;
  std::uint32_t col;
  CellText value;
};

}  // namespace

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[512];
  // Gives the fewest digits that read back as the same double, without an exponent: 3.0 becomes
  // "3" and 0.1 stays "0.1". The longest results, near the ends of the double range, take fewer
  // than 350 characters, so the buffer always suffices.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// What open builds and sheet_text reads. `names` and `parts` run in parallel, one entry per sheet
// in workbook order. The mutable totals let the const sheet_text keep count, so calls on the same
// workbook must not run at the same time.
struct XlsxWorkbook::Impl {
  ZipPtr zip;
  std::vector<std::string> names;
  std::vector<std::string> parts;  // worksheet part of each name; empty when none
  std::vector<std::string> shared;
  ByteLimit limit;    // text of the sheets
  ByteLimit inflate;  // parts read
  // Text of the sheets read so far, counted against the limit, and the message once a
  // sheet has passed it.
  mutable std::uint64_t produced = 0;
  mutable std::uint64_t inflated = 0;  // bytes of all parts read, against the same limit
  mutable std::string over;

  Result<CellText> cell_text(const pugi::xml_node& c) const;
};

XlsxWorkbook::XlsxWorkbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because destroying or replacing the unique_ptr needs the
// full type.
XlsxWorkbook::XlsxWorkbook(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook& XlsxWorkbook::operator=(XlsxWorkbook&&) noexcept = default;
XlsxWorkbook::~XlsxWorkbook() = default;

const std::vector<std::string>& XlsxWorkbook::sheet_names() const { return impl_->names; }

// Empty until a limit is passed, so it tells such a stop from other errors.
const std::string& XlsxWorkbook::limit_error() const { return impl_->over; }

Result<XlsxWorkbook> XlsxWorkbook::open(const std::filesystem::path& path) {
  int code = 0;
  ZipPtr zip(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!zip) return fail(zip_error_text(code));
  auto impl = std::make_unique<Impl>();
  struct stat st {};
  // A size that cannot be found counts as 0, and both limits are then worked out from 0.
  const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  impl->limit = expansion_limit(size);
  impl->inflate = inflate_limit(size);
  // These references lead into the heap object, so they stay valid when the pointer to it is moved
  // at the end.
  const ByteLimit& limit = impl->inflate;
  std::string& over = impl->over;
  std::uint64_t& inflated = impl->inflated;

  // The workbook part is the package's officeDocument relationship.
  auto root_rels = read_rels(zip.get(), "", limit, inflated, over);
  if (!root_rels) return fail(root_rels.error());
  std::string wb_part;
  for (const auto& [id, rel] : root_rels.value()) {
    if (type_is(rel.type, "/officeDocument")) {
      wb_part = rel.target;
      break;
    }
  }
  // Falls back to the usual part name when the root relationships do not lead to a workbook.
  if (wb_part.empty() && zip_name_locate(zip.get(), "xl/workbook.xml", ZIP_FL_NOCASE) >= 0) {
    wb_part = "xl/workbook.xml";
  }
  if (wb_part.empty()) return fail("no workbook part in the package");
  auto wb_bytes = read_part(zip.get(), wb_part, limit, inflated, over);
  if (!wb_bytes) return fail(wb_bytes.error());
  pugi::xml_document wb;
  if (auto p = parse(wb, wb_bytes.value(), wb_part); !p) return fail(p.error());
  if (local_name(wb.document_element()) != "workbook") return fail(wb_part + " is not a workbook");
  auto rels = read_rels(zip.get(), wb_part, limit, inflated, over);
  if (!rels) return fail(rels.error());

  for (const auto& [id, rel] : rels.value()) {
    // Only the first shared string relationship is read. A workbook without one leaves the table
    // empty, and any cell that names a shared string is then an error.
    if (!type_is(rel.type, "/sharedStrings")) continue;
    auto ss_bytes = read_part(zip.get(), rel.target, limit, inflated, over);
    if (!ss_bytes) return fail(ss_bytes.error());
    pugi::xml_document ss;
    if (auto p = parse(ss, ss_bytes.value(), rel.target); !p) return fail(p.error());
    for (pugi::xml_node si = ss.document_element().first_child(); si; si = si.next_sibling()) {
      if (si.type() != pugi::node_element || local_name(si) != "si") continue;
      std::string text;
      string_item_text(si, text);
      // Empty items are stored too, because cells refer to a string by its position.
      impl->shared.push_back(unescape_xstring(text));
    }
    break;
  }

  const pugi::xml_node sheets = child(wb.document_element(), "sheets");
  for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s) != "sheet") continue;
    impl->names.emplace_back(attr(s, "name").value());
    std::string part;
    const std::string_view rid = attr(s, "id").value();
    for (const auto& [id, rel] : rels.value()) {
      // A sheet of another kind, such as a chart sheet, leaves `part` empty: it is still listed in
      // `names`, but sheet_text answers "not a worksheet" for it.
      if (id == rid && type_is(rel.type, "/worksheet")) part = rel.target;
    }
    impl->parts.push_back(part);
  }
  impl->zip = std::move(zip);
  return XlsxWorkbook(std::move(impl));
}

Result<CellText> XlsxWorkbook::Impl::cell_text(const pugi::xml_node& c) const {
  const std::string_view t = attr(c, "t").value();
  const pugi::xml_node v = child(c, "v");
  const std::string_view vs = v.text().get();
  // Handled before the test for <v>, because an inline string keeps its text in <is>.
  if (t == "inlineStr") {
    std::string text;
    if (const pugi::xml_node is = child(c, "is")) string_item_text(is, text);
    return CellText{unescape_xstring(text)};
  }
  // A cell without a stored value, such as a formula whose result was not saved, counts as empty.
  if (!v) return CellText{};
  if (t == "s") {
    std::size_t idx = 0;
    const std::string_view s = trim(vs);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), idx);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || idx >= shared.size()) {
      return fail("bad shared string index");
    }
    // Hands out a pointer instead of a copy; the index was checked against the table just above.
    return CellText{{}, &shared[idx]};
  }
  if (t == "str") return CellText{unescape_xstring(vs)};
  if (t == "d") return CellText{std::string(vs)};
  if (t == "e") return CellText{std::string(vs == "#GETTING_DATA" ? "#DATA!" : vs)};
  if (t == "b") {
    const std::string_view b = trim(vs);
    if (b == "1" || b == "true") return CellText{"true"};
    if (b == "0" || b == "false") return CellText{"false"};
    return fail("bad boolean value");
  }
  // A missing type means a number. Cell styles are not read, so a date stored as a serial number
  // comes out as that number.
  if (t.empty() || t == "n") {
    if (trim(vs).empty()) return CellText{};
    double d = 0;
    if (!parse_double(vs, d)) return fail("bad number");
    return CellText{format_number(d)};
  }
  // One bad cell fails the whole sheet, since sheet_text passes the error on.
  return fail("unknown cell type");
}

Result<std::string> XlsxWorkbook::sheet_text(std::string_view name) const {
  std::size_t i = 0;
  while (i < impl_->names.size() && impl_->names[i] != name) ++i;
  // When two sheets share a name, the first one is found.
  if (i == impl_->names.size() || impl_->parts[i].empty()) return fail("not a worksheet");
  if (!impl_->over.empty()) return fail(impl_->over);
  // `produced` grows only by amounts that were found to fit, so this cannot wrap.
  const std::uint64_t budget = impl_->limit.bytes - impl_->produced;
  auto bytes =
      read_part(impl_->zip.get(), impl_->parts[i], impl_->inflate, impl_->inflated, impl_->over);
  if (!bytes) return fail(bytes.error());
  pugi::xml_document doc;
  if (auto p = parse(doc, bytes.value(), impl_->parts[i]); !p) return fail(p.error());
  // The parsed document has its own copy, so the raw bytes are given back before the cells are
  // gathered.
  bytes.value().clear();
  bytes.value().shrink_to_fit();
  if (local_name(doc.document_element()) != "worksheet") return fail("not a worksheet");

  // The text the sheet's cells and separators add up to, counted as it grows: a shared
  // string named by many cells, or a few values far apart, could expand a small file a
  // thousandfold.
  std::uint64_t text_bytes = 0;
  // Storing the message in `over` is what makes later calls stop early.
  const auto too_much = [&](std::string_view what) {
    impl_->over = over_limit("the text of " + std::string(what), impl_->limit);
    return fail(impl_->over);
  };
  std::vector<Cell> cells;
  const pugi::xml_node data = child(doc.document_element(), "sheetData");
  std::uint32_t row = 0;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || local_name(r) != "row") continue;
    if (const pugi::xml_attribute ra = attr(r, "r")) {
      // as_uint gives 0 for text that is not a number, so the range test refuses that as well.
      row = ra.as_uint();
      if (row == 0 || row > kMaxRows) return fail("bad row number");
    } else {
      ++row;
    }
    std::uint32_t col = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || local_name(c) != "c") continue;
      std::uint32_t cell_row = row;
      if (const pugi::xml_attribute ref = attr(c, "r")) {
        // A reference moves `col`, so a following cell without one continues from there: after C5
        // comes column D. Its row applies to this cell alone and leaves the row counter as it was.
        if (!parse_ref(ref.value(), col, cell_row)) return fail("bad cell reference");
      } else {
        ++col;
      }
      if (col == 0 || col > kMaxCols) return fail("bad cell reference");
      auto text = impl_->cell_text(c);
      if (!text) return fail(text.error());
      const std::size_t len = text->text().size();
      if (len == 0) continue;  // empty values do not count for the bounds
      // The length of the text counts for each cell, including shared strings, because the output
      // repeats them.
      text_bytes += len;
      if (text_bytes > budget) return too_much("sheet " + std::string(name));
      cells.push_back(Cell{cell_row, col, std::move(text.value())});
    }
  }
  std::string out;
  if (cells.empty()) return out;

  std::uint32_t r0 = cells.front().row, r1 = r0, c0 = cells.front().col, c1 = c0;
  for (const Cell& c : cells) {
    r0 = std::min(r0, c.row);
    r1 = std::max(r1, c.row);
    c0 = std::min(c0, c.col);
    c1 = std::max(c1, c.col);
  }
  const std::uint64_t width = c1 - c0 + 1;
  // Widened to 64 bits so that the product with `width` cannot overflow.
  const std::uint64_t height = std::uint64_t{r1} - r0 + 1;
  // Tested before anything is rendered: values in A1 and XFD1048576 alone span 2^34 positions, far
  // above the 2^24 allowed.
  if (height * width > kMaxRectangle) return fail("cell range too large");
  // Every row holds its separators and a line break, whether its cells are empty or not.
  text_bytes += height * (3 * (width - 1) + 1);
  // With x in A1 and y in C2 there are 2 rows of 3 columns: 2 * (3 * 2 + 1) = 14 bytes of
  // separators and line breaks, plus 2 of text, makes 16.
  if (text_bytes > budget) return too_much("sheet " + std::string(name));
  impl_->produced += text_bytes;
  // Enough for the whole output; replaced cells were counted too, so the text may be shorter.
  out.reserve(text_bytes);
  // Later cells at the same position replace earlier ones.
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return std::tie(a.row, a.col) < std::tie(b.row, b.col);
  });
  // `k` moves through the sorted cells once while the loops walk the grid in the same order, so no
  // position needs a search.
  std::size_t k = 0;
  for (std::uint32_t r = r0; r <= r1; ++r) {
    for (std::uint32_t c = c0; c <= c1; ++c) {
      if (c > c0) out += " | ";
      const std::string* value = nullptr;
      // Takes all cells at this position and keeps the last. The stable sort left duplicates in
      // file order, so that is the one that came latest in the sheet.
      while (k < cells.size() && std::tie(cells[k].row, cells[k].col) <= std::tie(r, c)) {
        if (cells[k].row == r && cells[k].col == c) value = &cells[k].value.text();
        ++k;
      }
      if (value) out += *value;
    }
    // Blank rows inside the rectangle are written as well, so each line has the same number of
    // columns.
    out += '\n';
  }
  return out;
}

}  // namespace vell
