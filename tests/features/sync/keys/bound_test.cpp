// Taking the root the relay binds a vault's generation to, against the loopback relay: the cases
// that ask the relay nothing, an unbound or unfit root, disagreeing certificates, the adoption's
// writes, the kit wrap kept or made fresh, and the history check before a root is taken.
#include "features/sync/keys/bound.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "keys_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Most tests build a BoundVault, change one thing in its stores or on the loopback relay, call
// adopt() and check both the outcome and what was written. The account store holds the vault's
// root row and its lineage, the sync store a cached copy of the root, and the key holder the
// history key, so a test looks at each place that matters to it. The relay's rows are edited
// directly to reach states that the client calls would not produce. The later tests call the kit
// wrap, key derivation and peek functions on their own, with a scripted history check where one is
// needed.
constexpr std::string_view kVault = "local-vault-1";

// A vault whose sync store names generation `vault` (sync on, its data key sealed, no root
// cached) and a relay that holds root `root` and binds `vault` to it.
struct BoundVault {
  KeysDevice d;
  // The ids and keys are fixed byte patterns, so a test can name a different root or vault just by
  // picking another byte.
  Key32 root_key = key_of(0x44);
  RootId root = id_of(0x10);
  VaultId vault = id_of(0x30);
  Bytes wrapped_root;
  // Members are initialised in declaration order, so root_key and vault must stay above this one.
  Key32 generation_key = sync_protocol::derive_generation_key(root_key, vault);

  // With `seal_dek` false the sync store ends up without a wrapped data key; `dek` seals some
  // other key in place of the generation's. A constructor can't use the ASSERT_ macros, so a
  // failed set-up step only marks the test and the rest still runs.
  explicit BoundVault(bool seal_dek = true, std::optional<Key32> dek = std::nullopt) {
    wrapped_root = *rewrap_root(d.wrapping, root, root_key, d.random);
    // The generation key is cloned because the original is needed again below for the vault's
    // write capability.
    const Key32 sealed_key = dek ? dek->clone() : generation_key.clone();
    const Bytes wrapped_dek = *rewrap_dek(d.wrapping, vault, sealed_key, d.random);
    EXPECT_TRUE(d.sync.write_identity(kVault, vault, wrapped_dek, IdentityRoot{root, wrapped_root}));
    // The identity is first written whole, root included, and then stripped. What remains is the
    // state that adoption starts from: the generation is known and its root is missing.
    const char* clear = seal_dek ? "UPDATE sync_identity SET root = NULL, wrapped_root = NULL"
                                 : "UPDATE sync_identity SET root = NULL, wrapped_root = NULL, wrapped_dek = NULL";
    EXPECT_TRUE(d.sync.write(kVault, [&](sqlite::Connection& conn) { return conn.exec(clear); }));
    EXPECT_TRUE(put_root_without_predecessor(d.client(), root, wrapped_root, {}, d.account_write, d.pacing));
    // The capability comes from the generation key even when `dek` seals another one, so the
    // relay's binding is valid and only the local key disagrees.
    const Key32 vault_write = sync_protocol::derive_write_capability(generation_key);
    EXPECT_TRUE(bind_root(d.client(), vault, root, vault_write, d.account_write, d.pacing));
  }
  Result<BoundRootAdoption> adopt() {
    return adopt_bound_root(d.client(), d.sync, *d.store, d.keys, kVault, d.wrapping, d.random, d.pacing);
  }
  std::size_t relay_requests() { return d.relay.log().size(); }
  // This looks at the account store only; the sync store's cached root is read separately with
  // read_vault_root.
  bool recorded() { return vault_root(*d.store, kVault).value().has_value(); }
};

TEST(AdoptBoundRoot, OutcomesThatAskTheRelayNothing) {
  struct Case {
    std::string name;
    std::function<void(BoundVault&)> arrange;
    bool seal_dek;
    BoundRootAdoption outcome;
  };
  const std::vector<Case> cases{
      {"a held root, even one the relay does not bind",
       [](BoundVault& b) {
         // The held root is 0x11 while the relay binds the vault to 0x10. It is kept without
         // asking, so the mismatch goes unnoticed by design of the outcome HoldsRoot.
         const VaultRootRow row{std::string(kVault), id_of(0x11), b.wrapped_root, b.vault, KeySource::Derived, 0, {}, {}};
         ASSERT_TRUE(set_vault_root(*b.d.store, row));
       },
       true, BoundRootAdoption::HoldsRoot},
      {"sync off", [](BoundVault& b) { ASSERT_TRUE(b.d.sync.set_sync_enabled(kVault, false)); }, true,
       BoundRootAdoption::None},
      {"no wrapped data key and no unlocked key", [](BoundVault&) {}, false, BoundRootAdoption::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundVault b(c.seal_dek);
    c.arrange(b);
    // The set-up has already talked to the relay, so the count is taken after `arrange` and
    // compared, not expected to be zero.
    const auto before = b.relay_requests();
    auto out = b.adopt();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.outcome);
    EXPECT_EQ(b.relay_requests(), before);
  }
}

TEST(AdoptBoundRoot, UnboundAndUnfitRootsAreNotTaken) {
  struct Case {
    std::string name;
    std::function<void(BoundVault&)> arrange;
    std::optional<std::uint8_t> dek;  // the key the sync store's data key seals, when not the generation's
    BoundRootAdoption outcome;
    std::string warning;
  };
  // The two unbound cases expect no particular warning; each unfit one names the warning it must
  // log. Renaming the vault's row to 0x3f leaves the relay with a list that lacks this vault.
  const std::vector<Case> cases{
      {"a vault the relay does not list",
       [](BoundVault& b) { b.d.relay.update_rows("vaults", {{"vault", hex(b.vault)}}, {{"vault", hex(id_of(0x3f))}}); },
       std::nullopt, BoundRootAdoption::Unbound, ""},
      {"a vault listed without a root",
       [](BoundVault& b) { b.d.relay.update_rows("vaults", {{"vault", hex(b.vault)}}, {{"root", nullptr}}); },
       std::nullopt, BoundRootAdoption::Unbound, ""},
      {"a root of another generation", [](BoundVault&) {}, 0x99, BoundRootAdoption::Unfit,
       "the vault's bound root does not derive this generation's key"},
      {"an unfinished publish whose founding is refused for its capability",
       [](BoundVault& b) {
         // The staged publish founds this vault on root 0x12, not on the 0x10 that the relay
         // already binds it to.
         RootPublish publish{id_of(0x12), *rewrap_root(b.d.wrapping, id_of(0x12), key_of(0x45), b.d.random), b.vault, {}};
         ASSERT_TRUE(stage_pending_transition(*b.d.store, kVault, transition::Enable{publish}));
         // The fault answers the vault's PUT with 423, so the unfinished publish is refused when
         // adoption tries to complete it.
         b.d.relay.add_fault(answer("/vaults/*", 423, "", "PUT"));
       },
       std::nullopt, BoundRootAdoption::Unfit, "the relay refused an unfinished root publish's founding for its capability"},
      {"a root that does not open under this account's key",
       [](BoundVault& b) {
         // The blob holds the right root key but is wrapped under key 0x77, so it is the account's
         // wrapping key that fails to open it.
         auto other = *rewrap_root(key_of(0x77), b.root, b.root_key, b.d.random);
         b.d.relay.update_rows("roots", {{"root", hex(b.root)}}, {{"blob", hex(other)}});
       },
       std::nullopt, BoundRootAdoption::Unfit, "the vault's bound root does not open under this account's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundVault b(true, c.dek ? std::optional<Key32>(key_of(*c.dek)) : std::nullopt);
    c.arrange(b);
    // The capture starts after `arrange`, so only lines logged by the adoption are counted.
    testing::LogCapture log;
    auto out = b.adopt();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.outcome);
    // An empty warning means that the log is not checked for this case.
    if (!c.warning.empty()) {
      EXPECT_EQ(log.count(c.warning), 1u);
    }
    // An outcome without an error still must not leave a root behind in the account store.
    EXPECT_FALSE(b.recorded());
  }
}

TEST(AdoptBoundRoot, DisagreeingCertificatesRecordNothing) {
  BoundVault b;
  const RootId predecessor = id_of(0x09);
  const VaultId old_vault = id_of(0x2f);
  // Both certificates are sealed with the lineage key derived from the bound root, each under a
  // fresh nonce. Each therefore opens correctly, and only their chains can be at odds.
  auto seal = [&](sync_protocol::LineageSubject subject, LineageChain chain) {
    sync_protocol::Nonce nonce{};
    EXPECT_TRUE(b.d.random.fill(nonce));
    const Key32 lineage = sync_protocol::derive_lineage_key(b.root_key);
    return sync_protocol::seal_lineage_marker(lineage, nonce, {subject, b.root, std::move(chain)});
  };
  // The chains end alike, 0x09 then 0x10, but begin with root 1 in this one and root 2 in the
  // other. One travels with the root and the other with the vault that this vault supersedes.
  const auto own = seal({sync_protocol::LineageSubjectKind::Root, predecessor}, {id_of(1), predecessor, b.root});
  const auto other = seal({sync_protocol::LineageSubjectKind::Vault, old_vault}, {id_of(2), predecessor, b.root});
  b.d.relay.update_rows("roots", {{"root", hex(b.root)}},
                        {{"predecessor", hex(predecessor)}, {"predecessor_certificate", hex(own)}});
  const Key32 old_write = sync_protocol::derive_write_capability(key_of(0x12));
  // The old vault is bound first so that the relay has a row for it; the update below then marks
  // it as superseded by this vault.
  ASSERT_TRUE(bind_root(b.d.client(), old_vault, predecessor, old_write, b.d.account_write, b.d.pacing));
  b.d.relay.update_rows("vaults", {{"vault", hex(old_vault)}},
                        {{"superseded_by", hex(b.vault)}, {"superseded_by_certificate", hex(other)}});
  auto out = b.adopt();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(AppError::Variant::LineageUncertified));
  EXPECT_FALSE(b.recorded());
  // Neither a chain, a root row nor a cached root may remain: the contradiction has to stop the
  // adoption before it leaves a partial record.
  EXPECT_FALSE(root_lineage(*b.d.store, b.root).value());
  EXPECT_FALSE(b.d.sync.read_vault_root(kVault).value());
}

TEST(AdoptBoundRoot, TheBoundRootIsRecordedSeatedAndKeptOutOfTheClear) {
  BoundVault b;
  // A staged rejoin to the same root and generation is settled by the adoption, so the check below
  // expects it to be gone.
  ASSERT_TRUE(stage_pending_transition(*b.d.store, kVault, transition::Rejoin{b.root, b.vault}));
  testing::LogCapture log;
  auto out = b.adopt();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, BoundRootAdoption::Adopted);
  EXPECT_EQ(log.count("the vault took the root its generation is bound to"), 1u);

  auto row = vault_root(*b.d.store, kVault).value();
  ASSERT_TRUE(row);
  // The recorded wrapped root is the very blob the relay held; it is not wrapped anew, which would
  // change its bytes.
  EXPECT_EQ(*row, (VaultRootRow{std::string(kVault), b.root, b.wrapped_root, b.vault, KeySource::Derived, 0, {}, {}}));
  // The set-up had cleared the cached root, so this copy was written by the adoption.
  auto cached = b.d.sync.read_vault_root(kVault).value();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->root, b.root);
  EXPECT_EQ(cached->wrapped_root, b.wrapped_root);
  EXPECT_FALSE(read_pending_transition(*b.d.store, kVault).value());
  // The relay holds no predecessor certificate here, so no chain is recorded, and its absence is
  // no error.
  EXPECT_FALSE(root_lineage(*b.d.store, b.root).value());
  // The history key is asked for by root id, which shows that adoption made it usable at once in
  // this run.
  auto history = b.d.keys.history_key(b.root).value();
  ASSERT_TRUE(history);
  const Key32 expected_history = sync_protocol::derive_history_key(b.root_key);
  EXPECT_TRUE(*history == expected_history);

  // The files are read after the adoption so that its writes are included, and the log is searched
  // along with them.
  auto files = b.d.data_files();
  files["log"] = log.text();
  for (const auto& [name, bytes] : files) {
    // The casts give the three pointers one type, which the braced list needs because
    // expected_history is const. Each key is searched for both as raw bytes and as hex text.
    for (const Key32* key : {static_cast<const Key32*>(&b.root_key), static_cast<const Key32*>(&b.generation_key), &expected_history}) {
      EXPECT_EQ(bytes.find(std::string(key->view().begin(), key->view().end())), std::string::npos) << name;
      EXPECT_EQ(bytes.find(hex(key->view())), std::string::npos) << name;
    }
  }
}

TEST(AdoptBoundRoot, ACertifiedChainIsRecordedWithTheRoot) {
  BoundVault b;
  const RootId predecessor = id_of(0x09);
  sync_protocol::Nonce nonce{};
  ASSERT_TRUE(b.d.random.fill(nonce));
  const Key32 lineage = sync_protocol::derive_lineage_key(b.root_key);
  // Only the root carries a certificate here and no superseded vault adds a second, so there is
  // nothing for its chain to disagree with.
  const auto certificate = sync_protocol::seal_lineage_marker(
      lineage, nonce, {{sync_protocol::LineageSubjectKind::Root, predecessor}, b.root, {predecessor, b.root}});
  b.d.relay.update_rows("roots", {{"root", hex(b.root)}},
                        {{"predecessor", hex(predecessor)}, {"predecessor_certificate", hex(certificate)}});
  auto out = b.adopt();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, BoundRootAdoption::Adopted);
  // The chain is stored as sealed, oldest root first and ending with the adopted one.
  EXPECT_EQ(root_lineage(*b.d.store, b.root).value(), (LineageChain{predecessor, b.root}));
  EXPECT_TRUE(b.recorded());
}

TEST(KitWrapToKeep, AnEmptyRelayWrapIsAlwaysMadeFreshAndAGoodOneKept) {
  KeysDevice d;
  const Key32 seed = key_of(0x60);
  d.install_kit(d.kit_row(seed, 0, true));
  const RootId root = id_of(0x10);
  const Key32 root_key = key_of(0x44);
  const auto wrapped_root = *rewrap_root(d.wrapping, root, root_key, d.random);
  // The empty argument stands for a relay that holds no kit wrap yet, so one has to be made from
  // the wrapped root.
  auto first = kit_wrap_to_keep(d.wrapping, *d.store, root, {}, wrapped_root, d.random);
  auto second = kit_wrap_to_keep(d.wrapping, *d.store, root, {}, wrapped_root, d.random);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a fresh nonce each time
  auto kit_key = kit_key_from_store(d.wrapping, *d.store).value();
  ASSERT_TRUE(kit_key);
  // Being different is not enough: the fresh wrap must open with the stored kit key and give back
  // the root key.
  auto opened = open_root_kit_wrap(*kit_key, root, *first);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == root_key);
  auto kept = kit_wrap_to_keep(d.wrapping, *d.store, root, *first, wrapped_root, d.random);
  ASSERT_TRUE(kept);
  // A newly made wrap would have another nonce and so other bytes; equality shows that the relay's
  // wrap was kept.
  EXPECT_EQ(*kept, *first);
}

// Stands in for the history lane's check.
struct ScriptedHistory final : VaultHistoryUnderRoot {
  // Empty lets the check pass; otherwise the text becomes the error.
  std::optional<std::string> refusal;
  // Counted so that the test can tell a check that passed from one that was never asked.
  int calls = 0;
  Result<void> open_vault_history_under_root(const VaultId&, const RootId&, const RootRecord&,
                                             sync_protocol::KeyView) override {
    ++calls;
    if (refusal) return std::unexpected(AppError::sync(*refusal));
    return {};
  }
};

TEST(DeriveVaultKeysFromRoot, TheHistoryCheckGatesTheKeys) {
  // The first entry is the pass; the other two are refusals whose wording must reach the caller.
  const std::vector<std::optional<std::string>> refusals{
      std::nullopt, "this vault's root has no current generation on the relay",
      "this vault's history doesn't open with its key. Nothing was changed"};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.value_or("pass"));
    KeysDevice d;
    const Key32 root_key = key_of(0x44);
    RootRecord record;
    record.root = id_of(0x10);
    record.blob = *rewrap_root(d.wrapping, record.root, root_key, d.random);
    // A value other than zero, so that the check on the returned epoch can't pass on a default.
    record.epoch = 3;
    ScriptedHistory history;
    history.refusal = refusal;
    auto keys = derive_vault_keys_from_root(*d.store, d.wrapping, history, id_of(0x30), record, root_key, d.random);
    EXPECT_EQ(history.calls, 1);
    if (refusal) {
      // A refusal yields no keys at all, and its message arrives unchanged behind the "sync error:
      // " prefix that AppError::sync adds.
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().message(), "sync error: " + *refusal);
      continue;
    }
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_TRUE(keys->generation_key == sync_protocol::derive_generation_key(root_key, id_of(0x30)));
    EXPECT_TRUE(keys->history_key == sync_protocol::derive_history_key(root_key));
    // The new data key is sealed for this generation under the account's wrapping key; opened
    // again, it must equal the generation key itself.
    auto dek = open_wrapped_dek(d.wrapping, id_of(0x30), keys->wrapped_dek);
    ASSERT_TRUE(dek);
    EXPECT_TRUE(*dek == keys->generation_key);
    EXPECT_EQ(keys->epoch, 3u);
    // No kit was installed on this device, so there is no kit key to wrap the root for and the
    // field stays empty.
    EXPECT_TRUE(keys->kit_wrap.empty());
  }
}

TEST(PeekHeldVaultRoot, AnswersTheAccountRowAndWritesNothing) {
  BoundVault b;
  // The sync store already names the generation, but without a root row the answer is an empty
  // optional and not an error.
  EXPECT_FALSE(peek_held_vault_root(b.d.sync, *b.d.store, kVault, b.vault).value());
  const VaultRootRow row{std::string(kVault), b.root, b.wrapped_root, b.vault, KeySource::Derived, 0, {}, {}};
  // Only the account store gets the row; the cached root is still cleared from the set-up, which
  // lets the last check notice any write to it.
  ASSERT_TRUE(set_vault_root(*b.d.store, row));
  auto held = peek_held_vault_root(b.d.sync, *b.d.store, kVault, b.vault);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, row);
  EXPECT_FALSE(b.d.sync.read_vault_root(kVault).value());  // the cache is not re-seeded
}

}  // namespace
}  // namespace tovel::sync
