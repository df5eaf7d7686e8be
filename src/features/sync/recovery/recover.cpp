/*
 * Turns a copy on the relay into a newly registered local vault. serve_recovery_request runs the
 * local checks, then those that need the relay, and gathers the results in a RecoveryPlan;
 * recover_vault then does the writing from that plan. Stores to be replaced are staged only after
 * the relay copy has proved recoverable, so an earlier refusal leaves them live. Whether they are
 * closed, put back or left staged afterwards depends on the result and on the identity found under
 * the new local id.
 */
#include "features/sync/recovery/recover.hpp"

#include <system_error>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/recovery/lookups/lookups.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/witness.hpp"

#include "features/sync/recovery/forward.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::recovery::recover";

// The flag tells the receiver which case stopped it: false for a holder open here, true for a
// closed one, which a request for a fresh copy would get past.
AppError already_synced(bool closed) {
  return AppError::vault_already_synced_here(err::VaultAlreadySyncedHere{closed});
}

// Open here always refuses; a closed holder unless a fresh copy replaces it.
Result<void> check_holder(const std::optional<StoreHolder>& holder, bool fresh_copy) {
  if (!holder) return {};
  if (holder->open_here) return std::unexpected(already_synced(false));
  if (!fresh_copy) return std::unexpected(already_synced(true));
  return {};
}

// Parents recursively, the folder itself not, so a folder made meanwhile is noticed.
Result<void> create_recovery_folder(const vaults::VaultDestination& destination, AppState& config,
                                    const vaults::HeldVaultIds& held) {
  std::error_code ec;
  if (destination.path.has_parent_path()) std::filesystem::create_directories(destination.path.parent_path(), ec);
  // `create_directory` returns false without an error when the directory already exists, so the
  // second `!ec` separates that case from a real failure. An existing folder must then pass the
  // destination check again before it is used.
  if (!ec && !std::filesystem::create_directory(destination.path, ec) && !ec) {
    return check_destination_folder(destination, config, held);
  }
  if (!ec) return {};
  IoError io = IoError::from_error_code(ec);
  io.message = "could not create the recovery folder: " + ec.message();
  return std::unexpected(AppError::io(std::move(io)));
}

// The folder's name, numbered past the names registered vaults already have.
std::optional<std::string> registration_name(const std::filesystem::path& folder, AppState& config) {
  // With "Notes" and "Notes 2" taken, the result is "Notes 3". The comparison is exact, so names
  // that differ in case do not clash. No name is returned when the path has no last component, the
  // registry cannot be read or the numbers up to 1000 are used up, and the registration gets that
  // empty value as it is.
  const std::string base = folder.filename().string();
  if (base.empty()) return std::nullopt;
  auto registered = config.registered_vaults();
  if (!registered) return std::nullopt;
  const auto taken = [&](const std::string& name) {
    return std::any_of(registered->begin(), registered->end(), [&](const Vault& v) { return v.name == name; });
  };
  if (!taken(base)) return base;
  for (int n = 2; n <= 1000; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

// Filled step by step by serve_recovery_request and used once: recover_vault moves the generation
// and history keys out of `root`. The `held` set has the local id of each surveyed store with an
// identity, registered or not.
struct RecoveryPlan {
  vaults::VaultDestination destination;
  std::string local_id;
  vaults::HeldVaultIds held;
  VaultId vault{};
  RecoverableRoot root;
};

Result<Vault> recover_vault(RejoinContext& c, RecoveryPlan& plan) {
  // Checked a second time because the relay calls and the staging ran since the first check, and
  // the folder may have changed meanwhile.
  if (auto r = check_destination_folder(plan.destination, c.config, plan.held); !r) return fail(r);
  auto local_id = vaults::vault_id_for_path(plan.destination.path);
  if (!local_id) return fail(local_id);
  const VaultPresence presence =
      check_vault_presence_allowing_new(c.sync.data_root(), *local_id, plan.destination.path);
  if (auto r = vault_presence_refusal(presence, plan.destination.path); !r) return fail(r);
  auto created = create_recovery_folder(plan.destination, c.config, plan.held);
  // Reported before it is tested, so that a failed creation is noted as well as a successful one.
  c.sync.exhaustion().note_store_result(created);
  if (!created) return fail(created);

  auto vault = vaults::register_vault_folder(c.config, plan.destination.path,
                                             registration_name(plan.destination.path, c.config));
  if (!vault) return fail(vault);
  DerivedVaultKeys& k = plan.root.keys;
  if (plan.root.chain) {
    if (auto r = set_root_lineage(c.reads.store, k.root, *plan.root.chain); !r) return fail(r);
  }
  // The identity takes an optional wrap, so an empty one becomes no value, and it takes the epoch
  // converted for the store. The root row below takes both as they are.
  const std::optional<Bytes> kit_wrap = k.kit_wrap.empty() ? std::nullopt : std::optional<Bytes>(k.kit_wrap);
  const IdentityRoot identity{k.root, k.wrapped_root, KeySource::Derived, kit_wrap, epoch_to_store(k.epoch)};
  // This write is the dividing line for the caller, which looks for the identity under
  // `plan.local_id`. The id that registration gave must therefore be the one derived from the same
  // canonical path.
  if (auto r = c.sync.write_identity(vault->id, plan.vault, k.wrapped_dek, identity); !r) return fail(r);
  const VaultRootRow row{vault->id, k.root, k.wrapped_root, plan.vault, KeySource::Derived, k.epoch, k.kit_wrap,
                         std::nullopt};
  if (auto r = set_vault_root(c.reads.store, row); !r) return fail(r);
  // The keys go in only after both records are written. The generation key is filed under the
  // vault id, the history key under the root.
  if (auto r = c.keys.insert_generation_key(plan.vault, std::move(k.generation_key)); !r) return fail(r);
  if (auto r = c.keys.insert_history_key(k.root, std::move(k.history_key)); !r) return fail(r);
  if (auto r = c.state.mark_lineage_adopted(vault->id); !r) return fail(r);
  log::info(kTarget, "a vault was recovered from the relay", {{"local_id", vault->id}});
  return std::move(*vault);
}

}  // namespace

// The root record and key read first feed both later steps, and the lineage is settled before any
// vault keys are derived. `entry` should come from `list`, since the chain is checked against all
// the vaults listed there.
Result<RecoverableRoot> check_recoverable(const RelayReads& reads, sync_protocol::KeyView wrapping_key,
                                          const VaultIndexEntry& entry, const VaultsResponse& list,
                                          RecoveryServices& services, sync_protocol::RandomBytes& random) {
  if (!entry.root) return std::unexpected(missing_record_refusal(std::nullopt));
  auto read = read_rejoin_root(reads, wrapping_key, entry.vault, *entry.root);
  if (!read) return fail(read);
  auto chain = certified_lineage_chain(read->record, read->root_key, list.vaults, entry.vault);
  if (!chain) return fail(chain);
  auto keys = derive_vault_keys_from_root(reads.store, wrapping_key, services, entry.vault, read->record,
                                          read->root_key, random);
  if (!keys) return fail(keys);
  return RecoverableRoot{std::move(*keys), std::move(*chain)};
}

Result<std::vector<StagedStore>> open_staged_stores(SyncDb& sync, const std::vector<std::string>& local_ids) {
  std::vector<StagedStore> staged;
  for (const auto& id : local_ids) {
    auto set_aside = set_aside_live_store(sync, id, "staging");
    if (!set_aside) {
      // The store that failed is not in the list yet, so only earlier ones are put back: for ids
      // a, b and c with c failing, b goes back first, then a.
      put_back_staged_stores(staged, sync);
      return fail(set_aside);
    }
    // An empty inner value means no staged path was made for this id, so there is nothing to close
    // or put back later.
    if (*set_aside) staged.push_back({id, **set_aside});
  }
  return staged;
}

void close_staged_stores(const std::vector<StagedStore>& staged) {
  for (const auto& s : staged) {
    // A failure is only logged, because the new vault is already complete by now and its recovery
    // must not be reported as failed.
    if (auto closed = close_staged_store(s.staged); !closed) {
      log::warn(kTarget, "a sync store staged for a fresh copy stays staged; the next walk sets it aside",
                {{"vault_id", s.local_vault_id}, {"error", closed.error().message()}});
    }
  }
}

void put_back_staged_stores(const std::vector<StagedStore>& staged, SyncDb& sync) {
  // Undoes the staging in reverse order. A store that cannot be put back is logged and the loop
  // goes on, so it does not hold up the others.
  for (auto it = staged.rbegin(); it != staged.rend(); ++it) {
    if (auto back = reinstate_staged_store(sync, it->local_vault_id, it->staged); !back) {
      log::warn(kTarget, "a sync store staged for a fresh copy could not be put back; the next walk retries",
                {{"vault_id", it->local_vault_id}, {"error", back.error().message()}});
    }
  }
}

// The three flags are constants and nothing is looked up, so this suits only a vault just
// recovered, whose folder was made or checked a moment ago.
nlohmann::ordered_json recovered_vault_entry(const Vault& vault) {
  return {{"id", vault.id},   {"name", vault.name},          {"path", vault.path}, {"display_path", vault.path},
          {"exists", true}, {"unavailable", false}, {"root_on_network", false}};
}

Result<Vault> serve_recovery_request(RejoinContext& c, SessionKeys& session_keys, const SyncConfig& sync_config,
                                     const RecoveryRequest& request, const std::filesystem::path& default_parent) {
  auto wrapping = load_unlocked_account_key(session_keys, sync_config, unix_now_secs(c.reads.clock));
  if (!wrapping) return fail(wrapping);
  auto parsed = parse_vault_hex_id(request.vault_hex);
  if (!parsed) return fail(parsed);
  RecoveryPlan plan;
  plan.vault = *parsed;
  auto destination = recovery_destination(request.folder, request.name, default_parent);
  if (!destination) return fail(destination);
  plan.destination = std::move(*destination);
  // The folder as the file system names it, so the checks, the new id and the registration agree.
  auto canonical = vaults::canonical_vault_path(plan.destination.path);
  if (!canonical) return fail(canonical);
  plan.destination.path = std::move(*canonical);
  auto local_id = vaults::vault_id_for_path(plan.destination.path);
  if (!local_id) return fail(local_id);
  plan.local_id = std::move(*local_id);

  auto survey = resolve_staged_sync_stores(c.sync, c.reads.store, c.config);
  if (!survey) return fail(survey);
  // The picker merely shows this refusal; here it ends the request, as a store that cannot be read
  // cannot be ruled out as a holder of the same vault.
  if (auto refusal = unreadable_store_refusal(*survey, c.config)) return std::unexpected(std::move(*refusal));
  if (auto r = check_holder(closed_store_holding_vault(*survey, plan.vault), request.fresh_copy); !r) return fail(r);
  for (const auto& [id, held] : survey->identities) plan.held.insert(id);
  if (auto r = check_recovery_name_free(plan.destination, plan.local_id, c.config, plan.held); !r) return fail(r);
  // Before the relay is asked: a folder that is not empty is refused as it is.
  if (auto r = check_destination_folder(plan.destination, c.config, plan.held); !r) return fail(r);

  auto list = list_relay_vaults_with_session(c.reads.shared, c.reads.store, c.reads.clock, c.reads.pacing);
  if (!list) return fail(list);
  auto entry = vault_entry_for_recovery(*list, plan.vault);
  if (!entry) return fail(entry);
  // The same copy may be held here under the requested id, under the id that superseded it or
  // under its root. The last two are known only from the relay's entry, so their checks have to
  // wait until now, but they use the survey taken earlier.
  if (entry->superseded_by) {
    if (auto r = check_holder(closed_store_holding_vault(*survey, *entry->superseded_by), request.fresh_copy); !r) {
      return fail(r);
    }
  }
  if (entry->root) {
    if (auto r = check_holder(closed_store_holding_root(*survey, *entry->root), request.fresh_copy); !r) return fail(r);
  }
  // The last check that can refuse before any store is staged.
  auto root = check_recoverable(c.reads, *wrapping, *entry, *list, c.transitions, c.random);
  if (!root) return fail(root);
  plan.root = std::move(*root);

  std::vector<StagedStore> staged;
  if (request.fresh_copy) {
    auto opened = open_staged_stores(c.sync, stores_to_stage(*survey, *entry));
    if (!opened) return fail(opened);
    staged = std::move(*opened);
  }
  auto recovered = recover_vault(c, plan);
  if (recovered) {
    close_staged_stores(staged);
    return recovered;
  }
  // Once the identity is written the fresh copy may stand or not (its registration or root row may
  // be what failed), so the old stores stay staged: the next walk closes one whose identity a
  // registered vault carries and puts back one that is the only copy left.
  auto written = read_sync_vault_id(c.sync, plan.local_id);
  // An identity that cannot be read counts as not written. If registration fails, no identity for
  // this vault was written and the old stores go back; if the root row fails, the id matches and
  // they stay staged. Without a fresh copy the list is empty and this does nothing.
  if (!written || *written != plan.vault) put_back_staged_stores(staged, c.sync);
  return recovered;
}

}  // namespace tovel::sync
