// Wrapped keys as stored: what decodes, what opens, and which sentence each failure gives; a held
// root opened into the vault's keys; the sync store's cached root re-seeded from the account row.
#include "features/sync/keys/wrapped.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "support/log_capture.hpp"
#include "keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Expected when a blob has the right size but holds another kind of key. The data-key column
// answers with the same sentence plus "; update the app".
constexpr std::string_view kRootFormat =
    "sync error: this vault's saved key is in a format this version can't read. A newer Tovel wrote it, or it's damaged";

// One key sealed in three forms, so whatever opens can be compared with the same value. The order
// of the members matters: they are initialised from top to bottom, and the blobs at the end use
// the keys, the ids and the random source above them.
struct Sealed {
  Key32 wrapping = key_of(1);
  Key32 key = key_of(0x50);
  RootId root = id_of(0x10);
  VaultId vault = id_of(0x30);
  sync_protocol::OsRandomBytes random;
  Blob root_blob = *rewrap_root(wrapping, root, key, random);
  Blob dek_blob = *rewrap_dek(wrapping, vault, key, random);
  Blob seed_blob = *wrap_kit_seed(wrapping, 3, key, random);
};

// Takes its blob by value, as the next helper does, so the sealed originals stay whole for the
// other cases.
Blob cut(Blob b, std::size_t n) {
  b.resize(n);
  return b;
}
Blob plus(Blob b, std::uint8_t extra) {
  b.push_back(extra);
  return b;
}

TEST(WrappedKeys, EachStoredFormOpensOrFailsWithItsOwnSentence) {
  Sealed s;
  // All three forms have the same size, so length alone cannot tell a root from a data key or a
  // seed.
  ASSERT_EQ(s.root_blob.size(), kWrappedKeySize);
  ASSERT_EQ(s.dek_blob.size(), kWrappedKeySize);
  ASSERT_EQ(s.seed_blob.size(), kWrappedKeySize);
  const Key32 other_key = key_of(2);
  enum class What { Root, Dek, Seed };
  struct Case {
    std::string name;
    What what;
    Blob stored;
    bool other_wrapping;
    std::string error;  // empty: opens; a trailing "*" matches a prefix
    // Used by the data-key cases only, as the generation below is by the seed cases. The other
    // rows fill both in just to complete the list.
    VaultId vault;
    std::uint64_t generation;
  };
  // Size is judged before kind: a whole data key in the root column gives the format sentence, but
  // cut to 73 bytes it gives the decode error. A seed has no sentence of its own for a wrong kind;
  // a data key in its place reads the same as a seed opened at generation 4 instead of 3.
  const std::vector<Case> cases{
      {"root opens", What::Root, s.root_blob, false, "", s.vault, 0},
      {"data key in the root column", What::Root, s.dek_blob, false, std::string(kRootFormat), s.vault, 0},
      {"root in the data-key column", What::Dek, s.root_blob, false, std::string(kRootFormat) + "; update the app", s.vault, 0},
      {"73-byte root", What::Root, cut(s.root_blob, 73), false, "sync error: decode wrapped root: *", s.vault, 0},
      {"73-byte data key of the wrong kind is damage first", What::Root, cut(s.dek_blob, 73), false,
       "sync error: decode wrapped root: *", s.vault, 0},
      {"empty root", What::Root, {}, false, "sync error: decode wrapped root: *", s.vault, 0},
      {"root with a byte after it", What::Root, plus(s.root_blob, 0), false, "sync error: decode wrapped root: *", s.vault, 0},
      {"root under another key", What::Root, s.root_blob, true, "sync error: wrong password", s.vault, 0},
      {"data key opens", What::Dek, s.dek_blob, false, "", s.vault, 0},
      {"data key for another vault", What::Dek, s.dek_blob, false, "sync error: wrong password", id_of(0x31), 0},
      {"73-byte data key", What::Dek, cut(s.dek_blob, 73), false, "sync error: decode wrapped DEK: *", s.vault, 0},
      {"seed opens at its generation", What::Seed, s.seed_blob, false, "", s.vault, 3},
      {"seed for 3 opened as 4", What::Seed, s.seed_blob, false,
       "sync error: this device's recovery kit will not open under its password", s.vault, 4},
      {"seed of another kind", What::Seed, s.dek_blob, false,
       "sync error: this device's recovery kit will not open under its password", s.vault, 0},
      {"73-byte seed", What::Seed, cut(s.seed_blob, 73), false, "sync error: decode wrapped kit seed: *", s.vault, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Key32& w = c.other_wrapping ? other_key : s.wrapping;
    Result<Key32> opened = c.what == What::Root  ? open_wrapped_root(w, s.root, c.stored)
                           : c.what == What::Dek ? open_wrapped_dek(w, c.vault, c.stored)
                                                 : open_wrapped_kit_seed(w, c.generation, c.stored);
    // Has to come before the look at the last character below, since back() on an empty string is
    // undefined.
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(*opened == s.key);
      continue;
    }
    ASSERT_FALSE(opened);
    const std::string message = opened.error().message();
    if (c.error.back() == '*') {
      const std::string prefix = c.error.substr(0, c.error.size() - 1);
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test.
      EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
      EXPECT_GT(message.size(), prefix.size()) << "the decoder's reason fills the placeholder";
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

TEST(WrappedKeys, AHeldRootOpensIntoTheVaultsKeysAndCachesBoth) {
  Sealed s;
  // Only the root id and its wrap are filled in. The vault id is passed separately, because the
  // generation key is derived for one vault while the history key depends on the root key alone.
  VaultRootRow held;
  held.root = s.root;
  held.wrapped_root = s.root_blob;
  auto opened = open_vault_root(held, s.vault, s.wrapping);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->generation_key == sync_protocol::derive_generation_key(s.key, s.vault));
  EXPECT_TRUE(opened->history_key == sync_protocol::derive_history_key(s.key));

  UnlockedKeys keys;
  // The opened keys are moved away here, so the checks on them have to come first. From this point
  // they are read back from the cache.
  ASSERT_TRUE(cache_vault_keys(keys, s.root, s.vault, std::move(*opened)));
  auto generation = keys.lookup_generation_key(s.vault);
  auto history = keys.history_key(s.root);
  // Each lookup has two layers: the outer one says that the lookup worked, the inner one that a
  // key was found.
  ASSERT_TRUE(generation && *generation && history && *history);
  EXPECT_TRUE(**generation == sync_protocol::derive_generation_key(s.key, s.vault));
  EXPECT_TRUE(**history == sync_protocol::derive_history_key(s.key));

  // The same key under the same wrapping key, but sealed as a data key. It is refused for its
  // kind, with the format sentence and not the password one.
  held.wrapped_root = s.dek_blob;
  auto damaged = open_vault_root(held, s.vault, s.wrapping);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), kRootFormat);
}

TEST(WrappedKeys, MintedRootsAreFreshAndOpenUnderTheirWrappingKey) {
  Sealed s;
  // Two mints with identical inputs must share nothing: the root ids, the vault ids and the keys
  // inside the wraps all differ.
  auto a = mint_vault_root(s.wrapping, s.random);
  auto b = mint_vault_root(s.wrapping, s.random);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->root, b->root);
  EXPECT_NE(a->vault, b->vault);
  EXPECT_EQ(a->wrapped_root.size(), kWrappedKeySize);
  auto opened_a = open_wrapped_root(s.wrapping, a->root, a->wrapped_root);
  auto opened_b = open_wrapped_root(s.wrapping, b->root, b->wrapped_root);
  ASSERT_TRUE(opened_a && opened_b);
  EXPECT_FALSE(*opened_a == *opened_b);
  // Bound to its own root id.
  EXPECT_FALSE(open_wrapped_root(s.wrapping, b->root, a->wrapped_root));
}

// The 404 sentence is only the default. When an earlier attempt already failed for a reason, that
// reason is returned instead, so a wrong password is not reported as a missing record.
TEST(WrappedKeys, MissingRecordRefusalKeepsAnEarlierError) {
  EXPECT_EQ(missing_record_refusal(std::nullopt).message(), "sync error: the relay refused the request (404 rejected)");
  EXPECT_EQ(missing_record_refusal(AppError::sync("wrong password")).message(), "sync error: wrong password");
}

struct ReseedFixture {
  // Declared first, so the folder exists before the store opens in it and is removed only after
  // the store has been closed.
  testing::TempDir dir{"tovel-reseed"};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  SyncDb sync{dir.path(), exhaustion, false};
  const std::string vault = "v1";

  // Every field but the epoch is the same on each call, so two rows differ exactly when their
  // epochs do.
  VaultRootRow row(std::uint64_t epoch) {
    VaultRootRow r;
    r.local_vault_id = vault;
    r.root = id_of(0x10);
    r.wrapped_root = Blob(kWrappedKeySize, 7);
    r.generation = id_of(0x30);
    r.epoch = epoch;
    r.kit_wrap = Blob(kWrappedKeySize, 9);
    r.kit_rotation = 2;
    return r;
  }
};

TEST(ReseedCachedRoot, WritesOnlyADifferenceAndLogsAFailedWrite) {
  ReseedFixture f;
  // 9223372036854775809, two more than the largest signed 64-bit value. SQLite integers are
  // signed, so this epoch survives only if it is converted on the way in and back on the way out.
  const std::uint64_t high = (std::uint64_t{1} << 63) + 1;
  // Nothing is cached yet, and a missing root counts as a difference, so this first call writes.
  reseed_cached_root(f.sync, f.vault, f.row(high));
  auto cached = f.sync.read_vault_root(f.vault);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(epoch_from_store((*cached)->epoch), high);
  EXPECT_EQ((*cached)->kit_wrap, f.row(high).kit_wrap);

  // The same facts through a handle that cannot write: nothing is attempted, so nothing is logged.
  SyncDb read_only{f.dir.path(), f.exhaustion, true};
  testing::LogCapture log;
  reseed_cached_root(read_only, f.vault, f.row(high));
  EXPECT_EQ(log.count("could not re-seed the sync store's cached root"), 0u);
  // Another epoch is a difference: the write is attempted, refused, and logged, never returned.
  reseed_cached_root(read_only, f.vault, f.row(1));
  ASSERT_EQ(log.count("could not re-seed the sync store's cached root"), 1u);
  // The warning has to say which vault it is about, as the function returns nothing that would
  // tell the caller.
  EXPECT_NE(log.matching("could not re-seed")[0].find("local_vault_id"), std::string::npos);
  // Read through the writable handle: the refused write left the earlier epoch in place.
  EXPECT_EQ(epoch_from_store((*f.sync.read_vault_root(f.vault))->epoch), high);

  // The very row that was refused goes in through the writable handle, so the failure above came
  // from the handle and not from the row.
  reseed_cached_root(f.sync, f.vault, f.row(1));
  EXPECT_EQ((*f.sync.read_vault_root(f.vault))->epoch, 1);
}

}  // namespace
}  // namespace tovel::sync
