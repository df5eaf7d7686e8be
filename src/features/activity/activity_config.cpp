#include "features/activity/activity_config.hpp"

#include <string>

namespace tovel {

namespace {

std::string toml_type_name(const toml::Value& value) {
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

}  // namespace

Result<ActivityConfig> read_activity_config(AppState& state) {
  auto section = state.snapshot("activity");
  if (!section) return std::unexpected(std::move(section.error()));
  ActivityConfig config;
  if (!*section) return config;
  const toml::Value& table = **section;
  if (table.as_table() == nullptr) {
    return std::unexpected(
        AppError::config("invalid type for `activity`: expected a table, found " + toml_type_name(table)));
  }
  if (const toml::Value* strip = table.find("strip")) {
    const bool* flag = strip->as_bool();
    if (flag == nullptr) {
      return std::unexpected(
          AppError::config("invalid type for `activity.strip`: expected a boolean, found " + toml_type_name(*strip)));
    }
    config.strip = *flag;
  }
  return config;
}

Result<void> write_activity_config(AppState& state, const ActivityConfig& config) {
  return state.write_config([&](toml::Document& document) -> Result<void> {
    const toml::Kind kind = document.kind({"activity"});
    if (kind != toml::Kind::Missing && !toml::is_table(kind)) {
      return std::unexpected(AppError::config("`activity` is not a table"));
    }
    if (auto set = document.set({"activity", "strip"}, toml::Value(config.strip)); !set) {
      return std::unexpected(config_edit_error(set.error()));
    }
    return {};
  });
}

}  // namespace tovel
