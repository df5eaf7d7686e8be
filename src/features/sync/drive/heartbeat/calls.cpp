/*
 * Binds the heartbeat and device-list steps to the stores registered in the app's states, looking
 * them up anew on each call. Both heartbeat steps and the judge source get their key through
 * attestation_key, which tells a key that is absent (an empty optional) from one that could not be
 * read (an error). An absent store or key makes a step do nothing and succeed. An unreadable key
 * fails publish and classify, but only leaves the device list unjudged.
 */
#include "features/sync/drive/heartbeat/calls.hpp"

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/account/unlocked_keys.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/devices/devices.hpp"
#include "features/sync/drive/heartbeat/classify.hpp"
#include "features/sync/drive/heartbeat/publish.hpp"
#include "features/sync/drive/heartbeat/roster.hpp"
#include "kernel/config/config.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::heartbeat";

// The account's attestation key, when the session's cached keys hold one.
Result<std::optional<Key32>> attestation_key(AppHandle& app, std::uint64_t now_secs) {
  auto keys = app.states().get<SessionKeys>();
  auto config = app.states().get<AppState>();
  if (!keys || !config) return std::optional<Key32>{};
  auto settings = sync_config(*config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!settings->email) return std::optional<Key32>{};
  auto cached = keys->cached_account_key(*settings->email, key_lifetime_secs(*settings), now_secs);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached || !(*cached)->attestation_key) return std::optional<Key32>{};
  return std::optional<Key32>((*cached)->attestation_key->clone());
}

// The roster's judge with the key and claims it reads kept alive beside it.
class OwnedHeartbeatJudge final : public DeviceAttestationJudge {
 public:
  // The member order matters: members are initialised in the order they are declared, and judge_
  // is built from key_ and own_, so it has to stay last.
  OwnedHeartbeatJudge(Key32 key, OwnKeySet own) : key_(std::move(key)), own_(std::move(own)), judge_(key_.view(), own_) {}
  std::pair<std::optional<std::uint64_t>, std::optional<DeviceAgreement>> judge(const DeviceEntry& entry) const override {
    return judge_.judge(entry);
  }

 private:
  Key32 key_;
  OwnKeySet own_;
  HeartbeatJudge judge_;
};

}  // namespace

DeviceJudgeSource make_device_judge_source() {
  return DeviceJudgeSource{[](AppHandle& app, std::uint64_t now_secs) -> Result<std::unique_ptr<DeviceAttestationJudge>> {
    auto db = app.states().get<SyncDb>();
    auto state = app.states().get<SyncState>();
    // A null judge with no error tells the caller that there is nothing to judge with.
    if (!db || !state) return std::unique_ptr<DeviceAttestationJudge>();
    // A keyring that cannot be read leaves the list unjudged rather than failing the refresh.
    auto key = attestation_key(app, now_secs);
    if (!key) {
      log::debug(kTarget, "device list left unjudged: the attestation key could not be read",
                 {{"error", key.error().message()}});
      return std::unique_ptr<DeviceAttestationJudge>();
    }
    if (!*key) return std::unique_ptr<DeviceAttestationJudge>();
    auto own = build_own_key_set(*db, *state);
    // Unlike an unreadable attestation key, a failure to gather the device's own keys is passed on
    // as an error.
    if (!own) return std::unexpected(std::move(own.error()));
    return std::unique_ptr<DeviceAttestationJudge>(new OwnedHeartbeatJudge(std::move(**key), std::move(*own)));
  }};
}

HeartbeatCalls make_heartbeat_calls(std::shared_ptr<SharedRelayClient> relay) {
  HeartbeatCalls calls;
  // Each step captures its own share of the relay pointer, so the client lives as long as either
  // of them does.
  calls.publish = [relay](const HeartbeatCall& call) -> Result<void> {
    auto& states = call.app.states();
    auto db = states.get<SyncDb>();
    auto unlocked = states.get<UnlockedKeys>();
    auto account = states.get<AccountStore>();
    auto state = states.get<SyncState>();
    // The capability is dereferenced below, so a call without one has to end here.
    if (!db || !unlocked || !account || !state || !call.capability) return {};
    auto key = attestation_key(call.app, call.now_secs);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    // The key is passed as a view of the local above, which therefore has to outlive this call.
    return publish_heartbeat(PublishInputs{*relay, *db, *unlocked, *account, *state, (*key)->view(),
                                           call.capability->view(), call.vault, call.round_succeeded,
                                           call.now_secs, system_clock(), sync_protocol::os_random_bytes()});
  };
  calls.classify = [relay](const HeartbeatCall& call) -> Result<void> {
    auto& states = call.app.states();
    auto db = states.get<SyncDb>();
    auto account = states.get<AccountStore>();
    auto state = states.get<SyncState>();
    auto roster = states.get<DeviceRosterCache>();
    // The roster is left out of this test because it is optional: classification runs without it
    // and gets a null pointer.
    if (!db || !account || !state) return {};
    auto key = attestation_key(call.app, call.now_secs);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return {};
    // A round counts as complete only if it succeeded and carries the first mark; the second mark
    // is passed on as it is, whether or not the round succeeded.
    return classify_heartbeats(ClassifyInputs{*relay, *db, *account, *state, roster.get(), (*key)->view(), call.vault,
                                              call.round_succeeded && call.first_mark, call.second_mark,
                                              call.now_secs, system_clock()});
  };
  return calls;
}

}  // namespace tovel::sync
