// Owed history texts fetched frame by frame from a relay the test scripts in memory: landing for
// every record naming a blob, what is set aside and why, and the round budget's partial fetches.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "features/sync/drive/history_lane/fetch.hpp"
#include "features/sync/drive/history_lane/offline_relay.hpp"
#include "features/sync/drive/history_lane/support.hpp"

namespace tovel::sync::history_lane {
namespace {

namespace sp = sync_protocol;
using lane_testing::LogCapture;

// Serves sealed blobs in frames of `frame_size` bytes; nothing else is reached.
struct FrameRelay final : lane_testing::OfflineHistoryRelay {
  // Maps a blob id to its nonce and its sealed bytes.
  std::map<sp::Id16, std::pair<sp::Nonce, sp::Bytes>> blobs;
  std::size_t frame_size = 1'000;
  std::vector<std::uint64_t> asked;  // offsets, in order
  std::optional<std::size_t> spent_after_frames;
  std::optional<std::uint64_t> shift_offset;  // served frames claim another offset
  std::optional<std::uint64_t> fail_at;       // a transport failure for a request at this offset
  std::optional<std::pair<std::uint64_t, HistoryBlobRefusal::Kind>> refuse_at;  // a refusal there
  bool other_nonce = false;

  // Counts requests since asked was last cleared, so a test that clears the list also gives the
  // relay a fresh budget.
  bool budget_spent() const override { return spent_after_frames && asked.size() >= *spent_after_frames; }
  HistoryAnswer<HistoryFrame> get_history_frame(const VaultId&, const sp::Id16& blob, std::uint64_t offset) override {
    // Noted before any scripted outcome, so failed and refused requests show up in the list too.
    asked.push_back(offset);
    if (fail_at == offset) return std::unexpected(AppError::sync("the connection dropped"));
    if (refuse_at && refuse_at->first == offset) {
      return std::variant<HistoryFrame, HistoryBlobRefusal>(HistoryBlobRefusal{refuse_at->second, "scripted"});
    }
    const auto it = blobs.find(blob);
    // An unknown blob gets a default-built frame, which the fetch takes as the relay's answer that
    // the blob is gone.
    if (it == blobs.end()) return std::variant<HistoryFrame, HistoryBlobRefusal>(HistoryFrame{});
    const auto& [nonce, sealed] = it->second;
    HistoryFrame f;
    f.kind = HistoryFrame::Kind::Piece;
    f.offset = shift_offset.value_or(offset);
    // The full sealed length goes with each frame, so the fetch can tell from the first one how
    // much is still to come.
    f.total_len = sealed.size();
    f.nonce = nonce;
    // Flips one bit in the frame's copy; the stored nonce stays as it was.
    if (other_nonce) f.nonce[0] ^= 1;
    // The last frame is cut short. A 2'500-byte text seals to 2'516 bytes and is served as 1'000,
    // 1'000 and 516.
    const auto end = std::min<std::size_t>(sealed.size(), offset + frame_size);
    f.bytes.assign(sealed.begin() + static_cast<std::ptrdiff_t>(offset), sealed.begin() + static_cast<std::ptrdiff_t>(end));
    return std::variant<HistoryFrame, HistoryBlobRefusal>(std::move(f));
  }
};

struct Fetch : lane_testing::Pending {
  FrameRelay frames;
  std::unique_ptr<HistoryLaneContext> lane;
  Fetch() {
    HistoryLaneContext made = *context;
    // Rebuilds the fixture's context with the scripted relay in place of its own. The lane works
    // on the frames member itself, so a script changed later in a test takes effect at the next
    // fetch.
    lane = std::make_unique<HistoryLaneContext>(HistoryLaneContext{frames, *db, made.local_id, made.vault, made.plane,
                                                                   made.actor, key});
    lane->state = &state;
  }
  sp::Id16 id(std::uint8_t b) {
    sp::Id16 out;
    out.fill(b);
    return out;
  }
  // A peer's record at (77, seq) owing `text` as blob `b`; the relay holds it sealed unless `hold` is false.
  sp::Hash owe(std::int64_t seq, std::uint8_t b, const std::string& text, bool hold = true,
               std::optional<std::uint64_t> recorded_len = std::nullopt) {
    const auto plain = sp::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto hash = sp::sha256(plain);
    sp::Nonce nonce;
    // Derived from the blob's fill, so each blob has its own nonce and none of those used here is
    // all zeros; the stale-nonce case depends on that.
    nonce.fill(static_cast<std::uint8_t>(b + 1));
    if (hold) frames.blobs[id(b)] = {nonce, sp::seal_history_blob(key, nonce, lane->plane, id(b), plain)};
    auto row = revision_row(77, seq, 2'000 + seq);
    row.own = false;
    row.shared = 1;
    row.content_state = "owed";
    row.blob = std::string(lane_testing::raw(id(b)));
    // The recorded length can be set apart from the real one, so a record can claim an oversized
    // text without the test building one.
    row.blob_len = static_cast<std::int64_t>(recorded_len.value_or(text.size()));
    // The hash covers the plain text. It can therefore be compared only after the blob has been
    // opened.
    row.blob_sha = std::string(lane_testing::raw(hash));
    row.blob_nonce = std::string(lane_testing::raw(nonce));
    with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(history::insert_history_record(c, row)); });
    return hash;
  }
  void fetch(std::uint64_t moved_before = 0) {
    // The lane adds to moved as it transfers, so it is set anew for each call; starting high
    // imitates a round that has already moved that much.
    moved = moved_before;
    auto r = fetch_history_content(*lane, moved);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::int64_t rows(std::string where) { return query("SELECT count(*) FROM history_records WHERE " + where); }
};

TEST_F(Fetch, OwedTextsLandForEveryRecordNamingTheirBlob) {
  fetch();
  EXPECT_TRUE(frames.asked.empty()) << "no owed rows, no request";

  const std::string text(2'500, 'q');
  // Two records name the same blob, so one download has to settle both.
  owe(1, 0x10, text);
  owe(2, 0x10, text);
  // The explicit length covers all 11 bytes. The first two are not valid UTF-8, so the text must
  // be stored as binary with utf8 = 0.
  const std::string binary("\xff\xfe not text", 11);
  owe(3, 0x11, binary);
  fetch();
  // Blob 0x10 in three frames, then blob 0x11 in one.
  EXPECT_EQ(frames.asked, (std::vector<std::uint64_t>{0, 1'000, 2'000, 0}));
  // Counts sealed bytes: each blob adds one tag to its text, and the shared blob counts once
  // despite its two records.
  EXPECT_EQ(moved, text.size() + binary.size() + 2 * lane_testing::kTag);
  EXPECT_EQ(rows("content_state = 'present' AND blob IS NOT NULL"), 3) << "shared rows keep their reference";
  EXPECT_EQ(query("SELECT count(*) FROM history_content WHERE utf8 = 1 AND CAST(bytes AS TEXT) = '" + text + "'"), 1);
  EXPECT_EQ(query("SELECT utf8 FROM history_content c JOIN history_records r ON r.content = c.hash WHERE r.seq = 3"), 0);
}

TEST_F(Fetch, UnusableTextsAreSetAsideWithTheirReason) {
  // One bad text per case, with the reason expected in the log and the number of requests spent on
  // it. The oversized one costs none, because its recorded length alone rules it out.
  struct Case {
    const char* what;
    std::function<void(Fetch&)> arrange;
    const char* why;  // none: the relay answered gone
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"recorded too long", [](Fetch& f) { f.owe(1, 0x20, "short", true, kOwedTextLimit + 1); },
       "its text did not open at the blob its record names", 0},
      {"frame at another offset", [](Fetch& f) { f.owe(1, 0x21, "text"); f.frames.shift_offset = 7; },
       "its text did not open at the blob its record names", 1},
      {"frame under another nonce", [](Fetch& f) { f.owe(1, 0x22, "text"); f.frames.other_nonce = true; },
       "its text did not open at the blob its record names", 1},
      {"opens but hashes differently",
       [](Fetch& f) {
         // The replacement is sealed under the same key, nonce and blob id, so it opens without
         // complaint and the hash comparison is the one check left to catch it.
         f.owe(1, 0x23, "what the record names");
         const auto other = std::string("something else");
         auto& [nonce, sealed] = f.frames.blobs[f.id(0x23)];
         sealed = sp::seal_history_blob(f.key, nonce, f.lane->plane, f.id(0x23),
                                        sp::ByteView(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
       },
       "its text does not match the hash its record names", 1},
      {"gone", [](Fetch& f) { f.owe(1, 0x24, "text", false); f.owe(2, 0x24, "text", false); }, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM history_records");
    // Assigned in place rather than replaced by a new object, so the lane goes on using this relay
    // while its blobs and scripted faults are cleared.
    frames = FrameRelay{};
    LogCapture logs;
    c.arrange(*this);
    fetch();
    EXPECT_EQ(frames.asked.size(), c.requests);
    // Compared with the count of all rows, so in the "gone" case both records must be set aside by
    // the single answer.
    EXPECT_EQ(rows("content_state = 'owed' AND blob_missing = 1"), rows("1"));
    if (c.why) {
      EXPECT_EQ(logs.count("a history version's text is unreadable"), 1u);
      EXPECT_EQ(logs.count(c.why), 1u);
    } else {
      EXPECT_EQ(logs.count("the relay no longer holds a history version's text; it is reported, not owed"), 1u);
    }
    // Set aside for good: the next round asks for nothing.
    frames.asked.clear();
    fetch();
    EXPECT_TRUE(frames.asked.empty());
  }
}

TEST_F(Fetch, TheBudgetKeepsTheBytesFetchedSoFarForTheNextRound) {
  const std::string text(2'500, 'b');
  owe(1, 0x30, text);
  // The budget runs out after the first frame, with 1'000 of 2'516 sealed bytes received.
  frames.spent_after_frames = 1;
  fetch();
  EXPECT_EQ(frames.asked, (std::vector<std::uint64_t>{0}));
  // Running out of budget says nothing about the blob, so the record stays owed and is not marked
  // missing.
  EXPECT_EQ(rows("content_state = 'owed' AND blob_missing = 0"), 1);

  frames.spent_after_frames.reset();
  frames.asked.clear();
  fetch();
  // The round continues at the first byte it does not have yet; offset 0 is not asked for again.
  EXPECT_EQ(frames.asked, (std::vector<std::uint64_t>{1'000, 2'000}));
  EXPECT_EQ(rows("content_state = 'present'"), 1);

  // A transport failure keeps what came before it, and the next round goes on from there.
  owe(4, 0x33, text);
  frames.asked.clear();
  frames.fail_at = 1'000;
  moved = 0;
  // Called directly because the fetch helper asserts success, and a dropped connection is returned
  // as an error.
  EXPECT_FALSE(fetch_history_content(*lane, moved));
  frames.fail_at.reset();
  frames.asked.clear();
  fetch();
  EXPECT_EQ(frames.asked, (std::vector<std::uint64_t>{1'000, 2'000}));
  EXPECT_EQ(rows("content_state = 'present'"), 2);

  // A refusal keeps them too, unless the generation has no plane any more.
  for (const auto kind : {HistoryBlobRefusal::Kind::Quota, HistoryBlobRefusal::Kind::UnboundVault}) {
    // After a Quota refusal the next round resumes at 1'000. After UnboundVault the kept bytes are
    // dropped and it starts at 0.
    const bool kept = kind != HistoryBlobRefusal::Kind::UnboundVault;
    sql("DELETE FROM history_records");
    owe(5, 0x34, text);
    frames.asked.clear();
    frames.refuse_at = {1'000, kind};
    // A refusal, unlike a transport failure, leaves the call successful, so the asserting helper
    // can be used here.
    fetch();
    frames.refuse_at.reset();
    frames.asked.clear();
    fetch();
    EXPECT_EQ(frames.asked.front(), kept ? 1'000u : 0u) << kept;
    EXPECT_EQ(rows("content_state = 'present'"), 1);
  }
  sql("DELETE FROM history_records");

  // Kept bytes under another nonce are dropped and the blob starts over.
  owe(2, 0x31, text);
  sp::Nonce stale{};
  // The length matches the blob's real sealed length, so the all-zero nonce is the mismatch that
  // counts. Were the three bytes accepted, the first request would be at offset 3.
  ASSERT_TRUE(state.put_partial_fetch(lane_testing::kVault, id(0x31), PartialHistoryFetch{{1, 2, 3}, stale, 2'516}));
  frames.asked.clear();
  fetch();
  EXPECT_EQ(frames.asked.front(), 0u);
  EXPECT_EQ(rows("content_state = 'present'"), 1);

  // Past the leg's transfer cap no new blob starts.
  owe(3, 0x32, "late");
  frames.asked.clear();
  LogCapture logs;
  // One byte past the cap is enough to hold back the owed text, which is left for the next round
  // and not set aside.
  fetch(kLegTransferCap + 1);
  EXPECT_TRUE(frames.asked.empty());
  EXPECT_EQ(logs.count("the history fetch reached its round budget; the rest follows next round"), 1u);
}

}  // namespace
}  // namespace tovel::sync::history_lane
