// History blobs against a real history store and the loopback relay: one PUT or a part session by
// size, sessions that resume after a restart under the same token, the round budget between parts,
// and what the relay's refusals and commit outcomes make of the record.
#include <gtest/gtest.h>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/drive/history_lane/transfer.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync::history_lane {
namespace {

using sync_protocol::Bytes;
using test_relay::TestRelay;
using tovel::testing::LogCapture;
using tovel::testing::TempDir;

constexpr std::string_view kVault = "0123456789abcdef";
constexpr std::size_t kTag = 16;  // what sealing adds to a text

template <std::size_t N>
std::string_view raw(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// The real relay client, with a round budget the test spends after a number of parts.
struct BudgetedRelay final : HistoryRelay {
  explicit BudgetedRelay(HistoryRelay& inner) : inner(inner) {}
  HistoryRelay& inner;
  std::optional<std::size_t> spent_after_parts;
  std::size_t parts = 0;
  std::vector<std::string> tokens;  // of every part sent
  std::vector<std::uint64_t> part_lengths;

  std::expected<batch::BatchResponse, AppError> post_batch(const batch::BatchRequest& r) override {
    return inner.post_batch(r);
  }
  bool budget_spent() const override { return spent_after_parts && parts >= *spent_after_parts; }
  HistoryAnswer<HistoryDone> put_history_blob(const VaultId& v, const sync_protocol::Id16& b,
                                              sync_protocol::ByteView body) override {
    return inner.put_history_blob(v, b, body);
  }
  HistoryAnswer<std::string> open_history_session(const VaultId& v, const sync_protocol::Id16& b, std::uint64_t n,
                                                  const sync_protocol::Hash& h,
                                                  const sync_protocol::Nonce& nonce) override {
    return inner.open_history_session(v, b, n, h, nonce);
  }
  HistoryAnswer<HistoryDone> put_history_part(const VaultId& v, const sync_protocol::Id16& b, std::string_view token,
                                              std::uint64_t offset, sync_protocol::ByteView part) override {
    ++parts;
    tokens.emplace_back(token);
    part_lengths.push_back(part.size());
    return inner.put_history_part(v, b, token, offset, part);
  }
  HistoryAnswer<HistoryCommitOutcome> commit_history_blob(const VaultId& v, const sync_protocol::Id16& b,
                                                          std::string_view token) override {
    return inner.commit_history_blob(v, b, token);
  }
  HistoryAnswer<HistoryFrame> get_history_frame(const VaultId& v, const sync_protocol::Id16& b,
                                                std::uint64_t offset) override {
    return inner.get_history_frame(v, b, offset);
  }
  HistoryAnswer<HistoryDone> delete_history_blob(const VaultId& v, const sync_protocol::Id16& b) override {
    return inner.delete_history_blob(v, b);
  }
};

struct Transfer : ::testing::Test {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  RelayClient client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  RoundClock round{clock};
  std::array<std::uint8_t, 32> write{};
  RelayVaultContext vault_context{client, round, write, std::nullopt,
                                  RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory real{vault_context};
  BudgetedRelay budgeted{real};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::unique_ptr<history::HistoryDb> db = std::make_unique<history::HistoryDb>(dir.path() / "data", exhaustion);
  std::array<std::uint8_t, 32> key{};
  std::unique_ptr<HistoryLaneContext> context;
  HistoryBlobRef ref;
  std::uint64_t moved = 0;

  Transfer() {
    client.access_token = relay.issue_session(relay.create_account("h@example.com").id, 5).access_token;
    key.fill(0x42);
    ref.blob.fill(0x07);
    ref.nonce.fill(0x33);
    reopen();
    auto slot = db->vault_slot(kVault);
    EXPECT_TRUE(slot);
    EXPECT_TRUE(db->store_for_vault(**slot));
  }
  // A new store handle over the same files, as after a restart.
  void reopen() {
    context.reset();
    db = std::make_unique<history::HistoryDb>(dir.path() / "data", exhaustion);
    HistoryLaneContext made{budgeted, *db, std::string(kVault), {}, {}, 9, key};
    made.vault.fill(0x01);
    made.plane.fill(0x02);
    context = std::make_unique<HistoryLaneContext>(made);
  }
  void sql(std::string_view statement, const std::vector<std::string>& blobs = {}) {
    auto slot = db->vault_slot(kVault);
    ASSERT_TRUE(slot);
    auto guard = db->lock_connection(**slot, history::ConnectionRole::Writer);
    if (!guard->has_value()) *guard = std::move(*db->store_for_vault(**slot));
    auto stmt = (*guard)->prepare(statement);
    ASSERT_TRUE(stmt) << stmt.error().message();
    for (std::size_t i = 0; i < blobs.size(); ++i) ASSERT_TRUE(stmt->bind_blob(static_cast<int>(i + 1), blobs[i]));
    ASSERT_TRUE(stmt->run());
  }
  // Holds a text whose sealed blob is `sealed_len` bytes, named by `ref`.
  std::string hold_text(std::size_t sealed_len) {
    std::string text(sealed_len - kTag, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    const auto bytes = sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto hash = sync_protocol::sha256(bytes);
    std::copy(hash.begin(), hash.end(), ref.content.begin());
    sql("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)", {std::string(raw(hash)), text});
    EXPECT_EQ(sync_protocol::seal_history_blob(key, ref.nonce, context->plane, ref.blob, bytes).size(), sealed_len);
    return text;
  }
  std::optional<HistoryPartSession> session() {
    auto row = read_history_part_session(*db, kVault, context->plane, ref.blob);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : std::nullopt;
  }
  std::size_t sent(std::string_view method, std::string_view needle) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.method == method && e.target.find(needle) != std::string::npos;
    return n;
  }
  Result<BlobTransfer> transfer() { return transfer_history_blob(*context, ref, moved); }
  // The blob as the relay holds it, opened with the history key.
  std::string relay_text() {
    Bytes sealed;
    sync_protocol::Nonce nonce{};
    for (;;) {
      auto frame = real.get_history_frame(context->vault, ref.blob, sealed.size());
      if (!frame || frame->index() != 0) return "<unreadable>";
      const auto& f = std::get<HistoryFrame>(*frame);
      if (f.kind != HistoryFrame::Kind::Piece) return "<no piece>";
      nonce = f.nonce;
      sealed.insert(sealed.end(), f.bytes.begin(), f.bytes.end());
      if (sealed.size() >= f.total_len) break;
    }
    auto open = sync_protocol::open_sealed(key, nonce, sync_protocol::history_blob_aad(context->plane, ref.blob), sealed);
    return open ? std::string(open->begin(), open->end()) : "<does not open>";
  }
};

const BlobTransfer kUploaded{BlobTransfer::Kind::Uploaded, HistoryHold::Quota};

TEST_F(Transfer, SizeDecidesBetweenOnePutAndAPartSession) {
  struct Case {
    std::size_t sealed;
    std::size_t puts;
    std::vector<std::uint64_t> parts;
  };
  const Case cases[] = {{kWholeBlobLimit, 1, {}}, {kWholeBlobLimit + 1, 0, {kHistoryPartSize, 16'353}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed);
    ref.blob[0] = static_cast<std::uint8_t>(c.sealed & 0xff);
    budgeted.part_lengths.clear();
    moved = 0;
    const auto text = hold_text(c.sealed);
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

  reopen();
  budgeted.spent_after_parts.reset();
  auto second = transfer();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, kUploaded);
  EXPECT_EQ(budgeted.part_lengths, (std::vector<std::uint64_t>{1'032'192, 1'032'192, 435'616}));
  EXPECT_EQ(budgeted.tokens, std::vector<std::string>(3, row->token));
  EXPECT_EQ(sent("POST", "/part-session"), 1u);
  EXPECT_EQ(relay_text(), text);
}

TEST_F(Transfer, ACompleteSessionRowIsReadyWithoutAnyRequest) {
  hold_text(5'000);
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
  hold_text(4'000);
  const std::string path = history_blob_path(context->vault, ref.blob, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    LogCapture logs;
    relay.add_fault({{"method", "PUT"}, {"path", path}, {"kind", "answer"}, {"status", 409},
                     {"body", R"({"kind":")" + c.kind + R"(","sentence":"no"})"}});
    auto got = transfer();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_FALSE(session());  // nothing recorded as uploaded
    EXPECT_EQ(logs.count("the relay refused a history version's text"), c.want.kind == BlobTransfer::Kind::Rejected);
  }
}

TEST_F(Transfer, NothingStartsOverTheCapOrWithoutItsText) {
  hold_text(4'000);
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
    if (sound) EXPECT_EQ(session()->sent_through, 4u);
  }
}

}  // namespace
}  // namespace tovel::sync::history_lane
