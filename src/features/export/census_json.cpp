/*
 * Builds the JSON values for the manifest and summary forms from the plain census types. Both
 * forms get a cause's fields from cause_fields, whose flag changes only how a transclusion state
 * is spelled. The manifest form nests those fields under the cause's name and spells out origin
 * and locator, while the summary form lays them flat beside "kind" and reduces the block to one
 * label.
 */
#include "features/export/census_json.hpp"

namespace tovel::exports {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Names and targets come from note contents and paths, which may hold malformed bytes, so text is
// passed through to_valid_utf8 before it becomes a JSON string.
json::Value str(std::string_view text) { return json::Value(json::to_valid_utf8(text)); }

// The cause's fields in their fixed order; the state by the name the form uses. Null for a cause
// without fields.
json::Value cause_fields(const DegradationCause& cause, bool manifest) {
  // The generic lambda at the end catches the causes that have no lambda of their own and returns
  // null. A new cause with fields therefore compiles without a lambda here, but its fields would
  // appear in neither form.
  return std::visit(
      Overloaded{
          [](const cause::CapabilityDisabled& c) {
            json::Value v = json::Value::object();
            v["capability"] = serialize_export_capability(c.capability);
            return v;
          },
          [](const cause::RendererFailed& c) {
            json::Value v = json::Value::object();
            v["failure"] = renderer_failure_json(c.failure);
            return v;
          },
          [](const cause::UnknownLanguage& c) {
            json::Value v = json::Value::object();
            v["language"] = str(c.language);
            return v;
          },
          [](const cause::AssetOverBudget& c) {
            json::Value v = json::Value::object();
            // The exact byte count goes out as a number; the rounded MiB figure exists only in the
            // note text.
            v["encoded_bytes"] = c.encoded_bytes;
            return v;
          },
          [](const cause::UnsafeScheme& c) {
            json::Value v = json::Value::object();
            v["scheme"] = str(c.scheme);
            return v;
          },
          [](const cause::CrossNoteLink& c) {
            json::Value v = json::Value::object();
            v["target"] = str(c.target);
            return v;
          },
          [](const cause::NestedTransclusion& c) {
            json::Value v = json::Value::object();
            v["target"] = str(c.target);
            return v;
          },
          [manifest](const cause::TransclusionUnresolved& c) {
            json::Value v = json::Value::object();
            v["target"] = str(c.target);
            // UnresolvedPage becomes "unresolved-page" in the manifest and "unresolved_page" in
            // the summary.
            v["state"] = str(manifest ? transclusion_state_manifest_name(c.state)
                                      : transclusion_state_summary_name(c.state));
            return v;
          },
          [](const auto&) { return json::Value(); },
      },
      cause);
}

// The shape depends on the kind: a bare string "Host", or an object such as {"Transcluded":
// {"rel_path": "a/b.md"}}. A reader has to accept both.
json::Value origin_json(const BlockOrigin& origin) {
  if (origin.is_host()) return json::Value("Host");
  json::Value inner = json::Value::object();
  inner["rel_path"] = str(origin.rel_path);
  json::Value v = json::Value::object();
  v["Transcluded"] = std::move(inner);
  return v;
}

json::Value locator_json(const BlockLocator& locator) {
  json::Value v = json::Value::object();
  if (locator.kind == BlockLocator::Kind::Anchor) {
    v["Anchor"] = str(locator.anchor);
  } else {
    // Created as an array up front, so an empty path is written as an empty list.
    json::Value path = json::Value::array();
    for (const auto index : locator.path) path.push_back(index);
    v["Path"] = std::move(path);
  }
  return v;
}

}  // namespace

// Covers a single set of counts; serialize_census_object calls it for the totals and again for
// each construct.
json::Value serialize_export_census(const ExportCounts& counts) {
  json::Value v = json::Value::object();
  v["blocks_in"] = counts.blocks_in;
  v["rendered"] = counts.rendered;
  v["degraded"] = counts.degraded;
  v["dropped"] = counts.dropped;
  return v;
}

json::Value serialize_export_capability(ExportCapability capability) { return str(capability_id(capability)); }

json::Value renderer_failure_json(const RendererFailure& failure) {
  json::Value v = json::Value::object();
  v["kind"] = str(renderer_failure_kind_name(failure.kind));
  // The "message" member is present for DiagramInvalid only, so readers must treat it as optional.
  if (failure.kind == RendererFailure::Kind::DiagramInvalid) v["message"] = str(failure.message);
  return v;
}

json::Value cause_manifest_json(const DegradationCause& cause) {
  json::Value fields = cause_fields(cause, true);
  // Null marks a cause without fields, written as a bare string such as "asset-missing". Otherwise
  // the name becomes the single key, as in {"asset-over-budget": {"encoded_bytes": 62914560}}.
  if (fields.is_null()) return str(cause_manifest_name(cause));
  json::Value v = json::Value::object();
  v[std::string(cause_manifest_name(cause))] = std::move(fields);
  return v;
}

// Handles one record, which stands for one cause, so a block with two causes appears as two
// objects with the same "block" value.
json::Value serialize_export_degradations(const ExportDegradation& degradation) {
  json::Value block = json::Value::object();
  block["origin"] = origin_json(degradation.origin);
  block["locator"] = locator_json(degradation.locator);
  json::Value v = json::Value::object();
  v["block"] = std::move(block);
  v["construct"] = str(construct_tag_name(degradation.construct));
  v["outcome"] = str(outcome_name(degradation.outcome));
  v["cause"] = cause_manifest_json(degradation.cause);
  return v;
}

json::Value serialize_census_object(const ExportCensus& census) {
  json::Value v = json::Value::object();
  v["totals"] = serialize_export_census(census.totals);
  // A list keeps the tag order that census_export_blocks gives. Constructs that never occurred are
  // left out, so an empty census has zero totals and an empty list.
  json::Value list = json::Value::array();
  for (const auto& [tag, counts] : census_export_blocks(census)) {
    json::Value entry = json::Value::object();
    entry["construct"] = str(construct_tag_name(tag));
    entry["counts"] = serialize_export_census(counts);
    list.push_back(std::move(entry));
  }
  v["by_construct"] = std::move(list);
  return v;
}

json::Value cause_summary_json(const DegradationCause& cause) {
  json::Value v = json::Value::object();
  v["kind"] = str(cause_summary_kind(cause));
  json::Value fields = cause_fields(cause, false);
  if (fields.is_object()) {
    // Fields land next to "kind", as in {"kind": "asset_over_budget", "encoded_bytes": 62914560}.
    // A cause field named "kind" would overwrite the cause's own, which is why a renderer failure,
    // having a "kind" itself, stays nested under "failure".
    for (auto it = fields.begin(); it != fields.end(); ++it) v[it.key()] = it.value();
  }
  return v;
}

json::Value summary_degradation_json(const ExportDegradation& degradation) {
  json::Value v = json::Value::object();
  // Origin and locator are merged into one string here, unlike the separate members of the
  // manifest form.
  v["block"] = str(block_label(degradation.origin, degradation.locator));
  v["construct"] = str(construct_tag_name(degradation.construct));
  v["outcome"] = str(outcome_name(degradation.outcome));
  v["cause_spec"] = cause_summary_json(degradation.cause);
  return v;
}

json::Value export_result_json(const ExportResultSummary& summary) {
  json::Value v = json::Value::object();
  v["dest"] = str(summary.dest);
  v["bytes_written"] = summary.bytes_written;
  v["host"] = serialize_export_census(summary.host);
  v["transcluded"] = serialize_export_census(summary.transcluded);
  json::Value list = json::Value::array();
  for (const auto& degradation : summary.degradations) list.push_back(summary_degradation_json(degradation));
  v["degradations"] = std::move(list);
  return v;
}

}  // namespace tovel::exports
