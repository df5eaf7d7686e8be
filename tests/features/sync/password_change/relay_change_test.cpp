// The relay half of a password change on the loopback relay: staged roots go up once each and are
// marked, rows without a root are marked with no relay call, the flip comes last with its exact
// body, and a 401 on the flip is met with one refresh and one more run that skips marked rows.
#include <gtest/gtest.h>

#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/password_change/relay_change.hpp"
#include "../keys/keys_support.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::hex;
using test::key_of;
using test::numbers;
using test::SignedIn;
using sync_protocol::Key32;

// Fills the three keys from one seed byte: `credential(1)` uses 1, 41 and 81, `credential(2)` uses
// 2, 42 and 82. No key is shared between the old and new credentials or with the `account_write`
// key at 150, so a check that passes with the wrong key can't go unnoticed.
AccountCredential credential(std::uint8_t first) {
  return AccountCredential{key_of(first), key_of(first + 40), key_of(first + 80)};
}

// A signed-in device with a key epoch already begun under the old password. A test stages rows,
// calls `read_rows()`, then passes `change()` to one of the run functions; a row staged but not
// read back is not in `rows`.
struct Change : SignedIn {
  AccountCredential old_keys = credential(1);
  AccountCredential new_keys = credential(2);
  Key32 account_write = key_of(150);
  sync_protocol::OsRandomBytes random;
  std::vector<PendingRewrap> rows;
  std::uint64_t epoch = 0;

  // The relay must hold the old auth hash before the epoch is begun, because the begin presents
  // that hash. Failures throw, here and in the helpers that return values, since gtest's fatal
  // assertions only work in functions returning void.
  Change() {
    relay.update_rows("accounts", {{"id", account.id}}, {{"auth_hash", hex(old_keys.auth_hash.view())}});
    auto begun = begin_key_epoch(shared, old_keys.auth_hash.view(), pacing);
    if (!begun || !std::holds_alternative<KeyEpochBegun>(*begun)) throw std::runtime_error("no epoch begun");
    epoch = std::get<KeyEpochBegun>(*begun).key_epoch;
  }
  // One staged row, as the change's sweep leaves it, written to account.db and read back.
  void stage(std::string_view local_id, const std::optional<MintedRoot>& root) {
    auto conn = sqlite::Connection::open(data_root / std::string(kAccountDbFile), sqlite::kOpenReadWrite);
    if (!conn) throw std::runtime_error(conn.error().message());
    // `vault_id` and `new_wrapped` are filler (sixteen zero bytes and a single 0x01), so these
    // rows suit only tests that never open the staged data key.
    auto stmt = conn->prepare(
        "INSERT INTO pending_rewrap (local_vault_id, vault_id, new_wrapped, root, new_wrapped_root, key_epoch) "
        "VALUES (?1, zeroblob(16), x'01', ?2, ?3, ?4)");
    if (!stmt || !stmt->bind(1, local_id) || !stmt->bind(4, static_cast<std::int64_t>(epoch))) {
      throw std::runtime_error("bind");
    }
    // Without a root, parameters 2 and 3 stay unbound, which SQLite stores as NULL; that is how a
    // row says it has no root to publish.
    if (root) {
      if (!stmt->bind_blob(2, root->root) || !stmt->bind_blob(3, root->wrapped_root)) throw std::runtime_error("bind");
    }
    if (!stmt->run()) throw std::runtime_error("insert");
  }
  // A fresh root staged under the new password for vault "a", the rows read back.
  MintedRoot stage_root() {
    auto minted = mint_vault_root(new_keys.wrapping_key.view(), random);
    if (!minted) throw std::runtime_error(minted.error().message());
    stage("a", *minted);
    read_rows();
    return std::move(*minted);
  }
  // Takes a snapshot: `put_done` marks made by a run are checked in the store, and a further
  // attempt needs this called again to start from them.
  void read_rows() {
    auto read = pending_rewraps(*store);
    if (!read) throw std::runtime_error(read.error().message());
    rows = std::move(*read);
  }
  RelayPasswordChange change() {
    return RelayPasswordChange{rows, shared, epoch, *store, old_keys, new_keys, account_write.view(), false,
                               nullptr, origin, random, pacing};
  }
  // Counts over the relay's whole log and for every method, so a GET under the prefix counts as
  // much as a PUT.
  std::size_t requests_starting(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

TEST(RelayPasswordChange, RowsWithoutRootsAreMarkedAndTheFlipIsExact) {
  Change d;
  d.stage("a", std::nullopt);
  d.stage("b", std::nullopt);
  d.read_rows();
  auto done = change_password_with_session(d.change());
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(d.requests_starting("/roots"), 0u);
  auto stored = pending_rewraps(*d.store);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_TRUE((*stored)[0].put_done && (*stored)[1].put_done);

  // Taking the last log entry is what proves that nothing is sent after the flip. The body is
  // compared as text, so field order and spacing count too.
  const auto flip = d.relay.log().back();
  EXPECT_EQ(flip.target, "/auth/change-password");
  const auto verifier = account_verifier(d.new_keys.wrapping_key.view(), d.origin);
  EXPECT_EQ(flip.body, R"({"old_auth_hash":")" + hex(d.old_keys.auth_hash.view()) + R"(","new_auth_hash":")" +
                           hex(d.new_keys.auth_hash.view()) +
                           R"(","retune":false,"kit_seed":null,"account_verifier":)" + numbers(verifier) + "}");
  const json::Value row = d.relay.rows("accounts")[0];
  EXPECT_EQ(row["auth_hash"], hex(d.new_keys.auth_hash.view()));
  // The constructor's begin opened this epoch; the accepted flip has closed it.
  EXPECT_TRUE(row["epoch_began_at"].is_null());
}

TEST(RelayPasswordChange, AStagedRootIsPublishedOnceUnderTheNewPassword) {
  Change d;
  auto minted = mint_vault_root(d.new_keys.wrapping_key.view(), d.random);
  ASSERT_TRUE(minted) << minted.error().message();
  d.stage("a", *minted);
  // Rows "a" and "b" carry the same root and "c" has none, so three rows must give one PUT and
  // three marks.
  d.stage("b", *minted);
  d.stage("c", std::nullopt);
  d.read_rows();
  auto done = change_password(d.change());
  ASSERT_TRUE(done) << done.error().message();

  const std::string root_path = "/roots/" + hex(minted->root);
  std::size_t puts = 0;
  for (const auto& e : d.relay.log()) puts += e.method == "PUT" && e.target == root_path ? 1 : 0;
  EXPECT_EQ(puts, 1u);
  auto record = get_root_record(d.client(), minted->root, d.pacing);
  ASSERT_TRUE(record && *record);
  EXPECT_TRUE(open_wrapped_root(d.new_keys.wrapping_key.view(), minted->root, (*record)->blob));
  EXPECT_FALSE(open_wrapped_root(d.old_keys.wrapping_key.view(), minted->root, (*record)->blob));
  const auto rows = pending_rewraps(*d.store);
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) EXPECT_TRUE(row.put_done) << row.local_vault_id;
}

TEST(RelayPasswordChange, AStopBeforeTheFlipLeavesTheOldPasswordAndTheMarks) {
  Change d;
  d.stage_root();
  // The fault answers one request only: the second attempt below reaches the relay's real handler
  // without clearing it. The root goes up before the flip, so its row is marked even though this
  // run fails.
  d.relay.add_fault(answer("/auth/change-password", 500, ""));
  ASSERT_FALSE(change_password(d.change()));
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], hex(d.old_keys.auth_hash.view()));
  EXPECT_TRUE((*pending_rewraps(*d.store))[0].put_done);

  // The next attempt from the rows on file skips the marked root and flips.
  d.read_rows();
  // Counted after the failed run, so its upload is already included and any increase would come
  // from the second attempt.
  const std::size_t before = d.requests_starting("/roots");
  ASSERT_TRUE(change_password(d.change()));
  EXPECT_EQ(d.requests_starting("/roots"), before);
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], hex(d.new_keys.auth_hash.view()));
}

TEST(RelayPasswordChange, A401OnTheFlipRefreshesOnceAndRunsAgain) {
  Change d;
  d.stage_root();
  d.relay.add_fault(answer("/auth/change-password", 401, R"({"error":"expired"})"));
  // The session variant is the one that handles the 401: two flip requests with one refresh
  // between them.
  auto done = change_password_with_session(d.change());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(d.requests_to("/auth/change-password"), 2u);
  EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
  EXPECT_EQ(d.requests_starting("/roots"), 1u);  // the marked row is not published again
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], hex(d.new_keys.auth_hash.view()));
}

TEST(RelayPasswordChange, AnotherDevicesEpochStopsTheChange) {
  Change d;
  d.stage_root();
  // A newer change begun elsewhere: this change's writes are refused as out of date.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"key_epoch", d.epoch + 1}, {"epoch_began_by", nullptr}});
  auto done = change_password(d.change());
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(AppError::Variant::KeyEpochChanging)) << done.error().message();
  // The refusal comes at the root upload, before the row is marked and before any flip, so the old
  // hash stays in place.
  EXPECT_FALSE((*pending_rewraps(*d.store))[0].put_done);
  EXPECT_EQ(d.relay.rows("accounts")[0]["auth_hash"], hex(d.old_keys.auth_hash.view()));
}

}  // namespace
}  // namespace tovel::sync
