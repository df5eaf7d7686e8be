/*
 * Reads and changes an account's key epoch and recovery-kit seed on a relay, and runs the re-wrap
 * of the account's roots after a reset. A relay call here pairs a build step, which makes the
 * request, with a judge step, which turns the answer into a value or a RelayFault, and hands both
 * to run_relay_operation. A readable 409 on the two writes comes back as a WrapRefusal inside a
 * successful result, so callers must look at the variant before taking the write as done. The get
 * and put calls work on a client the caller holds, while begin_key_epoch takes the lock itself.
 */
#include "features/sync/client/keys/key_calls.hpp"

#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync {
namespace {

template <class T>
using Judged = std::expected<T, RelayFault>;

// The fields are bound to members of `out`, so `out` must be declared first and read_reply fills
// it in place. A failed read may leave it half filled, which is why the error path returns the
// error and drops `out`. Both fields are required: a reply of {"key_epoch":4} without "changing"
// is an error, not a status with the default false. The two readers below work the same way.
std::expected<KeyEpochStatus, AppError> read_key_epoch_status(std::string_view body) {
  KeyEpochStatus out;
  const wire::Field fields[] = {{"key_epoch", wire::Presence::Required, wire::u64(out.key_epoch)},
                                {"changing", wire::Presence::Required, wire::boolean(out.changing)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<KeyEpochBegun, AppError> read_key_epoch_begun(std::string_view body) {
  KeyEpochBegun out;
  const wire::Field fields[] = {{"key_epoch", wire::Presence::Required, wire::u64(out.key_epoch)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<KitSeedRecord, AppError> read_kit_seed_record(std::string_view body) {
  KitSeedRecord out;
  const wire::Field fields[] = {{"blob", wire::Presence::Required, wire::bytes(out.blob)},
                                {"kit_generation", wire::Presence::Required, wire::u64(out.kit_generation)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

// A 409 of a fenced write read with the operation's steps: a refusal to act on, or the error.
template <class T>
Judged<T> fenced_conflict(const RelayClient& client, const RelayHttpAnswer& answer, const ConflictSteps& steps) {
  // The two failures differ in kind. A body that could not be fetched passes its own fault on
  // unchanged, while an error found by the conflict steps is made terminal. T has to be a variant
  // that can hold a WrapRefusal, as KeyEpochStart and KitSeedWrite are.
  auto body = read_relay_body(client, answer);
  if (!body) return std::unexpected(std::move(body.error()));
  auto read = read_conflict_body(*body, steps);
  if (!read) return std::unexpected(RelayFault::terminal(std::move(read.error())));
  return T(std::get<WrapRefusal>(**read));
}

}  // namespace

// A blob of the bytes 1 and 2 at generation 3 is written as {"blob":[1,2],"kit_generation":3}, the
// same two keys that read_kit_seed_record requires on the way back.
std::string KitSeedRecord::serialize() const {
  return WireWriter().begin_object().key("blob").bytes(blob).key("kit_generation").u64(kit_generation).end_object().take();
}

Result<KeyEpochStatus> get_key_epoch(RelayClient& client, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::authed_get_json;
  // The bearer arrives as an argument instead of being captured, so a request built again carries
  // the bearer of that attempt. The lambda refers to `op` and runs inside run_relay_operation,
  // while this frame is still alive.
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    return authed_request(c.get(relay_url(c.base_url, "/account/key-epoch"), op.fresh_connection), bearer);
  };
  const RelayJudge<KeyEpochStatus> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<KeyEpochStatus> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (status_is_success(a.status)) return decode_success<KeyEpochStatus>(c, a, read_key_epoch_status);
    return std::unexpected(account_status_fault(c, a.status));
  };
  return run_relay_operation<KeyEpochStatus>(client, op, true, build, judge, pacing);
}

Result<std::optional<KitSeedRecord>> get_kit_seed(RelayClient& client, const RelayPacing& pacing) {
  using Out = std::optional<KitSeedRecord>;
  const RelayOperation& op = relay_ops::authed_get_json;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    return authed_request(c.get(relay_url(c.base_url, "/account/kit-seed"), op.fresh_connection), bearer);
  };
  const RelayJudge<Out> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<Out> {
    // An account without a seed is a normal answer here, so 404 has to be taken out before the
    // status checks. Further down it would reach account_status_fault and turn an empty result
    // into an error.
    if (a.status == 404) return Out();
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (status_is_success(a.status)) {
      auto record = decode_success<KitSeedRecord>(c, a, read_kit_seed_record);
      if (!record) return std::unexpected(std::move(record.error()));
      return Out(std::move(*record));
    }
    return std::unexpected(account_status_fault(c, a.status));
  };
  return run_relay_operation<Out>(client, op, true, build, judge, pacing);
}

Result<KitSeedWrite> put_kit_seed(RelayClient& client, const KitSeedRecord& record, CapabilityText& account_write,
                                  const RelayPacing& pacing) {
  // The guard is set before the first request and runs when the function returns, on success and
  // failure alike. Re-issues can therefore still read the header text, but the caller's
  // `account_write` is spent afterwards and a second call needs a fresh one.
  struct Wipe {
    CapabilityText& text;
    ~Wipe() { text.wipe(); }
  } wipe{account_write};
  const RelayOperation& op = relay_ops::authed_put_kit_seed;
  const Clock& clock = *pacing.clock;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.put(relay_url(c.base_url, "/account/kit-seed"), op.fresh_connection), bearer);
    request.header("tovel-account-write", account_write.header_value());
    // The epoch is read from the client at build time, not fixed when the call starts. It must
    // already hold the epoch this record was made for, since the relay's fence compares the write
    // against what is declared here.
    request.header("tovel-key-epoch", std::to_string(c.declared_key_epoch));
    request.header("content-type", std::string(kJsonBodyType));
    request.body = record.serialize();
    return request;
  };
  const RelayJudge<KitSeedWrite> judge = [&clock](RelayClient& c, const RelayHttpAnswer& a) -> Judged<KitSeedWrite> {
    // A readable conflict leaves the judge as a value, not a fault, so run_relay_operation sees a
    // finished operation and the caller decides what to do about the refusal.
    if (a.status == 409) return fenced_conflict<KitSeedWrite>(c, a, conflict_steps::kit_seed_write);
    if (status_is_success(a.status)) return KitSeedWrite(KitSeedStored{});  // the body is never read
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (auto busy = busy_fault(c, a, clock)) return std::unexpected(std::move(*busy));
    return std::unexpected(account_status_fault(c, a.status));
  };
  return run_relay_operation<KitSeedWrite>(client, op, true, build, judge, pacing);
}

Result<KitSeedWrite> put_kit_seed(RelayClient& client, const KitSeedRecord& record,
                                  sync_protocol::KeyView account_write, const RelayPacing& pacing) {
  // The text form lives on this stack and is wiped by the overload it is passed to, so no second
  // guard is needed here. The caller's key view is left untouched.
  CapabilityText text(account_write);
  return put_kit_seed(client, record, text, pacing);
}

Result<KeyEpochStart> begin_key_epoch(SharedRelayClient& shared, sync_protocol::KeyView auth_hash,
                                      const RelayPacing& pacing) {
  // The guard stays in scope until the return, so the lock covers the whole run and not just the
  // first request. A caller already holding this client's lock must not call in here.
  auto guard = lock_relay_client(shared);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const AuthHashText hash(auth_hash);
  const RelayOperation& op = relay_ops::begin_key_epoch;
  const Clock& clock = *pacing.clock;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request =
        authed_request(c.post(relay_url(c.base_url, "/account/key-epoch/begin"), op.fresh_connection), bearer);
    request.header("content-type", std::string(kJsonBodyType));
    request.body = WireWriter().begin_object().key("auth_hash").text(hash.text()).end_object().take();
    return request;
  };
  const RelayJudge<KeyEpochStart> judge = [&clock](RelayClient& c, const RelayHttpAnswer& a) -> Judged<KeyEpochStart> {
    if (a.status == 409) return fenced_conflict<KeyEpochStart>(c, a, conflict_steps::key_epoch_start);
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (status_is_success(a.status)) {
      auto begun = decode_success<KeyEpochBegun>(c, a, read_key_epoch_begun);
      if (!begun) return std::unexpected(std::move(begun.error()));
      return KeyEpochStart(*begun);
    }
    if (auto busy = busy_fault(c, a, clock)) return std::unexpected(std::move(*busy));
    return std::unexpected(account_status_fault(c, a.status));
  };
  return run_relay_operation<KeyEpochStart>(**guard, op, true, build, judge, pacing);
}

Result<void> run_reset_rewrap(const ResetRewrapContext& context, const RewrapRoots& rewrap_roots_after_reset,
                              sync_protocol::Key32& key, const RelayPacing& pacing) {
  // Set up before the key is loaded, so the slot is wiped on a failed load too, along with
  // whatever the caller had in it. The destructor runs after with_relay_session has returned,
  // which keeps the key readable for repeated runs of the step.
  struct Wipe {
    sync_protocol::Key32& key;
    ~Wipe() { sync_protocol::wipe(key.writable()); }
  } wipe{key};
  // Loaded once, outside the session retry: if the step runs again it gets the same key by
  // reference, and a key that cannot be loaded ends the call before a session is used. The step
  // must not keep that reference, because the slot is wiped on return.
  auto loaded = load_unlocked_account_key(context.session_keys, context.config, unix_now_secs(context.clock));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  key = std::move(*loaded);
  return with_relay_session<void>(
      context.shared, context.store, context.clock, [&] { return rewrap_roots_after_reset(key); }, pacing);
}

Result<void> run_reset_rewrap(const ResetRewrapContext& context, const RewrapRoots& rewrap_roots_after_reset,
                              const RelayPacing& pacing) {
  sync_protocol::Key32 key;
  return run_reset_rewrap(context, rewrap_roots_after_reset, key, pacing);
}

}  // namespace tovel::sync
