// A layout-keeping TOML 1.0 document.
//
// `toml::Document::parse(text)` reads a file into a lossless syntax tree; `render()` gives back the
// exact bytes of an unedited document (comments, blank lines, spacing, quoting, number spellings,
// CRLF, a missing final newline). Edits rewrite only the bytes of the item they touch:
//
//   auto doc = toml::Document::parse(text);            // expected<Document, ParseError>
//   doc->kind({"sync"});                               // Kind::Table, Kind::Missing, Kind::String…
//   doc->get_integer({"version"});                     // optional<int64_t>; `0x2` reads as 2
//   doc->get({"vaults"});                              // optional<Value>, a plain value tree
//   doc->set({"sync", "relay"}, Value("https://…"));   // creates `[sync]` at the end when missing
//   doc->append({"vaults"}, Value(Value::Table{{"id", Value("…")}}));  // a new `[[vaults]]` entry
//   doc->remove({"vaults", 1});                        // removes that entry (its sub-tables too)
//   Document copy = *doc;                              // deep copy for copy-edit-swap
//
// Paths are lists of keys and array indices. Placement of new items: a new root key goes after the
// last root key (before the first header), a new key after its table's last key, a new header table
// at the end of the file (inside an array-of-tables entry: right after that entry's sections), a new
// array element after the last one in the array's own style. New values are written in canonical
// spelling (a table nested deeper than inline form may be goes into header sections). Every edit
// is checked by re-reading the rendered text; an edit that would leave invalid
// TOML (or a wrong shape, such as a key under a scalar) is refused with an `EditError` and changes
// nothing.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/config/toml_value.hpp"

namespace tovel::toml {

class PathSegment {
 public:
  PathSegment(const char* key) : key_(key) {}
  PathSegment(std::string key) : key_(std::move(key)) {}
  PathSegment(std::string_view key) : key_(key) {}
  PathSegment(std::size_t index) : index_(index), is_index_(true) {}
  PathSegment(int index) : index_(static_cast<std::size_t>(index < 0 ? 0 : index)), is_index_(true) {}
  bool is_index() const { return is_index_; }
  const std::string& key() const { return key_; }
  std::size_t index() const { return index_; }
  friend bool operator==(const PathSegment&, const PathSegment&) = default;

 private:
  std::string key_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};
using Path = std::vector<PathSegment>;

// "a.b", "vaults[0].id", with keys quoted where they are not bare.
std::string path_to_string(std::span<const PathSegment> path);

struct ParseError {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based, in characters
  std::string description;
  std::string line_text;  // the offending line, without its line break
  // "TOML parse error at line L, column C: description" followed by the line and a caret.
  std::string message() const;
};

struct EditError {
  std::string description;  // e.g. "`sync` is not a table"
};

class Document {
 public:
  Document();  // empty document
  ~Document();
  Document(const Document& other);  // deep copy
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;

  static std::expected<Document, ParseError> parse(std::string_view text);
  std::string render() const;

  // Reads.
  Kind kind(const Path& path) const;
  bool contains(const Path& path) const { return kind(path) != Kind::Missing; }
  std::optional<Value> get(const Path& path) const;  // the root for an empty path
  std::optional<std::int64_t> get_integer(const Path& path) const;
  std::optional<std::string> get_string(const Path& path) const;
  std::optional<double> get_float(const Path& path) const;
  std::optional<bool> get_bool(const Path& path) const;
  std::vector<std::string> keys(const Path& path) const;  // of a table, in file order; else empty
  std::size_t size(const Path& path) const;               // elements of an array or array of tables

  // Edits. On error nothing changes.
  // Sets a scalar, array or inline-table value, replacing an existing value in place (its key,
  // spacing and comment stay) or adding the key (creating missing tables as headers). Refused on a
  // table or array of tables, or when a parent is not a table.
  std::expected<void, EditError> set(const Path& path, const Value& value);
  // Removes a key, table (with its sub-tables), array element or array-of-tables entry. Returns
  // false when the path does not exist. Comment lines above a removed key or header stay. A table
  // or array of tables left with nothing to spell it (an implicit parent, the last `[[entry]]`)
  // disappears with it.
  std::expected<bool, EditError> remove(const Path& path);
  // Moves a key of a standard table (not one inside an inline table or array) to the end of its
  // table under the name `new_key`, taking its decoration along: the comment lines above it, its
  // spacing and its trailing comment. Refused when `new_key` is taken or the key is a table.
  std::expected<void, EditError> move_to_end(const Path& path, const std::string& new_key);
  // Makes sure a table exists at `path` (a new `[header]` section when missing).
  std::expected<void, EditError> ensure_table(const Path& path);
  // Appends to an array (keeping its style) or, with a table value, to an array of tables (a new
  // `[[header]]` section after the array's last entry). A missing array is created: an array of
  // tables when `value` is a table, else `key = [value]`. Returns the new element's index.
  std::expected<std::size_t, EditError> append(const Path& path, const Value& value);

  struct Impl;  // internal (toml_document.cpp)

 private:
  explicit Document(std::unique_ptr<Impl> impl);
  // set and append with the value in inline form only.
  std::expected<void, EditError> set_in_place(const Path& path, const Value& value);
  std::expected<std::size_t, EditError> append_in_place(const Path& path, const Value& value);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovel::toml
