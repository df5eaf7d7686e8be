// The one way every preference section of "config.toml" is read and written.
//
// Reading: the section's value is taken from the text of the held document (the configuration lock is
// held only while the text is rendered) and seen through a `SectionView`, whatever form the file uses:
// a `[section]` table, an inline table, or an array of values in the section's field order. Each field
// is then read strictly (a malformed value fails the whole read) or leniently (read as if absent).
//
// Writing: a setter is one `commit_config_edit`: the edit works on a copy of the whole document, finds
// the section's table in it (created at the end when absent, refused when the key holds anything but a
// table) and assigns keys; the copy replaces the held document only after the file holds its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/error/error.hpp"

namespace tovel::settings {

// A section's root key and its field names in field order (the order of the array form).
struct SectionShape {
  std::string_view key;
  std::span<const std::string_view> fields;
};

// One section as the file holds it, its fields found by name.
class SectionView {
 public:
  SectionView(std::string_view key, std::vector<std::pair<std::string, toml::Value>> fields);

  std::string_view key() const { return key_; }
  // The raw value of a field, or null when the file does not hold it.
  const toml::Value* find(std::string_view field) const;

  // Strict reads: a missing field gives the fallback; a value of another kind is a Config error
  // naming the field.
  Result<bool> boolean(std::string_view field, bool fallback) const;
  Result<std::int64_t> integer(std::string_view field, std::int64_t fallback) const;
  // The index of the value among `names` (exact, case-sensitive).
  Result<std::size_t> choice(std::string_view field, std::span<const std::string_view> names,
                             std::size_t fallback) const;
  // A list of strings; empty when missing.
  Result<std::vector<std::string>> string_list(std::string_view field) const;
  // A string, none when missing.
  Result<std::optional<std::string>> optional_string(std::string_view field) const;
  // An integer of at least 0, none when missing; a negative one is a Config error.
  Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view field) const;

  // Lenient reads: anything malformed reads as absent.
  std::optional<bool> lenient_boolean(std::string_view field) const;
  std::optional<std::int64_t> lenient_integer(std::string_view field) const;
  std::optional<std::size_t> lenient_choice(std::string_view field, std::span<const std::string_view> names) const;

  // "`editor.formatting_bar`"-style name of a field, for messages.
  std::string field_path(std::string_view field) const;

 private:
  std::string key_;
  std::vector<std::pair<std::string, toml::Value>> fields_;
};

// "string", "integer", "array", … for messages.
std::string_view value_type_name(const toml::Value& value);

// Builds the view from the value under the section key (nothing when the key is absent). A section
// that is neither a table nor an array, or an array longer than the field list, is a Config error.
Result<SectionView> section_view(const SectionShape& shape, const std::optional<toml::Value>& value);

// The common read of a section from the held document.
Result<SectionView> read_config_section(AppState& state, const SectionShape& shape);

// A section's table inside a working copy of the document.
class SectionTable {
 public:
  SectionTable(toml::Document& document, std::string_view key) : document_(&document), key_(key) {}

  std::string_view key() const { return key_; }
  // The current value of a key of the table, if any.
  std::optional<toml::Value> get(std::string_view field) const;
  // Assigns a key: an existing key keeps its place, a new one is appended to the table.
  Result<void> set(std::string_view field, const toml::Value& value);
  // Removes a key when the table holds it; the rest of the file keeps its layout.
  Result<void> remove(std::string_view field);

 private:
  toml::Document* document_;
  std::string key_;
};

// The section's table in a working copy: missing (it is created on the first assignment) or a table
// written with table syntax; anything else (inline table, array, plain value) fails with the Config
// error "`key` is not a table".
Result<SectionTable> section_table(toml::Document& copy, std::string_view key);

// What an edit decided: write the copy, or leave file and held document untouched.
enum class EditOutcome { Changed, Unchanged };

using DocumentEdit = std::function<Result<EditOutcome>(toml::Document&)>;
using SectionEdit = std::function<Result<EditOutcome>(SectionTable&)>;

// Applies `edit` to a copy of the held document and commits it under one hold of the configuration
// lock. On any failure nothing is written and the held document stays as it was.
Result<void> commit_document_edit(AppState& state, const DocumentEdit& edit,
                                  std::source_location caller = std::source_location::current());

// The same for an edit of one section's table.
Result<void> commit_config_edit(AppState& state, std::string_view key, const SectionEdit& edit,
                                std::source_location caller = std::source_location::current());

// Commits one key of one section.
Result<void> commit_config_value(AppState& state, std::string_view key, std::string_view field, toml::Value value,
                                 std::source_location caller = std::source_location::current());

}  // namespace tovel::settings
