/*
 * Turns one prepared job into written output on the calling thread. The snapshot becomes blocks,
 * rendering requests and companion files while the registry holds its lock; the requests then go
 * out as a single event, and the thread blocks until the answers arrive or the wait runs out. The
 * document is built from blocks and answers, measured against the size limit and written together
 * with its companions. Cancellation is polled between these stages until the job is marked
 * finished. Whatever the staged part returns, one closing block settles the activity and drops the
 * job.
 */
#include "features/export/export_command.hpp"

#include <algorithm>

#include "features/activity/activity.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/export/census_json.hpp"
#include "features/export/collect.hpp"
#include "features/export/document.hpp"
#include "features/export/output.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::exports {
namespace {

std::string_view work_kind(ArtifactRequest::Kind kind) {
  switch (kind) {
    case ArtifactRequest::Kind::CodeHighlight: return "code-highlight";
    case ArtifactRequest::Kind::Mermaid: return "mermaid";
    case ArtifactRequest::Kind::BlockMath: return "block-math";
    case ArtifactRequest::Kind::InlineMath: return "inline-math";
  }
  // Reached only by a value outside the enum, since the switch names each enumerator.
  return "code-highlight";
}

// Code and diagrams travel under "source", maths under "tex", and only code carries a "language".
// Text taken from the note passes through to_valid_utf8 first; ids and the job name go in as they
// are.
Json artifact_batch_json(const std::string& job, const std::vector<ArtifactRequest>& requests) {
  Json list = Json::array();
  for (const auto& r : requests) {
    Json work = Json::object();
    work["kind"] = std::string(work_kind(r.kind));
    if (r.kind == ArtifactRequest::Kind::CodeHighlight || r.kind == ArtifactRequest::Kind::Mermaid) {
      work["source"] = json::to_valid_utf8(r.source);
    } else {
      work["tex"] = json::to_valid_utf8(r.source);
    }
    if (r.kind == ArtifactRequest::Kind::CodeHighlight) work["language"] = json::to_valid_utf8(r.language);
    Json item = Json::object();
    item["id"] = r.id;
    item["work"] = std::move(work);
    list.push_back(std::move(item));
  }
  Json batch = Json::object();
  batch["job"] = job;
  batch["deadline_ms"] = kArtifactDeadlineMs;
  batch["requests"] = std::move(list);
  return batch;
}

// Handed out of the lock by value. model.blocks is still null here, because the address of blocks
// changes when the struct is moved.
struct Collected {
  std::vector<ExportBlock> blocks;
  std::vector<ArtifactRequest> requests;
  std::vector<CompanionFile> companions;
  ExportModel model;
};

// Under the job registry's lock: the snapshot becomes blocks, requests and companions.
Result<Collected> collect_job(ExportJobs& jobs, const std::string& job, const ExportOptions& options) {
  return jobs.with_snapshot(job, [&](ExportSnapshot& snapshot) {
    Collected out;
    // Without the capability, or when everything is to be expanded, the set below stays empty and
    // no block counts as collapsed.
    const bool keep_folds = options.capabilities[static_cast<std::size_t>(ExportCapability::FoldState)] &&
                            !options.fully_expanded;
    std::set<std::size_t> collapsed;
    if (keep_folds) collapsed = collapsed_block_indices(snapshot.blocks, snapshot.collapsed_keys);
    CollectOptions collect_options;
    collect_options.capabilities = options.capabilities;
    collect_options.included_assets = options.included_assets;
    CollectContext ctx(snapshot, collect_options, footnote_labels_of(snapshot.text), std::move(collapsed));
    out.blocks = collect_snapshot(ctx);
    out.requests = gather_artifact_requests(out.blocks, collect_options);
    // Puts the batch in id order; requests with equal ids would keep the order in which they were
    // gathered.
    std::stable_sort(out.requests.begin(), out.requests.end(),
                     [](const ArtifactRequest& a, const ArtifactRequest& b) { return a.id < b.id; });
    // The bytes are moved, not copied, so the map holds emptied entries afterwards and is cleared.
    // Audio that did not load yields no companion.
    for (auto& [rel, asset] : snapshot.audio) {
      if (asset.kind == ExportAsset::Kind::Loaded) out.companions.push_back(CompanionFile{rel, std::move(asset.bytes)});
    }
    snapshot.audio.clear();
    // The blocks hold their own copies of the images now, and a started job is never collected again.
    snapshot.images.clear();
    out.model.rel_path = snapshot.rel_path;
    out.model.title = snapshot.title;
    out.model.content_hash = snapshot.content_sha256;
    out.model.exported_at = snapshot.exported_at;
    out.model.generator = snapshot.generator;
    return out;
  });
}

// The front end's renderings, or the causes standing in for them.
CollectedAnswers round_trip(AppHandle& app, ExportJobs& jobs, const std::string& job,
                            const std::vector<ArtifactRequest>& requests) {
  // A note with nothing to render skips the event, the slot and the wait.
  if (requests.empty()) return {};
  auto wake = std::make_shared<WakeChannel>();
  auto slot = std::make_shared<FulfilSlot>(job, requests);
  FulfilRegistry& registry = fulfil_registry();
  // The slot must be registered and awaiting before the event goes out, or a quick answer would
  // find nothing to land in.
  registry.register_slot(job, wake, slot);
  slot->begin_awaiting();
  // The cause handed to collect_answers: a timeout, unless emitting throws, in which case the
  // renderer counts as unavailable and no time is spent waiting.
  DegradationCause fallback = cause::RendererTimeout{};
  bool emitted = true;
  try {
    app.emit("export://artifacts", artifact_batch_json(job, requests));
  } catch (const std::exception& e) {
    emitted = false;
    fallback = cause::RendererUnavailable{};
    log::debug("tovel::export", "the export artifact batch could not be emitted", {{"error", std::string_view(e.what())}});
  }
  bool woken = false;
  if (emitted) woken = wake->wait_until(std::chrono::steady_clock::now() + jobs.artifact_wait());
  // Covers both a wait that ran out and an event that was never sent.
  if (!woken) slot->stop_waiting();
  registry.unregister(job);
  return slot->collect_answers(fallback);
}

}  // namespace

Result<void> check_export_budget(std::uint64_t bytes) {
  // The limit itself still passes. One byte more, 52,428,801, gives 53,477,376 / 1,048,576 = 51
  // MiB against the stated 50. That 50 is written out separately, so it has to change along with
  // kExportByteLimit.
  if (bytes <= kExportByteLimit) return {};
  return std::unexpected(AppError::export_over_budget(err::ExportOverBudget{(bytes + 1'048'575) / 1'048'576, 50}));
}

Result<std::string> run_export_note_html(AppHandle& app, ExportJobs& jobs, const std::string& job,
                                         const std::string& dest, const ExportOptions& options) {
  // A bad destination is refused before the job is begun, and both early returns happen before an
  // activity exists.
  auto destination = parse_destination(dest);
  if (!destination) return std::unexpected(std::move(destination.error()));
  auto title = jobs.begin(job);
  if (!title) return std::unexpected(std::move(title.error()));

  ActivityHandle activity = activity_begin(ActivitySource::NoteExport, activity_label::Exporting{ellipsize_middle(*title)},
                                           ActivityKind::Determinate, activity_notifier(app));
  // Lossy text for the activity and the summary only; the write uses the parsed path.
  const std::string dest_text = utf8_lossy(destination->native());
  activity.set_detail(dest_text);
  activity.set_cancellable(job);
  activity.set_determinate();

  // A lambda, so that each early return inside still reaches the closing steps below.
  auto run = [&]() -> Result<std::string> {
    auto collected = collect_job(jobs, job, options);
    if (!collected) return std::unexpected(std::move(collected.error()));
    activity.report_progress(1, 4);
    if (jobs.cancel_requested(job)) return std::unexpected(AppError::transfer_cancelled());
    CollectedAnswers answers = round_trip(app, jobs, job, collected->requests);
    activity.report_progress(2, 4);
    if (jobs.cancel_requested(job)) return std::unexpected(AppError::transfer_cancelled());
    // Set only now that the blocks have their final address; they must outlive the call that
    // writes the document.
    collected->model.blocks = &collected->blocks;
    auto doc = write_export_document(collected->model, answers.answers, answers.katex, options.capabilities);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // Counts the HTML alone; companion files are not part of the budget.
    if (auto budget = check_export_budget(doc->html.size()); !budget) return std::unexpected(std::move(budget.error()));
    activity.report_progress(3, 4);
    // Comes before the write: an error here leaves the destination untouched, and no cancellation
    // check follows.
    if (auto committed = jobs.mark_finished(job); !committed) return std::unexpected(std::move(committed.error()));
    if (activity.clear_cancellable() == ClearCancellable::Cleared) activity.set_determinate();
    if (auto written = write_export_output(resolve_logs_dir(), *destination, doc->html, collected->companions);
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    jobs.remember_written(*destination);
    activity.report_progress(4, 4);
    const ExportResultSummary summary = build_export_result(dest_text, doc->html.size(), doc->manifest.census);
    return export_result_json(summary).dump();
  };
  auto result = run();
  if (result) {
    activity.finish(ActivityOutcome::Ok);
  } else if (result.error().message() == AppError::transfer_cancelled().message()) {
    activity.finish(ActivityOutcome::Cancelled);
  } else {
    activity.fail(result.error());
  }
  jobs.remove(job);
  // Also runs after round_trip has unregistered the slot, and when no slot was ever made, so
  // unregister has to accept an absent job.
  fulfil_registry().unregister(job);
  return result;
}

}  // namespace tovel::exports
