// Asset uploads against the loopback relay, with the session row in a real sync store: the byte
// cap, whole parts, resumed and replaced sessions, an expired session, a full relay, the commit's
// verdicts and the pass's byte budget.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/seal.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/transfer.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "kernel/fs/paths.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using sync::AssetUploadOutcome;
using Kind = AssetUploadOutcome::Kind;

constexpr std::string_view kClientVersion = "tovel-client-v1.0.0+000000000";

// Repeatable filler that differs by seed. `i * 131` alone repeats every 256 bytes, so the shifted
// index adds one per 512 bytes to set neighbouring blocks apart: with seed 1, index 0 gives 7,
// index 1 gives 138 and index 512 gives 8.
std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return out;
}

// Runs real uploads of one asset against a relay in the test process. The upload session lives in
// the store and outlasts a call, so a test can stop one upload and watch the next call pick it up.
// The relay's request log shows what was sent.
class UploadTest : public AssetVaultTest {
 protected:
  UploadTest() {
    client_.access_token = relay_.issue_session(account_, 1).access_token;
    for (std::size_t i = 0; i < write_.size(); ++i) write_[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i + 1);
    sync_id_.fill(1);
    // The pause callback only notes the requested wait, so pacing costs the test no real time and
    // does not move the fake clock.
    context_.emplace(client_, round_, write_, std::nullopt,
                     sync::RelayPacing{&clock_, [this](milliseconds p) { pauses_.push_back(p); }});
    // The asset row for the same id and path that `upload_of` names, stored before any upload
    // runs.
    AssetRow row;
    row.asset = asset_id(1);
    row.path = "img.png";
    store(row);
  }

  // Size and hash come from the argument, not from the file, so a test can describe one content
  // while the disk holds another.
  sync::AssetUpload upload_of(std::string_view bytes, sync::AssetRevision revision = {1, 1}) {
    return sync::AssetUpload{.vault = vault_,
                             .sync_id = sync_id_,
                             .asset_key = sync_protocol::KeyView(key_),
                             .asset = asset_id(1),
                             .revision = revision,
                             .root = root(),
                             .path = "img.png",
                             .expected_size = bytes.size(),
                             .reg_hash = sha_of(bytes)};
  }
  // Each call makes a new guard and round, while the tally, the byte budget and the stored session
  // carry over from call to call. The transferred count is copied out before the guard goes out of
  // scope.
  Result<AssetUploadOutcome> upload(const sync::AssetUpload& upload) {
    auto guard = sync::begin_asset_transfer(tally_, upload.path, upload.expected_size);
    EXPECT_TRUE(guard.has_value());
    sync::AssetRoundContext round{*context_, pass_bytes_};
    auto outcome = sync::upload_asset(round, db_, upload, sync::AssetUploadSinks{*guard, tally_, nonces_});
    transferred_ = guard->transferred();
    return outcome;
  }
  // For uploads that must give an outcome, refusals and yields included. Tests that expect an
  // error call `upload` and inspect the result themselves.
  AssetUploadOutcome upload_ok(const sync::AssetUpload& request) {
    auto outcome = upload(request);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    return outcome ? *outcome : AssetUploadOutcome{};
  }
  // Empty when no session is stored; a failed lookup also returns empty but marks the test as
  // failed.
  std::optional<sync::AssetSession> session() {
    auto found = sync::asset_session(db_, vault_, asset_id(1));
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  std::string asset_route() {
    return "/vaults/" + sync::encode_hex(sync_id_) + "/assets/" + sync::encode_hex(asset_id(1));
  }
  void answer(std::string method, std::string suffix, int status, std::string body = "{}") {
    // The tests count on a scripted answer being used up by one matching request, in the order
    // added, after which the relay answers for itself again.
    relay_.add_fault({{"method", std::move(method)},
                      {"path", asset_route() + suffix},
                      {"status", status},
                      {"body", std::move(body)}});
  }
  void pass(std::string method, std::string suffix) {
    // A stall of zero milliseconds lets one matching request through to the relay unchanged.
    // Queued ahead of a scripted failure, it makes that failure hit a later request: two of these
    // and then a 400 fail the third part.
    relay_.add_fault({{"method", std::move(method)}, {"path", asset_route() + suffix}, {"kind", "stall"},
                      {"stall_ms", 0}});
  }
  // Part offsets sent so far, in order.
  std::vector<std::uint64_t> part_offsets() {
    std::vector<std::uint64_t> out;
    for (const auto& e : relay_.log()) {
      // The query is cut off before the suffix test, so `/part-session` requests do not match.
      // Refused parts are in the log too, which is why a retried offset shows up twice in the
      // expected lists.
      const std::string path = e.target.substr(0, e.target.find('?'));
      if (e.method != "PUT" || !path.ends_with("/part")) continue;
      out.push_back(std::stoull(e.target.substr(e.target.find("offset=") + 7)));
    }
    return out;
  }
  std::size_t requests() { return relay_.log().size(); }

  tovel::testing::TempDir relay_dir_;
  // Needs the folder above it, and the account and client below need this relay, so the order of
  // these members matters.
  test_relay::TestRelay relay_{relay_dir_.path() / "relay.db"};
  std::int64_t account_ = relay_.create_account("a@example.com").id;
  sync::RelayClient client_{relay_.url(), sync::build_relay_agent(kClientVersion, Env::fixed({}))};
  sync::RoundClock round_{clock_};
  std::vector<milliseconds> pauses_;
  std::array<std::uint8_t, 32> write_{};
  std::array<std::uint8_t, 32> key_{};
  sync_protocol::VaultId sync_id_{};
  // Optional because it can only be built in the constructor body, once the access token, `write_`
  // and `sync_id_` are filled in.
  std::optional<sync::RelayVaultContext> context_;
  sync::SyncState state_;
  sync::TransferTally tally_{state_, "vault-a", {}};
  sync_protocol::OsRandomBytes nonces_;
  std::uint64_t pass_bytes_ = 0;
  std::uint64_t transferred_ = 0;
};

constexpr std::uint64_t kPart = sync::kAssetPartSize;

// Checks both sides of the cap and the split into parts. The shared buffer counter is compared
// with its starting value after success and after refusal, so a path that kept its reservation
// would show.
TEST_F(UploadTest, TheByteCapAndWholeParts) {
  const std::uint64_t held_before = sync::transient_buffer_bytes().load();
  const std::string at_cap = pattern(sync::kAssetByteCap, 1);
  put("img.png", at_cap);
  EXPECT_EQ(upload_ok(upload_of(at_cap)), (AssetUploadOutcome{Kind::Published, std::nullopt}));
  // Sealing adds 16 bytes to the plaintext, and parts are cut from the sealed bytes. The expected
  // count is that length divided by the part size, rounded up.
  const std::uint64_t sealed = sync::kAssetByteCap + 16;
  const std::vector<std::uint64_t> offsets = part_offsets();
  ASSERT_EQ(offsets.size(), (sealed + kPart - 1) / kPart);
  EXPECT_EQ(offsets.back(), (offsets.size() - 1) * kPart);
  EXPECT_EQ(transferred_, sealed);
  EXPECT_EQ(tally_.transferred, sealed);
  EXPECT_EQ(sync::transient_buffer_bytes().load(), held_before);

  // One byte more is refused before any request.
  const std::size_t before = requests();
  sync::AssetUpload over = upload_of(at_cap);
  // Only the declared size changes; the file on disk still fits. The refusal therefore comes from
  // the request alone.
  over.expected_size = sync::kAssetByteCap + 1;
  EXPECT_EQ(upload_ok(over), (AssetUploadOutcome{Kind::Refused, sync::AssetCause::TooLarge}));
  // A file that grew past the cap after the scan is refused once the read passes it (with no
  // covered session left to commit at once).
  exec("DELETE FROM sync_asset_sessions");
  // Here the declared size is within the cap and the file is one byte over it, the reverse of the
  // case above. The unchanged request count below covers both refusals.
  put("img.png", at_cap + "x");
  EXPECT_EQ(upload_ok(upload_of(at_cap)), (AssetUploadOutcome{Kind::Refused, sync::AssetCause::TooLarge}));
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(sync::transient_buffer_bytes().load(), held_before);

  // A sealed length of exactly two parts sends two parts, no empty third.
  const std::string two_parts = pattern(2 * kPart - 16, 2);
  // The plaintext is 16 bytes short of two parts, so the sealed length lands exactly on the
  // boundary. A split that looked at the plaintext length or rounded up once too often would give
  // another list.
  put("img.png", two_parts);
  const std::size_t sent_before = part_offsets().size();
  EXPECT_EQ(upload_ok(upload_of(two_parts, {2, 1})).kind, Kind::Published);
  const std::vector<std::uint64_t> now = part_offsets();
  // The log keeps growing over the test, so only the offsets added since `sent_before` are
  // compared.
  EXPECT_EQ(std::vector<std::uint64_t>(now.begin() + static_cast<std::ptrdiff_t>(sent_before), now.end()),
            (std::vector<std::uint64_t>{0, kPart}));
}

// The sealed length is five parts less 84 bytes, which gives four full parts and a short last one.
// The third part is refused, so the stored session must record two parts as sent.
TEST_F(UploadTest, AnInterruptedUploadResumesUnderItsTokenAndACoveredOneCommitsWithoutTheFile) {
  const std::string bytes = pattern(5 * kPart - 100, 3);
  put("img.png", bytes);
  pass("PUT", "/part");
  pass("PUT", "/part");
  answer("PUT", "/part", 400, R"({"error":"scripted"})");
  auto failed = upload(upload_of(bytes));
  ASSERT_FALSE(failed.has_value());
  const std::optional<sync::AssetSession> stopped = session();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->sent, 2 * kPart);
  EXPECT_FALSE(stopped->covered);

  // The same bytes and revision again, with no fault left in the queue. The list below holds the
  // third offset twice: the refused request and its repeat, while the first two parts are not sent
  // again.
  EXPECT_EQ(upload_ok(upload_of(bytes)).kind, Kind::Published);
  // The relay's commit checked the assembled bytes against the hash sent at opening: the resumed
  // parts were sealed again under the same nonce.
  EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0, kPart, 2 * kPart, 2 * kPart, 3 * kPart, 4 * kPart}));
  const std::optional<sync::AssetSession> resumed = session();
  ASSERT_TRUE(resumed.has_value());
  // Token and nonce must both carry over. A new nonce would seal the remaining parts differently
  // from the ones the relay already holds, and the assembled bytes would not match the hash given
  // at opening.
  EXPECT_EQ(resumed->token, stopped->token);
  EXPECT_EQ(resumed->nonce, stopped->nonce);
  EXPECT_TRUE(resumed->covered);

  // The session is covered: the next call commits at once (the relay answers "replayed"), without
  // the file.
  fs::remove(abs("img.png"));
  const std::size_t parts_before = part_offsets().size();
  EXPECT_EQ(upload_ok(upload_of(bytes)).kind, Kind::Published);
  EXPECT_EQ(part_offsets().size(), parts_before);
}

// Follows what becomes of a stored session: dropped when the relay calls the upload superseded,
// kept when the commit fails with an error, and replaced when the next upload is for something
// else.
TEST_F(UploadTest, ASessionForOtherBytesOrAnotherRevisionIsReplaced) {
  const std::string first = pattern(1000, 4);
  put("img.png", first);
  // The body is a JSON string, so the inner quotes are part of what the relay sends.
  answer("POST", "/commit", 200, R"("superseded")");
  EXPECT_EQ(upload_ok(upload_of(first)).kind, Kind::Lost);
  EXPECT_FALSE(session().has_value());

  // Leave a session of revision (1, 1) behind, stopped by a failing commit.
  answer("POST", "/commit", 400, R"({"error":"scripted"})");
  ASSERT_FALSE(upload(upload_of(first)).has_value());
  const std::optional<sync::AssetSession> old = session();
  ASSERT_TRUE(old.has_value());

  // The new content has the same length as the old, so size alone cannot tell them apart; revision
  // and hash can. Resuming the old session here would commit the wrong bytes.
  const std::string edited = pattern(1000, 5);
  put("img.png", edited);
  EXPECT_EQ(upload_ok(upload_of(edited, {2, 1})).kind, Kind::Published);
  const std::optional<sync::AssetSession> replaced = session();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced->token, old->token);
  EXPECT_EQ(replaced->revision, (sync::AssetRevision{2, 1}));
  EXPECT_EQ(replaced->plain_hash, sha_of(edited));
}

// Three relay answers, three results: a dropped session is repaired within the same call, a full
// relay refuses the asset, and a commit that finds parts missing refuses it too and deletes the
// session.
TEST_F(UploadTest, AnExpiredSessionIsOpenedAgainAndAFullRelayMarksTheAsset) {
  const std::string bytes = pattern(2 * kPart, 6);
  put("img.png", bytes);
  {
    testing::LogCapture logs;
    answer("PUT", "/part", 410, R"({"error":"upload expired"})");
    EXPECT_EQ(upload_ok(upload_of(bytes)).kind, Kind::Published);
    EXPECT_EQ(logs.count("the relay has dropped this upload's session; opening a new one"), 1u);
    // Offset 0 appears twice, once for the expired session and once for its successor. Two parts
    // of plaintext need a third request, since the 16 sealing bytes spill over.
    EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0, 0, kPart, 2 * kPart}));
  }
  exec("DELETE FROM sync_asset_sessions");
  {
    testing::LogCapture logs;
    // Scripted on the request that opens a session, which only runs because the stored session was
    // deleted first. The answer becomes a refusal with a cause, not an error.
    answer("POST", "/part-session", 507, R"({"error":"storage full"})");
    EXPECT_EQ(upload_ok(upload_of(bytes, {2, 1})), (AssetUploadOutcome{Kind::Refused, sync::AssetCause::Quota}));
    EXPECT_EQ(logs.count("the relay has no room for this asset; the asset fails with a visible cause"), 1u);
  }
  {
    answer("POST", "/commit", 200, R"("missing_parts")");
    EXPECT_EQ(upload_ok(upload_of(bytes, {3, 1})),
              (AssetUploadOutcome{Kind::Refused, sync::AssetCause::TransferFailed}));
    // With the session gone, a later attempt starts from the first part instead of resuming one
    // the relay considers incomplete.
    EXPECT_FALSE(session().has_value());
  }
}

TEST_F(UploadTest, ASpentBudgetYieldsBetweenPartsAndTheNextRoundResumes) {
  const std::string bytes = pattern(3 * kPart, 7);
  put("img.png", bytes);
  // Leaves room for exactly one part. The first part uses up the budget, the upload yields before
  // the second, and the session keeps the progress.
  pass_bytes_ = sync::kAssetPassByteLimit - kPart;
  testing::LogCapture logs;
  EXPECT_EQ(upload_ok(upload_of(bytes)).kind, Kind::Yielded);
  EXPECT_EQ(logs.count("asset upload yielded to the round budget between parts"), 1u);
  EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(session()->sent, kPart);

  // Stands for the start of a new round. The upload goes on from the second part, and the sealed
  // length of three parts plus 16 bytes makes a fourth request.
  pass_bytes_ = 0;
  EXPECT_EQ(upload_ok(upload_of(bytes)).kind, Kind::Published);
  EXPECT_EQ(part_offsets(), (std::vector<std::uint64_t>{0, kPart, 2 * kPart, 3 * kPart}));

  // The round's time limit spends the budget as well.
  exec("DELETE FROM sync_asset_sessions");
  // The round clock was built with the fixture, so moving the fake clock by the whole limit ends
  // the round. Keep this step last, as later uploads in this test would yield as well.
  clock_.advance(sync::kRoundLimit);
  EXPECT_EQ(upload_ok(upload_of(bytes, {2, 1})).kind, Kind::Yielded);
}

// Reads assets back through the same relay, keys and tally as the uploads. References are taken
// from a real upload or built by hand when the relay's answers are scripted.
class FetchTest : public UploadTest {
 protected:
  // Uploads the bytes and answers the reference the relay's register would carry for them.
  sync::AssetFetch published(std::string_view bytes) {
    // Publishing leaves its session in the store, and that session holds what the reference needs:
    // the hash, the sealed length and the nonce.
    put("img.png", bytes);
    EXPECT_EQ(upload_ok(upload_of(bytes)).kind, Kind::Published);
    const std::optional<sync::AssetSession> done = session();
    sync::AssetFetch fetch{.sync_id = sync_id_,
                           .asset_key = sync_protocol::KeyView(key_),
                           .asset = asset_id(1),
                           .revision = {1, 1},
                           .blob = {}};
    if (done) {
      // The seal is the first 16 bytes of the session's SHA-256, and the length counts the sealed
      // bytes, 16 more than the plaintext.
      std::copy_n(done->sha256.begin(), 16, fetch.blob.seal.begin());
      fetch.blob.total_len = done->total_len;
      fetch.blob.nonce = done->nonce;
    }
    return fetch;
  }
  Result<sync::AssetFetchOutcome> fetch(const sync::AssetFetch& request) {
    auto guard = sync::begin_asset_transfer(tally_, "img.png", request.blob.total_len);
    EXPECT_TRUE(guard.has_value());
    sync::AssetRoundContext round{*context_, pass_bytes_};
    auto outcome = sync::fetch_asset_parts(round, request, *guard, tally_);
    transferred_ = guard->transferred();
    return outcome;
  }
  void part_size(std::size_t bytes) { relay_.control("POST", "/control/asset-part-size", {{"bytes", bytes}}); }
  std::size_t reads() {
    std::size_t n = 0;
    // The comparison adds 1 or 0, so only part reads are counted and the upload requests in the
    // same log are left out.
    for (const auto& e : relay_.log()) n += e.method == "GET" && e.target.find("/blob-part?") != std::string::npos;
    return n;
  }
};

// One published asset is read whole, then asked for under a wrong revision and a wrong seal, then
// cut short by the budget.
TEST_F(FetchTest, ReadsTheCommittedBytesInTheRelaysPartsAndOpensThem) {
  const std::uint64_t held_before = sync::transient_buffer_bytes().load();
  const std::string bytes = pattern(10'000, 8);
  const sync::AssetFetch request = published(bytes);
  // The 10,000 bytes are 10,016 once sealed, so parts of 3,000 take four reads, the last one of
  // 1,016 bytes.
  part_size(3'000);
  auto fetched = fetch(request);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  ASSERT_EQ(fetched->kind, sync::AssetFetchOutcome::Kind::Bytes);
  EXPECT_EQ(std::string(fetched->plaintext.begin(), fetched->plaintext.end()), bytes);
  EXPECT_EQ(reads(), 4u);
  EXPECT_EQ(transferred_, request.blob.total_len);
  EXPECT_EQ(sync::transient_buffer_bytes().load(), held_before);

  // Another revision, or bytes the relay does not hold under this seal: the relay holds other bytes.
  sync::AssetFetch other_revision = request;
  other_revision.revision = {2, 1};
  sync::AssetFetch other_seal = request;
  // One flipped bit is enough to name other bytes. Both wrong references must come back as a
  // `Mismatch` outcome, not as an error.
  other_seal.blob.seal[0] ^= 1;
  for (const auto& asked : {other_revision, other_seal}) {
    auto mismatch = fetch(asked);
    ASSERT_TRUE(mismatch.has_value()) << mismatch.error().message();
    EXPECT_EQ(mismatch->kind, sync::AssetFetchOutcome::Kind::Mismatch);
  }

  // A spent budget yields between parts and drops what was read.
  pass_bytes_ = sync::kAssetPassByteLimit - 3'000;
  // The budget has 3,000 bytes left, one part at the current part size, so the read stops after
  // the first. Unlike an upload, a fetch hands over no partial bytes and must release its buffer.
  testing::LogCapture logs;
  auto yielded = fetch(request);
  ASSERT_TRUE(yielded.has_value());
  EXPECT_EQ(yielded->kind, sync::AssetFetchOutcome::Kind::Yielded);
  EXPECT_TRUE(yielded->plaintext.empty());
  EXPECT_EQ(logs.count("asset fetch yielded to the round budget between parts"), 1u);
  EXPECT_EQ(sync::transient_buffer_bytes().load(), held_before);
}

// Nothing is uploaded here; the reference is made up and the relay's answers are scripted against
// it. Each answer must end in its own error message and leave no buffer reserved.
TEST_F(FetchTest, PartsThatContradictTheRefFailTheRead) {
  const std::uint64_t held_before = sync::transient_buffer_bytes().load();
  const std::string id = "AssetId([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1])";
  sync::AssetFetch request{.sync_id = sync_id_,
                           .asset_key = sync_protocol::KeyView(key_),
                           .asset = asset_id(1),
                           .revision = {1, 1},
                           .blob = {}};
  request.blob.seal.fill(9);
  request.blob.total_len = 40;

  // One byte past the cap that the message quotes. Both numbers are written out, so a changed cap
  // means changing them together; the zero reads below show that the length is checked before any
  // request.
  request.blob.total_len = 26'214'417;
  auto too_long = fetch(request);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "sync error: asset " + id + " is offered at 26214417 bytes, past the ciphertext cap of 26214416");
  EXPECT_EQ(reads(), 0u);
  request.blob.total_len = 40;

  // Scripted answers, every byte below 0x80 so that they travel as text.
  const auto body = [](std::uint8_t seal, std::uint64_t offset, std::uint64_t total, std::string bytes) {
    // Encodes a part with the client's own encoder, so an answer is well formed and only the
    // chosen values are wrong.
    sync::AssetPart part;
    part.seal.fill(seal);
    part.offset = offset;
    part.total_len = total;
    part.bytes.assign(bytes.begin(), bytes.end());
    const sync_protocol::Bytes encoded = sync::encode_asset_part_answer(part);
    return std::string(encoded.begin(), encoded.end());
  };
  const std::string contradicts = "sync error: relay served asset " + id + " a part that contradicts the ref it was "
                                  "issued under";
  // The reference expects seal 9, offset 0 and total 40, and the first three cases change one of
  // these each. The overrun sends 41 bytes against a length of 40. The last case passes those
  // checks and fails only at opening, because its 40 letters were never sealed.
  const struct {
    std::string name;
    std::string body;
    std::string error;
  } cases[] = {
      {"another seal", body(8, 0, 40, "abc"), contradicts},
      {"another offset", body(9, 5, 40, "abc"), contradicts},
      {"another total", body(9, 0, 41, "abc"), contradicts},
      {"an empty part", body(9, 0, 40, ""),
       "sync error: relay served asset " + id + " an empty part; the read cannot progress"},
      {"an overrun", body(9, 0, 40, std::string(41, 'a')),
       "sync error: assembled asset " + id + " overruns the length its ref declared"},
      {"bytes that do not open", body(9, 0, 40, std::string(40, 'a')),
       "sync error: asset " + id + " did not open at the revision its register entry names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer per case is enough, as each read fails on its first part and leaves nothing
    // queued for the next case.
    answer("GET", "/blob-part", 200, c.body);
    auto failed = fetch(request);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.error);
    EXPECT_EQ(sync::transient_buffer_bytes().load(), held_before);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
