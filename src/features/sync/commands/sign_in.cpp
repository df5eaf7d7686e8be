/*
 * Signs this device in: it derives a credential from an address and a master password, proves it
 * to the relay and installs the session that comes back. handle_login_request does the checks and
 * the relay call, then complete_sign_in stores the session, gives the relay client its access
 * token and runs the follow-up work on password changes, vault keys, recovery kit and device
 * enrolment. That order matters, because the follow-up calls use the token installed before them.
 * Failed follow-up work on keys and the kit is logged and the sign-in stands, but a failed config
 * write or enrolment ends the new session. The relay client and account store are locked step by
 * step, not for the whole sign-in.
 */
#include "features/sync/commands/sign_in.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "components/sync_protocol/password_kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/secret.hpp"
#include "components/unicode/unicode.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/devices/devices.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/commands/password.hpp"
#include "features/sync/commands/unlock.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/run.hpp"
#include "features/sync/password_change/settle.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::commands::sign_in";
constexpr std::string_view kKitNotSettled = "the account's recovery kit could not be settled at sign-in";

// T appears only in the return type, so it cannot be deduced and callers have to spell it, as in
// `fail<void>(...)`.
template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

void log_failure(std::string_view message, const AppError& error) {
  log::warn(kTarget, message, {{"error", error.message()}});
}

// The stored account and the origin it last signed in at, for telling a refused sign-in at another
// relay address apart; none when the row cannot be read or either is unset.
std::optional<std::pair<std::string, std::string>> stored_account_origin(AccountStore& store) {
  // Declared before the statement, so it is destroyed after it and the store stays locked for as
  // long as the statement is in use.
  auto held = store.lock();
  if (!held) return std::nullopt;
  auto stmt = (*held)->prepare("SELECT email, bound_origin FROM account WHERE id = 0");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto email = stmt->column_optional_text(0);
  auto origin = stmt->column_optional_text(1);
  if (!email || !origin) return std::nullopt;
  return std::pair{std::move(*email), std::move(*origin)};
}

// The signed-out relay client, for a sign-in that ends before or after installing the session.
Result<void> sign_client_out(SharedRelayClient& shared) {
  // The client stays locked to the end of the function; none of the callers here holds it when a
  // failure leads to this call.
  auto client = lock_relay_client(shared);
  if (!client) return fail<void>(std::move(client.error()));
  forget_client_token(**client);
  return {};
}

// Failure before the session was installed: the client is signed out and the error returned.
AppError fail_before_install(SharedRelayClient& shared, AppError error) {
  // When signing out fails as well, that second error is returned in place of the one passed in.
  if (auto out = sign_client_out(shared); !out) return std::move(out.error());
  return error;
}

// Failure after the session was installed: the client is signed out and the installed session
// ended again, leaving the account's identity and what was settled.
AppError fail_after_install(SharedRelayClient& shared, AccountStore& store, AppError error) {
  (void)sign_client_out(shared);
  // Unlike the failure before installing, a failed sign-out is ignored here, so that the session
  // is still cleared and the caller still gets the error that ended the sign-in.
  if (auto cleared = clear_installed_session(store, std::nullopt); !cleared) {
    log_failure("clearing the session after a failed sign-in failed", cleared.error());
  }
  return error;
}

// One transaction: a different account (or none) recorded here lets go of its pending re-wraps,
// open change and refused-key reason; then the new session's columns. The token column stays NULL:
// the refresh token lives in the session keyring (or in memory).
Result<void> write_session_rows(AccountStore& store, std::string_view email, std::string_view origin,
                                const TokenResponse& reply) {
  // The work sits in a lambda so that each early return ends at the same `note_write`, which then
  // sees success or failure after the store lock has been let go.
  Result<void> result = [&]() -> Result<void> {
    auto held = store.lock();
    if (!held) return fail<void>(std::move(held.error()));
    sqlite::Connection& conn = **held;
    auto tx = sqlite::Transaction::begin_immediate(conn);
    if (!tx) return fail<void>(std::move(tx.error()));
    // Starts as true so that a missing row counts as a different account; only a row that was read
    // and matches turns it off.
    bool other_account = true;
    {
      // `IS NOT` compares NULL as a value: a row with no address gives 1, a different account.
      // With `<>` the result would be NULL, which reads as 0 and would pass for the same account.
      auto read = conn.prepare("SELECT email IS NOT ?1 FROM account WHERE id = 0");
      if (!read) return fail<void>(std::move(read.error()));
      if (auto r = read->bind(1, email); !r) return r;
      auto row = read->step();
      if (!row) return fail<void>(std::move(row.error()));
      if (*row) other_account = read->column_int(0) != 0;
    }
    if (other_account) {
      if (auto r = conn.exec("DELETE FROM pending_rewrap"); !r) return r;
      if (auto r = conn.exec("UPDATE account SET change_from_kdf = NULL, change_to_kdf = NULL, key_refused = NULL "
                             "WHERE id = 0");
          !r) {
        return r;
      }
    }
    // An open change keeps the recorded KDF version; without one the current version is written.
    // This has to follow the reset above: signing in again to an account with an open change from
    // 1 to 2 leaves its version alone, while signing in to another account first empties
    // `change_to_kdf` and so takes the current version.
    auto update = conn.prepare(
        "UPDATE account SET email = ?1, session_origin = ?2, bound_origin = ?3, "
        "kdf_version = CASE WHEN change_to_kdf IS NULL THEN ?4 ELSE kdf_version END, refresh_token = NULL, "
        "account_instance = ?5 WHERE id = 0");
    if (!update) return fail<void>(std::move(update.error()));
    // Each bind runs only if the one before it succeeded, so `bound` ends up holding the first
    // failure.
    Result<void> bound = update->bind(1, email);
    if (bound) bound = update->bind(2, origin);
    if (bound) bound = update->bind(3, origin);
    if (bound) bound = update->bind(4, static_cast<std::int64_t>(kAccountKdfVersion));
    if (bound) bound = update->bind_blob(5, std::span<const std::uint8_t>(reply.account_instance));
    if (!bound) return bound;
    if (auto r = update->run(); !r) return r;
    return tx->commit();
  }();
  store.note_write(result);
  return result;
}

// The roots a password change on another device re-wrapped: a vault whose data key no longer opens
// under the new wrapping key is offered to the adoption. Only logs.
void adopt_roots_rewrapped_elsewhere(const SignInContext& in, const AccountCredential& credential) {
  auto vaults = in.config.registered_vaults();
  if (!vaults) {
    log_failure("could not read the vault registry to adopt re-wrapped keys at sign-in", vaults.error());
    return;
  }
  for (const auto& vault : *vaults) {
    // A vault is passed over when it has no sync store, no stored id or no wrapped key that can be
    // read and decoded, since there is then nothing to try the new key on.
    if (!has_sync_store(in.sync, vault.id)) continue;
    auto generation = in.sync.stored_vault_id(vault.id);
    if (!generation || !*generation) continue;
    auto stored = in.sync.wrapped_dek(vault.id);
    if (!stored || !*stored) continue;
    auto decoded = decode_wrapped_dek(**stored);
    if (!decoded) continue;
    // Opening the stored key is the test itself: success means the vault already matches this
    // credential, and the opened key is dropped at once. Only a failure goes on to the adoption.
    if (sync_protocol::unwrap_dek(credential.wrapping_key.view(), **generation, *decoded)) continue;
    auto adopted = adopt_rewrapped_root(AdoptInput{in.shared, in.store, in.sync, credential.wrapping_key, *generation,
                                                   vault.id, in.random, in.clock, in.pacing});
    if (!adopted) {
      log::warn(kTarget, "adopting a re-wrapped key at sign-in failed", {{"vault", vault.id}});
      continue;
    }
    // Cleared only after the adoption succeeded; a vault whose adoption failed keeps its mark.
    if (auto cleared = in.state.set_password_changed_elsewhere(vault.id, false); !cleared) {
      log_failure("could not clear the changed-elsewhere state after adopting a re-wrapped key at sign-in",
                  cleared.error());
    }
  }
}

// The kit in force after the sign-in: the relay's adopted, or this device's published (minted
// first when the relay requires one and there is none). Runs on the held client.
Result<void> settle_kit_on_client(RelayClient& client, std::string_view email, const AccountCredential& credential,
                                  SignInMode mode, bool kit_required, const SignInContext& in) {
  const sync_protocol::KeyView wrapping = credential.wrapping_key.view();
  // True when the relay's slot is empty or is treated as empty. It decides whether a kit already
  // marked as published has to be sent again.
  bool relay_holds_none = false;
  auto reconciled = reconcile_kit_with_relay(wrapping, in.store, client, in.pacing);
  if (!reconciled) {
    // A refused seed ends the step quietly in both modes, with nothing published. For other errors
    // the mode decides: a sign-in logs and stops, so it does not publish over a slot it could not
    // read, while a registration treats the slot as empty and goes on to publish.
    if (reconciled.error().is(AppError::Variant::KitSeedRefused)) return {};
    if (mode == SignInMode::SignIn) {
      log_failure(kKitNotSettled, reconciled.error());
      return {};
    }
    log_failure("the recovery-kit slot could not be read at registration; publishing this device's",
                reconciled.error());
    relay_holds_none = true;
  } else if (reconciled->kind == KitReconcileOutcome::Kind::Adopted) {
    return {};
  } else {
    relay_holds_none = reconciled->kind == KitReconcileOutcome::Kind::NoRecord;
  }
  auto row = recovery_kit(in.store);
  if (!row) return fail<void>(std::move(row.error()));
  // With no local kit, one is minted only if the relay requires it. A published kit needs nothing
  // while the relay holds a record, and is marked unpublished when it does not. A kit not yet
  // published goes straight to the publishing below.
  if (!*row) {
    if (!kit_required) return {};
    if (auto minted = mint_account_kit(in.store, email, wrapping, 0, in.random); !minted) return minted;
  } else if ((*row)->seed_published) {
    if (!relay_holds_none) return {};
    log::warn(kTarget, "the relay holds no recovery-kit seed for this account; republishing this device's");
    // The unpublished mark is stored before the relay is called, so if publishing fails the row
    // still says there is a seed to send and a later sign-in reaches the publishing step again.
    RecoveryKitRow again = std::move(**row);
    again.seed_published = false;
    if (auto stored = install_recovery_kit(in.store, again); !stored) return stored;
  }
  auto capability = account_write_for_relay(client.base_url, wrapping);
  if (!capability) return fail<void>(std::move(capability.error()));
  auto published = adopt_or_publish_kit(wrapping, in.store, client, capability->view(), in.pacing);
  if (!published) return fail<void>(std::move(published.error()));
  return {};
}

// Keeps the client locked through the whole kit exchange. Errors stop here in the log, in
// registration mode too, so an unsettled kit does not undo the session.
void settle_kit_at_sign_in(std::string_view email, const AccountCredential& credential, SignInMode mode,
                           bool kit_required, const SignInContext& in) {
  auto client = lock_relay_client(in.shared);
  if (!client) {
    log_failure(kKitNotSettled, client.error());
    return;
  }
  if (auto settled = settle_kit_on_client(**client, email, credential, mode, kit_required, in); !settled) {
    log_failure(kKitNotSettled, settled.error());
  }
}

// The device's label on the account row and its enrolment on the relay.
Result<void> label_and_register_device(std::string_view device_name, const AccountCredential& credential,
                                       const SignInContext& in) {
  auto actor = in.store.device_actor_id();
  if (!actor) return fail<void>(std::move(actor.error()));
  // The lambda limits the store lock to the update, so the account store is not held locked by
  // this step while the relay is called.
  Result<void> labelled = [&]() -> Result<void> {
    auto held = in.store.lock();
    if (!held) return fail<void>(std::move(held.error()));
    auto stmt = (*held)->prepare("UPDATE account SET device_label = ?1 WHERE id = 0");
    if (!stmt) return fail<void>(std::move(stmt.error()));
    if (auto r = stmt->bind(1, device_name); !r) return r;
    return stmt->run();
  }();
  in.store.note_write(labelled);
  if (!labelled) return labelled;
  {
    auto client = lock_relay_client(in.shared);
    if (!client) return fail<void>(std::move(client.error()));
    auto capability = account_write_for_relay((*client)->base_url, credential.wrapping_key.view());
    if (!capability) return fail<void>(std::move(capability.error()));
    if (auto enrolled = register_device(**client, *actor, device_name, capability->view(), in.pacing); !enrolled) {
      return enrolled;
    }
  }
  // Reached only once the relay has enrolled the device; a failed enrolment leaves the recorded
  // reason in place. Failing to clear it is not worth ending the sign-in for.
  if (auto cleared = clear_key_refused(in.store); !cleared) {
    log_failure("could not clear a refused key's reason after sign-in", cleared.error());
  }
  return {};
}

}  // namespace

std::string typed_account_email(std::string_view typed) {
  return sync_protocol::normalize_account_email(unicode::to_lower_full(unicode::trim_white_space(typed)));
}

Result<std::string> require_typed_email(std::string_view typed, Reachability reachability) {
  return require_email(typed_account_email(typed), reachability);
}

// Counts bytes, not characters, and the limit itself is already too long.
Result<void> refuse_long_address(std::string_view email) {
  if (email.size() >= kAddressTooLongBytes) return fail<void>(AppError::address_too_long());
  return {};
}

// The client's current origin goes into the derivation with the address and password, so the relay
// address has to be settled before this is called.
Result<AccountCredential> credential_for_relay(SharedRelayClient& shared, std::string_view email,
                                               std::string_view password) {
  auto origin = current_relay_origin(shared);
  if (!origin) return fail<AccountCredential>(std::move(origin.error()));
  return derive_relay_credential(email, password, *origin);
}

// The address is checked before the client is locked, so a refused one never reaches the relay.
// `call` runs under that lock and should use the client it is given, keeping neither reference nor
// address afterwards.
Result<void> call_for_mailed_address(std::string_view typed, Reachability reachability, SharedRelayClient& shared,
                                     const std::function<Result<void>(RelayClient&, std::string_view)>& call) {
  auto email = require_typed_email(typed, reachability);
  if (!email) return fail<void>(std::move(email.error()));
  if (auto fits = refuse_long_address(*email); !fits) return fits;
  auto client = lock_relay_client(shared);
  if (!client) return fail<void>(std::move(client.error()));
  return call(**client, *email);
}

// `origin` has to be the one the credential was derived for. The hash text and the verifier live
// only for the call, and the verifier is wiped before the answer is returned, so `call` must not
// keep views of either.
Result<TokenResponse> call_with_credential_proof(
    SharedRelayClient& shared, const AccountCredential& credential, std::string_view origin,
    const std::function<Result<TokenResponse>(RelayClient&, std::string_view, std::span<const std::uint8_t, 32>)>&
        call) {
  auto client = lock_relay_client(shared);
  if (!client) return fail<TokenResponse>(std::move(client.error()));
  const AuthHashText hash(credential.auth_hash.view());
  auto verifier = account_verifier(credential.wrapping_key.view(), origin);
  auto answer = call(**client, hash.text(), verifier);
  sync_protocol::wipe(verifier.data(), verifier.size());
  return answer;
}

Result<std::string> validate_device_name(std::string_view raw) {
  const std::string_view name = unicode::trim_white_space(raw);
  if (name.empty()) return fail<std::string>(AppError::sync("give this device a name"));
  std::size_t chars = 0;
  // Steps by the length of each decoded character, so the limit is in code points and not bytes:
  // "Zoë" with a single-code-point ë takes 4 bytes but counts as 3. A name of exactly the maximum
  // passes.
  for (std::size_t at = 0; at < name.size(); at += unicode::decode_utf8(name, at).len) ++chars;
  if (chars > kDeviceNameMaxChars) {
    return fail<std::string>(
        AppError::sync("a device name must be at most " + std::to_string(kDeviceNameMaxChars) + " characters"));
  }
  return std::string(name);
}

// Expects a reply the relay has already given for this credential at `origin`, and an address in
// its normalized form, since it is stored for later comparison. The old session is removed before
// the new one is in place, so a failure leaves the device signed out and not back in the former
// session.
Result<void> complete_sign_in(std::string_view email, const AccountCredential& credential,
                              std::string_view device_name, SignInMode mode, const TokenResponse& reply,
                              std::string_view origin, const SignInContext& in) {
  // The previous session's rows and keyring entry go first.
  auto previous = clear_session_rows(in.store, std::nullopt);
  if (!previous) return fail<void>(fail_before_install(in.shared, std::move(previous.error())));
  // The name of the old entry comes out of the rows just cleared, which is why it is handed back:
  // the entry could not be found from them afterwards.
  if (*previous) delete_session_keyring_entry(in.store, **previous);

  // The refresh token goes to the keyring, or stays in memory for this run when the keyring
  // refuses it; never into the file.
  const std::string entry = keyring_entry_name(email, origin);
  const std::span<const std::uint8_t> token(reinterpret_cast<const std::uint8_t*>(reply.refresh_token.data()),
                                            reply.refresh_token.size());
  // Two levels of failure: an error in the outer result ends the sign-in, while an error held
  // inside a successful result means the token was kept in memory and the sign-in goes on.
  auto placed = in.store.session_keyring().place(entry, token);
  if (!placed) return fail<void>(fail_before_install(in.shared, std::move(placed.error())));
  if (*placed) log::warn(kTarget, kRefreshTokenInMemoryWarning, {{"error", (*placed)->message()}});

  // If the rows cannot be written, the entry placed just above is taken out again, so no refresh
  // token stays in the keyring without a session that refers to it.
  if (auto written = write_session_rows(in.store, email, origin, reply); !written) {
    if (auto removed = in.store.session_keyring().remove(entry); !removed) {
      log_failure("the new session's keyring entry could not be deleted", removed.error());
    }
    // The store's failures are already `Io` errors (SQLite's own text).
    return fail<void>(fail_before_install(in.shared, std::move(written.error())));
  }
  in.store.clear_suspension();

  {
    // The block lets go of the client before the steps below, which lock it again for their own
    // relay calls. The old token is forgotten first; doing so after the assignments would drop the
    // new one.
    auto client = lock_relay_client(in.shared);
    if (!client) return fail<void>(std::move(client.error()));
    forget_client_token(**client);
    (*client)->access_token = reply.access_token;
    (*client)->access_expires_at = reply.access_expires_at;
  }

  // A reply without an epoch leaves the stored one as it is.
  if (reply.key_epoch) {
    if (auto stored = set_key_epoch(in.store, *reply.key_epoch); !stored) {
      log_failure("could not persist the account key epoch the login certified", stored.error());
    }
  }
  // The keys are cloned because the credential still belongs to the caller and is needed by the
  // steps below; the cache gets copies of its own.
  if (auto cached = in.session_keys.cache_account_key(email, credential.wrapping_key.clone(),
                                                      credential.attest_key.clone(), unix_now_secs(in.clock));
      !cached) {
    log_failure("keyring cache write failed; unlock will prompt next launch", cached.error());
  }
  auto settled = settle_password_change_naming_vaults(SettleInput{
      in.shared, in.sync, in.session_keys, in.store, email, credential, true, in.random, in.clock, in.pacing});
  if (!settled) log_failure("resuming a pending password change after login failed", settled.error());
  // When settling failed, `value_or` gives an empty list and the loop does nothing.
  for (const auto& vault : settled.value_or(std::vector<std::string>{})) {
    if (auto cleared = in.state.set_password_changed_elsewhere(vault, false); !cleared) {
      log_failure("could not clear the changed-elsewhere state after finishing this device's password change",
                  cleared.error());
    }
  }
  // Comes after this device's own password change has been settled, so only vaults that still do
  // not open under the new key are taken as re-wrapped elsewhere.
  adopt_roots_rewrapped_elsewhere(in, credential);
  settle_kit_at_sign_in(email, credential, mode, reply.kit_required, in);

  auto settings = sync_config(in.config);
  if (!settings) return fail<void>(fail_after_install(in.shared, in.store, std::move(settings.error())));
  // The whole config is copied and only the address replaced, so the other sync settings survive
  // the write.
  SyncConfig recorded = *settings;
  recorded.email = std::string(email);
  if (auto written = write_sync_config(in.config, recorded); !written) {
    return fail<void>(fail_after_install(in.shared, in.store, std::move(written.error())));
  }
  if (auto registered = label_and_register_device(device_name, credential, in); !registered) {
    return fail<void>(fail_after_install(in.shared, in.store, std::move(registered.error())));
  }
  return {};
}

void retune_credential_after_sign_in(const SignInContext& in, std::string_view password) {
  auto change = open_credential_change(in.store);
  if (!change) {
    log_failure("could not read the credential's KDF record after sign-in", change.error());
    return;
  }
  // Goes on only for a change recorded as starting at version 1 and ending at another one: 1 to 2
  // runs, 1 to 1 and 2 to 3 do not.
  if (!*change || (*change)->from_kdf != 1 || (*change)->to_kdf == (*change)->from_kdf) return;
  Result<void> retuned = [&]() -> Result<void> {
    // A transition still pending is not mixed with a re-tune; it becomes an error that is only
    // logged.
    auto pending = has_pending_transition(in.store);
    if (!pending) return fail<void>(std::move(pending.error()));
    if (*pending) return fail<void>(AppError::transition_pending());
    // The same password is passed as the old and the new one, so only the KDF version behind the
    // credential changes.
    return run_password_change(PasswordChange{in.shared, in.sync, in.session_keys, in.store, in.config, password,
                                              password, 1, (*change)->to_kdf, true, false, in.random, in.clock,
                                              in.pacing, {}});
  }();
  if (!retuned) {
    log_failure("re-tuning the credential to the newest KDF version failed; the next sign-in retries",
                retuned.error());
  }
}

// The checks that need no relay come first, so an offline device, an empty address or a bad device
// name is refused before the key derivation and the network call.
Result<void> handle_login_request(std::string_view typed_email, std::string_view password,
                                  std::string_view device_name, SignInMode mode, const SignInContext& in) {
  if (in.reachability.load() == Reachability::Offline) return fail<void>(AppError::offline());
  const std::string email = typed_account_email(typed_email);
  if (email.empty()) return fail<void>(AppError::sync("an email address is required"));
  auto name = validate_device_name(device_name);
  if (!name) return fail<void>(std::move(name.error()));
  auto origin = current_relay_origin(in.shared);
  if (!origin) return fail<void>(std::move(origin.error()));
  auto credential = derive_relay_credential(email, password, *origin);
  if (!credential) return fail<void>(std::move(credential.error()));
  // Declared after the credential and therefore destroyed before it, so the wipe covers each
  // return from here on, early ones included.
  CredentialWipe wipe{*credential};

  auto login = call_with_credential_proof(in.shared, *credential, *origin,
                                          [&](RelayClient& client, std::string_view hash, AccountVerifier verifier) {
                                            return relay_login(client, email, hash, verifier, in.pacing);
                                          });
  // Given the result before it is examined, so a refused login is passed to it as well as a
  // successful one.
  settle_session_after_call(in.store, login);
  if (!login) {
    if (error_is_session_unauthorized(login.error())) {
      // If the stored account has this address but last signed in at relay A and the client now
      // points to relay B, the refusal is reported as a wrong relay, naming both. A different
      // address, or the same origin, keeps the relay's own error.
      if (auto stored = stored_account_origin(in.store); stored && stored->first == email && stored->second != *origin) {
        return fail<void>(AppError::wrong_relay_origin({.bound = stored->second, .current = *origin}));
      }
    }
    return fail<void>(std::move(login.error()));
  }
  if (auto done = complete_sign_in(email, *credential, *name, mode, *login, *origin, in); !done) return done;
  // Done here and not in `complete_sign_in` because it needs the password itself, while that
  // function receives only the derived credential. It returns nothing, so it cannot turn a
  // finished sign-in into a failure.
  retune_credential_after_sign_in(in, password);
  return {};
}

// The state pointers are dereferenced unchecked, so a dispatch row whose handler calls this has to
// list those states, as `login_row` does. The clock has to outlive the use of the context.
SignInContext sign_in_context(DispatchContext& c, const Clock& clock) {
  return SignInContext{c.scheduler.relay_client(), *c.account,  *c.session_keys, *c.sync_db,
                       *c.sync_state,             *c.config,   *c.reachability, sync_protocol::os_random_bytes(),
                       clock,                     {}};
}

namespace {

SyncAnswer run_login(DispatchContext& c) {
  auto* arguments = dynamic_cast<LoginArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the sign-in request carries no credentials"));
  // Declared outside the call so that a clock placed in it by `command_clock` stays alive while
  // the handler runs.
  std::shared_ptr<Clock> hold;
  auto out = handle_login_request(arguments->email, arguments->password.text(), arguments->device_name,
                                  SignInMode::SignIn, sign_in_context(c, command_clock(c.app, hold)));
  // Clears the password before the outcome is looked at, so a failed sign-in drops it too.
  arguments->password.clear();
  if (!out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(nullptr);
}

// Hooked in as `after_success`, so a refused sign-in queues no sweep.
void after_sign_in(DispatchContext& c, const nlohmann::ordered_json&) { queue_kit_cover_sweep(c.app, c.scheduler); }

}  // namespace

DispatchRow login_row() {
  return DispatchRow{.tag = kSignInTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::SyncDb,
                                DispatchState::SyncState, DispatchState::AppState, DispatchState::Reachability},
                     .handler = run_login,
                     .after_success = after_sign_in};
}

// The password is taken by value so that `take_secret_text` works on this function's own string;
// from there it travels inside the request until `run_login` clears it. The caller waits for the
// answer and gets the handler's error as this result.
Result<nlohmann::ordered_json> sync_login(std::string email, std::string master_password, std::string device_name,
                                          SyncScheduler& scheduler) {
  return send_sync_request_and_wait(
      scheduler, kSignInTag,
      std::make_unique<LoginArguments>(std::move(email), take_secret_text(master_password), std::move(device_name)));
}

}  // namespace tovel::sync
