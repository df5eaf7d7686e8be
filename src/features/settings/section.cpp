/*
 * Reads and writes config sections through two separate paths. A read takes a snapshot of one root
 * value, turns its table or array form into name and value pairs, and lets typed accessors
 * interpret them on demand. A write nests three layers: a single-value commit becomes a section
 * edit, which becomes a document edit, which the store runs on a working copy. An error returned
 * from an inner layer passes outward and stops the commit.
 */
#include "features/settings/section.hpp"

#include <fmt/format.h>

namespace tovel::settings {

namespace {

// Lists the accepted names for an error message: "document" and "outliner" become "`document`,
// `outliner`".
std::string names_text(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string_view value_type_name(const toml::Value& value) {
  switch (value.type()) {
    case toml::Value::Type::String: return "string";
    case toml::Value::Type::Integer: return "integer";
    case toml::Value::Type::Float: return "float";
    case toml::Value::Type::Boolean: return "boolean";
    case toml::Value::Type::DateTime: return "datetime";
    case toml::Value::Type::Array: return "array";
    case toml::Value::Type::Table: return "table";
  }
  return "value";
}

SectionView::SectionView(std::string_view key, std::vector<std::pair<std::string, toml::Value>> fields)
    : key_(key), fields_(std::move(fields)) {}

// The pointer refers to an element of `fields_`, so it must not outlive the view. The first entry
// with the name wins.
const toml::Value* SectionView::find(std::string_view field) const {
  for (const auto& [name, value] : fields_)
    if (name == field) return &value;
  return nullptr;
}

std::string SectionView::field_path(std::string_view field) const { return fmt::format("`{}.{}`", key_, field); }

// Only absence selects the fallback. With the key `editor` and the field `formatting_bar`, a
// string value gives "invalid type for `editor.formatting_bar`: expected a boolean, found string",
// even if the fallback is true.
Result<bool> SectionView::boolean(std::string_view field, bool fallback) const {
  const toml::Value* value = find(field);
  if (!value) return fallback;
  if (const bool* b = value->as_bool()) return *b;
  return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected a boolean, found {}",
                                                      field_path(field), value_type_name(*value))));
}

// The number is returned without a range check, so a caller with limits has to apply them itself.
Result<std::int64_t> SectionView::integer(std::string_view field, std::int64_t fallback) const {
  const toml::Value* value = find(field);
  if (!value) return fallback;
  if (const std::int64_t* i = value->as_integer()) return *i;
  return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected an integer, found {}",
                                                      field_path(field), value_type_name(*value))));
}

// The fallback is returned as given, without comparing it to the number of names. A caller that
// uses the result as an index must therefore pass a fallback that is in range.
Result<std::size_t> SectionView::choice(std::string_view field, std::span<const std::string_view> names,
                                        std::size_t fallback) const {
  const toml::Value* value = find(field);
  if (!value) return fallback;
  const std::string* text = value->as_string();
  if (!text) {
    return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected one of {}, found {}",
                                                        field_path(field), names_text(names),
                                                        value_type_name(*value))));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (*text == names[i]) return i;
  // A string that matches no name gets its own message, which quotes the text found; the check
  // above reports only the kind of a value that is not a string.
  return std::unexpected(AppError::config(fmt::format("invalid value for {}: unknown variant `{}`, expected one of {}",
                                                      field_path(field), *text, names_text(names))));
}

Result<std::vector<std::string>> SectionView::string_list(std::string_view field) const {
  std::vector<std::string> out;
  const toml::Value* value = find(field);
  if (!value) return out;
  const toml::Value::Array* items = value->as_array();
  if (!items) {
    return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected a list of strings, found {}",
                                                        field_path(field), value_type_name(*value))));
  }
  // The first element that is not a string fails the whole list, and the strings gathered so far
  // are dropped. The message gives the zero-based position, so a bad second element is reported as
  // `[1]`.
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string* text = (*items)[i].as_string();
    if (!text) {
      return std::unexpected(AppError::config(fmt::format("invalid type for `{}.{}[{}]`: expected a string, found {}",
                                                          key_, field, i, value_type_name((*items)[i]))));
    }
    out.push_back(*text);
  }
  return out;
}

Result<std::optional<std::string>> SectionView::optional_string(std::string_view field) const {
  const toml::Value* value = find(field);
  if (!value) return std::nullopt;
  if (const std::string* text = value->as_string()) return *text;
  return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected a string, found {}",
                                                      field_path(field), value_type_name(*value))));
}

Result<std::optional<std::uint64_t>> SectionView::optional_unsigned(std::string_view field) const {
  const toml::Value* value = find(field);
  if (!value) return std::nullopt;
  const std::int64_t* number = value->as_integer();
  if (!number) {
    return std::unexpected(AppError::config(fmt::format("invalid type for {}: expected a non-negative integer, found {}",
                                                        field_path(field), value_type_name(*value))));
  }
  // The sign is tested before the cast because the conversion to unsigned wraps: -1 would come out
  // as 18446744073709551615.
  if (*number < 0) {
    return std::unexpected(AppError::config(
        fmt::format("invalid value for {}: {}, expected a non-negative integer", field_path(field), *number)));
  }
  return static_cast<std::uint64_t>(*number);
}

// Missing and malformed look the same in the result. A caller that must tell them apart calls
// `find` first, as `modules_config_or_default` does.
std::optional<bool> SectionView::lenient_boolean(std::string_view field) const {
  const toml::Value* value = find(field);
  if (!value || !value->as_bool()) return std::nullopt;
  return *value->as_bool();
}

std::optional<std::int64_t> SectionView::lenient_integer(std::string_view field) const {
  const toml::Value* value = find(field);
  if (!value || !value->as_integer()) return std::nullopt;
  return *value->as_integer();
}

// A name with the wrong spelling or case gives nothing, just like a missing field, so the caller
// supplies the default and no message is produced.
std::optional<std::size_t> SectionView::lenient_choice(std::string_view field,
                                                       std::span<const std::string_view> names) const {
  const toml::Value* value = find(field);
  if (!value || !value->as_string()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (*value->as_string() == names[i]) return i;
  return std::nullopt;
}

Result<SectionView> section_view(const SectionShape& shape, const std::optional<toml::Value>& value) {
  std::vector<std::pair<std::string, toml::Value>> fields;
  // An absent section is not an error: the view is empty, and each strict read with a fallback
  // then returns it.
  if (!value) return SectionView(shape.key, std::move(fields));
  if (const toml::Value::Table* table = value->as_table()) {
    // Keys the section does not know are ignored.
    for (const auto& [name, member] : *table) {
      for (std::string_view known : shape.fields) {
        if (name == known) {
          fields.emplace_back(name, member);
          break;
        }
      }
    }
    return SectionView(shape.key, std::move(fields));
  }
  // Array values get their names by position. With three fields, `[false, true]` fills the first
  // two and leaves the third absent, to be handled like a missing key; four values are refused.
  if (const toml::Value::Array* items = value->as_array()) {
    // This limit also keeps `shape.fields[i]` in range in the loop below.
    if (items->size() > shape.fields.size()) {
      return std::unexpected(AppError::config(fmt::format("invalid length for `{}`: {} values, expected at most {}",
                                                          shape.key, items->size(), shape.fields.size())));
    }
    for (std::size_t i = 0; i < items->size(); ++i) fields.emplace_back(std::string(shape.fields[i]), (*items)[i]);
    return SectionView(shape.key, std::move(fields));
  }
  return std::unexpected(AppError::config(
      fmt::format("invalid type for `{}`: expected a table, found {}", shape.key, value_type_name(*value))));
}

// Two levels are unwrapped here: the outer result fails when no snapshot could be taken, while the
// optional inside it is empty when the key is absent and is passed on as it is.
Result<SectionView> read_config_section(AppState& state, const SectionShape& shape) {
  auto value = state.snapshot(shape.key);
  if (!value) return std::unexpected(std::move(value.error()));
  return section_view(shape, *value);
}

std::optional<toml::Value> SectionTable::get(std::string_view field) const {
  return document_->get({key_, std::string(field)});
}

// The document reports its own kind of error, which is converted so that an edit can return it
// directly as its failure. `remove` does the same.
Result<void> SectionTable::set(std::string_view field, const toml::Value& value) {
  if (auto r = document_->set({key_, std::string(field)}, value); !r) {
    return std::unexpected(config_edit_error(r.error()));
  }
  return {};
}

Result<void> SectionTable::remove(std::string_view field) {
  if (auto r = document_->remove({key_, std::string(field)}); !r) {
    return std::unexpected(config_edit_error(r.error()));
  }
  return {};
}

// Accepts fewer forms than `section_view`: a section written as an array can be read, but an edit
// of it stops here with an error until the file uses table syntax.
Result<SectionTable> section_table(toml::Document& copy, std::string_view key) {
  switch (copy.kind({std::string(key)})) {
    case toml::Kind::Missing:
    case toml::Kind::Table:
    case toml::Kind::ImplicitTable:
    case toml::Kind::DottedTable:
      return SectionTable(copy, key);
    default:
      return std::unexpected(AppError::config(fmt::format("`{}` is not a table", key)));
  }
}

Result<void> commit_document_edit(AppState& state, const DocumentEdit& edit, std::source_location caller) {
  // The store writes whenever the edit succeeds; an edit that changes nothing stops it with a marker
  // error that is turned back into success here.
  bool unchanged = false;
  // `unchanged` is captured by reference because the store passes back only success or an error,
  // which leaves no other way to report that the edit chose not to write.
  auto written = state.write_config(
      [&](toml::Document& copy) -> Result<void> {
        auto outcome = edit(copy);
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        if (*outcome == EditOutcome::Unchanged) {
          unchanged = true;
          return std::unexpected(AppError::config("nothing to change"));
        }
        return {};
      },
      caller);
  // This test has to come before `written` is returned, since `written` then holds the marker
  // error. The flag decides, not the message, so a real failure is still reported.
  if (unchanged) return {};
  return written;
}

Result<void> commit_config_edit(AppState& state, std::string_view key, const SectionEdit& edit,
                                std::source_location caller) {
  // The section's table is looked up inside the callback because the working copy exists only
  // there. The `SectionTable` is a local that points into that copy, so an edit must not keep it
  // after returning.
  return commit_document_edit(
      state,
      [&](toml::Document& copy) -> Result<EditOutcome> {
        auto table = section_table(copy, key);
        if (!table) return std::unexpected(std::move(table.error()));
        return edit(*table);
      },
      caller);
}

// `caller` is passed on explicitly at each layer. Left to its default argument, the inner call
// would record a place in this file instead of the setter that asked for the write.
Result<void> commit_config_value(AppState& state, std::string_view key, std::string_view field, toml::Value value,
                                 std::source_location caller) {
  return commit_config_edit(
      state, key,
      [&](SectionTable& table) -> Result<EditOutcome> {
        if (auto r = table.set(field, value); !r) return std::unexpected(std::move(r.error()));
        // The old value is not compared, so storing the value a key already has still counts as a
        // change and is committed.
        return EditOutcome::Changed;
      },
      caller);
}

}  // namespace tovel::settings
