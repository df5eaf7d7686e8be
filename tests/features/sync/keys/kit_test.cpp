// The recovery kit against the loopback relay: reconciliation's rules as one table, publishing the
// seed and its refusals, the relay's next generation, and a root's kit wrap.
#include "features/sync/keys/kit.hpp"

#include <gtest/gtest.h>

#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "support/log_capture.hpp"
#include "keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;
using Kind = KitReconcileOutcome::Kind;

// The record the relay serves in a case. `A` is the seed of the local row and `B` a different one.
// `LocalRowBlob` reuses the row's stored bytes, because sealing seed A again draws fresh random
// bytes and would not give the same blob.
struct RelayKit {
  enum class Seed { A, B, AUnderOtherKey, LocalRowBlob } seed;
  std::uint64_t generation;
};

// Each case sets a local row against a relay record and expects one of three endings: a refusal
// that logs one warning and keeps the row, an outcome that writes nothing, or an adoption whose
// stored row is checked field by field.
TEST(KitReconciliation, WhoseKitIsInForce) {
  const Key32 seed_a = key_of(0x60), seed_b = key_of(0x70);
  struct Case {
    std::string name;
    std::optional<RecoveryKitRow> row;  // email, blob and seed filled below from `row_seed`
    bool row_seed_is_a;
    std::optional<RelayKit> relay;
    // Expected: an outcome, or `KitSeedRefused` with its event.
    std::optional<KitReconcileOutcome> outcome;
    // Used only when `outcome` is empty. The fields are searched for within the same log line as
    // the event.
    std::string refused_event;
    std::string event_fields;
    // After adoption.
    std::uint64_t rotation = 0;
    // Like `rotation`, compared only after an adoption. For the other outcomes the comparison of
    // the data files stands in for it.
    bool pending = false;
  };
  // Carries just the four plain values. The e-mail and the sealed seed can't be made here, since
  // they need the device that the loop creates for the case.
  auto row = [](std::uint64_t generation, bool published, std::uint64_t rotation, bool pending) {
    RecoveryKitRow r;
    r.kit_generation = generation;
    r.seed_published = published;
    r.kit_rotation = rotation;
    r.kit_pending = pending;
    return std::optional<RecoveryKitRow>(r);
  };
  using S = RelayKit::Seed;
  // Whether the seed changes decides the rotation. A different seed moves a row at rotation 3 to 4
  // and marks it pending, the same seed at a higher generation leaves rotation 4 and the pending
  // mark alone, and a device with no row starts at rotation 1.
  const std::vector<Case> cases{
      {"older relay record that opens", row(2, true, 0, false), true, RelayKit{S::A, 1}, std::nullopt,
       "kit_seed_rolled_back", "served=1 held=2"},
      {"another seed at the published generation", row(2, true, 0, false), true, RelayKit{S::B, 2}, std::nullopt,
       "kit_seed_contradicted", "generation=2"},
      {"relay record that does not open", row(2, false, 0, false), true, RelayKit{S::AUnderOtherKey, 3}, std::nullopt,
       "kit_seed_unopenable", "generation=3"},
      {"another seed at an unpublished generation is adopted pending", row(2, false, 3, false), true,
       RelayKit{S::B, 2}, KitReconcileOutcome{Kind::Adopted, SeedRelation::DifferentSeed, 2}, "", "", 4, true},
      {"the same seed re-wrapped higher keeps rotation and pending", row(2, true, 4, true), true, RelayKit{S::A, 3},
       KitReconcileOutcome{Kind::Adopted, SeedRelation::SameSeed, 3}, "", "", 4, true},
      {"the published row itself", row(2, true, 1, false), true, RelayKit{S::LocalRowBlob, 2},
       KitReconcileOutcome{Kind::InAgreement}, "", "", 1, false},
      {"the row's own record, unpublished, is adopted as published", row(2, false, 1, false), true,
       RelayKit{S::LocalRowBlob, 2}, KitReconcileOutcome{Kind::Adopted, SeedRelation::SameSeed, 2}, "", "", 1, false},
      {"no row: adopted as rotation 1, not pending", std::nullopt, true, RelayKit{S::B, 0},
       KitReconcileOutcome{Kind::Adopted, SeedRelation::NoLocalSeed, 0}, "", "", 1, false},
      {"no relay record", row(2, true, 0, false), true, std::nullopt, KitReconcileOutcome{Kind::NoRecord}, "", "", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    std::optional<RecoveryKitRow> before;
    if (c.row) {
      // `kit_row` seals the seed for the case's generation but takes no rotation or pending mark,
      // so those two are copied over before the row is stored.
      before = d.kit_row(c.row_seed_is_a ? seed_a : seed_b, c.row->kit_generation, c.row->seed_published);
      before->kit_rotation = c.row->kit_rotation;
      before->kit_pending = c.row->kit_pending;
      d.install_kit(*before);
    } else {
      // The account's e-mail is recorded even without a kit row.
      ASSERT_TRUE(account_email(*d.store).value());
    }
    Blob relay_blob;
    if (c.relay) {
      const Key32 other = key_of(0x99);
      switch (c.relay->seed) {
        case S::A: relay_blob = d.wrapped_seed(seed_a, c.relay->generation); break;
        case S::B: relay_blob = d.wrapped_seed(seed_b, c.relay->generation); break;
        case S::AUnderOtherKey: relay_blob = *wrap_kit_seed(other, c.relay->generation, seed_a, d.random); break;
        // Needs a case with a local row, because `before` is empty otherwise.
        case S::LocalRowBlob: relay_blob = before->wrapped_seed; break;
      }
      d.set_relay_kit(relay_blob, c.relay->generation);
    }
    // Taken once the row and the relay record are in place, so that only what the reconcile writes
    // can show up as a difference.
    const auto files = d.data_files();
    testing::LogCapture log;
    auto outcome = reconcile_kit_with_relay(d.wrapping, *d.store, d.client(), d.pacing);
    if (!c.outcome) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().is(AppError::Variant::KitSeedRefused)) << outcome.error().message();
      auto lines = log.matching(c.refused_event);
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(c.event_fields), std::string::npos) << lines[0];
      // A refused record must leave the row exactly as it was, since the local kit remains the one
      // in use.
      EXPECT_EQ(d.kit(), before);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(*outcome, *c.outcome);
    if (c.outcome->kind != Kind::Adopted) {
      EXPECT_EQ(d.data_files(), files) << "nothing is written";
      continue;
    }
    auto after = d.kit();
    ASSERT_TRUE(after);
    // The relay's blob is stored byte for byte and not sealed again, so the row and the relay hold
    // the same record afterwards.
    EXPECT_EQ(after->wrapped_seed, relay_blob);
    EXPECT_EQ(after->kit_generation, c.relay->generation);
    EXPECT_EQ(after->kit_rotation, c.rotation);
    EXPECT_EQ(after->kit_pending, c.pending);
    EXPECT_TRUE(after->seed_published);
    // An adopted row carries no staged re-wrap; either field left set would fail this.
    EXPECT_FALSE(after->new_wrapped_seed || after->key_epoch);
  }
}

// The staged blob is sealed for generation 3, one above the row's 2, and that is the generation at
// which it is expected to open. The relay holds another seed at generation 9, so asking it would
// lead to an adoption; agreement with no request shows that the staged blob settled the matter.
TEST(KitReconciliation, AStagedReWrapThatOpensAgreesWithoutAskingTheRelay) {
  KeysDevice d;
  auto row = d.kit_row(key_of(0x60), 2, true);
  row.new_wrapped_seed = d.wrapped_seed(key_of(0x60), 3);
  row.key_epoch = 1;
  d.install_kit(row);
  d.set_relay_kit(d.wrapped_seed(key_of(0x70), 9), 9);
  auto outcome = reconcile_kit_with_relay(d.wrapping, *d.store, d.client(), d.pacing);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(outcome->kind, Kind::InAgreement);
  EXPECT_EQ(d.requests_to("/account/kit-seed"), 0u);
  EXPECT_EQ(d.kit(), row);

  // Sealed for the row's own generation it does not open as the staged one: the relay is asked.
  row.new_wrapped_seed = d.wrapped_seed(key_of(0x60), 2);
  d.install_kit(row);
  auto asked = reconcile_kit_with_relay(d.wrapping, *d.store, d.client(), d.pacing);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->kind, Kind::Adopted);
  // The count covers the whole test, so this one request belongs to the second reconcile; the
  // first made none.
  EXPECT_EQ(d.requests_to("/account/kit-seed"), 1u);
}

TEST(KitRecords, NextGenerationAndARootsKitWrap) {
  KeysDevice d;
  // With no record on the relay the next generation is 1, and with a record at 5 it is 6.
  auto next = next_relay_kit_generation(d.shared, d.pacing);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, 1u);
  d.set_relay_kit(d.wrapped_seed(key_of(0x60), 5), 5);
  EXPECT_EQ(next_relay_kit_generation(d.shared, d.pacing).value(), 6u);

  const RootId root = id_of(0x10);
  const Key32 root_key = key_of(0x40);
  // The relay has a kit at generation 5 by now, but the local store has none. The wrap depends on
  // the local row alone, so the result is an empty wrap and not an error.
  auto none = kit_wrap_for_root(d.wrapping, *d.store, root, root_key, d.random);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  d.install_kit(d.kit_row(key_of(0x60), 5, true));
  auto wrap = kit_wrap_for_root(d.wrapping, *d.store, root, root_key, d.random);
  ASSERT_TRUE(wrap) << wrap.error().message();
  EXPECT_EQ(wrap->size(), kWrappedKeySize);
  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(key_of(0x60));
  auto opened = open_root_kit_wrap(kit_key, root, *wrap);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == root_key);

  const Blob wrapped_root = *rewrap_root(d.wrapping, root, root_key, d.random);
  EXPECT_TRUE(verify_root_kit_wrap(d.wrapping, *d.store, root, *wrap, wrapped_root).value());
  // The same kit key and root, but with root key 0x41 sealed inside. It opens and still fails the
  // check, because the key has to equal the one in the wrapped root.
  const Blob other_key_wrap = *wrap_root_under_kit(kit_key, root, key_of(0x41), d.random);
  EXPECT_FALSE(verify_root_kit_wrap(d.wrapping, *d.store, root, other_key_wrap, wrapped_root).value());
  EXPECT_FALSE(verify_root_kit_wrap(d.wrapping, *d.store, root, Blob{1, 2}, wrapped_root).value());
  // The wrapped root not opening is the caller's error, not a mismatch.
  auto wrong = verify_root_kit_wrap(key_of(0x22), *d.store, root, *wrap, wrapped_root);
  // This tests the result itself, so it expects an error. The lines above call `.value()` first
  // and expect a successful answer of false.
  EXPECT_FALSE(wrong);

  // A stored seed that does not open is an error, never "no kit".
  auto unopenable = kit_wrap_for_root(key_of(0x22), *d.store, root, root_key, d.random);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message(), "sync error: this device's recovery kit will not open under its password");
}

TEST(KitSeedPublish, PutsAnUnpublishedSeedUnderTheStoredEpochAndMapsRefusals) {
  KeysDevice d;
  auto row = d.kit_row(key_of(0x60), 0, false);
  d.install_kit(row);
  ASSERT_TRUE(publish_kit_seed(*d.store, d.client(), d.account_write, d.pacing));
  auto puts = d.requests("PUT", "/account/kit-seed");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(header(puts[0], "tovel-key-epoch"), "0");
  EXPECT_TRUE(d.kit()->seed_published);
  // Published already: nothing sent.
  ASSERT_TRUE(ensure_kit_seed_published(*d.store, d.client(), d.account_write, d.pacing));
  EXPECT_EQ(d.requests("PUT", "/account/kit-seed").size(), 1u);

  row.seed_published = false;
  row.kit_generation = 1;
  // The seed is sealed again because a wrap opens only for the generation it was made for; raising
  // the number alone would leave a row whose blob doesn't open.
  row.wrapped_seed = d.wrapped_seed(key_of(0x60), 1);
  d.install_kit(row);
  d.set_relay_key_epoch(4);
  auto stale = publish_kit_seed(*d.store, d.client(), d.account_write, d.pacing);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(AppError::Variant::KeyEpochStale)) << stale.error().message();
  // The epochs still disagree as before. Only the start mark is new, and it turns the same refusal
  // from stale into changing.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"epoch_began_at", 1}});
  auto changing = publish_kit_seed(*d.store, d.client(), d.account_write, d.pacing);
  ASSERT_FALSE(changing);
  EXPECT_TRUE(changing.error().is(AppError::Variant::KeyEpochChanging)) << changing.error().message();
  // Neither refusal may set the flag, or later checks would take the seed as published and skip
  // sending it.
  EXPECT_FALSE(d.kit()->seed_published);
}

TEST(KitSeedPublish, NoRowTakesInTheRelaysRecordAndALostSlotAdoptsTheWinner) {
  KeysDevice d;
  const Blob relay_blob = d.wrapped_seed(key_of(0x70), 2);
  d.set_relay_kit(relay_blob, 2);
  // With no local row there is nothing to send, so the relay's record is fetched and installed as
  // already published. The row starts at rotation 0 here, whereas a reconcile without a row starts
  // it at 1.
  ASSERT_TRUE(ensure_kit_seed_published(*d.store, d.client(), d.account_write, d.pacing));
  auto installed = d.kit();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->wrapped_seed, relay_blob);
  EXPECT_EQ(installed->kit_generation, 2u);
  EXPECT_EQ(installed->kit_rotation, 0u);
  EXPECT_FALSE(installed->kit_pending);
  EXPECT_TRUE(installed->seed_published);

  // This device's own kit at generation 2 loses the slot to the relay's other seed.
  KeysDevice e;
  e.set_relay_kit(e.wrapped_seed(key_of(0x70), 2), 2);
  // The local row holds seed 0x60 at generation 1, unpublished, and the relay holds seed 0x70 at
  // generation 2. The relay's kit is taken over, and since its seed differs the row ends up
  // pending.
  e.install_kit(e.kit_row(key_of(0x60), 1, false));
  auto outcome = adopt_or_publish_kit(e.wrapping, *e.store, e.client(), e.account_write, e.pacing);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(*outcome, (KitPublishOutcome{true, 2}));
  EXPECT_EQ(e.kit()->kit_generation, 2u);
  EXPECT_TRUE(e.kit()->kit_pending);
}

// The seed stays the same and only the key around it changes. The relay stands at generation 5, so
// the new wrap is made for 6, while the rotation and the pending mark are carried over unchanged.
TEST(KitSeedPublish, AResetsReWrapIsStagedAtTheRelaysNextGenerationAndPublished) {
  KeysDevice d;
  d.set_relay_kit(d.wrapped_seed(key_of(0x60), 5), 5);
  auto row = d.kit_row(key_of(0x60), 5, true);
  row.kit_pending = true;
  d.install_kit(row);
  const Key32 new_wrapping = key_of(0x23);
  ASSERT_TRUE(publish_rewrapped_kit_seed(new_wrapping, key_of(0x60), *d.store, d.shared, d.account_write, d.random,
                                         d.pacing));
  auto after = d.kit();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kit_generation, 6u);
  EXPECT_EQ(after->kit_rotation, 0u);
  EXPECT_TRUE(after->kit_pending);
  EXPECT_TRUE(after->seed_published);
  // Opening with the new wrapping key at generation 6 shows that the stored blob was really sealed
  // again, and that the row's number and its blob moved together.
  auto seed = open_wrapped_kit_seed(new_wrapping, 6, after->wrapped_seed);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_TRUE(*seed == key_of(0x60));
  EXPECT_EQ(d.relay.rows("accounts")[0]["kit_generation"].get<std::uint64_t>(), 6u);
}

}  // namespace
}  // namespace tovel::sync
