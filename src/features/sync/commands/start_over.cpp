#include "features/sync/commands/start_over.hpp"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/config/session_reset.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/keys/resume.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "sync::start_over";

AppError io_error(const std::error_code& ec) { return AppError::io(IoError::from_error_code(ec)); }

// The vault-id folders of the state root; none when the root does not exist.
Result<std::vector<std::string>> state_root_vault_folders(const std::filesystem::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  if (ec) return std::unexpected(io_error(ec));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (is_vault_id_form(name) && it->is_directory(type_ec)) names.push_back(std::move(name));
  }
  if (ec) return std::unexpected(io_error(ec));
  return names;
}

// The account whose rows and saved key go: the configured one, else the one the account row names.
Result<std::optional<std::string>> start_over_email(const SyncConfig& settings, AccountStore& store) {
  if (settings.email) return settings.email;
  return account_email(store);
}

Result<void> renew_device_actor_id(AccountStore& store, RandomSource& random) {
  if (auto existing = store.device_actor_id(); !existing) return std::unexpected(std::move(existing.error()));
  auto drawn = random_u64(random);
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  auto written = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stmt = (*held)->prepare("UPDATE account SET device_actor_id = ?1 WHERE id = 0");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_u64(1, *drawn); !r) return std::unexpected(std::move(r.error()));
    return stmt->run();
  }();
  store.note_write(written);
  return written;
}

// The emptied account row still names whose key the keyring kept.
Result<void> name_kept_key_owner(AccountStore& store, std::string_view email) {
  auto written = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stmt = (*held)->prepare("UPDATE account SET email = ?1 WHERE id = 0 AND email IS NULL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind(1, email); !r) return std::unexpected(std::move(r.error()));
    return stmt->run();
  }();
  store.note_write(written);
  return written;
}

}  // namespace

std::string_view start_over_outcome_name(StartOverOutcome outcome) {
  return outcome == StartOverOutcome::Complete ? "Complete" : "SavedKeyKept";
}

Result<StartOverVaults> start_over_vault_set(AppState& config, SyncDb& sync) {
  auto registered = config.registered_vaults();
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto closed = vaults::read_closed_vault_ids(config);
  if (!closed) return std::unexpected(std::move(closed.error()));
  auto folders = state_root_vault_folders(sync.data_root());
  if (!folders) return std::unexpected(std::move(folders.error()));
  auto open = sync.open_sync_db_ids();
  if (!open) return std::unexpected(std::move(open.error()));

  std::set<std::string, std::less<>> ids(folders->begin(), folders->end());
  for (const auto& vault : *registered) ids.insert(vault.id);
  ids.insert(open->begin(), open->end());
  ids.insert(closed->begin(), closed->end());

  StartOverVaults out;
  for (const auto& id : ids) {
    if (!sync_db_path(sync.data_root(), id)) continue;  // not one plain path component
    out.ids.push_back(id);
  }
  for (const auto& id : *closed) {
    if (sync_db_path(sync.data_root(), id)) out.closed.insert(id);
  }
  return out;
}

Result<void> check_store_presence(SyncDb& sync, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto path = sync_db_path(sync.data_root(), id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*path, ec);
    // Not found covers a path through a file as well (ENOTDIR).
    if (status.type() == std::filesystem::file_type::not_found) continue;
    if (ec) return std::unexpected(io_error(ec));
  }
  return {};
}

Result<StartOverOutcome> start_sync_over(const StartOverVaults& vaults, const std::optional<std::string>& email,
                                         bool& cleared, const StartOverInput& in) {
  for (std::size_t i = 0; i < vaults.ids.size(); ++i) {
    const std::string& id = vaults.ids[i];
    if (in.hooks.before_discard) {
      if (auto r = in.hooks.before_discard(i, id); !r) return std::unexpected(std::move(r.error()));
    }
    auto removed = discard_sync_store(in.sync, id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    if (*removed) cleared = true;
    if (vaults.closed.contains(id)) {
      if (auto r = vaults::drop_closed_vault_id(in.config, id); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (email) {
    if (auto r = purge_account(in.store, *email); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = renew_device_actor_id(in.store, in.random); !r) return std::unexpected(std::move(r.error()));
  // Only the local steps decide the outcome; the relay's side is best effort.
  sign_out(in.relay, in.store, in.clock);
  if (auto r = end_session_and_forget_keys(in.relay, in.store, in.unlocked, in.session_keys, std::nullopt,
                                           std::nullopt);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  StartOverOutcome outcome = StartOverOutcome::Complete;
  if (email) {
    if (auto forgotten = in.session_keys.forget_account_keys(*email); !forgotten) {
      log::warn(kTarget, kStartOverKeyKeptWarning, {{"error", forgotten.error().message()}});
      if (auto r = name_kept_key_owner(in.store, *email); !r) return std::unexpected(std::move(r.error()));
      outcome = StartOverOutcome::SavedKeyKept;
    }
  }
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  SyncConfig without_account = *settings;
  without_account.email.reset();
  if (auto r = write_sync_config(in.config, without_account); !r) return std::unexpected(std::move(r.error()));
  if (auto r = reset_sync_session_state(in.state); !r) return std::unexpected(std::move(r.error()));
  if (in.roster) in.roster->forget();
  return outcome;
}

AppError mark_start_over_incomplete(AppError failure, bool cleared) {
  if (!cleared) return failure;
  return AppError::start_over_incomplete(std::move(failure));
}

Result<StartOverOutcome> handle_start_over_request(const StartOverInput& in) {
  if (in.store.degraded()) return std::unexpected(AppError::start_over_store_unavailable());
  auto settings = sync_config(in.config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto email = start_over_email(*settings, in.store);
  if (!email) return std::unexpected(std::move(email.error()));
  auto vaults = start_over_vault_set(in.config, in.sync);
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  if (auto r = check_store_presence(in.sync, vaults->ids); !r) return std::unexpected(std::move(r.error()));
  bool cleared = false;
  auto done = start_sync_over(*vaults, *email, cleared, in);
  if (!done) return std::unexpected(mark_start_over_incomplete(std::move(done.error()), cleared));
  return *done;
}

namespace {

SyncAnswer run_start_over(DispatchContext& c) {
  std::shared_ptr<Clock> hold;
  ClientAccountRelay relay(c.scheduler.relay_client());
  auto roster = c.app.states().get<DeviceRosterCache>();
  auto out = handle_start_over_request(StartOverInput{.sync = *c.sync_db,
                                                      .config = *c.config,
                                                      .store = *c.account,
                                                      .relay = relay,
                                                      .unlocked = *c.unlocked,
                                                      .session_keys = *c.session_keys,
                                                      .state = *c.sync_state,
                                                      .roster = roster.get(),
                                                      .clock = command_clock(c.app, hold)});
  if (!out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(std::string(start_over_outcome_name(*out)));
}

}  // namespace

DispatchRow start_over_row() {
  return DispatchRow{.tag = kStartOverTag,
                     .states = {DispatchState::SyncDb, DispatchState::AccountStore, DispatchState::UnlockedKeys,
                                DispatchState::SessionKeys, DispatchState::SyncState, DispatchState::AppState},
                     .handler = run_start_over};
}

Result<nlohmann::ordered_json> sync_start_over(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kStartOverTag);
}

}  // namespace tovel::sync
