// The vector UTF-8 check against the byte-by-byte one, on every kernel this CPU
// can run: both must accept and refuse exactly the same texts.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"

namespace vell {
namespace {

struct Kernel {
  std::string name;
  const simdjson::implementation* impl;
};

// The library's kernels (AVX-512, AVX2, SSE4.2, portable) that run here.
std::vector<Kernel> kernels() {
  std::vector<Kernel> out;
  for (const auto* impl : simdjson::get_available_implementations())
    if (impl->supported_by_runtime_system()) out.push_back({impl->name(), impl});
  return out;
}

// Every way of checking `s` agrees with the reference; returns its verdict.
bool check_all(const std::vector<Kernel>& ks, const std::string& s, const std::string& what) {
  const bool want = is_valid_utf8_scalar(s);
  EXPECT_EQ(is_valid_utf8(s), want) << what;
  for (const Kernel& k : ks)
    EXPECT_EQ(k.impl->validate_utf8(s.data(), s.size()), want) << k.name << ": " << what;
  return want;
}

std::string hex(const std::string& s) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// Each edge of the encoding, valid on one side and invalid on the other.
const std::vector<Case>& edge_cases() {
  static const std::vector<Case> cases = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"U+007F", "\x7F", true},
      {"U+0080", "\xC2\x80", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"U+E000", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", true},
      {"lone continuation", "\x80", false},
      {"continuation BF", "\xBF", false},
      {"overlong C0", "\xC0\x80", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong E0 9F", "\xE0\x9F\xBF", false},
      {"overlong F0 8F", "\xF0\x8F\xBF\xBF", false},
      {"surrogate D800", "\xED\xA0\x80", false},
      {"surrogate DFFF", "\xED\xBF\xBF", false},
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead FF", "\xFF", false},
      {"two-byte cut", "\xC3", false},
      {"three-byte cut after one", "\xE3", false},
      {"three-byte cut after two", "\xE3\x81", false},
      {"four-byte cut after three", "\xF0\x9F\x98", false},
      {"ASCII inside a sequence", "\xE3\x41\x82", false},
      {"extra continuation", "\xC3\xA9\x80", false},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false},
  };
  return cases;
}

TEST(Utf8Check, EdgesOfTheEncoding) {
  const auto ks = kernels();
  for (const Case& c : edge_cases()) {
    EXPECT_EQ(is_valid_utf8_scalar(c.bytes), c.valid) << c.name;
    check_all(ks, c.bytes, c.name);
  }
}

// Every edge case at every offset across the first three 64-byte blocks, in
// ASCII and in Japanese text, and with the text ending right after it (a cut
// sequence at the end of a block, of a vector and of the input).
TEST(Utf8Check, EdgesAtEveryOffset) {
  const auto ks = kernels();
  const std::string ja = "\xE6\x97\xA5";  // U+65E5, three bytes
  for (const Case& c : edge_cases()) {
    for (std::size_t at = 0; at <= 3 * 64 + 2; ++at) {
      for (const bool japanese : {false, true}) {
        std::string lead;
        while (lead.size() + (japanese ? 3 : 1) <= at) lead += japanese ? ja : "a";
        lead.resize(lead.size() + (at - lead.size()), 'b');
        const std::string ended = lead + c.bytes;
        const std::string what = std::string(c.name) + " at " + std::to_string(at) +
                                 (japanese ? " after Japanese" : " after ASCII");
        EXPECT_EQ(check_all(ks, ended, what + ", at the end"), c.valid) << what;
        std::string more = ended;
        while (more.size() < 3 * 64 + 40) more += japanese ? ja : "z";
        EXPECT_EQ(check_all(ks, more, what + ", text after"), c.valid) << what;
      }
    }
  }
}

// All inputs of up to two bytes, and of three and four bytes drawn from the
// bytes where the rules change, each alone and behind 61 bytes of ASCII so
// that it straddles the first block boundary.
TEST(Utf8Check, ShortInputsExhaustively) {
  const auto ks = kernels();
  const std::string pad(61, 'p');
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string s(1, static_cast<char>(a));
      if (b >= 0) s += static_cast<char>(b);
      check_all(ks, s, hex(s));
      check_all(ks, pad + s, "padded " + hex(s));
    }
  }
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};
  for (const unsigned char a : edges)
    for (const unsigned char b : edges)
      for (const unsigned char c : edges) {
        const std::string s3{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        check_all(ks, s3, hex(s3));
        check_all(ks, pad + s3, "padded " + hex(s3));
        for (const unsigned char d : edges) {
          const std::string s4 = s3 + static_cast<char>(d);
          check_all(ks, s4, hex(s4));
          check_all(ks, pad.substr(1) + s4, "padded " + hex(s4));
        }
      }
}

// Random valid text of every length class, then with one byte changed, one
// byte removed or the end cut off.
TEST(Utf8Check, RandomTextAndDamage) {
  const auto ks = kernels();
  std::mt19937 rng(20261217);
  const char32_t ranges[][2] = {
      {0x20, 0x7E}, {0x80, 0x7FF}, {0x3040, 0x30FF}, {0x4E00, 0x9FFF}, {0x10000, 0x10FFFF}};
  std::size_t valid = 0, invalid = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t chars = rng() % 200;
    const int mix = static_cast<int>(rng() % 5);  // how many ranges to draw from
    std::string s;
    for (std::size_t k = 0; k < chars; ++k) {
      const auto& r = ranges[rng() % (mix + 1)];
      char32_t cp = r[0] + rng() % (r[1] - r[0] + 1);
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
      append_utf8(s, cp);
    }
    EXPECT_TRUE(check_all(ks, s, "valid " + hex(s)));
    if (s.empty()) continue;
    std::string changed = s;
    changed[rng() % s.size()] = static_cast<char>(rng());
    std::string removed = s;
    removed.erase(rng() % s.size(), 1);
    const std::string cut = s.substr(0, rng() % s.size());
    for (const std::string& t : {changed, removed, cut})
      (check_all(ks, t, "damaged " + hex(t)) ? valid : invalid)++;
  }
  EXPECT_GT(invalid, 1000u);  // the damage mostly breaks the text
  EXPECT_GT(valid, 100u);
}

TEST(Utf8Check, TheEnvironmentDoesNotChooseTheKernel) {
  // The library takes its own kernel from this variable on first use; a name
  // it does not know makes its own check refuse every text.
  std::string ja;
  while (ja.size() < 200) ja += "\xE6\x97\xA5\xE6\x9C\xAC";
  ASSERT_EQ(setenv("SIMDJSON_FORCE_IMPLEMENTATION", "none", 1), 0);
  const bool library_refuses = !simdjson::validate_utf8(ja);
  unsetenv("SIMDJSON_FORCE_IMPLEMENTATION");
  if (!library_refuses) GTEST_SKIP() << "the library chose its kernel earlier in this process";
  EXPECT_TRUE(is_valid_utf8(ja));
  EXPECT_FALSE(is_valid_utf8(ja + "\xED\xA0\x80"));
}

TEST(Utf8Check, EveryKernelOfThisCpuIsChecked) {
  // The portable kernel runs everywhere; a vector one runs on every x86-64 CPU
  // this application supports.
  const auto ks = kernels();
  EXPECT_GE(ks.size(), 2u);
}

}  // namespace
}  // namespace vell
