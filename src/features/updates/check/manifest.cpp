/*
 * Turns a manifest body into a release version, or into the text of the first problem found. Both
 * accepted shapes are reduced to two pointers into the parsed JSON, which then go through the same
 * checks.
 */
#include "features/updates/check/manifest.hpp"

#include "kernel/json/strict_json.hpp"

namespace tovel::updates {

std::expected<ReleaseVersion, std::string> parse_manifest(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return std::unexpected(value.error().message);
  const json::Value* version = nullptr;
  const json::Value* schema = nullptr;
  if (value->is_object()) {
    for (auto it = value->begin(); it != value->end(); ++it) {
      if (it.key() == "version") version = &it.value();
      if (it.key() == "schema") schema = &it.value();
    }
    if (!version) return std::unexpected(json::missing_field("version").message);
    if (!schema) return std::unexpected(json::missing_field("schema").message);
  } else if (value->is_array()) {
    // The array form goes by position, version first, so its length must match exactly.
    if (value->size() != 2) {
      return std::unexpected(json::invalid_length(value->size(), "struct Manifest with 2 elements").message);
    }
    version = &(*value)[0];
    schema = &(*value)[1];
  } else {
    return std::unexpected(json::invalid_type(*value, "struct Manifest").message);
  }
  // The order of the checks decides which message wins: schema 2 with version "0.66" reports the
  // schema, but schema 2 with a version that is not a string reports the version's type.
  auto version_text = json::read_string(*version);
  if (!version_text) return std::unexpected(version_text.error().message);
  auto schema_number = json::read_u64(*schema);
  if (!schema_number) return std::unexpected(schema_number.error().message);
  if (*schema_number != 1) return std::unexpected("schema " + std::to_string(*schema_number) + " is not 1");
  auto parsed = ReleaseVersion::parse(*version_text);
  if (!parsed) return std::unexpected("version " + *version_text + " is not X.Y.Z");
  return *parsed;
}

}  // namespace tovel::updates
