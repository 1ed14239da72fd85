// The shell's pieces that need no display.
//
// GCC 12 warns of a maybe-uninitialized std::function inside std::regex's own
// compiler, which the oracle test below instantiates.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/page_events.h"
#include "app/shell/page_message.h"
#include "app/shell/policy.h"
#include "app/shell/z85.h"

namespace fs = std::filesystem;
using namespace vell::shell;

namespace {

// Binary mode keeps every byte as it is on disk. A file that cannot be opened reads as an empty
// string, with no error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Z85, EncodesTheReferenceVector) {
  // Each four bytes are read as one big-endian number and written as five base-85 digits, so 8
  // bytes give 10 characters.
  const std::uint8_t bytes[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  auto text = z85_encode(bytes);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "HelloWorld");
  const std::uint8_t zeros[4] = {};
  EXPECT_EQ(*z85_encode(zeros), "00000");
  // 0xFFFFFFFF is 4294967295, with the base-85 digits 82, 23, 54, 12 and 0; counted from 0 in the
  // alphabet these are %, n, S, c and 0. It is the largest group that can occur.
  const std::uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(*z85_encode(ones), "%nSc0");
}

TEST(Z85, RefusesALengthThatIsNotAMultipleOfFour) {
  const std::uint8_t bytes[3] = {1, 2, 3};
  // The input is neither padded nor cut: the result is empty, and a caller has to check it.
  EXPECT_FALSE(z85_encode(bytes));
}

// Twenty characters stand for 16 bytes at five characters per four bytes.
TEST(CommandKey, IsTwentyZ85CharactersAndDiffersPerCall) {
  const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    auto key = make_command_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 20u);
    EXPECT_EQ(key->find_first_not_of(alphabet), std::string::npos) << *key;
    // No character that would need escaping inside a script's string literal.
    EXPECT_EQ(key->find_first_of("\"'\\`"), std::string::npos);
    keys.insert(*key);
  }
  // A repeated key would leave the set smaller than the number of calls.
  EXPECT_EQ(keys.size(), 50u);
}

TEST(LinkAllowList, MatchesTheWholeLink) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/docs", true},
      {"http://example.com", true},
      {"https://a.b", true},
      {"mailto:someone@example.com", true},
      {"tel:12345", true},
      {"https://x", false},  // nothing after the first word character
      {"https://", false},
      {"https:///etc/passwd", false},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://localhost/index.html", false},
      {"HTTPS://example.com", false},  // the scheme is matched as written
      {" https://example.com", false},
      {"https://example.com/a\nb", false},  // a line break ends the match early
      {"mailto:", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(link_allowed(url), allowed) << url;
}

// The link and src rules were regular expressions; they are hand scans now, so
// that a link of any length costs no stack. Inputs are named by what they show.
TEST(LinkAllowList, AnswersLongAndOddLinksWithoutRecursion) {
  const std::string mib(1 << 20, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/" + mib, true},
      {"mailto:" + mib, true},
      {"tel:" + mib, true},
      {"http://x/" + mib + "\n", false},
      {"https://" + mib + "\r" + mib, false},
      {"https://\xC3\xA9" + mib, false},  // a letter outside ASCII is no word character
      {"https://_" + mib, true},
      {"https://a\xC3\xA9", true},
      {std::string("https://a\0", 10), true},
      {"https://a\t\v\f", true},  // only \n and \r end the match
      {"tel:1\n", false},
      {"tel:12", true},
      {"mailto:a@", true},
      {"mailto:@a", false},
      {"https://a\n", false},
      {"http:/x/yz", false},
  };
  // Some inputs are over two million bytes long, so the message shows only the first 40 and the
  // size.
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(link_allowed(url), allowed) << url.substr(0, 40) << " (" << url.size() << " bytes)";
}

// The name counts only at the start of the text or after white space or a slash, and only if "=",
// "/", ">", white space or the end follows. "data-src" fails on the character before the name,
// "srcset" on the one after it. Case is ignored.
TEST(SrcAttribute, FindsTheNameWhereverAnAttributeMayStart) {
  const std::string mib(1 << 20, ' ');
  const std::pair<std::string, bool> cases[] = {
      {"src=x", true},
      {" SRC =\"/a.js\"", true},
      {"\tsrc\n=x", true},
      {"/src/", true},
      {"async src", true},
      {" src>", true},
      {"\vsrc\f", true},
      {"data-src=x", false},
      {"srcset=x", false},
      {"xsrc", false},
      {" src-x", false},
      {" s rc", false},
      {"\xA0src=x", false},  // no-break space is no space here
      {"", false},
      {mib + "src" + mib + "=", true},
      {mib + "src" + mib + "x", true},  // a space after the name ends it
      {mib + "srcx" + mib, false},
  };
  for (const auto& [attrs, has] : cases)
    EXPECT_EQ(has_src_attribute(attrs), has)
        << attrs.substr(0, 40) << " (" << attrs.size() << " bytes)";
}

// On short inputs the regular expressions the rules were written as serve as
// the oracle: random strings over the characters that matter.
TEST(LinkAllowList, AgreesWithTheRegularExpressionsOnShortInputs) {
  // regex_match demands the whole text, and the dot does not match \n or \r. In "tel:12" the \w+
  // gives back the 2 so that .+ has something to match, which is why a single digit is not enough.
  const std::regex link(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  // Written for lower case; the loop below lowers a copy of the text before searching it.
  const std::regex src(R"((^|[\s/])src\s*(=|[\s/>]|$))");
  // "https:/" and "tel" are incomplete on purpose: they become valid only if the random pieces
  // happen to complete them.
  const std::string heads[] = {"", "mailto:", "tel:", "http://", "https://", "https:/", "tel"};
  // The NUL needs the explicit length, as a plain "\0" would add nothing to the text. The lone
  // bytes \x80 and \xFF stand for text that is not valid UTF-8.
  const std::string pieces[] = {"a", "Z",  "9",        "_",    ":",    "/",
                                ".", "=",  ">",        "s",    "src",  "SrC",
                                " ", "\t", "\n",       "\r",   "\v",   "\f",
                                "-", "@",  "\xC3\xA0", "\x80", "\xFF", std::string(1, '\0')};
  // A fixed seed gives the same inputs in every run, so a failure can be repeated.
  std::mt19937 random(20261217);
  for (int i = 0; i < 200000; ++i) {
    std::string text = heads[random() % std::size(heads)];
    const std::size_t length = random() % 7;
    for (std::size_t j = 0; j < length; ++j) text += pieces[random() % std::size(pieces)];
    ASSERT_EQ(link_allowed(text), std::regex_match(text, link)) << testing::PrintToString(text);
    std::string low = text;
    // tolower is undefined for negative values, and bytes above 0x7F may be negative as plain
    // char.
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The function gets the text in its original case and must ignore case itself; only the oracle
    // sees the lowered copy.
    ASSERT_EQ(has_src_attribute(text), std::regex_search(low, src)) << testing::PrintToString(text);
  }
}

// The slash after the host belongs to the check. Without it, a longer host that merely begins with
// "localhost" would pass; that is also why the bare origin is refused.
TEST(PageOrigin, OnlyTheAppOriginIsThePage) {
  EXPECT_TRUE(is_page_uri("app://localhost/index.html"));
  EXPECT_TRUE(is_page_uri("app://localhost/"));
  EXPECT_FALSE(is_page_uri("app://localhost.evil/index.html"));
  EXPECT_FALSE(is_page_uri("app://other/index.html"));
  EXPECT_FALSE(is_page_uri("https://localhost/"));
  EXPECT_FALSE(is_page_uri("app://localhost"));
}

TEST(ContentSecurityPolicy, AddsInlineScriptHashesWithoutUnsafeInline) {
  // Without hashes there is no script-src at all, and default-src then covers scripts as well.
  // Once script-src is present it replaces default-src for scripts, so it has to name 'self'
  // again.
  EXPECT_EQ(content_security_policy({}), "default-src 'self'; img-src 'self' asset:");
  const std::string_view hashes[] = {"sha256-abc=", "sha256-def="};
  const std::string csp = content_security_policy(hashes);
  EXPECT_EQ(csp,
            "default-src 'self'; img-src 'self' asset:; script-src 'self' 'sha256-abc=' "
            "'sha256-def='");
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
}

TEST(InlineScripts, HashesTheExactTextOfScriptsWithoutSrc) {
  // The well-known example value of the CSP hash source.
  EXPECT_EQ(inline_script_hashes("<script>alert('Hello, world.');</script>"),
            std::vector<std::string>{"sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng="});
  // Of the five tags that look like scripts, two count. The first has a src despite its capitals,
  // and "/b.js" is a src without quotes. <scripts> is another element, and data-src is another
  // attribute, so that script is inline.
  const std::string html =
      "<html><head><SCRIPT type=\"module\" src=\"/app.js\"></SCRIPT>"
      "<script data-src=\"x\">\n  a();\n</script><scripts>x</scripts>"
      "<script async src=/b.js></script><script>b()</script></head></html>";
  const auto hashes = inline_script_hashes(html);
  ASSERT_EQ(hashes.size(), 2u);
  // The hash covers the text exactly as it stands between the tags, line breaks and indentation
  // included, because a browser hashes the same bytes; trimming would make it refuse the script.
  EXPECT_EQ(hashes[0], inline_script_hashes("<script>\n  a();\n</script>")[0]);
  EXPECT_EQ(hashes[1], inline_script_hashes("<script>b()</script>")[0]);
  EXPECT_TRUE(inline_script_hashes("<script>unterminated").empty());
  // An empty script still has an entry, the hash of no bytes.
  EXPECT_EQ(inline_script_hashes("<script></script>").size(), 1u);
}

// The type follows from what comes after the last dot of the last path segment, whatever its case.
// "start.B1x.js" is a script, while in "/dir.d/file" the dot belongs to a folder and the general
// type is used.
TEST(Mime, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/_app/immutable/entry/start.B1x.js", "text/javascript"},
      {"/a.MJS", "text/javascript"},
      {"/style.css", "text/css"},
      {"/img/menu.svg", "image/svg+xml"},
      {"/favicon.png", "image/png"},
      {"/_app/version.json", "application/json"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/README", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// An escape without two hex digits stays in the path as plain text and is no error. A missing
// leading slash is added, so that the result has the form of the table's paths.
TEST(AssetPath, DecodesEscapesAndMapsTheRoot) {
  EXPECT_EQ(asset_path_for("/"), "/index.html");
  EXPECT_EQ(asset_path_for(""), "/index.html");
  EXPECT_EQ(asset_path_for("/img/a%20b.png"), "/img/a b.png");
  EXPECT_EQ(asset_path_for("/bad%zz"), "/bad%zz");
  EXPECT_EQ(asset_path_for("/trail%2"), "/trail%2");
  EXPECT_EQ(asset_path_for("img/x.png"), "/img/x.png");
}

// The embedded table holds every file of the page folder, byte for byte, with
// its type; nothing else is found.
TEST(EmbeddedPage, HoldsEveryFileOfThePageFolder) {
  const fs::path dir = VELL_EMBEDDED_PAGE_DIR;
  const AssetTable table = page_assets();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The generic form uses forward slashes on every platform, as the paths in the table do.
    const std::string url = "/" + fs::relative(entry.path(), dir).generic_string();
    const EmbeddedAsset* asset = find_asset(table, url);
    ASSERT_NE(asset, nullptr) << url;
    EXPECT_EQ(asset->mime_type, mime_type_for(url));
    auto bytes = decompress(*asset);
    ASSERT_TRUE(bytes) << url;
    EXPECT_EQ(*bytes, read_file(entry.path())) << url;
  }
  // Every file was found above, so an equal count rules out entries that have no file behind them.
  EXPECT_EQ(table.assets.size(), files);
  ASSERT_NE(find_asset(table, "/index.html"), nullptr);
  // The lookup compares whole paths as they are: no folding of case, no merging of slashes, no
  // resolving of "..". The empty path finds nothing here, because turning it into "/index.html" is
  // the work of asset_path_for.
  for (const char* missing : {"/nope.html", "/index.htm", "/index.html/", "/../index.html",
                              "//index.html", "/INDEX.HTML", ""})
    EXPECT_EQ(find_asset(table, missing), nullptr) << missing;
}

TEST(EmbeddedPage, KnowsTheHashOfEachInlineScript) {
  const AssetTable table = page_assets();
  // The page is read from its folder, not from the table, so hashes that no longer fit the file
  // show up. The test looks in one direction only: every inline script must have its hash in the
  // table.
  const std::string html = read_file(fs::path(VELL_EMBEDDED_PAGE_DIR) / "index.html");
  for (const auto& h : inline_script_hashes(html)) {
    bool found = false;
    for (std::string_view t : table.hashes) found = found || t == h;
    EXPECT_TRUE(found) << h;
  }
}

TEST(Decompress, RefusesACorruptStream) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // The last two values are the packed size and the size expected after unpacking.
  const EmbeddedAsset asset{"/x", "text/plain", junk, sizeof junk, 10};
  EXPECT_FALSE(decompress(asset));
  auto packed = compress("hello");
  ASSERT_TRUE(packed);
  // "hello" unpacks to 5 bytes but 4 are declared, so a stream that is good in itself is refused
  // for its size. The entry points into packed, which must live as long as the entry is used.
  const EmbeddedAsset wrong_size{"/y", "text/plain",
                                 reinterpret_cast<const unsigned char*>(packed->data()),
                                 packed->size(), 4};
  EXPECT_FALSE(decompress(wrong_size));
}

TEST(PageMessages, SortsCallsByKeyAndShape) {
  const std::string key = "0123456789abcdefghij";
  using K = PageMessage::Kind;
  // What detail is compared with depends on the kind: the name for kInvoke and kOpenUrl, the error
  // for kMalformed. For the other kinds it is not looked at.
  struct Case {
    std::string text;
    K kind;
    std::string detail;  // name or error
  };
  // The key is judged before anything else: text that is no JSON, no object, or has a key that
  // differs in one letter's case or by one added space is kUnauthorized, with no further reason
  // given. Only a message with the right key gets as far as kMalformed and an error that says what
  // is wrong.
  const Case cases[] = {
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke","cmd":"list_sessions","args":{}})",
       K::kInvoke, "list_sessions"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke","cmd":"x"})", K::kInvoke, "x"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke","cmd":"x","args":null})", K::kInvoke,
       "x"},
      {R"({"type":"invoke","cmd":"list_sessions","args":{}})", K::kUnauthorized, ""},
      {R"({"key":"0123456789abcdefghiJ","type":"invoke","cmd":"x"})", K::kUnauthorized, ""},
      {R"({"key":"0123456789abcdefghij ","type":"invoke","cmd":"x"})", K::kUnauthorized, ""},
      {R"({"key":5,"type":"invoke","cmd":"x"})", K::kUnauthorized, ""},
      {R"("0123456789abcdefghij")", K::kUnauthorized, ""},
      {R"([1,2])", K::kUnauthorized, ""},
      {"not json", K::kUnauthorized, ""},
      {"", K::kUnauthorized, ""},
      {R"({"key":"0123456789abcdefghij","id":7})", K::kMalformed, "call without a type"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke"})", K::kMalformed,
       "call without a command name"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke","cmd":7})", K::kMalformed,
       "call without a command name"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke","cmd":"x","args":[1]})",
       K::kMalformed, "the arguments of a call must be an object"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"invoke","cmd":"x","args":"s"})",
       K::kMalformed, "the arguments of a call must be an object"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"fly"})", K::kMalformed,
       "unknown call type fly"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"openUrl","url":"https://a.b"})", K::kOpenUrl,
       "https://a.b"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"openUrl"})", K::kMalformed,
       "openUrl without a URL"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"openDialog","opts":{"directory":true}})",
       K::kOpenDialog, ""},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"openDialog","opts":3})", K::kMalformed,
       "the dialog options must be an object"},
      {R"({"key":"0123456789abcdefghij","id":7,"type":"theme"})", K::kTheme, ""},
  };
  for (const Case& c : cases) {
    const PageMessage m = parse_page_message(c.text, key);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    if (c.kind != K::kUnauthorized) {
      EXPECT_EQ(m.id, 7u) << c.text;
    }
    if (c.kind == K::kMalformed) {
      EXPECT_EQ(m.error, c.detail) << c.text;
    }
    if (c.kind == K::kInvoke || c.kind == K::kOpenUrl) {
      EXPECT_EQ(m.name, c.detail) << c.text;
    }
    if (c.kind == K::kInvoke) {
      // Arguments that are missing or null arrive as an object too, so a command handler need not
      // treat them apart.
      EXPECT_TRUE(m.args.is_object()) << c.text;
    }
  }
}

TEST(PageMessages, AnAnswerNeedsTheCallsIdAWholeNumberBelow2To53) {
  const std::string key = "0123456789abcdefghij";
  // 9007199254740991 is 2^53 - 1, the largest whole number up to which a JavaScript number keeps
  // every integer apart. Anything beyond it could come back to the page as the id of another call,
  // so it is refused, as are negative numbers, fractions and strings.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"9007199254740991", 9007199254740991u},
      {"9007199254740992", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {R"("7")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [id, expected] : cases) {
    const PageMessage m = parse_page_message(
        R"({"key":"0123456789abcdefghij","id":)" + id + R"(,"type":"theme"})", key);
    EXPECT_EQ(m.id, expected) << id;
    // With the right key but no usable id the call is malformed, since no answer could be matched
    // to it.
    EXPECT_EQ(m.kind, expected ? PageMessage::Kind::kTheme : PageMessage::Kind::kMalformed) << id;
  }
  const PageMessage none =
      parse_page_message(R"({"key":"0123456789abcdefghij","type":"theme"})", key);
  EXPECT_EQ(none.kind, PageMessage::Kind::kMalformed);
  EXPECT_EQ(none.id, std::nullopt);
}

TEST(PageMessages, AnOversizedCallIsRefusedUnparsed) {
  const std::string key = "0123456789abcdefghij";
  // The filler alone is as long as the limit, so that any message around it is over the limit.
  const std::string filler(kMaxMessageBytes, 'a');
  // Answered under the id the page's script writes right after the key.
  for (const auto& [id, expected] : {std::pair<std::string, std::optional<std::uint64_t>>{"7", 7},
                                     {"\"7\"", std::nullopt},
                                     {"99999999999999999", std::nullopt}}) {
    // The id directly follows the key, the place where it can be read without parsing the rest. An
    // id that is a string or too large is left out of the result, but the error stays the same.
    const std::string keyed = R"({"key":"0123456789abcdefghij","id":)" + id +
                              R"(,"type":"invoke","cmd":"x","args":{"a":")" + filler + "\"}}";
    const PageMessage m = parse_page_message(keyed, key);
    EXPECT_EQ(m.kind, PageMessage::Kind::kMalformed);
    EXPECT_EQ(m.error, "call too large");
    EXPECT_EQ(m.id, expected) << id;
  }
  // The key still comes before the size: an oversized message with a wrong key is unauthorized,
  // not "too large".
  const std::string other =
      R"({"key":"XXXXXXXXXXXXXXXXXXXX","type":"invoke","a":")" + filler + "\"}";
  EXPECT_EQ(parse_page_message(other, key).kind, PageMessage::Kind::kUnauthorized);
}

TEST(PageMessages, RepliesWrapTheValueOrTheError) {
  EXPECT_EQ(reply_ok(Json::array({1, "a"})), R"({"ok":[1,"a"]})");
  EXPECT_EQ(reply_ok(nullptr), R"({"ok":null})");
  EXPECT_EQ(reply_error("command x not found"), R"({"err":"command x not found"})");
  // Text that is not UTF-8 is replaced, never thrown over.
  EXPECT_EQ(reply_error("bad \xff"), "{\"err\":\"bad \xEF\xBF\xBD\"}");
}

TEST(PageEvents, AnswersKeepTheirPlaceAmongEventsInBatchesOneAtATime) {
  int scheduled = 0;
  // The callback only announces that a batch is waiting; the test itself plays the page by calling
  // take() and then done().
  PageEvents events([&] { ++scheduled; });
  events.emit("a", R"({"n":1})");
  events.answer(5, reply_ok(true));
  // An event with an empty payload goes out as null, so that the batch stays valid JSON.
  events.emit("b", "");
  // Three entries but one announcement, because the first is still open when the others arrive.
  EXPECT_EQ(scheduled, 1);
  EXPECT_EQ(events.take(), R"(["a",{"n":1}],[5,{"ok":true}],["b",null])");
  // Nothing more goes until the page has run the batch.
  events.emit("c", "1");
  EXPECT_EQ(scheduled, 1);
  // Ending the batch announces the next one, as "c" came in meanwhile.
  events.done();
  EXPECT_EQ(scheduled, 2);
  EXPECT_EQ(events.take(), R"(["c",1])");
  events.done();
  EXPECT_EQ(events.take(), "");
  // A burst goes out 500 entries a batch.
  for (int i = 0; i < 1200; ++i) events.answer(i, reply_ok(i));
  std::vector<std::size_t> sizes;
  // Each entry has the form [5,{"ok":5}] with a single opening bracket, so counting brackets
  // counts entries. done() runs after every batch, as the next take() needs it, and an empty batch
  // ends the loop.
  for (std::string batch; !(batch = events.take()).empty(); events.done())
    sizes.push_back(std::count(batch.begin(), batch.end(), '['));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
}

TEST(PageEvents, ACallIsAnsweredOnceAndADroppedOneWithAnError) {
  PageEvents events([] {});
  {
    // The call refers to events, which is declared outside the block and so outlives it.
    auto call = std::make_shared<PendingCall>(events, 3);
    call->settle(reply_ok(1));
    // The second answer is dropped without an error, and the first one stands.
    call->settle(reply_ok(2));
    // This call is never settled, so its destructor at the end of the block sends the error. It
    // comes after the answer to call 3, which was queued at once.
    PendingCall dropped(events, 4);
  }
  EXPECT_EQ(events.take(), R"([3,{"ok":1}],[4,{"err":"the call was not answered"}])");
}

// If the environment names a theme, that alone decides: "Adwaita" without ":dark" is light even
// when the settings name a dark theme, and ":light" wins over the preference for dark. Without it,
// either the preference or a theme name ending in "-dark", in any case, makes the result dark.
TEST(Theme, FollowsSettingsAndTheEnvironment) {
  EXPECT_EQ(theme_name(false, "Adwaita", std::nullopt), "light");
  EXPECT_EQ(theme_name(true, "Adwaita", std::nullopt), "dark");
  EXPECT_EQ(theme_name(false, "Adwaita-dark", std::nullopt), "dark");
  EXPECT_EQ(theme_name(false, "Adwaita-Dark", std::nullopt), "dark");
  EXPECT_EQ(theme_name(false, "Adwaita", std::string_view("Adwaita:dark")), "dark");
  EXPECT_EQ(theme_name(true, "Adwaita", std::string_view("Adwaita:light")), "light");
  EXPECT_EQ(theme_name(false, "Adwaita-dark", std::string_view("Adwaita")), "light");
  EXPECT_EQ(theme_name(false, "Adwaita", std::string_view("")), "light");
}

}  // namespace
