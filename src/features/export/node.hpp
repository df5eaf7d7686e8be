#pragma once
// The HTML node tree of an exported document: elements, text, raw markup and
// fragments, built by the block and inline writers and rendered once into the
// file. Plain values: no lock, no I/O.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::exports {

struct ExportAttr {
  std::string name;
  std::string value;
  bool url = false;  // escaped as a URL when rendered (href of links, src of images and audio)
  friend bool operator==(const ExportAttr&, const ExportAttr&) = default;
};

struct ExportNode {
  enum class Kind : std::uint8_t { Element, Text, Raw, Fragment };

  Kind kind = Kind::Fragment;
  std::string tag;                  // Element
  std::vector<ExportAttr> attrs;    // Element, in insertion order
  std::vector<ExportNode> children;  // Element and Fragment
  std::string text;                 // Text (escaped when written) and Raw (written verbatim)
  bool void_element = false;        // Element written without children or end tag

  ExportNode() = default;
  ExportNode(const ExportNode&) = default;
  ExportNode(ExportNode&&) noexcept = default;
  ExportNode& operator=(const ExportNode&) = default;
  ExportNode& operator=(ExportNode&&) noexcept = default;
  // Tears deep trees down without recursion: an exported outline can nest thousands of levels.
  ~ExportNode();

  static ExportNode element(std::string tag);
  // `img`: a start tag only.
  static ExportNode void_element_of(std::string tag);
  static ExportNode raw(std::string markup);
  static ExportNode fragment(std::vector<ExportNode> nodes = {});

  // A plain attribute; replaces the value of an attribute of the same name.
  ExportNode& set_attr(std::string_view name, std::string value);
  // Appends an attribute with its URL flag.
  ExportNode& push_attr(std::string name, std::string value, bool url);
  ExportNode& push_child(ExportNode child);
  ExportNode& append_children(std::vector<ExportNode> nodes);

  friend bool operator==(const ExportNode&, const ExportNode&) = default;
};

ExportNode text_node(std::string text);

// "&", "<" and ">" only; quotes stay as they are.
std::string escape_html_text(std::string_view text);
// Quotes, "&", "<" and ">".
std::string escape_html_attribute(std::string_view text);
// As an attribute, with controls, space and U+007F percent-encoded; non-ASCII stays.
std::string escape_html_url(std::string_view text);

// Appends the node's HTML; no white space is added between nodes. Iterative, for deep trees.
void render_export_node(const ExportNode& node, std::string& out);
std::string render_export_node(const ExportNode& node);
// An element's start tag alone, for a caller that writes its children itself.
void render_export_start_tag(const ExportNode& node, std::string& out);

// "tovel-" and the first 8 characters of the content hash: keeps element ids of one document
// apart from those of another exported note.
std::string export_id_prefix(std::string_view content_hash);

}  // namespace tovel::exports
