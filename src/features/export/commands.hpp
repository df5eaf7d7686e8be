#pragma once
// The export's commands and its managed state.

#include "features/export/export_command.hpp"
#include "features/export/registry.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::exports::ExportJobs);

namespace tovel::exports {

// The front end's answer read from `export_fulfil_artifacts`; a text naming what is wrong.
std::expected<ArtifactBatchResponse, std::string> read_artifact_batch_response(const Json& value);
std::expected<ExportOptions, std::string> read_export_options(const Json& value);

// The job argument of `export_note_html`: a text.
struct ExportJobId {
  std::string id;
};

}  // namespace tovel::exports

namespace tovel {

template <>
struct ArgTraits<exports::ArtifactBatchResponse> {
  static constexpr std::string_view type_name = "value";
  static std::expected<exports::ArtifactBatchResponse, std::string> decode(const Json& v) {
    return exports::read_artifact_batch_response(v);
  }
};

template <>
struct ArgTraits<exports::ExportOptions> {
  static constexpr std::string_view type_name = "value";
  static std::expected<exports::ExportOptions, std::string> decode(const Json& v) {
    return exports::read_export_options(v);
  }
};

template <>
struct ArgTraits<exports::ExportJobId> {
  static constexpr std::string_view type_name = "value";
  static std::expected<exports::ExportJobId, std::string> decode(const Json& v) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    return exports::ExportJobId{v.get<std::string>()};
  }
};

void register_export_commands(CommandTable& table);

}  // namespace tovel
