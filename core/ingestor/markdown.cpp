/*
 * Parses the text into a cmark tree, then walks it once in document order, appending literals and
 * line breaks to one string. What a node adds depends on its type and, for paragraphs, on its
 * parent list.
 */
#include "core/ingestor/markdown.h"

#include <cmark.h>

#include <memory>

namespace vell {
namespace {

struct NodeFree {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct IterFree {
  void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};

void append_literal(std::string& out, cmark_node* node) {
  // cmark returns null for a node without a literal, and appending a null pointer would be
  // undefined.
  if (const char* s = cmark_node_get_literal(node)) out += s;
}

// Paragraphs of tight list items are not reported as paragraphs.
bool in_tight_list(cmark_node* paragraph) {
  // Only the direct parent counts, so a paragraph in a block quote inside a tight item still ends
  // its line.
  cmark_node* item = cmark_node_parent(paragraph);
  if (item == nullptr || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list != nullptr && cmark_node_get_list_tight(list) != 0;
}

}  // namespace

std::string markdown_to_text(std::string_view text) {
  std::unique_ptr<cmark_node, NodeFree> doc(
      cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT));
  std::string out;
  if (!doc) return out;
  out.reserve(text.size());
  // Declared after doc, so the iterator is freed before the tree it walks.
  std::unique_ptr<cmark_iter, IterFree> it(cmark_iter_new(doc.get()));
  for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it.get());
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        append_literal(out, node);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += '\n';
        break;
      case CMARK_NODE_CODE_BLOCK:  // a leaf: one event for start, content and end
        out += '\n';
        append_literal(out, node);
        out += '\n';
        break;
      case CMARK_NODE_PARAGRAPH:
        // Containers are visited on entry and on exit; acting on exit alone puts one break after
        // the paragraph's text, so "a", a blank line and "b" give "a\nb\n".
        if (ev == CMARK_EVENT_EXIT && !in_tight_list(node)) out += '\n';
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace vell
