// The row predicates the lane and the status share, each as one table of rows.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "features/sync/drive/assets/row_predicates.hpp"
#include "row_fixtures.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetRow;

// The upload predicate is asked on behalf of kMe, so a case that writes its revision as {3, kPeer}
// stands for an entry another device made.
constexpr sync::ActorId kMe = 7;
constexpr sync::ActorId kPeer = 9;

// A case that passes no revision gets {3, kMe}, an entry of this device's own. With no register
// text the revision goes unused, since asset_row then builds no register half.
AssetRow row(std::optional<std::string> reg, std::optional<std::string> local, sync::AssetRevision revision = {3, kMe}) {
  return asset_row(std::move(reg), std::move(local), revision);
}

// The two debts are independent columns: a fresh local file owes a publish but no upload, a
// published one without sent bytes owes the upload, and a renamed one owes both. Setting
// materialised to the register's own revision is how a case says the bytes were sent.
TEST(AssetRowPredicates, PublishAndUploadOwed) {
  struct Case {
    const char* name;
    AssetRow row;
    bool publish;
    bool upload;
  };
  const Case cases[] = {
      {"new local file", row(std::nullopt, "one"), true, false},
      {"unhashed local file", with(row(std::nullopt, "one"), [](AssetRow& r) { r.local->hash.reset(); }), false, false},
      {"own entry, bytes not sent", row("one", "one"), false, true},
      {"own entry, bytes sent", with(row("one", "one"), [](AssetRow& r) { r.materialised = r.register_half->revision; }),
       false, false},
      {"peer's entry without bytes", row("one", "one", {3, kPeer}), false, false},
      {"edited after its upload",
       with(row("one", "two"), [](AssetRow& r) { r.materialised = r.register_half->revision; }), true, false},
      {"renamed here", with(row("one", "one"), [](AssetRow& r) { r.path = "assets/b.png"; }), true, true},
      {"over a tombstone", with(row("one", "one"), [](AssetRow& r) { r.register_half->tombstone = true; }), true, false},
      {"own entry with committed bytes", with(row("one", "one"), [](AssetRow& r) { r.register_half->blob = blob_ref(2); }),
       false, false},
      {"holding its predecessor",
       with(row("two", "one"), [](AssetRow& r) { r.held_hash = hash_of("one"); }), false, false},
  };
  // Publishing is judged from the row alone, while uploading also needs the asking actor. That is
  // why the kPeer row with equal hashes and no blob comes out false where the kMe row comes out
  // true.
  for (const Case& c : cases) {
    EXPECT_EQ(sync::owes_publish(c.row), c.publish) << c.name;
    EXPECT_EQ(sync::owes_upload(c.row, kMe), c.upload) << c.name;
  }
}

// A target says what could be fetched, and a want says whether it should be now. The table keeps
// them apart because a file removed here still has a target and yet must not come back by itself.
TEST(AssetRowPredicates, FetchTargetAndWant) {
  // The kept slot differs from the row in both revision (2 against 3) and blob (5 against 4), so a
  // target built from the wrong source compares unequal.
  const sync::KeptSlot kept{{2, kPeer}, blob_ref(5)};
  struct Case {
    const char* name;
    AssetRow row;
    std::optional<sync::FetchTarget> target;
    bool wants;
  };
  // A target from the committed blob carries the register's hash and false. The one from the kept
  // slot carries no hash and true, because the register's hash describes the newer revision.
  const sync::FetchTarget current{{3, kPeer}, blob_ref(4), hash_of("new"), false};
  const Case cases[] = {
      {"committed, nothing here",
       with(row("new", std::nullopt, {3, kPeer}), [](AssetRow& r) { r.register_half->blob = blob_ref(4); }), current, true},
      {"committed, written before and removed since",
       with(row("new", std::nullopt, {3, kPeer}),
            [](AssetRow& r) {
              r.register_half->blob = blob_ref(4);
              // The register's revision counts as already written while no local half exists,
              // which reads as a removal here and turns the want off.
              r.materialised = r.register_half->revision;
            }),
       current, false},
      {"removed, asked back",
       with(row("new", std::nullopt, {3, kPeer}),
            [](AssetRow& r) {
              r.register_half->blob = blob_ref(4);
              r.materialised = r.register_half->revision;
              // Same row as the case before but for this flag, which alone turns the want back on.
              r.restore = true;
            }),
       current, true},
      {"holding the predecessor",
       with(row("new", "old", {3, kPeer}),
            [](AssetRow& r) {
              r.register_half->blob = blob_ref(4);
              r.held_hash = hash_of("old");
              // Revision 2 was written and the register is at 3, and the file still hashes to
              // held_hash, so it is an outdated copy and not an edit.
              r.materialised = sync::AssetRevision{2, kPeer};
            }),
       current, true},
      {"current bytes here",
       with(row("new", "new", {3, kPeer}), [](AssetRow& r) { r.register_half->blob = blob_ref(4); }), std::nullopt, false},
      {"no bytes yet, an earlier revision kept",
       with(row("new", std::nullopt, {3, kPeer}), [&](AssetRow& r) { r.register_half->kept = kept; }),
       sync::FetchTarget{kept.revision, kept.blob, std::nullopt, true}, true},
      {"no bytes anywhere", row("new", std::nullopt, {3, kPeer}), std::nullopt, false},
      {"tombstone",
       with(row("new", std::nullopt, {3, kPeer}),
            [](AssetRow& r) {
              r.register_half->blob = blob_ref(4);
              // The blob is set as well, to show that the tombstone wins over committed bytes.
              r.register_half->tombstone = true;
            }),
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sync::fetch_target(c.row), c.target) << c.name;
    EXPECT_EQ(sync::wants_fetch(c.row), c.wants) << c.name;
  }
}

}  // namespace
}  // namespace tovel::sync_testing
