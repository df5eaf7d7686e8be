// Turning on sync for a vault's keys over real account.db and sync.db files and the loopback
// relay: the first unlock and the order of its state changes (stopped after each one and read
// back from reopened stores), a vault that synced before, and no key left in the clear.
#include "features/sync/keys/unlock.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"
#include "keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

constexpr std::string_view kVault = "local-vault-1";

// Collects the parts of one device that the unlock works on. The hook is moved into the context; a
// test that passes none gets an empty function there, so nothing stops the unlock between its
// steps.
UnlockContext context(KeysDevice& d, std::function<Result<void>(UnlockStep)> after_step = nullptr) {
  return UnlockContext{d.client(), d.sync, *d.store, d.keys, d.random, d.pacing, std::move(after_step)};
}

TEST(UnlockVaultKeys, ANeverSyncedVaultIsMintedPublishedRecordedAndUnlocked) {
  KeysDevice d;
  auto kit = d.kit_row(key_of(0x60), 0, true);
  // Rotation 2 differs from the kit's generation 0 and from the vault's epoch 0. The later check
  // for 2 in the root row can therefore pass only if the kit row's rotation was recorded, not one
  // of the other counters.
  kit.kit_rotation = 2;
  d.install_kit(kit);
  d.set_relay_kit(kit.wrapped_seed, 0);
  ASSERT_TRUE(unlock_vault_keys(context(d), kVault, d.wrapping));

  auto row = vault_root(*d.store, kVault).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->epoch, 0u);
  EXPECT_EQ(row->kit_rotation, 2u);
  auto relay_roots = d.relay.rows("roots");
  ASSERT_EQ(relay_roots.size(), 1u);
  // The relay reports its blobs as hex text, so the local bytes are turned into hex too. Equal
  // text means that both sides hold the same sealed bytes, not merely two wraps around the same
  // key.
  EXPECT_EQ(hex(row->kit_wrap), relay_roots[0]["kit_wrap"].get<std::string>());
  EXPECT_EQ(hex(row->wrapped_root), relay_roots[0]["blob"].get<std::string>());
  auto root_key = open_wrapped_root(d.wrapping, row->root, row->wrapped_root);
  ASSERT_TRUE(root_key);
  // A second way to the same root key: first it was opened with the device's wrapping key, now
  // with the key derived from the kit's seed. If the two differed, the recovery kit would lead to
  // a root that the vault does not use.
  auto from_kit = open_root_kit_wrap(sync_protocol::derive_recovery_kit_key(key_of(0x60)), row->root, row->kit_wrap);
  ASSERT_TRUE(from_kit);
  EXPECT_TRUE(*from_kit == *root_key);

  auto identity = d.sync.identity_summary(kVault).value();
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->enabled);
  // The generation in the account row and the vault id in the sync identity are one value kept in
  // two stores, so they have to agree.
  EXPECT_EQ(identity->vault_id, row->generation);
  auto cached = d.sync.read_vault_root(kVault).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->root, row->root);
  EXPECT_EQ(cached->kit_wrap, row->kit_wrap);
  EXPECT_FALSE(read_pending_transition(*d.store, kVault).value());

  // The two keys are filed under different ids: the generation key under the vault's generation,
  // the history key under the root. Both are computed again below from the unwrapped root key,
  // which ties the keys in memory to the stored row.
  auto generation_key = d.keys.lookup_generation_key(row->generation).value();
  auto history_key = d.keys.history_key(row->root).value();
  ASSERT_TRUE(generation_key && history_key);
  EXPECT_TRUE(*generation_key == sync_protocol::derive_generation_key(*root_key, row->generation));
  EXPECT_TRUE(*history_key == sync_protocol::derive_history_key(*root_key));
}

// What a stopped unlock left, as read back.
struct Seen {
  // The flags stand in the order in which the unlock brings them about. The tables below fill them
  // by position, so reordering them changes the meaning of every case without a compile error.
  bool transition, relay_bound, root_row, identity, keys;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// Lets a failed comparison print each flag by name, where gtest would otherwise have no readable
// form for the struct.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "transition " << s.transition << ", relay " << s.relay_bound << ", root row " << s.root_row
             << ", identity " << s.identity << ", keys " << s.keys;
}

TEST(UnlockVaultKeys, StoppedAfterEachStepTheReopenedStoresShowTheOrder) {
  // Each row keeps the flags of the row above and changes one. The transition is there from the
  // first step until the identity is written, so a stop in between leaves a record of the
  // unfinished work. It goes only when relay, root row and identity all exist, and the keys reach
  // memory last.
  const std::vector<std::pair<UnlockStep, Seen>> cases{
      {UnlockStep::TransitionStaged, {true, false, false, false, false}},
      {UnlockStep::KeysPublished, {true, true, false, false, false}},
      {UnlockStep::RootRecorded, {true, true, true, false, false}},
      {UnlockStep::IdentityWritten, {true, true, true, true, false}},
      {UnlockStep::TransitionCleared, {false, true, true, true, false}},
      {UnlockStep::KeysCached, {false, true, true, true, true}},
  };
  for (const auto& [stop, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(stop));
    KeysDevice d;
    std::optional<RootPublish> staged;
    // Runs after every step. The ids are minted afresh in each unlock, so the test can learn them
    // only from the staged transition, and must copy them at the first step: once the transition
    // is cleared there is nothing left to read them from.
    auto after = [&](UnlockStep step) -> Result<void> {
      if (step == UnlockStep::TransitionStaged) {
        auto open = read_pending_transition(*d.store, kVault).value();
        if (open) staged = std::get<transition::Enable>(open->transition).publish;
      }
      // The copy above comes before this check, so the case that stops at the very first step has
      // its ids too. The error returned here ends the unlock.
      if (step == stop) return std::unexpected(AppError::sync("stopped here"));
      return {};
    };
    auto stopped = unlock_vault_keys(context(d, after), kVault, d.wrapping);
    ASSERT_FALSE(stopped);
    // The exact text shows that the hook ended the unlock and not some earlier failure, which
    // would make the flags below meaningless.
    ASSERT_EQ(stopped.error().message(), "sync error: stopped here");
    ASSERT_TRUE(staged);

    // What a restart finds: the files reopened, and memory as the unlock left it.
    auto account = d.open_store(nullptr);
    // The last argument opens the sync store read-only, so looking at the result cannot change it.
    SyncDb sync{d.data_root, d.exhaustion, true};
    Seen seen{};
    auto open = read_pending_transition(*account, kVault).value();
    seen.transition = open.has_value();
    // In the last two cases the transition has been cleared and this block is skipped. In the
    // first four the reopened record must still carry the very ids staged at the start.
    if (open) {
      EXPECT_EQ(transition_kind_label(open->transition), "enable");
      EXPECT_EQ(std::get<transition::Enable>(open->transition).publish, *staged);
    }
    auto vaults = d.relay.rows("vaults");
    // Needs exactly one vault on the relay, bound to the staged root. A second vault or another
    // root id counts as not bound.
    seen.relay_bound = vaults.size() == 1 && vaults[0]["root"].get<std::string>() == hex(staged->root);
    auto row = vault_root(*account, kVault).value();
    seen.root_row = row.has_value();
    if (row) {
      EXPECT_EQ(row->root, staged->root);
    }
    auto identity = sync.identity_summary(kVault);
    // The first test guards the read, the second a missing row. After that the identity counts
    // only if it is enabled and names the staged generation, so one written in part reads as
    // false.
    seen.identity = identity && *identity && (*identity)->enabled && (*identity)->vault_id == staged->generation;
    seen.keys = d.keys.lookup_vault(staged->generation).value();
    EXPECT_EQ(seen, expected);
  }
}

TEST(UnlockVaultKeys, AFailingRelayPublishLeavesTheTransitionAndTheKeys) {
  KeysDevice d;
  // With its key epoch raised to 3 the relay turns the publish down as stale. That falls between
  // staging and recording: the transition is already stored, while the root row, the identity and
  // the vault's keys must all be absent.
  d.set_relay_key_epoch(3);
  // A key of an unrelated vault, put in beforehand to show that the failure does not empty the key
  // store.
  ASSERT_TRUE(d.keys.insert_generation_key(id_of(0x77), key_of(0x01)));
  auto failed = unlock_vault_keys(context(d), kVault, d.wrapping);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(AppError::Variant::KeyEpochStale)) << failed.error().message();
  auto open = read_pending_transition(*d.store, kVault).value();
  ASSERT_TRUE(open);
  const auto& publish = std::get<transition::Enable>(open->transition).publish;
  EXPECT_FALSE(d.keys.lookup_vault(publish.generation).value());
  EXPECT_TRUE(d.keys.lookup_vault(id_of(0x77)).value());
  EXPECT_FALSE(vault_root(*d.store, kVault).value());
  EXPECT_FALSE(d.sync.stored_vault_id(kVault).value());
}

// A vault that synced before: its identity and root row as an earlier unlock left them.
struct Synced {
  VaultId vault = id_of(0x30);
  RootId root = id_of(0x10);
  Key32 root_key = key_of(0x40);
  // Differs from the root key, so that the generation key found after an unlock tells which of the
  // two it came from.
  Key32 data_key = key_of(0x45);
  std::uint64_t epoch = 1;

  // Writes the root row and the identity by hand. The root has a wrapping key of its own while the
  // data key is sealed under the device's, so a case can make the root alone fail to open. It
  // returns void because gtest's ASSERT macros need that.
  void write(KeysDevice& d, const Key32& root_wrapping, bool with_data_key) {
    VaultRootRow row;
    row.local_vault_id = std::string(kVault);
    row.root = root;
    row.wrapped_root = *rewrap_root(root_wrapping, root, root_key, d.random);
    row.generation = vault;
    row.epoch = epoch;
    ASSERT_TRUE(set_vault_root(*d.store, row));
    IdentityRoot cached{root, row.wrapped_root, KeySource::Derived, std::nullopt, epoch_to_store(epoch)};
    ASSERT_TRUE(d.sync.write_identity(kVault, vault, *rewrap_dek(d.wrapping, vault, data_key, d.random), cached));
    // Sync is left off, so finding it enabled afterwards proves that the unlock turned it on.
    ASSERT_TRUE(d.sync.set_sync_enabled(kVault, false));
    if (!with_data_key) {
      ASSERT_TRUE(d.sync.run(kVault, SyncDb::Access::Write, [](sqlite::Connection& conn) {
        return conn.exec("UPDATE sync_identity SET wrapped_dek = NULL WHERE id = 0");
      }));
    }
  }
};

TEST(UnlockVaultKeys, AVaultThatSyncedBeforeOpensItsRootOrFallsBackToItsDataKey) {
  constexpr std::string_view kFallback = "the held vault root does not open under this key; falling back to the wrapped DEK";
  const Key32 older_password = key_of(0x29);
  struct Case {
    std::string name;
    bool root_under_current;
    bool with_data_key;
    std::string error;  // empty: unlocks
    std::size_t fallback_warnings;
  };
  // In the second case the root fails, one warning is logged and the data key takes over. In the
  // third the same warning comes first, but there is nothing to fall back to, and the answer is
  // the password error.
  const std::vector<Case> cases{
      {"the held root opens", true, true, "", 0},
      {"a root under an older password falls back to the data key", false, true, "", 1},
      {"a root that does not open and no data key", false, false, "sync error: wrong password", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    Synced s;
    s.epoch = (std::uint64_t{1} << 63) + 1;  // read back as the same unsigned epoch everywhere
    s.write(d, c.root_under_current ? d.wrapping : older_password, c.with_data_key);
    testing::LogCapture log;
    auto unlocked = unlock_vault_keys(context(d), kVault, d.wrapping);
    EXPECT_EQ(log.count(kFallback), c.fallback_warnings);
    EXPECT_TRUE(d.requests("PUT", "/").empty()) << "nothing is written to the relay";
    if (!c.error.empty()) {
      ASSERT_FALSE(unlocked);
      EXPECT_EQ(unlocked.error().message(), c.error);
      EXPECT_FALSE(d.keys.lookup_vault(s.vault).value());
      continue;
    }
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    auto key = d.keys.lookup_generation_key(s.vault).value();
    ASSERT_TRUE(key);
    // An opened root gives a derived generation key; the fallback uses the stored data key as it
    // is. With the epoch at 2^63 + 1 in both cases, neither path may alter it.
    EXPECT_TRUE(*key == (c.root_under_current ? sync_protocol::derive_generation_key(s.root_key, s.vault)
                                              : s.data_key.clone()));
    // The history key is derived from the root key alone. A vault unlocked through its data key
    // therefore has no history key in memory.
    EXPECT_EQ(d.keys.history_key(s.root).value().has_value(), c.root_under_current);
    EXPECT_TRUE(d.sync.identity_summary(kVault).value()->enabled);
    EXPECT_EQ(vault_root(*d.store, kVault).value()->epoch, s.epoch);
    EXPECT_EQ(epoch_from_store(d.sync.read_vault_root(kVault).value()->epoch), s.epoch);
  }
}

TEST(UnlockVaultKeys, NeitherARootNorADataKeyIsTheMissingRecordRefusal) {
  KeysDevice d;
  Synced s;
  ASSERT_TRUE(d.sync.write_identity(kVault, s.vault, Blob{}, IdentityRoot{}));
  // The columns are set to NULL afterwards because the call above can pass only empty values. No
  // account root row is written either, so the vault has an identity but nothing to open.
  ASSERT_TRUE(d.sync.run(kVault, SyncDb::Access::Write, [](sqlite::Connection& conn) {
    return conn.exec("UPDATE sync_identity SET wrapped_dek = NULL, root = NULL, wrapped_root = NULL WHERE id = 0");
  }));
  auto unlocked = unlock_vault_keys(context(d), kVault, d.wrapping);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().message(), "sync error: the relay refused the request (404 rejected)");
}

TEST(UnlockVaultKeys, NoKeyIsLeftInTheClearInTheStoresOrTheLog) {
  KeysDevice d;
  const Key32 seed = key_of(0x60);
  // The seed starts out unpublished, so the unlock has to send it, and the scan covers what that
  // step writes and logs as well.
  d.install_kit(d.kit_row(seed, 0, false));
  testing::LogCapture log;  // trace level
  ASSERT_TRUE(unlock_vault_keys(context(d), kVault, d.wrapping));
  auto row = vault_root(*d.store, kVault).value();
  ASSERT_TRUE(row);
  auto root_key = open_wrapped_root(d.wrapping, row->root, row->wrapped_root);
  ASSERT_TRUE(root_key);
  const Key32 generation_key = sync_protocol::derive_generation_key(*root_key, row->generation);
  const Key32 history_key = sync_protocol::derive_history_key(*root_key);
  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(seed);
  const Key32 vault_write = sync_protocol::derive_write_capability(generation_key);
  // The length is passed along because a key may contain zero bytes, at which a plain C string
  // would end.
  auto text = [](const Key32& k) { return std::string(reinterpret_cast<const char*>(k.data()), k.size()); };
  std::string words;
  for (const auto& w : sync_protocol::recovery_kit_words(seed)) {
    words += w;
    words += ' ';
  }
  // Drops the space after the last word, so the secret is the bare phrase and is also found where
  // no space follows it.
  words.pop_back();
  const std::vector<std::string> secrets{text(*root_key), text(generation_key), text(history_key), text(seed),
                                         words,           text(kit_key),        text(vault_write),  text(d.account_write),
                                         text(d.wrapping)};
  EXPECT_TRUE(d.kit()->seed_published);  // the flow published the seed too
  EXPECT_TRUE(testing::scan_folder(d.data_root, secrets).empty());
  EXPECT_TRUE(testing::scan_text("log", log.text(), secrets).empty());
  // The scan would see a key that was there.
  EXPECT_FALSE(testing::scan_text("probe", testing::hex_of(text(generation_key), false), secrets).empty());
}

}  // namespace
}  // namespace tovel::sync
