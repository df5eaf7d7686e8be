/*
 * Builds HTML trees from ExportNode values and writes them out as a string. Factories and chaining
 * setters assemble a tree without escaping anything; escaping happens during rendering, chosen by
 * node kind and by each attribute's `url` flag. The escape functions share append_escaped and
 * differ only in the lambda that maps a byte to its replacement. Rendering and destruction both
 * keep their own stack on the heap, so tree depth does not use up the call stack.
 */
#include "features/export/node.hpp"

#include <array>
#include <utility>

#include "components/unicode/unicode.hpp"

namespace tovel::exports {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Copies runs of bytes that need no escaping in one go: documents carry megabytes of base64.
template <class Escape>
void append_escaped(std::string& out, std::string_view text, Escape escape) {
  // `run` is the start of the bytes not copied yet, and an empty replacement means the byte needs
  // no escape. For "a<b", index 1 flushes "a", adds "&lt;" and sets `run` to 2; the append after
  // the loop writes "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view replacement = escape(static_cast<unsigned char>(text[i]));
    if (replacement.empty()) continue;
    out.append(text.data() + run, i - run);
    out += replacement;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

void append_escaped_text(std::string& out, std::string_view text) {
  append_escaped(out, text, [](unsigned char c) -> std::string_view {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      default: return {};
    }
  });
}

void append_escaped_attribute(std::string& out, std::string_view text) {
  append_escaped(out, text, [](unsigned char c) -> std::string_view {
    switch (c) {
      case '"': return "&quot;";
      case '&': return "&amp;";
      case '\'': return "&#39;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      default: return {};
    }
  });
}

// Controls, space and U+007F as "%XX".
std::string_view percent_of(unsigned char c) {
  // The entries have no terminating zero, so the view needs its explicit length of 3. The table is
  // static, which keeps the returned view valid. `c` must be below 128; 0x0A gives "%0A".
  static const auto kTable = [] {
    std::array<std::array<char, 3>, 128> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {'%', kHex[i >> 4], kHex[i & 0x0F]};
    return t;
  }();
  return std::string_view(kTable[c].data(), 3);
}

// Yields text for a quoted attribute, so HTML escaping and percent-encoding happen in one pass: "a
// b&c" becomes "a%20b&amp;c". A "%" is left as it is, so existing percent escapes are not encoded
// twice.
void append_escaped_url(std::string& out, std::string_view text) {
  append_escaped(out, text, [](unsigned char c) -> std::string_view {
    switch (c) {
      case '"': return "&#x22;";
      case '&': return "&amp;";
      case '\'': return "&#x27;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case ' ': return "%20";
      default: return (c < 0x20 || c == 0x7F) ? percent_of(c) : std::string_view{};
    }
  });
}

// Only attribute values are escaped. The tag and attribute names are written as given, so callers
// must supply valid HTML names.
void write_start_tag(std::string& out, const ExportNode& node) {
  out += '<';
  out += node.tag;
  for (const auto& attr : node.attrs) {
    out += ' ';
    out += attr.name;
    out += "=\"";
    if (attr.url) {
      append_escaped_url(out, attr.value);
    } else {
      append_escaped_attribute(out, attr.value);
    }
    out += '"';
  }
  out += '>';
}

}  // namespace

void render_export_start_tag(const ExportNode& node, std::string& out) { write_start_tag(out, node); }

ExportNode::~ExportNode() {
  if (children.empty()) return;
  // Descendants are moved into one flat list, so each node is destroyed after its children have
  // left it. The nested destructor calls then return at the first check.
  std::vector<ExportNode> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    // Moved out before the pushes below, which may reallocate `pending` and would invalidate a
    // reference into it.
    ExportNode last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.children) pending.push_back(std::move(child));
    last.children.clear();  // `last` now dies without children to recurse into
  }
}

ExportNode ExportNode::element(std::string tag) {
  ExportNode node;
  node.kind = Kind::Element;
  node.tag = std::move(tag);
  return node;
}

ExportNode ExportNode::void_element_of(std::string tag) {
  ExportNode node = element(std::move(tag));
  node.void_element = true;
  return node;
}

ExportNode ExportNode::raw(std::string markup) {
  ExportNode node;
  node.kind = Kind::Raw;
  node.text = std::move(markup);
  return node;
}

ExportNode ExportNode::fragment(std::vector<ExportNode> nodes) {
  ExportNode node;
  node.kind = Kind::Fragment;
  node.children = std::move(nodes);
  return node;
}

// Replaces the first attribute of that name in place, keeping its position, and clears its URL
// flag. Setting "href" this way after push_attr therefore switches it to plain attribute escaping.
ExportNode& ExportNode::set_attr(std::string_view name, std::string value) {
  for (auto& attr : attrs) {
    if (attr.name == name) {
      attr.value = std::move(value);
      attr.url = false;
      return *this;
    }
  }
  attrs.push_back(ExportAttr{std::string(name), std::move(value), false});
  return *this;
}

// Does not look for an existing attribute, so pushing the same name twice writes it twice.
ExportNode& ExportNode::push_attr(std::string name, std::string value, bool url) {
  attrs.push_back(ExportAttr{std::move(name), std::move(value), url});
  return *this;
}

ExportNode& ExportNode::push_child(ExportNode child) {
  children.push_back(std::move(child));
  return *this;
}

ExportNode& ExportNode::append_children(std::vector<ExportNode> nodes) {
  for (auto& node : nodes) children.push_back(std::move(node));
  return *this;
}

ExportNode text_node(std::string text) {
  ExportNode node;
  node.kind = ExportNode::Kind::Text;
  node.text = std::move(text);
  return node;
}

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_text(out, text);
  return out;
}

std::string escape_html_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_attribute(out, text);
  return out;
}

std::string escape_html_url(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_url(out, text);
  return out;
}

// Walks the tree depth first. Frames point into the tree, so it must stay unchanged during the
// call. Text, raw markup and void elements are finished within `open`; only elements and fragments
// get a frame.
void render_export_node(const ExportNode& node, std::string& out) {
  // Each frame is a node whose children are being written; `next` is the next child.
  struct Frame {
    const ExportNode* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto open = [&](const ExportNode& n) {
    switch (n.kind) {
      case ExportNode::Kind::Text: append_escaped_text(out, n.text); return;
      case ExportNode::Kind::Raw: out += n.text; return;
      case ExportNode::Kind::Element:
        render_export_start_tag(n, out);
        if (n.void_element) return;
        stack.push_back(Frame{&n, 0});
        return;
      case ExportNode::Kind::Fragment: stack.push_back(Frame{&n, 0}); return;
    }
  };
  open(node);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->children.size()) {
      // `next` is advanced before `open` runs, because a push there can move the frames and leave
      // `top` dangling.
      const ExportNode& child = top.node->children[top.next++];
      open(child);  // may grow the stack; `top` is not used after this
      continue;
    }
    // Reached once all children are written. An element without children still gets its end tag,
    // while a fragment leaves no markup of its own.
    if (top.node->kind == ExportNode::Kind::Element) {
      out += "</";
      out += top.node->tag;
      out += '>';
    }
    stack.pop_back();
  }
}

std::string render_export_node(const ExportNode& node) {
  std::string out;
  render_export_node(node, out);
  return out;
}

std::string export_id_prefix(std::string_view content_hash) {
  std::string out = "tovel-";
  std::size_t pos = 0;
  // Advances by whole characters, so the cut does not fall within a multi-byte one. A shorter hash
  // is used in full, and an empty one leaves just "tovel-".
  for (int taken = 0; taken < 8 && pos < content_hash.size(); ++taken) pos += unicode::char_len(content_hash, pos);
  out += content_hash.substr(0, pos);
  return out;
}

}  // namespace tovel::exports
