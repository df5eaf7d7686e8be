// The lossless syntax tree behind toml::Document (internal to the kernel's TOML code).
//
// Every byte of the source lives in exactly one string of the tree, so rendering the tree
// concatenates them back in order. Offsets point into the parsed text and are used only for the
// error positions of the validation that follows the parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/config/toml_value.hpp"

namespace tovel::toml::syntax {

struct ArrayItem;
struct InlineEntry;

enum class ValueKind { Scalar, Array, InlineTable };

struct ValueNode {
  ValueKind kind = ValueKind::Scalar;
  Kind scalar_kind = Kind::String;  // for scalars: String, Integer, Float, Boolean, *Date*, *Time
  std::string raw;                  // scalars: the exact source spelling
  Value scalar;                     // scalars: the decoded value
  std::vector<ArrayItem> items;     // arrays
  std::vector<InlineEntry> entries; // inline tables
  std::string trailing;             // arrays and inline tables: text before the closing bracket
  bool trailing_comma = false;      // arrays: a comma after the last item
  std::size_t offset = 0;
};

struct ArrayItem {
  std::string prefix;  // whitespace, newlines and comments before the value
  ValueNode value;
  std::string suffix;  // whitespace, newlines and comments before the following comma or bracket
};

struct Key {
  std::string raw;                // from the first character of the key to the end of its last part
  std::vector<std::string> parts; // decoded
  std::size_t offset = 0;
};

struct InlineEntry {
  std::string prefix;  // whitespace after `{` or `,`
  Key key;
  std::string before_eq;
  std::string after_eq;
  ValueNode value;
  std::string suffix;  // whitespace before `,` or `}`
};

struct Entry {
  std::string prefix;  // blank lines, comment lines and the indentation before the key
  Key key;
  std::string before_eq;
  std::string after_eq;
  ValueNode value;
  std::string suffix;  // spaces, comment and the line break (empty at the end of a file without one)
};

struct Section {
  bool is_root = false;
  bool array_of_tables = false;
  std::string prefix;  // text before the header
  std::string header;  // "[a.b]" or "[[a]]" exactly as written
  Key key;             // the header's key (raw covers only the key inside the brackets)
  std::string suffix;  // after the header: spaces, comment, line break
  std::vector<Entry> entries;
  std::size_t offset = 0;
};

struct Tree {
  std::vector<Section> sections;  // sections[0] is the root (no header)
  std::string bom;                // a UTF-8 byte order mark that opened the file
  std::string trailing;           // text after the last item
  std::string newline = "\n";     // the file's line break style, for new lines
};

// Thrown inside the parser only; Document::parse turns it into a ParseError.
struct SyntaxFailure {
  std::size_t offset;
  std::string description;
};

Tree parse_tree(std::string_view text);  // throws SyntaxFailure
void render_value(const ValueNode& value, std::string& out);
void render_tree(const Tree& tree, std::string& out);
ValueNode make_value_node(const Value& value);  // canonical spelling

}  // namespace tovel::toml::syntax
