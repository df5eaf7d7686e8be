// One image between two data roots over the loopback relay: device A pushes its register entry and
// uploads the bytes, device B polls the asset plane, takes the page in, fetches the bytes the record
// names and writes them into its own vault folder; A's next revision, its bytes still to come, is served
// with the kept slot of the committed one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "components/sync_protocol/assets.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/apply.hpp"
#include "features/sync/drive/assets/transfer.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "kernel/fs/paths.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "kernel/runtime/random.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// These serve both as the actor each device signs in with and as the actor half of the revisions
// it writes.
constexpr std::uint64_t kA = 1;
constexpr std::uint64_t kB = 2;
constexpr std::string_view kPath = "pictures/cat.png";

// A fake image: a PNG signature, then bytes no two positions of which repeat in a short cycle.
std::string image_bytes(std::size_t n) {
  // The signature takes the first 8 bytes, so a smaller n still gives 8. The shift term keeps the
  // pattern from repeating every 256 bytes: position 8 holds 1208 & 0xff = 184, while position 264
  // holds (39864 + 26) & 0xff = 210. Parts joined in the wrong order would therefore show up in
  // the final comparison.
  std::string out = "\x89PNG\r\n\x1a\n";
  for (std::size_t i = out.size(); i < n; ++i) out += static_cast<char>((i * 151 + (i >> 7) * 13) & 0xff);
  return out;
}

// One device: its own data root (sync store) and vault folder, clock, relay session and round.
struct Root {
  // The session token is set on the client before the context is built from it, and the context is
  // an optional so that it can wait for this. The pacing gets a sleep that does nothing, so a
  // paced wait costs the test no time.
  Root(test_relay::TestRelay& relay, std::int64_t account, std::uint64_t actor, const std::array<std::uint8_t, 32>& write)
      : actor(actor), client(relay.url(), sync::build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))) {
    client.access_token = relay.issue_session(account, actor).access_token;
    context.emplace(client, round, write, std::nullopt, sync::RelayPacing{&clock, [](milliseconds) {}});
  }
  fs::path abs(std::string_view rel) const { return vault_dir.path() / std::string(rel); }
  // A failed read is recorded and gives an empty list, so the caller's check on the size stops the
  // test before it indexes a row.
  std::vector<sync::AssetRow> rows() {
    auto all = sync::all_assets(db, vault);
    EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().message());
    return all ? *all : std::vector<sync::AssetRow>{};
  }

  std::uint64_t actor;
  // Members are initialised in the order they are declared, and several use earlier ones: the
  // store needs data_dir and exhaustion, round needs clock, and tally needs state and vault. Keep
  // that order when adding or moving a member. The folders come before the store, so they also
  // outlive it on destruction.
  tovel::testing::TempDir data_dir{"tovel-two-roots-data"};
  tovel::testing::TempDir vault_dir{"tovel-two-roots-vault"};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  sync::SyncDb db{data_dir.path(), exhaustion, false};
  FileWriteLock write_lock;
  FakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}};
  std::string vault = "local-vault";
  sync::RelayClient client;
  sync::RoundClock round{clock};
  std::optional<sync::RelayVaultContext> context;
  sync::SyncState state;
  sync::TransferTally tally{state, vault, {}};
  std::uint64_t pass_bytes = 0;
};

class TwoRootsTest : public ::testing::Test {
 protected:
  // Gives 32 distinct, predictable bytes for the steps used here, wrapping modulo 256. counting(9,
  // 5) runs 9, 14, 19 and so on up to 9 + 31 * 5 = 164.
  static std::array<std::uint8_t, 32> counting(std::uint8_t first, std::uint8_t step) {
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i * step);
    return out;
  }

  // The order matters here too: the relay's database lies in this folder, the account is made on
  // the relay, and both roots sign in to that account. The roots are declared last and so are
  // destroyed while the relay still exists.
  tovel::testing::TempDir relay_dir_{"tovel-two-roots-relay"};
  test_relay::TestRelay relay_{relay_dir_.path() / "relay.db"};
  std::int64_t account_ = relay_.create_account("two-roots@example.com").id;
  std::array<std::uint8_t, 32> key_ = counting(9, 5);  // the vault's asset key, which both devices hold
  std::array<std::uint8_t, 32> write_ = counting(0xb0, 1);
  sync_protocol::VaultId sync_id_ = [] {
    sync_protocol::VaultId id{};
    id.fill(0x3c);
    return id;
  }();
  // Both roots share the account and the write key and differ in their actor; each has its own
  // store and folder, so what B learns about the image has to come through the relay.
  std::unique_ptr<Root> a_ = std::make_unique<Root>(relay_, account_, kA, write_);
  std::unique_ptr<Root> b_ = std::make_unique<Root>(relay_, account_, kB, write_);
};

TEST_F(TwoRootsTest, AnImagePublishedOnOneRootIsWrittenByteForByteOnTheOther) {
  const std::string bytes = image_bytes(10'000);
  const AssetId asset = asset_id(0x5e);
  const sync::AssetRevision revision{1, kA};
  // Parts shorter than the image, so B's read takes several.
  relay_.control("POST", "/control/asset-part-size", {{"bytes", 3'000}});

  // A: the file, its row and its register entry pushed with bytes to follow.
  fs::create_directories(a_->abs(kPath).parent_path());
  // The upload below is given a root and a path rather than the bytes, so the file has to be on
  // disk by then.
  tovel::testing::spit(a_->abs(kPath), bytes);
  sync::AssetRow row;
  row.asset = asset;
  row.path = std::string(kPath);
  // The row, the sealed entry and the upload must agree on revision, path and hash; all three are
  // built from the same constants and the same bytes.
  row.register_half = register_of(revision.counter, revision.actor, std::string(kPath), bytes);
  ASSERT_TRUE(sync::put_asset_row(a_->db, a_->vault, row).has_value());

  sync_protocol::AssetEntry entry;
  entry.path = std::string(kPath);
  entry.hash = sha_of(bytes);
  entry.size = bytes.size();
  sync::batch::AssetWrite write;
  write.asset = asset;
  write.revision = revision;
  write.nonce.fill(0x17);
  // The path, hash and size travel sealed. The vault, asset, counter and actor are authenticated
  // along with them, so a ciphertext opens only for the revision it was sealed for and a new
  // revision has to be sealed again, as happens near the end of this test.
  write.ciphertext = sync_protocol::seal_asset(sync_protocol::KeyView(key_), write.nonce,
                                               sync_protocol::AssetAadKind::Register, sync_id_, asset,
                                               revision.counter, revision.actor, sync_protocol::encode_asset_entry(entry));
  // The push announces the bytes without carrying them; the upload that follows supplies them.
  write.bytes_follow = true;
  sync::batch::BatchRequest push;
  push.vault = sync_id_;
  push.mode.value = sync::batch::BatchMode::Push{0};
  push.assets = sync::batch::AssetPlaneRequest{.writes = {write}};
  auto pushed = sync::post_sync_batch(*a_->context, push);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  ASSERT_TRUE(pushed->assets);
  ASSERT_EQ(pushed->assets->writes.size(), 1u);
  EXPECT_EQ(pushed->assets->writes[0].outcome, sync::batch::AssetWriteOutcome::Stored);

  sync_protocol::OsRandomBytes nonces;
  {
    // The guard is local to this block, so it is gone before B starts. It is passed on to the
    // upload together with the tally it was begun on.
    auto guard = sync::begin_asset_transfer(a_->tally, std::string(kPath), bytes.size());
    ASSERT_TRUE(guard.has_value());
    sync::AssetRoundContext round{*a_->context, a_->pass_bytes};
    const sync::AssetUpload upload{.vault = a_->vault,
                                   .sync_id = sync_id_,
                                   .asset_key = sync_protocol::KeyView(key_),
                                   .asset = asset,
                                   .revision = revision,
                                   .root = a_->vault_dir.path(),
                                   .path = std::string(kPath),
                                   .expected_size = bytes.size(),
                                   .reg_hash = sha_of(bytes)};
    auto published = sync::upload_asset(round, a_->db, upload, sync::AssetUploadSinks{*guard, a_->tally, nonces});
    ASSERT_TRUE(published.has_value()) << published.error().message();
    // Published means that the commit went through, which the poll below depends on: without it
    // the record would carry no blob.
    ASSERT_EQ(published->kind, sync::AssetUploadOutcome::Kind::Published);
  }

  // B: one poll of the asset plane from the start of the stream.
  sync::batch::BatchRequest poll;
  poll.vault = sync_id_;
  poll.mode.value = sync::batch::BatchMode::Poll{0};
  // The push and the later commit of the bytes show up as one record for the asset, not two.
  poll.assets = sync::batch::AssetPlaneRequest{.after = 0};
  auto polled = sync::post_sync_batch(*b_->context, poll);
  ASSERT_TRUE(polled.has_value()) << polled.error().message();
  ASSERT_TRUE(polled->assets);
  ASSERT_EQ(polled->assets->records.size(), 1u);
  const sync::batch::AssetRecord& record = polled->assets->records[0];
  EXPECT_EQ(record.revision, revision);
  ASSERT_TRUE(record.blob) << "the record is served with the reference of its committed bytes";

  const sync::AssetApplyScope scope{.db = b_->db,
                                    .write_lock = b_->write_lock,
                                    .exhaustion = *b_->exhaustion,
                                    .vault = b_->vault,
                                    .sync_id = sync_id_,
                                    .asset_key = sync_protocol::KeyView(key_),
                                    .device_actor = kB,
                                    .root = b_->vault_dir.path(),
                                    .clock = &b_->clock,
                                    .trash = {}};
  sync::AssetApplyPaths paths;
  // Takes the page into B's store. This records what the register says and where the bytes can be
  // fetched; no image bytes have reached B yet, which is why the row is still not materialised
  // afterwards.
  auto applied = sync::apply_asset_registers(
      scope, sync::AssetRegisterPage{polled->assets->records, polled->assets->through}, paths, {});
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  auto taken = sync::read_sync_asset_row(b_->db, b_->vault, asset);
  // Three things can be absent here: the read may fail, the row may not exist, and the row may
  // have no register half.
  ASSERT_TRUE(taken.has_value() && *taken && (*taken)->register_half);
  // A copy, not a reference, so the check after the scan compares against the register half as it
  // stood before the file was written.
  const sync::RegisterHalf reg = *(*taken)->register_half;
  ASSERT_TRUE(reg.blob);
  EXPECT_EQ(*reg.blob, *record.blob);
  EXPECT_FALSE((*taken)->materialised);

  // Declared outside the block so that the plaintext outlives the transfer guard.
  sync::AssetFetchOutcome fetched;
  {
    // B announces the length of the stored blob, while A announced the size of the plain file.
    auto guard = sync::begin_asset_transfer(b_->tally, reg.reg_path, reg.blob->total_len);
    ASSERT_TRUE(guard.has_value());
    sync::AssetRoundContext round{*b_->context, b_->pass_bytes};
    auto outcome = sync::fetch_asset_parts(
        round,
        sync::AssetFetch{.sync_id = sync_id_, .asset_key = sync_protocol::KeyView(key_), .asset = asset,
                         .revision = reg.revision, .blob = *reg.blob},
        *guard, b_->tally);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    ASSERT_EQ(outcome->kind, sync::AssetFetchOutcome::Kind::Bytes);
    fetched = std::move(*outcome);
  }
  const std::string plaintext(fetched.plaintext.begin(), fetched.plaintext.end());
  // The hash comes from the register entry that B took in, not from the test's own bytes, so
  // writing the file relies on what A published.
  auto written = sync::project_fetched_asset(b_->write_lock, *b_->exhaustion, b_->db, b_->vault,
                                             sync::AssetProjection{.root = b_->vault_dir.path(),
                                                                   .asset = asset,
                                                                   .path = reg.reg_path,
                                                                   .plaintext = plaintext,
                                                                   .expected_hash = reg.reg_hash,
                                                                   .witness = std::nullopt},
                                             b_->clock);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->kind, sync::AssetProjectOutcome::Kind::Written);

  // Compared with A's source bytes, so this one line covers sealing, uploading in parts, joining
  // the parts and opening them.
  EXPECT_EQ(tovel::testing::slurp(b_->abs(kPath)), bytes);
  // B's next scan takes the written file as the same asset, its bytes the registered ones, rather
  // than as a new local-only file.
  SeededRandom random{11};
  sync::ScanContext context;
  context.clock = &b_->clock;
  context.random = &random;
  auto scanned = sync::scan_vault_assets(b_->db, b_->write_lock, b_->vault, b_->vault_dir.path(), context);
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  const std::vector<sync::AssetRow> on_b = b_->rows();
  // A second row would mean that the scan had taken the written file for a new asset.
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b[0].asset, asset);
  EXPECT_EQ(on_b[0].path, kPath);
  ASSERT_TRUE(on_b[0].local && on_b[0].local->hash);
  EXPECT_EQ(*on_b[0].local->hash, sha_of(bytes));
  EXPECT_EQ(on_b[0].local->size, bytes.size());
  EXPECT_EQ(on_b[0].register_half, reg);
  EXPECT_FALSE(on_b[0].cause);

  // A's next revision, its bytes not yet sent: served past B's cursor with the kept slot of the
  // committed revision instead of a blob of its own.
  write.revision = {2, kA};
  write.ciphertext = sync_protocol::seal_asset(sync_protocol::KeyView(key_), write.nonce,
                                               sync_protocol::AssetAadKind::Register, sync_id_, asset, 2, kA,
                                               sync_protocol::encode_asset_entry(entry));
  push.assets = sync::batch::AssetPlaneRequest{.writes = {write}};
  ASSERT_TRUE(sync::post_sync_batch(*a_->context, push).has_value());
  // The cursor is optional and is read on the next line, so it is checked first. Polling after it
  // leaves out the record B already has.
  ASSERT_TRUE(polled->assets->through);
  poll.assets = sync::batch::AssetPlaneRequest{.after = *polled->assets->through};
  auto next = sync::post_sync_batch(*b_->context, poll);
  ASSERT_TRUE(next.has_value() && next->assets) << (next ? "no asset plane" : next.error().message());
  ASSERT_EQ(next->assets->records.size(), 1u);
  EXPECT_EQ(next->assets->records[0].revision, (sync::AssetRevision{2, kA}));
  EXPECT_FALSE(next->assets->records[0].blob);
  // The kept slot pairs revision 1 with the blob reference from the first poll, the same two
  // values that B's fetch was given. The older bytes therefore stay reachable while those of
  // revision 2 are missing.
  EXPECT_EQ(next->assets->records[0].kept, (sync::KeptSlot{revision, *record.blob}));
}

}  // namespace
}  // namespace tovel::sync_testing
