/*
 * Gathers the account-wide sync status and words it as JSON for the `sync_account_status` command.
 * The command lends its arguments to `build_account_status`, which fills one struct from the
 * config, the account store, the state of each vault and some in-memory flags;
 * `account_sync_status_json` then maps that struct to the reply. A config, account, kit or
 * key-refusal read that fails ends the whole reply with an error. Failed reads of the vault list,
 * of a single vault, of the key cache or of the count of roots behind are passed over, so the rest
 * of the status still arrives.
 */
#include "features/sync/status/account_status.hpp"

#include <ctime>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/sync/status/build_status.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/read_storm.hpp"
#include "kernel/warnings/warnings.hpp"

namespace tovel::sync {

namespace {

// The switch names each state and has no default, so a compiler that warns about unhandled
// enumerators can point at a new one. The return after it covers a value outside the enumeration.
// The two functions below follow the same pattern.
std::string_view session_word(AccountSession session) {
  switch (session) {
    case AccountSession::NoAccount:
      return "no-account";
    case AccountSession::SignedOut:
      return "signed-out";
    case AccountSession::SignedIn:
      return "signed-in";
    case AccountSession::SessionExpired:
      return "session-expired";
  }
  return "signed-out";
}

std::string_view kit_word(KitState state) {
  switch (state) {
    case KitState::None:
      return "none";
    case KitState::Pending:
      return "pending";
    case KitState::Ready:
      return "ready";
    case KitState::RotationIncomplete:
      return "rotation-incomplete";
  }
  return "none";
}

std::string_view reset_word(ResetPath path) {
  switch (path) {
    case ResetPath::Kit:
      return "kit";
    case ResetPath::NoKit:
      return "no-kit";
    case ResetPath::Unknown:
      return "unknown";
  }
  return "unknown";
}

// The statement the roots count runs, one placeholder per kit vault and the rotation last.
std::string roots_behind_sql(std::size_t vaults) {
  // For two vaults the list reads `IN (?, ?)` and the rotation is `?3`, because SQLite numbers
  // plain placeholders from 1 upward. The caller has to bind in that order.
  std::string sql = "SELECT COUNT(*) FROM vault_roots\n  WHERE local_vault_id IN (";
  for (std::size_t i = 0; i < vaults; ++i) sql += i == 0 ? "?" : ", ?";
  // Roots without an e-mail count along with those of the signed-in account.
  sql += ")\n  AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0))\n";
  // A root is behind when it has no kit wrap, no rotation, or another rotation than the current
  // one. The NULL tests are needed because comparing NULL with `!=` gives NULL, which would leave
  // such roots out of the count.
  sql += "  AND (kit_wrap IS NULL OR kit_rotation IS NULL OR kit_rotation != ?" + std::to_string(vaults + 1) + ")";
  return sql;
}

// No account row and a NULL column both mean that no key was refused. Text other than the two
// known words is an error, which `build_account_status` passes on instead of a status.
Result<std::optional<KeyRefusal>> read_key_refused(AccountStore& store) {
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto stmt = (*held)->prepare("SELECT key_refused FROM account WHERE id = 0");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<KeyRefusal>();
  const auto text = stmt->column_optional_text(0);
  if (!text) return std::optional<KeyRefusal>();
  if (*text == "master-password") return std::optional<KeyRefusal>(KeyRefusal::MasterPassword);
  if (*text == "password-before-change") return std::optional<KeyRefusal>(KeyRefusal::PasswordBeforeChange);
  return std::unexpected(AppError::sync("a stored key refusal is not one this app knows: " + *text));
}

// Does not fill `needs_unlock`; the caller works that out from the key cache and puts it back
// afterwards.
Result<RecoveryKitStatus> read_kit_status(const AccountStatusSources& in, const SyncConfig& config,
                                          const std::vector<std::string>& kit_vaults) {
  RecoveryKitStatus kit;
  // A degraded store is not queried for the kit; the status goes back as default-built.
  if (in.account->degraded()) return kit;
  auto row = recovery_kit(*in.account);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    auto email = account_email(*in.account);
    // `NoKit` is claimed only if the store's e-mail was read and equals the configured one. A
    // failed read, a missing address on either side or a mismatch gives `Unknown`.
    const bool same = email && *email && config.email && **email == *config.email;
    kit.reset_path = same ? ResetPath::NoKit : ResetPath::Unknown;
    return kit;
  }
  kit.reset_path = ResetPath::Kit;
  // A pending kit is reported as such before any roots are counted.
  if ((*row)->kit_pending) {
    kit.state = KitState::Pending;
    return kit;
  }
  kit.state = KitState::Ready;
  if (kit_vaults.empty()) return kit;
  auto rotation = kit_rotation(*in.account);
  // A failed rotation read is carried into `behind`, so it ends in the same warning as a failed
  // count. The kit then stays `Ready`, and the status as a whole does not fail.
  Result<std::uint32_t> behind =
      rotation ? count_roots_behind_kit(*in.account, kit_vaults, *rotation) : std::unexpected(rotation.error());
  if (!behind) {
    log::warn("tovel::sync::status", "could not count the roots behind this account's recovery kit; reporting none",
              {{"error", behind.error().message()}});
    return kit;
  }
  kit.roots_behind = *behind;
  // With 3 roots behind the state turns to `RotationIncomplete`; with 0 it stays `Ready`.
  if (*behind > 0) kit.state = KitState::RotationIncomplete;
  return kit;
}

// The registered vault whose folder is the root, compared as paths; else the root's last component.
std::string read_storm_label(const std::filesystem::path& root, const std::vector<Vault>& vaults) {
  // The comparison works on the text of the paths and does not touch the disk: `/data/x/../notes`
  // equals `/data/notes`, but a symbolic link is not followed.
  for (const Vault& vault : vaults) {
    const std::filesystem::path folder(vault.path);
    if (folder.is_absolute() == root.is_absolute() && folder.lexically_normal() == root.lexically_normal()) {
      return vault.name;
    }
  }
  // A root such as `/` has no last component, so the whole path becomes the label.
  const auto name = root.filename();
  return name.empty() ? root.string() : name.string();
}

}  // namespace

Json account_sync_status_json(const AccountSyncStatus& s) {
  Json out = Json::object();
  out["session"] = session_word(s.session);
  out["reachability"] = reachability_wire_name(s.reachability);
  out["store_unavailable"] = s.store_unavailable;
  out["integrity_alert"] = s.integrity_alert ? integrity_report_json(*s.integrity_alert) : Json(nullptr);
  out["storage_full"] = s.storage_full;
  out["data_root_on_network"] = s.data_root_on_network;
  out["read_storm"] = s.read_storm ? Json{{"root", s.read_storm->root}, {"label", s.read_storm->label}} : Json(nullptr);
  out["recovery_kit"] = Json{{"state", kit_word(s.recovery_kit.state)},
                             {"roots_behind", s.recovery_kit.roots_behind},
                             {"needs_unlock", s.recovery_kit.needs_unlock},
                             {"reset_path", reset_word(s.recovery_kit.reset_path)}};
  // Two nested optionals give three cases: the outer one empty is not suspended, the inner one
  // empty is suspended without a reason, and both filled is suspended with the reason as text.
  if (!s.suspended) {
    out["suspended"] = nullptr;
  } else if (!*s.suspended) {
    out["suspended"] = Json{{"sentence_spec", Json{{"kind", "suspended"}}}};
  } else {
    out["suspended"] = Json{{"sentence_spec", Json{{"kind", "suspended_with_reason"}, {"reason", **s.suspended}}}};
  }
  out["relay_address_invalid_spec"] =
      s.relay_address_invalid ? Json{{"kind", "sync_off"}, {"reason", *s.relay_address_invalid}} : Json(nullptr);
  out["key_refused"] = s.key_refused ? Json{{"password", key_refusal_label(*s.key_refused)}} : Json(nullptr);
  return out;
}

// Leaves out the vaults whose stored state says that writing is refused, so that their roots are
// not counted as behind the kit.
std::vector<std::string> account_kit_vault_filter(SyncState& state, const std::vector<Vault>& vaults) {
  std::vector<std::string> kept;
  for (const Vault& vault : vaults) {
    auto entry = state.read_vault(vault.id);
    // A vault is dropped only on a clear answer. One whose state is absent or cannot be read stays
    // in the list.
    if (entry && *entry && (*entry)->write_refused) continue;
    kept.push_back(vault.id);
  }
  return kept;
}

Result<std::uint32_t> count_roots_behind_kit(AccountStore& store, const std::vector<std::string>& kit_vaults,
                                             std::uint64_t rotation) {
  auto held = store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  auto stmt = (*held)->prepare(roots_behind_sql(kit_vaults.size()));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite parameters start at 1. After the loop `index` is one past the last id, which is the
  // number that `roots_behind_sql` gave to the rotation: with two ids they take 1 and 2, and the
  // rotation takes 3.
  int index = 1;
  for (const auto& id : kit_vaults) {
    if (auto r = stmt->bind(index++, std::string_view(id)); !r) return std::unexpected(std::move(r.error()));
  }
  // SQLite integers are signed 64-bit values, hence the cast.
  if (auto r = stmt->bind(index, static_cast<std::int64_t>(rotation)); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::uint32_t{0};
  auto count = stmt->column_u64(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return saturating_add(0, *count);
}

Result<AccountSyncStatus> build_account_status(const AccountStatusSources& in) {
  auto config = sync_config(*in.config);
  if (!config) return std::unexpected(std::move(config.error()));
  AccountSyncStatus out;
  // Taken once, so that the key-refusal read and `store_unavailable` below rest on the same
  // answer.
  const bool store_open = !in.account->degraded();

  // The configured e-mail goes into this read, so the session word depends on the config as well
  // as on the store.
  auto account = read_account_state(*in.account, config->email);
  if (!account) return std::unexpected(std::move(account.error()));
  switch (*account) {
    case AccountState::NoAccount:
      out.session = AccountSession::NoAccount;
      break;
    case AccountState::SignedOut:
      out.session = AccountSession::SignedOut;
      break;
    case AccountState::SignedIn:
      out.session = AccountSession::SignedIn;
      break;
    case AccountState::SessionExpired:
      out.session = AccountSession::SessionExpired;
      break;
  }

  // An unreadable vault list counts as an empty one. The integrity loop then has nothing to visit,
  // and no roots are counted against the kit.
  auto registered = in.config->registered_vaults();
  const std::vector<Vault> vaults = registered ? std::move(*registered) : std::vector<Vault>{};
  const auto kit_vaults = account_kit_vault_filter(*in.state, vaults);

  // Unlocking is needed when the lookup succeeds but finds no key. If the lookup itself fails, the
  // field keeps its default.
  if (auto cached = cached_account_key_for_config(*in.session_keys, *in.config, in.now_secs)) {
    out.recovery_kit.needs_unlock = !cached->has_value();
  }
  out.relay_address_invalid = relay_address_problem(*config);

  // The first vault with a report wins, in the order of the registered list, and later ones are
  // not looked at. Vaults with no state or an unreadable one are skipped.
  for (const Vault& vault : vaults) {
    auto entry = in.state->read_vault(vault.id);
    if (!entry || !*entry) continue;
    // The report names the vault by its folder, or by its id when no path is stored.
    const std::string label = vault.path.empty() ? vault.id : vault.path;
    if (auto report = integrity_report(**entry, label)) {
      out.integrity_alert = std::move(report);
      break;
    }
  }

  // Saved because the assignment of `*kit` below replaces the whole struct, including this field.
  const bool needs_unlock = out.recovery_kit.needs_unlock;
  auto kit = read_kit_status(in, *config, kit_vaults);
  if (!kit) return std::unexpected(std::move(kit.error()));
  out.recovery_kit = *kit;
  out.recovery_kit.needs_unlock = needs_unlock;

  out.storage_full = in.exhaustion->data_root_full();
  out.data_root_on_network = in.data_root_on_network && !network_warning_dismissed(*in.config, in.data_root);
  // A dismissal is looked up for this very root, so dismissing the warning for one root need not
  // silence it for another.
  if (in.read_storm_root && !read_storm_warning_dismissed(*in.config, *in.read_storm_root)) {
    out.read_storm = ReadStormNotice{in.read_storm_root->string(), read_storm_label(*in.read_storm_root, vaults)};
  }
  // Without a relay address, or with an invalid one, the shared reachability value is not
  // consulted, so an earlier result cannot show through.
  out.reachability = !config->relay_url || out.relay_address_invalid ? Reachability::Unconfigured
                                                                     : in.reachability->load();
  // Without a notice the outer optional is still filled, with an empty one inside. Assigning
  // `std::nullopt` instead would clear the outer one and read as not suspended.
  if (in.account->suspended()) {
    if (auto notice = in.account->suspension_notice()) out.suspended = std::optional<std::string>(*notice);
    else out.suspended = std::optional<std::string>();
  }
  // A refused key is looked up only for a signed-out session, and only while the store is open,
  // because the answer comes from its account row.
  if (out.session == AccountSession::SignedOut && store_open) {
    auto refused = read_key_refused(*in.account);
    if (!refused) return std::unexpected(std::move(refused.error()));
    out.key_refused = *refused;
  }
  out.store_unavailable = !store_open;
  return out;
}

Result<Json> account_status_reply(Result<AccountSyncStatus> status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return account_sync_status_json(*status);
}

Result<Json> sync_account_status(AccountStore& account, SharedReachability& reachability, SessionKeys& keys,
                                 SyncState& state, AppState& config, ExhaustionState& exhaustion,
                                 DataRootMount& mount) {
  // The command hands references; the sources hold them without owning them.
  auto borrow = [](auto& object) { return std::shared_ptr<std::remove_reference_t<decltype(object)>>(&object, [](auto*) {}); };
  // The borrowed pointers have deleters that do nothing, so they must not be kept past this call,
  // while the referenced objects are sure to be alive. The closing 0 holds the place of
  // `now_secs`, which is set next.
  AccountStatusSources in{borrow(account), borrow(reachability), borrow(keys), borrow(state), borrow(config),
                          borrow(exhaustion), mount.filesystem.has_value(), resolve_data_root(data_root_sources()),
                          last_read_storm_root(), 0};
  // The time is read here and passed in, so `build_account_status` does not read the clock itself;
  // it uses the value for the key cache lookup.
  in.now_secs = static_cast<std::uint64_t>(std::time(nullptr));
  return account_status_reply(build_account_status(in));
}

void register_sync_status_commands(CommandTable& table) {
  table.add("sync_status", CommandRun::SpawnedBlocking, {"vaultId", "app"}, &sync_status);
  // The names stand in the order of the handler's parameters, so a change to the signature of
  // `sync_account_status` has to be repeated here.
  table.add("sync_account_status", CommandRun::InPlace,
            {"account", "reachability", "keys", "state", "config", "exhaustion", "mount"}, &sync_account_status);
}

}  // namespace tovel::sync
