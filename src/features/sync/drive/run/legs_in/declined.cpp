#include "features/sync/drive/run/legs_in/declined.hpp"

#include <vector>

#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/registry_state.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/batch_round/onboard/drains.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_in";

Result<std::vector<PageId>> declined_pages(SyncDb& db, std::string_view local) {
  return db.read(local, [](sqlite::Connection& conn) -> Result<std::vector<PageId>> {
    auto stmt = conn.prepare_cached("SELECT page FROM sync_declined ORDER BY page");
    if (!stmt) return fail<std::vector<PageId>>(std::move(stmt.error()));
    return page_id_rows(*stmt);
  });
}

// One statement on the page's row; the store's write reports the failure or the change to the
// disk-full state.
Result<void> run_on_page(SyncDb& db, std::string_view local, std::string_view sql, const PageId& page) {
  return db.write(local, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare_cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, std::span<const std::uint8_t>(page)); !r) return r;
    return stmt->run();
  });
}

// The registry's pending push counts toward the residency budget where the pass holds it.
std::uint64_t registry_push_bytes(const PassData& pass) {
  const auto* registry = std::any_cast<RegistryState>(&pass.registry_state);
  return registry ? estimate_page_push_bytes(*registry) : 0;
}

Result<LegFlow> ingest_new_notes(const RoundContext& context, RoundState& state, const PassData& pass,
                                 PageMap& page_map, const PageBlobFetch& fetch_blob) {
  const std::vector<std::string> paths = std::exchange(state.new_page_paths, {});
  for (const std::string& path : paths) {
    if (state.held_back_paths.contains(path)) continue;
    if (auto r = ingest_pages(context, state, path, page_map, fetch_blob); !r) return fail<LegFlow>(std::move(r.error()));
    auto flow = leg_boundary(context, registry_push_bytes(pass));
    if (!flow || *flow == LegFlow::Stop) return flow;
  }
  return LegFlow::GoOn;
}

// Declined pages whose register is live again (or gone) are onboarded once more.
Result<void> recheck_declined(const RoundContext& context, RoundState& state) {
  SyncDb& db = context.sync_db();
  auto declined = declined_pages(db, context.local_id());
  if (!declined) return fail<void>(std::move(declined.error()));
  for (const PageId& page : *declined) {
    auto tombstoned = page_is_tombstoned(db, context.local_id(), page);
    if (!tombstoned) return fail<void>(std::move(tombstoned.error()));
    if (*tombstoned) continue;
    if (auto r = run_on_page(db, context.local_id(), "DELETE FROM sync_declined WHERE page = ?1", page); !r) return r;
    state.onboarding_pages.insert(page);
  }
  return {};
}

Result<void> triage_onboarding(const RoundContext& context, RoundState& state, PageMap& page_map,
                               const PageBlobFetch& fetch_blob) {
  SyncDb& db = context.sync_db();
  const std::string_view local = context.local_id();
  const std::vector<PageId> queued(state.onboarding_pages.begin(), state.onboarding_pages.end());
  for (const PageId& page : queued) {
    auto tombstoned = page_is_tombstoned(db, local, page);
    if (!tombstoned) return fail<void>(std::move(tombstoned.error()));
    if (*tombstoned) {
      state.onboarding_pages.erase(page);
      if (auto r = run_on_page(db, local, "INSERT OR IGNORE INTO sync_declined (page) VALUES (?1)", page); !r) return r;
      continue;
    }
    auto mapped = page_has_mapping(db, local, page);
    if (!mapped) return fail<void>(std::move(mapped.error()));
    if (*mapped) {
      state.onboarding_pages.erase(page);
      state.repair_pages.insert(page);
      continue;
    }
    auto path = path_for_page(db, local, page);
    if (!path) return fail<void>(std::move(path.error()));
    if (!*path || state.held_back_paths.contains(**path)) continue;
    auto file = resolve_vault_path(context.inputs.vault_folder, **path);
    auto bytes = file ? read_file_if_present(*file) : Result<std::optional<std::string>>(std::unexpected(file.error()));
    if (!bytes) {
      log::warn(kTarget, "page read failed; continuing with the rest", {{"path", **path}, {"error", bytes.error().message()}});
      state.held_back_paths.insert(**path);
      state.page_failures.push_back(build_page_failure(**path, bytes.error()));
      continue;
    }
    // No file yet: the drains fetch the page from the relay.
    if (!*bytes) {
      page_map.try_emplace(**path, fnv1a64(std::string_view()));
      continue;
    }
    state.onboarding_pages.erase(page);
    if (auto r = ingest_pages(context, state, **path, page_map, fetch_blob); !r) return r;
  }
  return {};
}

}  // namespace

namespace {

// What the leg read of each file (a page left to the drains as read with no file) becomes a
// projection candidate where the local ingest read nothing: the projection then writes a page only
// over the bytes this round saw, and a file the user saved after this leg is an edit made during
// the round, not bytes to replace.
struct LegPageMap {
  PassData& pass;
  PageMap map;
  ~LegPageMap() {
    PageMap& shared = pass_page_map(pass);
    for (auto& [path, hash] : map) shared.try_emplace(path, hash);
  }
};

}  // namespace

Result<LegFlow> update_declined_set(const RoundContext& context, RoundState& state, PassData& pass,
                                    const PageBlobFetch& fetch_blob) {
  // This leg ingests on a map of its own, handed to the projection once the leg is over.
  LegPageMap leg{pass, {}};
  PageMap& page_map = leg.map;
  auto flow = ingest_new_notes(context, state, pass, page_map, fetch_blob);
  if (!flow || *flow == LegFlow::Stop) return flow;
  if (auto r = recheck_declined(context, state); !r) return fail<LegFlow>(std::move(r.error()));
  if (auto r = triage_onboarding(context, state, page_map, fetch_blob); !r) return fail<LegFlow>(std::move(r.error()));
  return LegFlow::GoOn;
}

void place_inbound_legs(RoundLegs& legs, PageBlobFetch fetch_blob) {
  legs[static_cast<std::size_t>(LegSlot::LocalIngest)] = [fetch_blob](const RoundContext& context, RoundState& state,
                                                                      PassData& pass) {
    return ingest_registered_pages(context, state, pass, fetch_blob);
  };
  legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [fetch_blob](const RoundContext& context, RoundState& state,
                                                                      PassData& pass) {
    return update_declined_set(context, state, pass, fetch_blob);
  };
  place_drain_leg(legs);
}

}  // namespace tovel::sync
