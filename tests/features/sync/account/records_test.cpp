// The account store's rows: vault roots and their account, the refused lineage set, pending
// re-wraps, the recovery kit, the key epoch and the purge of an account.
#include "features/sync/account/records.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tovel::sync::test {
namespace {

// The store functions are run against a new account database per fixture, and each result is
// checked by typed read-back, by SQL count, or both. Rows the functions would not write
// themselves, such as another account's, are planted with plain SQL. The email in account row 0
// decides whose rows the readers see, so several tests switch accounts by updating that one
// column. The helpers build ids and rows from small numbers, which lets a test tell two roots or
// two epochs apart at sight.
Id16 id_of(std::uint8_t b) {
  Id16 out{};
  out.fill(b);
  return out;
}

// The generation id follows from the root: root 1 gives sixteen bytes of 0x41 and root 0xb gives
// 0x4b, so rows with different roots never share a generation by accident. The kit fields are left
// as the row type sets them.
VaultRootRow root_row(std::string_view local, std::uint8_t root, std::uint64_t epoch) {
  VaultRootRow row;
  row.local_vault_id = std::string(local);
  row.root = id_of(root);
  row.wrapped_root = Blob(74, 0xaa);
  row.generation = id_of(0x40 + root);
  row.epoch = epoch;
  return row;
}

// The generation id is the same for every epoch, so two of these blobs differ by epoch alone and
// can be compared in encoded form.
Blob generation_at(std::uint64_t epoch) {
  return encode_refused_artifact(RefusedArtifact{RefusedGeneration{epoch, id_of(0x77)}});
}

struct RecordsFixture : AccountFixture {
  std::shared_ptr<AccountStore> store = open();

  // An UPDATE creates no row, so account row 0 has to exist by then; that is why the actor id is
  // asked for first. Calling this again only changes the address.
  void sign_in(std::string_view email) {
    ASSERT_TRUE(store->device_actor_id());
    exec("UPDATE account SET email = '" + std::string(email) + "' WHERE id = 0");
  }
  // Writes the row directly, so a test can choose any artifact and epoch. A failed ASSERT here
  // returns from this helper only; the calling test is marked failed but runs on.
  void refuse(std::string_view email, std::uint8_t root, const Blob& artifact) {
    auto conn = raw();
    auto stmt = conn.prepare("INSERT INTO refused_lineage (email, root, artifact) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(stmt && stmt->bind(1, email) && stmt->bind_blob(2, id_of(root)) && stmt->bind_blob(3, artifact) &&
                stmt->run());
  }
  // The store's lock is held until the return, so the caller gets a copy it can sort. A lock or
  // read that fails gives an empty list as well, just like a root with nothing refused.
  std::vector<Blob> refused(std::uint8_t root) {
    auto held = store->lock();
    if (!held) return {};
    return refused_lineage(**held, id_of(root)).value_or(std::vector<Blob>{});
  }
};

TEST(RefusedArtifact, RoundTripsAndRefusesOtherForms) {
  const RefusedArtifact generation{RefusedGeneration{300, id_of(1)}};
  const RefusedArtifact root{RefusedRoot{id_of(2)}};
  for (const auto& artifact : {generation, root}) EXPECT_EQ(decode_refused_artifact(encode_refused_artifact(artifact)), artifact);
  // One tag byte, the epoch, then the 16-byte id. 300 needs nine bits and takes two bytes here, so
  // the epoch is not stored at a fixed eight bytes; the whole is 19 bytes.
  EXPECT_EQ(encode_refused_artifact(generation).size(), 1u + 2u + 16u);
  Blob trailing = encode_refused_artifact(root);
  trailing.push_back(0);
  // The forms are nothing at all, a single byte with no id behind it, 16 bytes where a tag and an
  // id need at least 17, and a valid root with one byte too many. The last shows that decoding
  // must use up the whole input.
  for (const Blob& bad : {Blob{}, Blob{2}, Blob(16, 1), trailing}) EXPECT_FALSE(decode_refused_artifact(bad));
}

TEST(VaultRoots, AnEmptyKitWrapIsNullAndRowsBelongToTheirAccount) {
  RecordsFixture f;
  // No account yet: the row stays unclaimed.
  VaultRootRow row = root_row("v1", 1, 3);
  row.kit_rotation = 9;  // without a kit wrap the rotation is not kept
  ASSERT_TRUE(set_vault_root(*f.store, row));
  // With no account and no kit wrap all three columns must be NULL, not empty values: the rotation
  // of 9 was dropped on the way in.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM vault_roots WHERE email IS NULL AND kit_wrap IS NULL AND kit_rotation IS NULL"), 1);
  auto read = vault_root(*f.store, "v1");
  // There are two levels to check: the outer one is whether the read worked, the inner one whether
  // a row was found.
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->kit_wrap.empty());
  EXPECT_FALSE((*read)->kit_rotation);
  EXPECT_EQ((*read)->epoch, 3u);

  // The next write under an account claims it, with its kit wrap.
  f.sign_in("ann@example.com");
  // The row still carries rotation 9 from above. Now that a wrap goes with it, the same value is
  // stored.
  row.kit_wrap = Blob(74, 0xbb);
  ASSERT_TRUE(set_vault_root(*f.store, row));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM vault_roots WHERE email = 'ann@example.com' AND kit_rotation = 9"), 1);
  EXPECT_EQ(*vault_root(*f.store, "v1"), row);

  // Another account's row is invisible and refused, and stays as it was.
  f.exec("UPDATE account SET email = 'bob@example.com' WHERE id = 0");
  EXPECT_EQ(*vault_root(*f.store, "v1"), std::nullopt);
  // Root 2 and epoch 4 both differ from the stored row, so an overwrite would show in the count
  // below, which still looks for epoch 3.
  auto refused = set_vault_root(*f.store, root_row("v1", 2, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "sync error: this vault is synced by another account on this device. Sign in as that account to sync it (v1)");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM vault_roots WHERE email = 'ann@example.com' AND epoch = 3"), 1);
}

TEST(VaultRoots, CommittingAnEpochSettlesTheRootsRefusedGenerations) {
  RecordsFixture f;
  f.sign_in("ann@example.com");
  const Blob refused_root = encode_refused_artifact(RefusedArtifact{RefusedRoot{id_of(9)}});
  // The epochs lie below, at and above the 5 that is committed next. 3 and 5 are settled by it and
  // 6 is still ahead, so only 6 survives.
  for (std::uint64_t epoch : {3, 5, 6}) f.refuse("ann@example.com", 1, generation_at(epoch));
  // A refused root carries no epoch, so committing one cannot settle it and it stays in the set.
  f.refuse("ann@example.com", 1, refused_root);
  ASSERT_TRUE(set_vault_root(*f.store, root_row("v1", 1, 5)));
  auto left = f.refused(1);
  // Both sides are sorted because the order in which the set is read is not part of this rule.
  std::sort(left.begin(), left.end());
  std::vector<Blob> expected{generation_at(6), refused_root};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

TEST(VaultRoots, MovingOffARootClearsItsRefusedSetUnlessAnotherVaultHoldsIt) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "another vault holds root A" : "no other vault holds root A");
    RecordsFixture f;
    f.sign_in("ann@example.com");
    ASSERT_TRUE(set_vault_root(*f.store, root_row("v1", 0xa, 1)));
    if (shared) {
      ASSERT_TRUE(set_vault_root(*f.store, root_row("v2", 0xa, 1)));
    }
    // Epoch 7 lies above the committed epoch 1, so the settling of old epochs cannot remove this
    // entry. If it goes, moving off the root is what removed it.
    f.refuse("ann@example.com", 0xa, generation_at(7));
    // v1 moves from root 0xa to 0xb. In the shared run v2 still holds 0xa and needs its refused
    // set, so the one entry stays.
    ASSERT_TRUE(set_vault_root(*f.store, root_row("v1", 0xb, 1)));
    EXPECT_EQ(f.refused(0xa).size(), shared ? 1u : 0u);
  }
}

TEST(AccountRecords, StoredValuesOfTheWrongFormAreErrors) {
  struct Case {
    std::string_view sql;
    std::string_view expected;
    // Chooses the reader for the planted row: true reads the pending re-wraps, false reads the
    // vault root of v1.
    bool rewraps;
  };
  // Each row has one value of the wrong form, so the message must name that value: an id one byte
  // short or long, an unknown key source, or a root of three bytes.
  const Case cases[] = {
      {"INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch) "
       "VALUES ('v1', zeroblob(15), x'00', zeroblob(16), 'derived', 1)",
       "io error: a stored RootId is not 16 bytes", false},
      {"INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch) "
       "VALUES ('v1', zeroblob(16), x'00', zeroblob(17), 'derived', 1)",
       "io error: a stored generation id is not 16 bytes", false},
      {"INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch) "
       "VALUES ('v1', zeroblob(16), x'00', zeroblob(16), 'shared', 1)",
       "io error: unknown key source \"shared\"", false},
      {"INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, key_epoch) VALUES ('v1', zeroblob(15), x'00', 1)",
       "io error: pending_rewrap.vault_id is not 16 bytes", true},
      {"INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, root, new_wrapped_root, key_epoch) "
       "VALUES ('v1', zeroblob(16), x'00', zeroblob(3), x'00', 1)",
       "io error: a stored RootId is not 16 bytes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    RecordsFixture f;
    f.exec("PRAGMA ignore_check_constraints = 1; " + std::string(c.sql));
    if (c.rewraps) {
      auto read = pending_rewraps(*f.store);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.expected);
    } else {
      auto read = vault_root(*f.store, "v1");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.expected);
    }
  }
}

TEST(AccountRecords, KitEpochAndPendingRewrapsReadAsStored) {
  RecordsFixture f;
  // On a new store the numbers read as 0 and the address as none; an absent row is not an error.
  EXPECT_EQ(*account_key_epoch(*f.store), 0u);
  EXPECT_EQ(*kit_generation(*f.store), 0u);
  EXPECT_EQ(*kit_rotation(*f.store), 0u);
  EXPECT_EQ(*account_email(*f.store), std::nullopt);

  // The generation is above the largest signed 64-bit integer, which is the widest integer SQLite
  // stores, so reading it back equal shows that the top bit survives.
  RecoveryKitRow kit{"ann@example.com", Blob(74, 1), 0x8000'0000'0000'0002ull, 3, true, false, Blob(74, 2), 11};
  ASSERT_TRUE(install_recovery_kit(*f.store, kit));
  // No sign_in was called: installing the kit also sets the account's address. The first star
  // opens the result, the second the optional address.
  EXPECT_EQ(**account_email(*f.store), "ann@example.com");
  EXPECT_EQ(*recovery_kit(*f.store), kit);
  EXPECT_EQ(*kit_generation(*f.store), 0x8000'0000'0000'0002ull);
  // A kit row of another account reads as none.
  f.exec("UPDATE account SET email = 'bob@example.com' WHERE id = 0");
  EXPECT_EQ(*recovery_kit(*f.store), std::nullopt);
  EXPECT_EQ(*kit_rotation(*f.store), 0u);

  // Row b goes in before a, yet a is read first, so the order comes from the local vault id. The
  // put_done of 7 must read as true, and b has no root columns, which must read as none.
  f.exec("INSERT INTO account_key_epoch (id, key_epoch) VALUES (0, 4); "
         "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, put_done, key_epoch) VALUES ('b', zeroblob(16), x'01', 7, 1); "
         "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, root, new_wrapped_root, key_epoch) "
         "VALUES ('a', zeroblob(16), x'02', zeroblob(16), x'03', 1)");
  EXPECT_EQ(*account_key_epoch(*f.store), 4u);
  auto rewraps = pending_rewraps(*f.store);
  ASSERT_TRUE(rewraps);
  ASSERT_EQ(rewraps->size(), 2u);
  EXPECT_EQ((*rewraps)[0].local_vault_id, "a");
  // A root of sixteen zero bytes is a stored value and must not be taken for an absent one.
  EXPECT_EQ((*rewraps)[0].root, id_of(0));
  EXPECT_EQ((*rewraps)[0].new_wrapped_root, Blob{3});
  EXPECT_TRUE((*rewraps)[1].put_done);
  EXPECT_FALSE((*rewraps)[1].root);

  ASSERT_TRUE(set_kdf_version(*f.store, 2));
  ASSERT_TRUE(set_bound_origin(*f.store, "https://relay.example.com:443"));
  // The helper returns the first column of the first row, so the 2 is the stored KDF version and
  // not a number of rows.
  EXPECT_EQ(f.count("SELECT kdf_version FROM account WHERE bound_origin = 'https://relay.example.com:443'"), 2);
}

// A change opened, staged, re-declared under a new epoch, finished; another let go; and a stored
// KDF version that does not fit in one byte refused.
TEST(AccountRecords, ACredentialChangeOpensStagesAndCloses) {
  RecordsFixture f;
  EXPECT_EQ(*open_credential_change(*f.store), std::nullopt);
  EXPECT_EQ(*kdf_version(*f.store), std::nullopt);
  EXPECT_EQ(*pending_rewrap_epoch(*f.store), std::nullopt);

  ASSERT_TRUE(begin_credential_change(*f.store, 1, 2));
  EXPECT_EQ(*open_credential_change(*f.store), (CredentialChange{1, 2}));
  // The second call must replace the first epoch rather than fail on the row that is already
  // there.
  ASSERT_TRUE(set_key_epoch(*f.store, 5));
  ASSERT_TRUE(set_key_epoch(*f.store, 6));
  EXPECT_EQ(*account_key_epoch(*f.store), 6u);

  PendingRewrap with_root{"b", id_of(2), Blob{1}, true, id_of(3), Blob{4}};
  PendingRewrap plain{"a", id_of(1), Blob{5}, false, std::nullopt, std::nullopt};
  // The rows are handed over as b, a and read back as a, b. The epoch is given once for the whole
  // set.
  ASSERT_TRUE(stage_pending_rewraps(*f.store, {with_root, plain}, 6));
  EXPECT_EQ(*pending_rewraps(*f.store), (std::vector<PendingRewrap>{plain, with_root}));
  EXPECT_EQ(*pending_rewrap_epoch(*f.store), std::optional<std::uint64_t>(6));
  // Staging again replaces the whole set.
  ASSERT_TRUE(stage_pending_rewraps(*f.store, {with_root}, 6));
  EXPECT_EQ(pending_rewraps(*f.store)->size(), 1u);

  // A new epoch makes earlier uploads count for nothing: the staged row had put_done true, and it
  // must read false again along with epoch 9.
  ASSERT_TRUE(redeclare_pending_rewraps(*f.store, 9));
  EXPECT_EQ(*pending_rewrap_epoch(*f.store), std::optional<std::uint64_t>(9));
  EXPECT_FALSE((*pending_rewraps(*f.store))[0].put_done);

  // Finishing takes the version the change was heading for, 2 in a change from 1 to 2, and closes
  // the change.
  ASSERT_TRUE(finish_credential_change(*f.store));
  EXPECT_EQ(*kdf_version(*f.store), std::optional<std::uint8_t>(2));
  EXPECT_EQ(*open_credential_change(*f.store), std::nullopt);
  ASSERT_TRUE(finish_credential_change(*f.store));  // nothing open: no change, no error
  EXPECT_EQ(*kdf_version(*f.store), std::optional<std::uint8_t>(2));
  ASSERT_TRUE(clear_pending_rewraps(*f.store));
  EXPECT_TRUE(pending_rewraps(*f.store)->empty());

  ASSERT_TRUE(begin_credential_change(*f.store, 2, 2));
  ASSERT_TRUE(settle_credential_change(*f.store));
  EXPECT_EQ(*kdf_version(*f.store), std::optional<std::uint8_t>(1));
  EXPECT_EQ(*open_credential_change(*f.store), std::nullopt);

  // 256 is one more than a byte can hold and -1 is below its range. The start of the change is a
  // valid 1, so the second error must come from its target alone.
  f.exec("UPDATE account SET kdf_version = 256, change_from_kdf = 1, change_to_kdf = -1 WHERE id = 0");
  EXPECT_EQ(kdf_version(*f.store).error().message(), "io error: a stored KDF version does not fit in one byte");
  EXPECT_EQ(open_credential_change(*f.store).error().message(),
            "io error: a stored KDF version does not fit in one byte");
}

TEST(AccountRecords, PurgeRemovesTheAccountsRowsAndKeepsTheDevicesOwn) {
  RecordsFixture f;
  f.sign_in("ann@example.com");
  // Kept from before the purge, to show afterwards that the device still has the same actor.
  const auto actor = *f.store->device_actor_id();
  ASSERT_TRUE(set_vault_root(*f.store, root_row("mine", 1, 1)));
  // With the row "mine" above there are now three vault roots: one of this account, one of another
  // and one with no owner. The account row gets both values the purge clears and values it must
  // leave.
  f.exec(
      "UPDATE account SET device_label = 'laptop', session_origin = 'https://r:443', key_refused = 'master-password', "
      "kdf_version = 1, bound_origin = 'https://r:443', change_from_kdf = 1, change_to_kdf = 2, account_instance = x'01' "
      "WHERE id = 0;"
      "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch, email) "
      "VALUES ('theirs', zeroblob(16), x'00', zeroblob(16), 'derived', 1, 'bob@example.com'), "
      "('unclaimed', zeroblob(16), x'00', zeroblob(16), 'derived', 1, NULL);"
      "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, key_epoch) VALUES ('x', zeroblob(16), x'00', 1);"
      "INSERT INTO pending_transition (local_vault_id, kind, payload) VALUES ('x', 'k', x'00');"
      "INSERT INTO account_key_epoch (id, key_epoch) VALUES (0, 3);"
      "INSERT INTO root_lineage (email, root, chain) VALUES ('ann@example.com', zeroblob(16), x'00');"
      "INSERT INTO asset_counter_floor (actor, vault, floor) VALUES (1, zeroblob(16), 5);"
      "INSERT INTO history_seq_floor (actor, floor) VALUES (1, 5);");
  f.refuse("ann@example.com", 1, generation_at(1));
  ASSERT_TRUE(purge_account(*f.store, "ann@example.com"));

  // Of the three rows only the other account's is left, so an unclaimed row goes with the purged
  // account's.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM vault_roots"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM vault_roots WHERE email = 'bob@example.com'"), 1);
  // The pending and epoch rows were planted without an address, so these tables must be emptied
  // whole and not by account.
  for (std::string_view table : {"pending_rewrap", "pending_transition", "account_key_epoch", "root_lineage",
                                 "refused_lineage", "recovery_kit"}) {
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
  }
  // One row must meet both halves at once: the key and change columns are cleared, while the
  // label, address, session origin and refusal stay.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM account WHERE kdf_version IS NULL AND bound_origin IS NULL AND "
                    "change_from_kdf IS NULL AND change_to_kdf IS NULL AND account_instance IS NULL AND "
                    "device_label = 'laptop' AND email = 'ann@example.com' AND session_origin = 'https://r:443' AND "
                    "key_refused = 'master-password'"),
            1);
  EXPECT_EQ(*f.store->device_actor_id(), actor);
  // The helper returns the floors themselves, 5 and 5, hence 10. Losing them would let the same
  // actor draw numbers it has already used.
  EXPECT_EQ(f.count("SELECT floor FROM asset_counter_floor") + f.count("SELECT floor FROM history_seq_floor"), 10);
}

}  // namespace
}  // namespace tovel::sync::test
