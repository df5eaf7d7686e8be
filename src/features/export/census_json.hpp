#pragma once
// The two JSON forms of the census and its records: the manifest form written
// into the exported document, and the compact summary form of the export
// command's result. Members are written in their fixed order.

#include "features/export/census.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::exports {

// {"blocks_in", "rendered", "degraded", "dropped"}.
json::Value serialize_export_census(const ExportCounts& counts);
// The capability's id as a JSON string.
json::Value serialize_export_capability(ExportCapability capability);

// Manifest form.
json::Value renderer_failure_json(const RendererFailure& failure);
json::Value cause_manifest_json(const DegradationCause& cause);
json::Value serialize_export_degradations(const ExportDegradation& degradation);
json::Value serialize_census_object(const ExportCensus& census);

// Summary form.
json::Value cause_summary_json(const DegradationCause& cause);
json::Value summary_degradation_json(const ExportDegradation& degradation);
json::Value export_result_json(const ExportResultSummary& summary);

}  // namespace tovel::exports
