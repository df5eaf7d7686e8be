// History blobs against a real history store and the loopback relay: one PUT or a part session by
// size, sessions that resume after a restart under the same token, the round budget between parts,
// and what the relay's refusals and commit outcomes make of the record.
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

using namespace lane_testing;
using tovel::testing::LogCapture;

// Quota only fills the second member here. The blob_differs case pairs it with Rejected in the
// same way, so it carries no hold reason unless the kind is Hold.
const BlobTransfer kUploaded{BlobTransfer::Kind::Uploaded, HistoryHold::Quota};

TEST_F(Transfer, SizeDecidesBetweenOnePutAndAPartSession) {
  struct Case {
    std::size_t sealed;
    std::size_t puts;
    std::vector<std::uint64_t> parts;
  };
  // The limit itself still goes as one PUT; one byte more opens a part session. With
  // kHistoryPartSize at 1'032'192, the two parts add up to 1'048'545 bytes, which is
  // kWholeBlobLimit + 1.
  const Case cases[] = {{kWholeBlobLimit, 1, {}}, {kWholeBlobLimit + 1, 0, {kHistoryPartSize, 16'353}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    // Each case needs its own blob id. Under a shared id the second case would find the first
    // one's complete session row and finish without a request.
    ref.blob[0] = static_cast<std::uint8_t>(c.sealed & 0xff);
    budgeted.part_lengths.clear();
    moved = 0;
    const auto text = hold_text(c.sealed);
    // The relay's log runs on across the cases and part uploads are PUTs too, so whole-blob PUTs
    // are counted as the difference, before and after.
    const std::size_t puts_before = sent("PUT", "") - sent("PUT", "/part?");
    auto got = transfer();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, kUploaded);
    EXPECT_EQ(sent("PUT", "") - sent("PUT", "/part?") - puts_before, c.puts);
    EXPECT_EQ(budgeted.part_lengths, c.parts);
    EXPECT_GE(moved, c.sealed);
    const auto row = session();
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->complete());
    EXPECT_EQ(row->total_len, c.sealed);
    EXPECT_EQ(relay_text(), text);
  }
}

TEST_F(Transfer, BudgetSpentBetweenPartsYieldsAndARestartResumesUnderTheSameToken) {
  const auto text = hold_text(2'500'000);
  // The budget reads as spent once one part is up, so the first transfer must stop with
  // sent_through at 1'032'192 of 2'500'000.
  budgeted.spent_after_parts = 1;
  LogCapture logs;
  auto first = transfer();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->kind, BlobTransfer::Kind::Later);
  const auto yielded = logs.matching("a history upload yielded to the round budget between parts");
  ASSERT_EQ(yielded.size(), 1u);
  EXPECT_NE(yielded[0].find("1032192"), std::string::npos) << yielded[0];
  EXPECT_NE(yielded[0].find("2500000"), std::string::npos) << yielded[0];
  auto row = session();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sent_through, kHistoryPartSize);
  EXPECT_FALSE(row->token.empty());

  // Only what the session row stored can carry the upload over the reopen; row keeps the earlier
  // token for the comparison below.
  reopen();
  budgeted.spent_after_parts.reset();
  auto second = transfer();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, kUploaded);
  // Lengths from both transfers: one part before the restart, two after it. 2'500'000 - 2 *
  // 1'032'192 leaves 435'616 for the last.
  EXPECT_EQ(budgeted.part_lengths, (std::vector<std::uint64_t>{1'032'192, 1'032'192, 435'616}));
  EXPECT_EQ(budgeted.tokens, std::vector<std::string>(3, row->token));
  EXPECT_EQ(sent("POST", "/part-session"), 1u);
  EXPECT_EQ(relay_text(), text);
}

TEST_F(Transfer, ACompleteSessionRowIsReadyWithoutAnyRequest) {
  hold_text(5'000);
  // sent_through equals total_len, which makes the row complete even with an empty token and a
  // zero hash.
  ASSERT_TRUE(insert_history_part_session(*db, kVault, context->plane,
                                          HistoryPartSession{ref.blob, "", 5'000, {}, ref.nonce, 5'000}));
  const auto before = relay.log().size();
  auto got = transfer();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kUploaded);
  EXPECT_EQ(relay.log().size(), before);
  EXPECT_EQ(moved, 0u);
}

TEST_F(Transfer, HashMismatchTwiceDeletesTheSessionAndRejects) {
  hold_text(kWholeBlobLimit + 100);
  const std::string commit = history_blob_path(context->vault, ref.blob, "/commit");
  // One faked answer for each commit: the first mismatch leads to a second session, the second
  // ends the transfer as Rejected with no row left to resume.
  for (int i = 0; i < 2; ++i) {
    relay.add_fault({{"method", "POST"}, {"path", commit}, {"kind", "answer"}, {"status", 200},
                     {"body", R"("hash_mismatch")"}});
  }
  auto got = transfer();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, BlobTransfer::Kind::Rejected);
  EXPECT_EQ(sent("POST", "/part-session"), 2u);
  EXPECT_FALSE(session());
}

TEST_F(Transfer, RefusalsBecomeHoldsOrRejections) {
  struct Case {
    std::string kind;
    BlobTransfer want;
  };
  const Case cases[] = {
      {"reset_window", {BlobTransfer::Kind::Hold, HistoryHold::Deferred}},
      {"unbound_vault", {BlobTransfer::Kind::Hold, HistoryHold::NoPlane}},
      {"quota", {BlobTransfer::Kind::Hold, HistoryHold::Quota}},
      {"capped", {BlobTransfer::Kind::Hold, HistoryHold::Capped}},
      {"blob_differs", {BlobTransfer::Kind::Rejected, HistoryHold::Quota}},
  };
  // Small enough for the single PUT, so the fault is set on the blob's own path.
  hold_text(4'000);
  const std::string path = history_blob_path(context->vault, ref.blob, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    LogCapture logs;
    // The status is 409 in each case; only the kind in the body tells a hold from a rejection.
    relay.add_fault({{"method", "PUT"}, {"path", path}, {"kind", "answer"}, {"status", 409},
                     {"body", R"({"kind":")" + c.kind + R"(","sentence":"no"})"}});
    auto got = transfer();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // A row left here would also let the next case, which uses the same blob, report Uploaded
    // without asking the relay.
    EXPECT_FALSE(session());  // nothing recorded as uploaded
    // The bool compares as a count: one line for a rejection, none for a hold.
    EXPECT_EQ(logs.count("the relay refused a history version's text"), c.want.kind == BlobTransfer::Kind::Rejected);
  }
}

TEST_F(Transfer, NothingStartsOverTheCapOrWithoutItsText) {
  hold_text(4'000);
  // One byte over the cap gives Later, which leaves the blob to another round, whereas missing
  // text below is a Rejected.
  moved = kLegTransferCap + 1;
  auto capped = transfer();
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->kind, BlobTransfer::Kind::Later);

  moved = 0;
  ref.content.fill(0xee);  // not held
  auto gone = transfer();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, BlobTransfer::Kind::Rejected);
  EXPECT_EQ(sent("PUT", ""), 0u);
}

TEST_F(Transfer, AnUntrustworthySessionRowReadsAsNone) {
  const std::string plane(raw(context->plane)), blob(raw(ref.blob));
  struct Case {
    std::string name, values;
  };
  // The values follow the plane in column order: blob, token, total_len, sha256, nonce,
  // sent_through. Each bad row breaks one of them, such as a 23-byte nonce where 24 are needed;
  // the last row shows that the rest of the shape is accepted.
  const Case cases[] = {
      {"short nonce", "?2, 'tok', 10, zeroblob(32), zeroblob(23), 0"},
      {"short sha", "?2, 'tok', 10, zeroblob(31), zeroblob(24), 0"},
      {"negative length", "?2, 'tok', -1, zeroblob(32), zeroblob(24), 0"},
      {"token not utf-8", "?2, x'ff00', 10, zeroblob(32), zeroblob(24), 0"},
      {"sound", "?2, 'tok', 10, zeroblob(32), zeroblob(24), 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM history_part_sessions");
    sql("INSERT INTO history_part_sessions (plane, blob, token, total_len, sha256, nonce, sent_through) VALUES (?1, " +
            c.values + ")",
        {plane, blob});
    const bool sound = c.name == "sound";
    EXPECT_EQ(session().has_value(), sound);
    if (sound) {
      EXPECT_EQ(session()->sent_through, 4u);
    }
  }
}

}  // namespace
}  // namespace tovel::sync::history_lane
