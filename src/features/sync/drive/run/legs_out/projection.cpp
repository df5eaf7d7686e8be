#include "features/sync/drive/run/legs_out/projection.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/history/capture.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/history_registry.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_out";

// One page's projection with the resident-pages lock held by the caller.
struct PageProjection {
  const RoundContext& context;
  const ProjectionInputs& inputs;
  const HistoryCapture& history;
  ResidentPages& pages;
  std::string_view path;
  PageId page;
  std::uint64_t expected_hash;

  SyncDb& db() const { return context.sync_db(); }
  std::string_view local() const { return context.local_id(); }
  PageRestore restore() const { return {context.synced_vault, context.device_actor, context.generation_key}; }

  // Whether the adoption holds: the file still holds the adopted bytes and they are the page's
  // projection. When it does not, the page's synced state goes and the user decides.
  Result<bool> confirm_adoption(const std::filesystem::path& file, std::uint64_t adopted) {
    auto state = load_resident_page(pages, db(), local(), page, restore());
    if (!state) return fail<bool>(std::move(state.error()));
    auto mapping = db().load_page_mapping(local(), page);
    if (!mapping) return fail<bool>(std::move(mapping.error()));
    if (!*mapping) return fail<bool>(adopted_page_lost_mapping(path));
    auto projected =
        sync_mappings::project_page_remembered((*state)->engine, (*mapping)->heritage, (*state)->projection_memo);
    if (!projected) return fail<bool>(engine_fault(projected.error()));
    auto bytes = read_file_if_present(file);
    if (!bytes) return fail<bool>(std::move(bytes.error()));
    const std::string current = bytes->value_or(std::string());

    if (content_hash(current) == adopted && current == projected->text) {
      const sync_mappings::PageMapping confirmed{std::move(projected->mapping.heritage),
                                                 std::move(projected->mapping.base), std::move((*mapping)->floors)};
      if (auto r = adopt_baseline(db(), local(), page, sync_mappings::encode_mapping_baseline(confirmed)); !r) {
        return fail<bool>(std::move(r.error()));
      }
      return true;
    }
    pages.erase(page);
    if (auto r = purge_page_state(db(), local(), page); !r) return fail<bool>(std::move(r.error()));
    if (auto r = context.state().record_page_decision(local(), std::string(path), page); !r) {
      return fail<bool>(std::move(r.error()));
    }
    return false;
  }

  // The optimistic write, and after a stale answer the file's new bytes taken in as a local edit
  // and one more try. A file that changes again waits for the next round.
  Result<void> write(const std::filesystem::path& file, PageState& state) {
    FileWriteLock* lock = context.inputs.write_lock;
    ExhaustionState* exhaustion = context.inputs.exhaustion;
    if (lock == nullptr || exhaustion == nullptr) {
      return fail<void>(AppError::sync("this round cannot write note files"));
    }
    std::uint64_t expected = expected_hash;
    for (const bool second_attempt : {false, true}) {
      if (inputs.hooks.before_write) inputs.hooks.before_write(path, second_attempt);
      const ProjectionTarget target{local(), path, file, expected, false};
      auto outcome = project_page_to_file(state, *lock, db(), *exhaustion, history, target);
      if (!outcome) return fail<void>(std::move(outcome.error()));
      if (*outcome == ProjectionOutcome::Written) return context.state().record_written_path(local(), std::string(path));
      if (*outcome != ProjectionOutcome::Stale) return {};

      log::debug(kTarget, "projection stale; file changed mid-round", {{"path", path}, {"attempt", second_attempt}});
      auto bytes = read_file_if_present(file);
      if (!bytes) return fail<void>(std::move(bytes.error()));
      // A note removed mid-round is not an edit to empty text: the removal is taken up by the
      // next round's lifecycle pass, as the local ingest does with a missing file.
      if (!*bytes) return {};
      expected = content_hash(**bytes);
      auto text = require_utf8_page_text(**bytes, path);
      if (!text) return fail<void>(std::move(text.error()));
      if (auto r = commit_local_edit(db(), local(), state, context.generation_key, *text,
                                     sync_protocol::os_random_bytes());
          !r) {
        return fail<void>(std::move(r.error()));
      }
    }
    return {};
  }

  // The store's answers the page starts from: its adoption mark and, for a page not adopted,
  // whether it has a mapping (an adopted one is asked again once its adoption is settled).
  struct Start {
    Result<std::optional<std::uint64_t>> adopted;
    std::optional<Result<bool>> has_mapping;
  };
  Start read_start() {
    Start out{adopted_hash(db(), local(), page), std::nullopt};
    if (out.adopted && !*out.adopted) out.has_mapping.emplace(page_has_mapping(db(), local(), page));
    return out;
  }

  Result<void> run(Start start) {
    auto file = resolve_vault_path(context.inputs.vault_folder, path);
    if (!file) return fail<void>(std::move(file.error()));
    if (!start.adopted) return fail<void>(std::move(start.adopted.error()));
    if (*start.adopted) {
      auto holds = confirm_adoption(*file, **start.adopted);
      if (!holds) return fail<void>(std::move(holds.error()));
      if (!*holds) return {};
    }
    auto has_mapping = start.has_mapping ? std::move(*start.has_mapping) : page_has_mapping(db(), local(), page);
    if (!has_mapping) return fail<void>(std::move(has_mapping.error()));
    if (!*has_mapping) return {};
    auto state = load_resident_page(pages, db(), local(), page, restore());
    if (!state) return fail<void>(std::move(state.error()));
    if (auto r = write(*file, **state); !r) return r;
    return context.state().clear_page_decision(local(), path);
  }
};

// The hash the file must still have for the write: what the round's ingest read, else what the
// file holds now. None skips the page: a tombstone, or a file that cannot be read (recorded as the
// page's failure). A register that cannot be read fails the leg.
Result<std::optional<std::uint64_t>> expected_hash(const RoundContext& context, RoundState& state,
                                                   const ProjectionInputs& inputs, const std::string& path) {
  using Answer = std::optional<std::uint64_t>;
  if (inputs.candidates != nullptr) {
    if (auto it = inputs.candidates->find(path); it != inputs.candidates->end()) return Answer(it->second);
  }
  auto reg = page_register(context.sync_db(), context.local_id(), path);
  if (!reg) return fail<Answer>(std::move(reg.error()));
  if (*reg && (*reg)->deleted) return Answer();
  auto file = resolve_vault_path(context.inputs.vault_folder, path);
  auto bytes = file ? read_file_if_present(*file) : fail<std::optional<std::string>>(std::move(file.error()));
  if (!bytes) {
    log::warn(kTarget, "page read failed; continuing with the rest", {{"path", path}, {"error", bytes.error().message()}});
    state.page_failures.push_back(build_page_failure(path, bytes.error()));
    return Answer();
  }
  return Answer(content_hash(bytes->value_or(std::string())));
}

// Steps of one page that run before the resident pages are taken: none when the page is skipped.
Result<std::optional<std::pair<PageId, std::uint64_t>>> page_to_project(const RoundContext& context, RoundState& state,
                                                                        const ProjectionInputs& inputs,
                                                                        const std::string& path) {
  using Answer = std::optional<std::pair<PageId, std::uint64_t>>;
  auto page = page_id_for_path(context.sync_db(), context.local_id(), path);
  if (!page) {
    state.page_failures.push_back(build_page_failure(path, page.error()));
    return Answer();
  }
  if (!*page) return Answer();
  auto expected = expected_hash(context, state, inputs, path);
  if (!expected) return fail<Answer>(std::move(expected.error()));
  if (!*expected) return Answer();
  auto question = pending_identity(context.sync_db(), context.local_id(), path);
  if (!question) {
    if (auto r = handle_page_failure(state, "projection", "page projection", path, std::move(question.error())); !r) {
      return fail<Answer>(std::move(r.error()));
    }
    return Answer();
  }
  // The page waits for the user's ruling on whether it is still the same note.
  if (*question) return Answer();
  return Answer(std::pair{**page, **expected});
}

}  // namespace

AppError adopted_page_lost_mapping(std::string_view path) {
  return AppError::sync("adopted page " + std::string(path) + " lost its mapping");
}

HistoryCapture projection_history_capture(const RoundContext& context) {
  history::HistoryDb* db = context.inputs.history;
  if (db == nullptr) return {};
  history::AccountCoordinates* account = context.inputs.history_account;
  // The round's store outlives the capture; the registry view only borrows it.
  std::shared_ptr<SyncDb> sync(std::shared_ptr<SyncDb>(), context.inputs.sync_db);
  return [db, account, sync](std::string_view vault, std::string_view path, const std::vector<ActorId>& authors,
                             std::string_view bytes) {
    try {
      SyncDbPageRegistry registry(sync);
      history::capture_history(*db, account, &registry,
                               history::CaptureRequest{vault, path, history::parse_revision_source("projection"),
                                                       history::Provenance{}, authors, bytes});
    } catch (const std::exception& e) {
      log::warn(kTarget, "history capture after a file write failed", {{"vault_id", vault}, {"error", e.what()}});
    }
  };
}

Result<LegFlow> project_pages(const RoundContext& context, RoundState& state, const ProjectionInputs& inputs) {
  auto paths = registered_paths(context.sync_db(), context.local_id());
  if (!paths) return fail<LegFlow>(std::move(paths.error()));
  auto flow = leg_boundary(context, inputs.pending_push_bytes);
  if (!flow || *flow == LegFlow::Stop) return flow;
  const HistoryCapture history = projection_history_capture(context);

  using Target = Result<std::optional<std::pair<PageId, std::uint64_t>>>;
  for (const std::string& path : *paths) {
    if (state.held_back_paths.contains(path)) continue;

    std::optional<Target> target;
    std::optional<Result<void>> result;
    // Held across the page's write and its history capture: the resident pages, then the file
    // write lock, then the sync store.
    auto locked = context.state().with_resident_pages([&](ResidentVaults& vaults) {
      ResidentPages& pages = vaults.try_emplace(context.local_id()).first->second;
      std::optional<PageProjection> projection;
      std::optional<PageProjection::Start> start;
      // The page's reads before its write share one store transaction; should the transaction
      // not open, they run on their own as they would without it.
      auto read = [&]() -> Result<void> {
        target.emplace(page_to_project(context, state, inputs, path));
        if (!*target || !**target) return {};
        projection.emplace(
            PageProjection{context, inputs, history, pages, path, (**target)->first, (**target)->second});
        start.emplace(projection->read_start());
        return {};
      };
      if (auto batched = context.sync_db().batch(context.local_id(), read); !batched && !target) (void)read();
      if (projection && start) result.emplace(projection->run(std::move(*start)));
    });
    if (target && !*target) return fail<LegFlow>(std::move(target->error()));
    if (!locked) {
      result.emplace(fail<void>(std::move(locked.error())));
    } else if (!result) {
      continue;
    }
    if (!*result) {
      if (auto r = handle_page_failure(state, "projection", "page projection", path, std::move(result->error())); !r) {
        return fail<LegFlow>(std::move(r.error()));
      }
    }

    auto next = leg_boundary(context, inputs.pending_push_bytes);
    if (!next || *next == LegFlow::Stop) return next;
  }
  return LegFlow::GoOn;
}

}  // namespace tovel::sync
