/*
 * Exposes the recovery operations to the front end as named commands. Each command builds a fresh
 * RecoveryContext from the application's managed state, runs its operation against it and turns
 * the answer into JSON or an error. Errors travel in the Result, while a missing slot or an
 * unsuccessful snapshot commit is a successful answer that the front end must inspect.
 * Registration at the end ties the command names and their argument names to the functions.
 */
#include "features/recovery/commands.hpp"

#include "features/files/commands/commands.hpp"
#include "features/files/commands/save_cause.hpp"
#include "features/files/save.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/commit.hpp"
#include "features/recovery/managed.hpp"
#include "features/recovery/replay.hpp"
#include "kernel/error/serialized_error.hpp"

namespace tovel {
namespace recovery {

Result<RecoveryContext> recovery_context(AppHandle& app) {
  auto files = files::files_context(app);
  if (!files) return std::unexpected(std::move(files.error()));
  RecoveryContext ctx;
  ctx.files = std::move(*files);
  auto store = app.states().get<RecoveryStore>();
  // A missing store ends the call here, whereas missing history just leaves a null pointer in the
  // context.
  if (store == nullptr) {
    return std::unexpected(
        AppError::io(IoError::with_message(IoErrorKind::Other, "state() called before manage() for RecoveryStore")));
  }
  // The store, history and clock are kept as raw pointers while the handles they came from go away
  // on return, so the context may be used only as long as the application's state still holds
  // those objects.
  ctx.store = store.get();
  ctx.history = app.states().get<history::HistoryDb>().get();
  auto clock = app.states().get<Clock>();
  ctx.clock = clock ? clock.get() : &system_clock();
  return ctx;
}

namespace {

std::string_view durability_text(Durability durability) { return durability == Durability::Slot ? "slot" : "none"; }

// The kind field tells the front end which other fields to expect. A stale answer has a string in
// disk_hash either way: the hash in hex, or the word missing when the note is gone. Failed leaves
// the switch and is built below it.
Json snapshot_outcome_json(const SnapshotOutcome& outcome) {
  switch (outcome.kind) {
    case SnapshotOutcome::Kind::Committed:
      return Json{{"kind", "committed"}, {"hash", outcome.hash}};
    case SnapshotOutcome::Kind::Stale:
      return Json{{"kind", "stale"},
                  {"durability", durability_text(outcome.durability)},
                  {"disk_hash", outcome.disk_hash ? files::hash_hex(*outcome.disk_hash) : std::string("missing")}};
    case SnapshotOutcome::Kind::Failed:
      break;
  }
  std::string spec;
  // The serializer writes text, which is parsed again so that the spec nests as JSON instead of as
  // a quoted string. Without a recorded failure the text stays empty, which is not valid JSON, so
  // null is sent instead of parsing it.
  if (outcome.failure) serialize_command_error_spec(outcome.failure->to_spec(), outcome.failure->is_failure(), spec);
  return Json{{"kind", "failed"},
              {"durability", durability_text(outcome.durability)},
              {"message_spec", spec.empty() ? Json(nullptr) : Json::parse(spec)}};
}

Json draft_json(const OrphanedDraft& draft) { return Json{{"rel_path", draft.rel_path}, {"name", draft.name}}; }

// The application's context, and the body run against it.
template <class Body>
auto with_context(AppHandle& app, Body&& body) -> decltype(body(std::declval<const RecoveryContext&>())) {
  // The return type is taken from the body, so a failed context becomes the error side of
  // whichever Result the command declares, with or without a value.
  auto ctx = recovery_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  return body(*ctx);
}

Result<void> cmd_write_recovery(std::string vault_id, std::string rel_path, std::string contents,
                                std::string baseline_hash, AppHandle& app) {
  // Capturing the parameters by reference works because with_context runs the body before it
  // returns; a body kept for later would refer to destroyed strings.
  return with_context(app, [&](const RecoveryContext& ctx) {
    return write_recovery(ctx, vault_id, rel_path, contents, baseline_hash);
  });
}

Result<Json> cmd_read_recovery(std::string vault_id, std::string rel_path, AppHandle& app) {
  return with_context(app, [&](const RecoveryContext& ctx) -> Result<Json> {
    auto slot = read_recovery(ctx, vault_id, rel_path);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // Having no slot is a normal answer, sent as null so that it stays distinct from a failed
    // read.
    if (!*slot) return Json(nullptr);
    return Json{{"contents", (*slot)->contents}, {"baseline_hash", (*slot)->baseline_hash}};
  });
}

Result<Json> cmd_replay_recovery(std::string vault_id, std::string rel_path, AppHandle& app) {
  return with_context(app, [&](const RecoveryContext& ctx) -> Result<Json> {
    auto hash = replay_recovery(ctx, vault_id, rel_path);
    if (!hash) return std::unexpected(std::move(hash.error()));
    return *hash ? Json(**hash) : Json(nullptr);
  });
}

Result<void> cmd_clear_recovery(std::string vault_id, std::string rel_path, AppHandle& app) {
  return with_context(app, [&](const RecoveryContext& ctx) { return clear_recovery(ctx, vault_id, rel_path); });
}

Result<Json> cmd_commit_editor_snapshot(std::string vault_id, std::string rel_path, std::string contents,
                                        std::string expected_hash, files::SaveCause cause, AppHandle& app) {
  return with_context(app, [&](const RecoveryContext& ctx) -> Result<Json> {
    // Stale and failed commits pass through here as successful results; an error is returned only
    // when the commit was refused outright.
    auto outcome = commit_editor_snapshot(ctx, vault_id, rel_path, contents, expected_hash,
                                          files::revision_kind_of(cause));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return snapshot_outcome_json(*outcome);
  });
}

Result<Json> cmd_list_orphaned_drafts(std::string vault_id, AppHandle& app) {
  return with_context(app, [&](const RecoveryContext& ctx) -> Result<Json> {
    auto drafts = list_orphaned_drafts(ctx, vault_id);
    if (!drafts) return std::unexpected(std::move(drafts.error()));
    // Starting from an explicit array makes a vault without drafts answer with an empty list and
    // not with null.
    Json out = Json::array();
    for (const auto& draft : *drafts) out.push_back(draft_json(draft));
    return out;
  });
}

Result<Json> cmd_recover_orphaned_draft(std::string vault_id, std::string rel_path, AppHandle& app) {
  return with_context(app, [&](const RecoveryContext& ctx) -> Result<Json> {
    auto draft = recover_orphaned_draft(ctx, vault_id, rel_path);
    if (!draft) return std::unexpected(std::move(draft.error()));
    return draft_json(*draft);
  });
}

}  // namespace
}  // namespace recovery

void register_recovery_commands(CommandTable& table) {
  using namespace recovery;
  constexpr auto kBlocking = CommandRun::SpawnedBlocking;
  // Each name list follows the parameter order of its function, so in commit_editor_snapshot
  // expectedHash is fourth and cause fifth. The names are plain strings, so the compiler cannot
  // notice two that are swapped.
  table.add("write_recovery", kBlocking, {"vaultId", "relPath", "contents", "baselineHash", "app"}, &cmd_write_recovery);
  table.add("read_recovery", kBlocking, {"vaultId", "relPath", "app"}, &cmd_read_recovery);
  table.add("clear_recovery", kBlocking, {"vaultId", "relPath", "app"}, &cmd_clear_recovery);
  table.add("replay_recovery", kBlocking, {"vaultId", "relPath", "app"}, &cmd_replay_recovery);
  table.add("list_orphaned_drafts", kBlocking, {"vaultId", "app"}, &cmd_list_orphaned_drafts);
  table.add("recover_orphaned_draft", kBlocking, {"vaultId", "relPath", "app"}, &cmd_recover_orphaned_draft);
  table.add("commit_editor_snapshot", kBlocking, {"vaultId", "relPath", "contents", "expectedHash", "cause", "app"},
            &cmd_commit_editor_snapshot);
}

}  // namespace tovel
