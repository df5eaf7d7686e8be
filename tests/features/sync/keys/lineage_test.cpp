// A root's lineage: the chain recorded for a new root and its sealed marker, and the chain the
// relay's certificates attest, with the disagreements that make it uncertified.
#include "features/sync/keys/lineage.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "keys_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;
using sync_protocol::LineageSubject;
using sync_protocol::LineageSubjectKind;

// Covers both directions of a root's lineage. The RecordRootLineage tests call record_root_lineage
// on a KeysDevice and check the row left in its store as well as the marker handed back.
// CertifiedLineageChain needs no device: it seals markers by hand and passes them to
// certified_lineage_chain as the root record's own certificate and as vault index entries. Chains
// run oldest first and end on the root they belong to. A marker opens only with the lineage key
// derived from the right root key and for the subject it was sealed for, so the cases vary key,
// subject and chain independently.
const LineageSubject kRootSubject{LineageSubjectKind::Root, id_of(0x70)};

LineageChain ids(std::initializer_list<std::uint8_t> firsts) {
  LineageChain out;
  for (auto f : firsts) out.push_back(id_of(f));
  return out;
}

TEST(RecordRootLineage, ChainsFromThePredecessorAndSealsTheMarkerForItsSubject) {
  LineageChain long_chain;
  // Gives 64 distinct ids from first bytes 0x80 to 0xbf, which fit a byte and cannot collide with
  // the new root 0x10. The case that uses them expects 64 ids again after the append, so 64 is the
  // length at which the oldest gives way.
  for (int i = 0; i < 64; ++i) long_chain.push_back(id_of(static_cast<std::uint8_t>(0x80 + i)));
  struct Case {
    std::string name;
    std::optional<RootId> predecessor;
    std::optional<LineageChain> stored;  // the predecessor's chain already recorded
    LineageChain expected;
  };
  const RootId root = id_of(0x10);
  const std::vector<Case> cases{
      {"no predecessor", std::nullopt, std::nullopt, ids({0x10})},
      {"a predecessor with no stored chain", id_of(0x09), std::nullopt, ids({0x09, 0x10})},
      {"a predecessor with a full chain drops the oldest", long_chain.back(), long_chain,
       [&] {
         // Skips 0x80 and keeps 0x81 to 0xbf, 63 ids; the new root then brings the chain back to
         // 64.
         LineageChain c(long_chain.begin() + 1, long_chain.end());
         c.push_back(id_of(0x10));
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDevice d;
    if (c.stored) {
      // A case that sets stored must also name a predecessor, because the predecessor is
      // dereferenced here without a check.
      ASSERT_TRUE(set_root_lineage(*d.store, *c.predecessor, *c.stored));
    }
    const Key32 root_key = key_of(0x44);
    // record_root_lineage receives only this wrapped root, so it has to open it with the device's
    // wrapping key before it can seal a marker. The test keeps the plain key to derive the lineage
    // key by itself.
    const auto wrapped = *rewrap_root(d.wrapping, root, root_key, d.random);
    testing::LogCapture log;
    auto marker = record_root_lineage(d.wrapping, *d.store, {root, wrapped, kRootSubject, c.predecessor}, d.random);
    ASSERT_TRUE(marker) << marker.error().message();
    // There are two layers to check: the outer result says the call did not fail, the inner
    // optional says a marker was produced.
    ASSERT_TRUE(*marker);
    EXPECT_EQ(root_lineage(*d.store, root).value(), c.expected);
    const Key32 lineage_key = sync_protocol::derive_lineage_key(root_key);
    auto opened = sync_protocol::open_lineage_marker(lineage_key, kRootSubject, **marker);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->head, root);
    EXPECT_EQ(opened->chain, c.expected);
    // Moved to another subject, the marker does not open.
    EXPECT_FALSE(sync_protocol::open_lineage_marker(lineage_key, {LineageSubjectKind::Vault, kRootSubject.id}, **marker));
    // The call above changes only the kind and this one only the id, so each half of the subject
    // is shown to be bound into the seal.
    EXPECT_FALSE(sync_protocol::open_lineage_marker(lineage_key, {LineageSubjectKind::Root, id_of(0x71)}, **marker));

    auto files = d.data_files();
    files["log"] = log.text();
    for (const auto& [name, bytes] : files) {
      // Both the raw bytes and the hex form are searched, since a key could reach a database file
      // as a blob or the log as text.
      for (const Key32* key : {&root_key, &lineage_key}) {
        EXPECT_EQ(bytes.find(std::string(key->view().begin(), key->view().end())), std::string::npos) << name;
        EXPECT_EQ(bytes.find(hex(key->view())), std::string::npos) << name;
      }
    }
  }
}

TEST(RecordRootLineage, ARootThatDoesNotOpenRecordsNothing) {
  KeysDevice d;
  // Wrapped under key 0x77 instead of the device's wrapping key, so the blob is well formed but
  // cannot be opened here.
  const auto wrapped = *rewrap_root(key_of(0x77), id_of(0x10), key_of(0x44), d.random);
  auto marker = record_root_lineage(d.wrapping, *d.store, {id_of(0x10), wrapped, kRootSubject, id_of(0x09)}, d.random);
  ASSERT_TRUE(marker) << marker.error().message();
  // An unopenable root is a success with no marker, not an error; callers have to test the inner
  // optional before using it.
  EXPECT_FALSE(*marker);
  EXPECT_FALSE(root_lineage(*d.store, id_of(0x10)).value());
}

TEST(RecordRootLineage, AStoredChainThatDoesNotDecodeStopsBeforeAnythingIsWritten) {
  KeysDevice d;
  ASSERT_TRUE(set_root_lineage(*d.store, id_of(0x09), ids({0x09})));
  {
    // The lock lives in its own scope so that it is released before the calls below use the same
    // store.
    auto held = d.store->lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE((*held)->exec("UPDATE root_lineage SET chain = x'05aa'"));  // five ids promised, one byte given
  }
  const auto wrapped = *rewrap_root(d.wrapping, id_of(0x10), key_of(0x44), d.random);
  auto marker = record_root_lineage(d.wrapping, *d.store, {id_of(0x10), wrapped, kRootSubject, id_of(0x09)}, d.random);
  ASSERT_FALSE(marker);
  // rfind with position 0 matches only at the start of the message, so this is a prefix test and
  // the decoder's own detail after the colon stays free to change.
  EXPECT_EQ(marker.error().message().rfind("sync error: a stored lineage chain does not decode: ", 0), 0u)
      << marker.error().message();
  // Looks up the new root 0x10, not the damaged row of 0x09: the failure came before a row for the
  // new root was written.
  EXPECT_FALSE(root_lineage(*d.store, id_of(0x10)).value());
}

TEST(CertifiedLineageChain, CertificatesMustAgree) {
  const Key32 root_key = key_of(0x44);
  const RootId root = id_of(0x10);
  const VaultId vault = id_of(0x30);
  sync_protocol::OsRandomBytes random;
  // Seals a marker whose head is always root 0x10. The key argument is a root key, from which the
  // lineage key is derived, so passing a different one makes a marker that certified_lineage_chain
  // cannot open with root_key.
  auto seal = [&](const LineageSubject& subject, const LineageChain& chain, const Key32& key) {
    sync_protocol::Nonce nonce{};
    EXPECT_TRUE(random.fill(nonce));
    return sync_protocol::seal_lineage_marker(sync_protocol::derive_lineage_key(key), nonce, {subject, root, chain});
  };
  // The two kinds of certificate have different subjects: the record's own is sealed for the
  // predecessor root, an index entry's for the old vault that was superseded.
  const LineageSubject pred_subject{LineageSubjectKind::Root, id_of(0x09)};
  const LineageSubject old_vault{LineageSubjectKind::Vault, id_of(0x2f)};
  auto entry = [&](std::optional<RootId> entry_root, Bytes certificate) {
    VaultIndexEntry e;
    e.vault = old_vault.id;
    e.root = entry_root;
    e.superseded_by = vault;
    e.superseded_by_certificate = std::move(certificate);
    return e;
  };
  struct Case {
    std::string name;
    std::optional<Bytes> own;  // the record's predecessor certificate (predecessor 0x09)
    std::vector<VaultIndexEntry> vaults;
    std::optional<LineageChain> expected;  // none with `uncertified` false: no chain
    bool uncertified;
  };
  const auto two = ids({0x09, 0x10});
  // The id before the head must be the predecessor: {0x08, 0x10} is refused against predecessor
  // 0x09. An entry without a root cannot back the predecessor that a two-id chain claims, so it is
  // refused too. A lone {0x10} claims no predecessor and gives no chain without an error.
  const std::vector<Case> cases{
      {"two certificates of one chain", seal(pred_subject, two, root_key), {entry(id_of(0x09), seal(old_vault, two, root_key))},
       two, false},
      {"two certificates differing in one id", seal(pred_subject, ids({0x01, 0x09, 0x10}), root_key),
       {entry(id_of(0x09), seal(old_vault, ids({0x02, 0x09, 0x10}), root_key))}, std::nullopt, true},
      {"a vault entry without a root and a two-id chain", std::nullopt, {entry(std::nullopt, seal(old_vault, two, root_key))},
       std::nullopt, true},
      {"a predecessor the chain does not end on", seal(pred_subject, ids({0x08, 0x10}), root_key), {}, std::nullopt, true},
      {"a lone one-id chain", seal(pred_subject, ids({0x10}), root_key), {}, std::nullopt, false},
      {"a marker under another root's key is passed over", seal(pred_subject, ids({0x01, 0x10}), key_of(0x45)),
       {entry(id_of(0x09), seal(old_vault, two, root_key))}, two, false},
      {"an entry superseded by another vault is not a candidate", std::nullopt,
       {[&] {
         auto e = entry(id_of(0x09), seal(old_vault, two, root_key));
         // The certificate is still one that would open and give a two-id chain; only the
         // superseding vault differs, so that alone must rule the entry out.
         e.superseded_by = id_of(0x31);
         return e;
       }()},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootRecord record;
    record.root = root;
    if (c.own) {
      // Predecessor and certificate are set together, so a case without its own certificate is
      // also a record without a predecessor.
      record.predecessor = id_of(0x09);
      record.predecessor_certificate = *c.own;
    }
    auto chain = certified_lineage_chain(record, root_key, c.vaults, vault);
    if (c.uncertified) {
      ASSERT_FALSE(chain);
      EXPECT_TRUE(chain.error().is(AppError::Variant::LineageUncertified));
    } else {
      ASSERT_TRUE(chain) << chain.error().message();
      // Compares optionals, so an expected nullopt requires a successful call that found no chain.
      EXPECT_EQ(*chain, c.expected);
    }
  }
}

}  // namespace
}  // namespace tovel::sync
