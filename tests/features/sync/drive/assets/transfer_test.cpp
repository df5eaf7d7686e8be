/*
 * Checks three pieces of asset transfer: the byte form of a part answer, what becomes of a relay
 * that has no room, and what a commit verdict does to the stored upload session. The codec tests
 * send answers through encode and decode and compare them, then feed in malformed bodies and
 * expect one fixed error text. The no-room test works on results alone and reads the log to see
 * whether the asset was marked. The commit tests use a real store, because settling a verdict
 * either keeps or removes the session row written beforehand.
 */
#include "features/sync/drive/assets/transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/sync/db/asset_records.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetCommitOutcome;
using sync::AssetOtherBytes;
using sync::AssetPart;
using sync::AssetUploadOutcome;
using sync_protocol::Bytes;

constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
    "compatible versions";

AssetPart part_of(std::uint64_t offset, std::uint64_t total, Bytes bytes) {
  AssetPart part;
  part.seal.fill(9);
  part.offset = offset;
  part.total_len = total;
  part.bytes = std::move(bytes);
  return part;
}

TEST(AssetPartAnswer, RoundTripsAPartAndWordOfOtherBytes) {
  sync::AssetBlobRef held;
  held.seal.fill(3);
  held.total_len = 1'032'192;
  held.nonce.fill(4);
  const std::vector<sync::AssetPartAnswer> answers{
      part_of(0, 5, {1, 2, 3, 4, 5}), part_of(300, 301, {7}), AssetOtherBytes{}, AssetOtherBytes{held}};
  for (const auto& answer : answers) {
    auto decoded = sync::decode_asset_part_answer(sync::encode_asset_part_answer(answer));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, answer);
  }
  // The exact layout of a part: version, variant, seal, offset, total, length-prefixed bytes.
  Bytes expected{1, 0};
  // 300 is written as AC 02: its low seven bits are 0x2C with the continuation bit set, then 300
  // >> 7 = 2. 301 follows as AD 02, then the length 1 and the byte 7.
  expected.insert(expected.end(), 16, 9);
  expected.insert(expected.end(), {0xAC, 0x02, 0xAD, 0x02, 1, 7});
  EXPECT_EQ(sync::encode_asset_part_answer(part_of(300, 301, {7})), expected);
}

TEST(AssetPartAnswer, BodiesThatDoNotDecodeAreUnreadable) {
  const Bytes good = sync::encode_asset_part_answer(part_of(0, 3, {1, 2, 3}));
  Bytes other_version = good;
  other_version[0] = 2;
  Bytes other_variant = good;
  other_variant[1] = 2;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes cut = good;
  cut.pop_back();
  // A part claiming far more bytes than the body holds: refused before anything is reserved.
  Bytes huge{1, 0};
  huge.insert(huge.end(), 16, 9);
  // Offset 0, total 3, then a length of 4,294,967,295 (2^32 - 1) with no bytes behind it.
  huge.insert(huge.end(), {0, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  // An offset varint of eleven bytes.
  Bytes long_varint{1, 0};
  long_varint.insert(long_varint.end(), 16, 9);
  // Ten bytes of 0x80 and the closing 0 below make eleven, one more than a 64-bit value needs at
  // seven bits a byte.
  long_varint.insert(long_varint.end(), 10, 0x80);
  long_varint.insert(long_varint.end(), {0, 3, 0});
  Bytes bad_tag{1, 1, 2};
  Bytes over_cap(sync::kAssetPartAnswerCap + 1, 0);
  // A valid version byte, so the refusal can't be put down to the version.
  over_cap[0] = 1;
  const struct {
    std::string name;
    Bytes body;
  } cases[] = {
      {"empty", {}},          {"version 2", other_version}, {"variant 2", other_variant},
      {"trailing", trailing}, {"cut short", cut},           {"length past the body", huge},
      {"long varint", long_varint}, {"tag byte 2", bad_tag}, {"over the cap", over_cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = sync::decode_asset_part_answer(c.body);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), kUnreadable);
  }
}

TEST(RelayNoRoom, MarksTheAssetOnlyForStorageFull) {
  testing::LogCapture logs;
  // A full relay turns from an error into a success without a token. That leaves the caller three
  // results to tell apart: a token, an empty value, and another error passed through with its
  // message intact.
  auto full = sync::map_relay_no_room<std::string>(std::unexpected(AppError::relay_storage_full()), "vault-a",
                                                   asset_id(1));
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->has_value());
  EXPECT_EQ(logs.count("the relay has no room for this asset; the asset fails with a visible cause, never the vault"),
            1u);

  auto token = sync::map_relay_no_room<std::string>(std::string("t-1"), "vault-a", asset_id(1));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(**token, "t-1");
  auto other = sync::map_relay_no_room<std::string>(std::unexpected(AppError::sync("boom")), "vault-a", asset_id(1));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "sync error: boom");
  // Still one: neither the token nor the other error logged the line.
  EXPECT_EQ(logs.count("the relay has no room for this asset"), 1u);
}

class CommitSettleTest : public AssetVaultTest {
 protected:
  // Stores the asset's row and an upload session with all 19 of its 19 bytes sent. The blob
  // literal is sixteen bytes of 01 and has to equal asset_id(1), the key that has_session and the
  // settling call look up.
  void open_session() {
    AssetRow row;
    row.asset = asset_id(1);
    row.path = "a.png";
    store(row);
    exec("INSERT INTO sync_asset_sessions (asset, rev_counter, rev_actor, token, nonce, sha256, total_len, "
         "plain_hash, sent, covered) VALUES (x'01010101010101010101010101010101', 2, 10, 't', zeroblob(24), "
         "zeroblob(32), 19, zeroblob(32), 19, 1)");
  }
  // The lookup answers in two layers: whether the read worked, and whether a row was there. A
  // failed read is recorded as a test failure and then reported as no session.
  bool has_session() {
    auto session = sync::asset_session(db_, vault_, asset_id(1));
    EXPECT_TRUE(session.has_value());
    return session && session->has_value();
  }
};

TEST_F(CommitSettleTest, EachVerdictGivesItsOutcomeAndOnlyPublishingKeepsTheSession) {
  using Kind = AssetUploadOutcome::Kind;
  const struct {
    AssetCommitOutcome verdict;
    AssetUploadOutcome outcome;
    bool session_kept;
  } cases[] = {
      {AssetCommitOutcome::Committed, {Kind::Published, std::nullopt}, true},
      {AssetCommitOutcome::Replayed, {Kind::Published, std::nullopt}, true},
      {AssetCommitOutcome::MissingParts, {Kind::Refused, sync::AssetCause::TransferFailed}, false},
      {AssetCommitOutcome::HashMismatch, {Kind::Refused, sync::AssetCause::TransferFailed}, false},
      {AssetCommitOutcome::Superseded, {Kind::Lost, std::nullopt}, false},
      {AssetCommitOutcome::Refused, {Kind::Refused, sync::AssetCause::Quota}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.verdict));
    // The published cases leave their session in place, so the table is emptied first and
    // has_session sees the row of the current case alone.
    exec("DELETE FROM sync_asset_sessions");
    open_session();
    auto settled = sync::settle_commit_outcome(db_, vault_, asset_id(1), c.verdict);
    ASSERT_TRUE(settled.has_value()) << settled.error().message();
    EXPECT_EQ(*settled, c.outcome);
    EXPECT_EQ(has_session(), c.session_kept);
  }
}

}  // namespace
}  // namespace tovel::sync_testing
