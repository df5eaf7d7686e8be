/*
 * Exposes the HTML note export to the front end as a set of commands and decodes the JSON they
 * receive. The two public readers are reached through the ArgTraits specialisations in
 * commands.hpp; they stop at the first problem and answer with a text naming it, so a command body
 * gets complete values. While export_note_html waits for renderings, the front end delivers them
 * through export_fulfil_artifacts. That command and the cancel both go through fulfil_registry(),
 * which is how they reach a waiting export. ExportJobs ties preflight, export, cancel and opening
 * together.
 */
#include "features/export/commands.hpp"

#include "features/export/preflight.hpp"
#include "features/vaults/registry.hpp"
#include "features/vaults/services.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::exports {
namespace {

using Read = std::expected<std::string, std::string>;

// A member that is absent and one that is null give the same "missing field" text; a member of
// another type is reported with the type found. An empty string is accepted.
Read text_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("`" + std::string(key) + "`: " + detail::invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::expected<RendererFailure, std::string> read_renderer_failure(const Json& v) {
  if (!v.is_object()) return std::unexpected("`detail_spec`: " + detail::invalid_type(v, "a map"));
  auto kind = text_member(v, "kind");
  if (!kind) return std::unexpected(kind.error());
  // Looks the name up by trying each enumerator from 0 to TranscoderDisagreed. The enumerators
  // must stay contiguous with that one last: a kind added after it would be answered as unknown.
  for (std::uint8_t k = 0; k <= static_cast<std::uint8_t>(RendererFailure::Kind::TranscoderDisagreed); ++k) {
    const auto candidate = static_cast<RendererFailure::Kind>(k);
    if (renderer_failure_kind_name(candidate) != *kind) continue;
    RendererFailure failure{candidate, {}};
    // DiagramInvalid alone carries a message, and there it is required. For the other kinds a
    // message in the input is ignored.
    if (candidate == RendererFailure::Kind::DiagramInvalid) {
      auto message = text_member(v, "message");
      if (!message) return std::unexpected(message.error());
      failure.message = std::move(*message);
    }
    return failure;
  }
  return std::unexpected("unknown renderer failure `" + *kind + "`");
}

// The "outcome" member decides which others are read: "degraded" needs "failure", "rendered" needs
// "artifact" and the markup that belongs to it. Members of the other form are ignored.
std::expected<ArtifactAnswer, std::string> read_outcome(const Json& v) {
  if (!v.is_object()) return std::unexpected("`outcome`: " + detail::invalid_type(v, "a map"));
  auto outcome = text_member(v, "outcome");
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == "degraded") {
    auto failure_name = text_member(v, "failure");
    if (!failure_name) return std::unexpected(failure_name.error());
    const auto failure = artifact_failure_from_name(*failure_name);
    if (!failure) return std::unexpected("unknown failure `" + *failure_name + "`");
    std::optional<RendererFailure> detail;
    // The detail is optional, and null counts as absent. Once present it must be valid, otherwise
    // the whole outcome is refused even though "failure" was readable.
    if (const auto it = v.find("detail_spec"); it != v.end() && !it->is_null()) {
      auto read = read_renderer_failure(*it);
      if (!read) return std::unexpected(read.error());
      detail = std::move(*read);
    }
    return ArtifactAnswer::degraded(*failure, std::move(detail));
  }
  if (*outcome != "rendered") return std::unexpected("unknown outcome `" + *outcome + "`");
  auto artifact = text_member(v, "artifact");
  if (!artifact) return std::unexpected(artifact.error());
  // Both kinds arrive in the same "html" member, so the artifact name is the only thing that tells
  // them apart.
  if (*artifact == "highlight" || *artifact == "math") {
    auto html = text_member(v, "html");
    if (!html) return std::unexpected(html.error());
    return ArtifactAnswer::of(*artifact == "math" ? RenderedArtifact::math(std::move(*html))
                                                  : RenderedArtifact::highlight(std::move(*html)));
  }
  if (*artifact == "diagram") {
    auto light = text_member(v, "light_svg");
    if (!light) return std::unexpected(light.error());
    auto dark = text_member(v, "dark_svg");
    if (!dark) return std::unexpected(dark.error());
    return ArtifactAnswer::of(RenderedArtifact::diagram(std::move(*light), std::move(*dark)));
  }
  return std::unexpected("unknown artifact `" + *artifact + "`");
}

// Needs the registry as well as the jobs, since the export may be waiting there for its
// renderings. Answers null, so the caller learns nothing about whether the job was still running.
Json cancel(std::string operation_id, ExportJobs& jobs) {
  cancel_export(jobs, fulfil_registry(), operation_id);
  return nullptr;
}

Json fulfil(ArtifactBatchResponse response) {
  fulfil_artifacts(fulfil_registry(), response);
  return nullptr;
}

// The reply arrives as JSON text and is parsed again, so that the command answers with a value and
// not with a string holding JSON.
Result<Json> preflight(std::string vault_id, std::string rel_path, ExportJobs& jobs, AppHandle& app) {
  auto reply = export_preflight_blocking(app, jobs, jobs.random(), vault_id, rel_path);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return Json::parse(*reply);
}

Result<Json> export_note_html(std::string /*vault_id: the job names its vault*/, ExportJobId job, std::string dest,
                              ExportOptions options, ExportJobs& jobs, AppHandle& app) {
  auto reply = run_export_note_html(app, jobs, job.id, dest, options);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return Json::parse(*reply);
}

// Where an export goes unless the user says otherwise: the documents folder, outside every vault,
// so an export is not indexed and synced as part of the notes.
Json default_folder(AppHandle& app) {
  // The services state may be absent; the environment of the process then decides the folder. Null
  // tells the front end that no documents folder is known.
  auto services = app.states().get<vaults::VaultServices>();
  auto folder = vaults::user_documents_folder(services ? services->env : Env::process());
  if (!folder) return nullptr;
  // A native path need not be valid UTF-8, which a JSON string must be, hence the lossy
  // conversion.
  return utf8_lossy(folder->native());
}

// Opens a written export with the desktop's program for it, or shows it in the file manager.
Result<void> open_written(std::string dest, bool in_folder, ExportJobs& jobs, AppHandle& app) {
  auto path = parse_destination(dest);
  if (!path) return std::unexpected(std::move(path.error()));
  // The path comes from the front end, so it is checked against the exports written before
  // anything is opened. Without this the command would open any file it was given. The comparison
  // uses the parsed path, the message the text as received.
  if (!jobs.wrote(*path)) return std::unexpected(AppError::invalid_path(dest + " is not a file an export wrote"));
  auto services = app.states().get<vaults::VaultServices>();
  if (!services || !services->desktop) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "no desktop opener is available")));
  return in_folder ? services->desktop->reveal_in_file_manager(*path) : services->desktop->open_with_default_app(*path);
}

// An empty array is a valid, empty list, but the member itself is required. Unlike in text_member,
// null is reported as a wrong type and not as missing. One item that is not a string refuses the
// list.
std::expected<std::vector<std::string>, std::string> text_list(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_array()) return std::unexpected("`" + std::string(key) + "`: " + detail::invalid_type(*it, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected("`" + std::string(key) + "`: " + detail::invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// All three lists are required, even when empty. Unknown ids are errors and not skipped, so a
// misspelt capability can't quietly change the export.
std::expected<ExportOptions, std::string> read_export_options(const Json& v) {
  if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "export options"));
  auto capabilities = text_list(v, "capabilities");
  if (!capabilities) return std::unexpected(capabilities.error());
  auto options = text_list(v, "options");
  if (!options) return std::unexpected(options.error());
  auto included = text_list(v, "included_assets");
  if (!included) return std::unexpected(included.error());
  ExportOptions out;
  for (const auto& id : *capabilities) {
    const auto c = capability_from_id(id);
    if (!c) return std::unexpected("unknown capability `" + id + "`");
    // Flags are only ever switched on here: an id that is left out keeps the default of
    // ExportOptions, and a repeated id changes nothing.
    out.capabilities[static_cast<std::size_t>(*c)] = true;
  }
  for (const auto& id : *options) {
    if (id != "export-fully-expanded") return std::unexpected("unknown option `" + id + "`");
    out.fully_expanded = true;
  }
  out.included_assets.insert(included->begin(), included->end());
  return out;
}

// All or nothing: one bad result refuses the whole batch, including the results already read
// before it.
std::expected<ArtifactBatchResponse, std::string> read_artifact_batch_response(const Json& v) {
  if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "an artifact batch response"));
  ArtifactBatchResponse out;
  auto job = text_member(v, "job");
  if (!job) return std::unexpected(job.error());
  out.job = std::move(*job);
  const auto results = v.find("results");
  if (results == v.end() || results->is_null()) return std::unexpected("missing field `results`");
  if (!results->is_array()) return std::unexpected("`results`: " + detail::invalid_type(*results, "a sequence"));
  for (const auto& r : *results) {
    if (!r.is_object()) return std::unexpected("`results`: " + detail::invalid_type(r, "a map"));
    const auto id = r.find("id");
    // ArtifactId has 32 bits, so the range check is what makes the narrowing cast below lossless.
    // 7 passes; -1, 4294967296 and 7.0 are refused, the last because it is stored as a
    // floating-point number.
    if (id == r.end() || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0) ||
        id->get<std::uint64_t>() > 0xFFFF'FFFFu) {
      return std::unexpected(std::string("`id`: expected a number from 0 to 4294967295"));
    }
    const auto outcome = r.find("outcome");
    if (outcome == r.end()) return std::unexpected(std::string("missing field `outcome`"));
    auto answer = read_outcome(*outcome);
    if (!answer) return std::unexpected(answer.error());
    out.results.push_back(ArtifactResult{static_cast<ArtifactId>(id->get<std::uint64_t>()), std::move(*answer)});
  }
  // Absent or null means the batch brings no KaTeX styles. If the object is there, both "css" and
  // "faces" are required.
  if (const auto k = v.find("katex"); k != v.end() && !k->is_null()) {
    if (!k->is_object()) return std::unexpected("`katex`: " + detail::invalid_type(*k, "a map"));
    auto css = text_member(*k, "css");
    if (!css) return std::unexpected(css.error());
    auto faces = text_member(*k, "faces");
    if (!faces) return std::unexpected(faces.error());
    // The document writer puts this value into the data-katex-faces attribute, so only the two
    // known words are let through.
    if (*faces != "used" && *faces != "full-fallback") return std::unexpected("unknown faces `" + *faces + "`");
    out.katex = KatexAssets{std::move(*css), std::move(*faces)};
  }
  return out;
}

}  // namespace tovel::exports

namespace tovel {

// The names are matched to the parameters of the function by position, so both lists must change
// together; that is why export_note_html keeps a vault parameter it doesn't use.
void register_export_commands(CommandTable& table) {
  table.add("export_preflight", CommandRun::SpawnedBlocking, {"vaultId", "relPath", "jobs", "app"},
            &exports::preflight);
  // Neither waits: an answer is filed and a cancel flags the job, both under short locks.
  // The whole export runs on the blocking pool, its wait for the renderings included.
  table.add("export_note_html", CommandRun::SpawnedBlocking, {"vaultId", "job", "dest", "options", "jobs", "app"},
            &exports::export_note_html);
  table.add("export_fulfil_artifacts", CommandRun::InPlace, {"response"}, &exports::fulfil);
  table.add("export_cancel", CommandRun::InPlace, {"operationId", "jobs"}, &exports::cancel);
  table.add("export_default_folder", CommandRun::InPlace, {"app"}, &exports::default_folder);
  table.add("export_open_written", CommandRun::SpawnedBlocking, {"dest", "inFolder", "jobs", "app"},
            &exports::open_written);
}

}  // namespace tovel
