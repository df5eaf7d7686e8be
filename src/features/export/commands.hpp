#pragma once
// The export's commands and its managed state.

#include "features/export/registry.hpp"
#include "kernel/command/command.hpp"

TOVEL_MANAGED_STATE(tovel::exports::ExportJobs);

namespace tovel::exports {

// The front end's answer read from `export_fulfil_artifacts`; a text naming what is wrong.
std::expected<ArtifactBatchResponse, std::string> read_artifact_batch_response(const Json& value);

}  // namespace tovel::exports

namespace tovel {

template <>
struct ArgTraits<exports::ArtifactBatchResponse> {
  static constexpr std::string_view type_name = "value";
  static std::expected<exports::ArtifactBatchResponse, std::string> decode(const Json& v) {
    return exports::read_artifact_batch_response(v);
  }
};

void register_export_commands(CommandTable& table);

}  // namespace tovel
