/*
 * Pins down, byte for byte, the plain text that markdown_to_text and html_to_text give for small
 * inputs. The two conversions are tested apart and share no state. Tables of input and wanted
 * output drive the checks, and a mismatch prints its input and lets the loop go on. Markdown
 * output keeps the line feeds its blocks produce, while HTML output is trimmed text nodes joined
 * by line feeds.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/ingestor/html.h"
#include "core/ingestor/markdown.h"

namespace vell {
namespace {

// The end of a paragraph adds a line feed and the end of a heading adds none, hence TitleBody.
// Items of a tight list hold no paragraph and join as ab; those of a loose list do, and end up on
// separate lines. A code block adds one line feed before and one after its content. Tables and
// strikethrough are not parsed, so their source stays.
TEST(MarkdownToText, FollowsTheEventTable) {
  struct Case {
    const char* markdown;
    const char* want;
  } cases[] = {
      {"# Title\n\nBody\n", "TitleBody\n"},
      {"- a\n- b\n", "ab"},
      {"- a\n\n- b\n", "a\nb\n"},
      {"```\nx\n```\n", "\nx\n\n"},
      {"    code\n", "\ncode\n\n"},
      {"```\n```\n", "\n\n"},
      {"Use `y` here\n", "Use y here\n"},
      {"[here](http://example.com \"title\")\n", "here\n"},
      {"![logo](logo.png \"t\")\n", "logo\n"},
      {"<div>\nHi\n</div>\n", ""},
      {"a <span>b</span> c\n", "a b c\n"},
      {"One\n\nTwo\n", "One\nTwo\n"},
      {"soft\nbreak\n", "soft\nbreak\n"},
      {"hard  \nbreak\n", "hard\nbreak\n"},
      {"&amp; &copy; \\*x\\*\n", "& \xC2\xA9 *x*\n"},
      {"*em* and **strong**\n", "em and strong\n"},
      {"> quoted\n", "quoted\n"},
      {"a\n\n---\n\nb\n", "a\nb\n"},
      {"[ref]: http://example.com\n", ""},
      {"<https://example.org>\n", "https://example.org\n"},
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", "| a | b |\n|---|---|\n| 1 | 2 |\n"},
      {"~~strike~~ [x] [^1]\n", "~~strike~~ [x] [^1]\n"},
      {"\"smart\" -- quotes...\n", "\"smart\" -- quotes...\n"},
      {"- a\n  - b\n- c\n", "abc"},
      {"1. one\n\n   more\n2. two\n", "one\nmore\ntwo\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_text(c.markdown), c.want) << c.markdown;
}

// Hello, world and ! are three text nodes, hence three lines. A node left empty by trimming adds
// no line, and trimming also takes U+3000 and U+00A0.
TEST(HtmlToText, TextNodesTrimmedAndJoined) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>Hello <b>world</b>!</p>", "Hello\nworld\n!"},
      {"<html><head><title>T</title></head><body><p>Body</p></body></html>", "T\nBody"},
      {"<p>a<script>x()</script>b<style>c{}</style>d<noscript>e</noscript>f</p>", "a\nb\nd\nf"},
      {"<div><span><script>deep()</script></span>kept</div>", "kept"},
      {"<svg><script>svg()</script><style>s</style><text>in svg</text></svg>", "in svg"},
      {"<p>caf&eacute; &amp; &lt;tea&gt;</p>", "caf\xC3\xA9 & <tea>"},
      {"<img alt=\"alt\" title=\"t\"><a href=\"http://x\">link</a><!-- comment -->", "link"},
      {"<!DOCTYPE html><p>  \u3000spaced\u00A0 </p>", "spaced"},
      {"<html>\n  <body>\n    <p>  </p>\n  </body>\n</html>\n", ""},
      {"plain text only", "plain text only"},
      {"<meta charset=\"shift_jis\"><p>\xE6\x97\xA5</p>", "\xE6\x97\xA5"},
      // Text split by an ignored end tag is one text node in the standard's tree.
      {"<p>one</span>two</p>", "onetwo"},
      // Foster-parented text joins the text before the table.
      {"<table>x<tr><td>cell</td></tr>y</table>", "xy\ncell"},
      {"<p>a<!--c-->b</p>", "a\nb"},
      {"<textarea>raw <b>not bold</b></textarea>", "raw <b>not bold</b>"},
      {"<template>inert</template><p>shown</p>", "shown"},
      // With scripting on, noscript content is raw text even where markup would leave it.
      {"<head><noscript><p>hidden</p></noscript><title>T</title></head>", "T"},
      {"<noscript>a</NOSCRIPT >b", "b"},
      {"<pre>\n  line1\n  line2\n</pre>", "line1\n  line2"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.want) << c.html;
}

// By the HTML rules unclosed divs nest, so the text node lies 3000 levels deep.
TEST(HtmlToText, DeepNestingDoesNotOverflow) {
  std::string html;
  for (int i = 0; i < 3000; ++i) html += "<div>";
  html += "deep";
  EXPECT_EQ(html_to_text(html), "deep");
}

}  // namespace
}  // namespace vell
