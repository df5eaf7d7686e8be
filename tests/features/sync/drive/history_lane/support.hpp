/*
 * Builds the lane's test fixtures in two layers and the helpers that read results back. Transfer
 * wires the client, the real history relay and a recording wrapper into one lane context over a
 * history store, and Pending adds a page with revisions and forgets written straight into that
 * store. Tests insert rows, run lane functions on the context, then check the store by SQL, the
 * relay by its log, and the sealed bytes by opening them with the same key. The context refers to
 * the store, so reopen replaces both together. Rows of this device are written under actor 9, the
 * actor of the context.
 */
#pragma once
// The history lane's test fixture: the loopback relay behind the real relay client (with a round
// budget the test spends), a real history store under a temporary data root, and small SQL helpers.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/push.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync::history_lane::lane_testing {

using sync_protocol::Bytes;
using test_relay::TestRelay;
using tovel::testing::LogCapture;
using tovel::testing::TempDir;

constexpr std::string_view kVault = "0123456789abcdef";
constexpr std::size_t kTag = 16;  // what sealing adds to a text

// The view covers all N bytes, zeros included, and copies nothing, so the array must outlive it.
// Callers wrap it in a std::string when they bind it as a blob.
template <std::size_t N>
std::string_view raw(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// A poll of the vault's history plane from the start, as another device reads it.
inline std::expected<batch::BatchResponse, AppError> poll_history_plane(HistoryRelay& relay, const VaultId& vault) {
  // The request is built from no stored cursor, so a repeated call asks for the same records
  // again.
  batch::BatchRequest poll;
  poll.vault = vault;
  poll.mode.value = batch::BatchMode::Poll{0};
  poll.history = batch::HistoryPlaneRequest{};
  poll.history->after = 0;
  return relay.post_batch(poll);
}

// The real relay client, with a round budget the test spends after a number of parts.
struct BudgetedRelay final : HistoryRelay {
  explicit BudgetedRelay(HistoryRelay& inner) : inner(inner) {}
  // Borrowed: the wrapped relay must outlive this one, which is why Transfer declares it first.
  HistoryRelay& inner;
  // Left empty, the budget is never spent. With 2, it counts as spent once the second part has
  // been sent; with 0, from the start.
  std::optional<std::size_t> spent_after_parts;
  std::size_t parts = 0;
  std::vector<std::string> tokens;  // of every part sent
  std::vector<std::uint64_t> part_lengths;
  std::deque<batch::BatchResponse> batch_answers;  // answered in place of the relay while any are left
  std::vector<batch::BatchRequest> batches;
  // Answers every batch once the scripted answers are used up, when set.
  std::function<batch::BatchResponse(const batch::BatchRequest&)> responder;

  std::expected<batch::BatchResponse, AppError> post_batch(const batch::BatchRequest& r) override {
    // Recorded before it is answered, so batches also holds the requests that got a scripted
    // answer. Scripted answers go first, then the responder, then the real relay.
    batches.push_back(r);
    if (batch_answers.empty()) return responder ? responder(r) : inner.post_batch(r);
    auto answer = std::move(batch_answers.front());
    batch_answers.pop_front();
    return answer;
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
    // Counted before forwarding, so a part that the relay refuses still uses up budget. Blobs put
    // whole are not counted. The token is only a view, so a copy is stored.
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

// The members depend on their order: the relay's file lies in the temporary directory, the client
// needs the relay's url, and the context is built over the relay, store and state above it. Moving
// one can leave another reading something not yet built or already gone.
struct Transfer : ::testing::Test {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::int64_t account = 0;
  RelayClient client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  RoundClock round{clock};
  std::array<std::uint8_t, 32> write{};
  RelayVaultContext vault_context{client, round, write, std::nullopt,
                                  RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory real{vault_context};
  BudgetedRelay budgeted{real};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  sync::SyncDb sync_db{dir.path() / "data", exhaustion, false};
  SyncState state;
  // Read only by reopen, so a test sets it and then calls reopen for it to take effect.
  RandomSource* random = nullptr;  // the system source when null
  std::unique_ptr<history::HistoryDb> db;
  std::array<std::uint8_t, 32> key{};
  std::unique_ptr<HistoryLaneContext> context;
  // The blob that hold_text, session, transfer and relay_text work on. When the lane has drawn its
  // own id, a test copies it in here before reading the relay.
  HistoryBlobRef ref;
  // Adds up over all transfers of a test unless the test resets it.
  std::uint64_t moved = 0;

  Transfer() {
    account = relay.create_account("h@example.com").id;
    client.access_token = relay.issue_session(account, 5).access_token;
    // The key must be set before reopen, which copies it into the new context.
    key.fill(0x42);
    ref.blob.fill(0x07);
    ref.nonce.fill(0x33);
    reopen();
    auto slot = db->vault_slot(kVault);
    EXPECT_TRUE(slot);
    // Opens the vault's store once during set-up, so that a failure is reported here and not in
    // the first helper that needs it.
    EXPECT_TRUE(db->store_for_vault(**slot));
  }
  // A new store handle over the same files, as after a restart.
  void reopen() {
    // The context goes first because it refers to the store about to be replaced. The state, the
    // sync store, ref and moved carry over.
    context.reset();
    history::HistoryDbOptions options;
    options.random = random;
    // The new store is constructed before the assignment destroys the old one, so for a moment
    // both exist over the same files.
    db = std::make_unique<history::HistoryDb>(dir.path() / "data", exhaustion, options);
    HistoryLaneContext made{budgeted, *db, std::string(kVault), {}, {}, 9, key};
    made.vault.fill(0x01);
    made.plane.fill(0x02);
    made.sync = &sync_db;
    made.state = &state;
    made.clock = &clock;
    context = std::make_unique<HistoryLaneContext>(made);
  }
  void sql(std::string_view statement, const std::vector<std::string>& blobs = {}) {
    auto slot = db->vault_slot(kVault);
    ASSERT_TRUE(slot);
    auto guard = db->lock_connection(**slot, history::ConnectionRole::Writer);
    // The slot is empty until a first use fills it, as after a reopen; later calls find the
    // connection there.
    if (!guard->has_value()) *guard = std::move(*db->store_for_vault(**slot));
    auto stmt = (*guard)->prepare(statement);
    ASSERT_TRUE(stmt) << stmt.error().message();
    // SQL parameters count from 1, so blobs[0] becomes ?1. Only blobs are bound; other values must
    // be part of the statement.
    for (std::size_t i = 0; i < blobs.size(); ++i) ASSERT_TRUE(stmt->bind_blob(static_cast<int>(i + 1), blobs[i]));
    ASSERT_TRUE(stmt->run());
  }
  // Holds a text whose sealed blob is `sealed_len` bytes, named by `ref`.
  std::string hold_text(std::size_t sealed_len) {
    // A sealed length of 100 gives a text of 84 bytes. The length must be at least kTag, since the
    // subtraction is unsigned.
    std::string text(sealed_len - kTag, '\0');
    // Runs a, h, o, v, c and so on, repeating only after 26 letters, so a misplaced piece shows in
    // a comparison unless it is off by a multiple of 26.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    const auto bytes = sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto hash = sync_protocol::sha256(bytes);
    // The stored row is keyed by this hash, so ref leads to the text.
    std::copy(hash.begin(), hash.end(), ref.content.begin());
    sql("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)", {std::string(raw(hash)), text});
    // Confirms that sealing adds exactly kTag bytes, on which the lengths chosen by tests rest.
    EXPECT_EQ(sync_protocol::seal_history_blob(key, ref.nonce, context->plane, ref.blob, bytes).size(), sealed_len);
    return text;
  }
  std::optional<HistoryPartSession> session() {
    // Two levels: an error means the read failed, while an empty value inside means there is no
    // such session. Both return nullopt, but the error also fails the test.
    auto row = read_history_part_session(*db, kVault, context->plane, ref.blob);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : std::nullopt;
  }
  std::size_t sent(std::string_view method, std::string_view needle) {
    std::size_t n = 0;
    // Adds 1 for each logged request whose method is equal and whose target contains the needle,
    // whichever client sent it.
    for (const auto& e : relay.log()) n += e.method == method && e.target.find(needle) != std::string::npos;
    return n;
  }
  Result<BlobTransfer> transfer() { return transfer_history_blob(*context, ref, moved); }
  // The blob as the relay holds it, opened with the history key.
  std::string relay_text() {
    Bytes sealed;
    sync_protocol::Nonce nonce{};
    for (;;) {
      // The bytes gathered so far are the next offset. A blob of 40 bytes served in pieces of 16
      // would be asked for at 0, 16 and 32. Failures come back as marked texts, so a comparison
      // shows which step went wrong.
      auto frame = real.get_history_frame(context->vault, ref.blob, sealed.size());
      if (!frame || frame->index() != 0) return "<unreadable>";
      const auto& f = std::get<HistoryFrame>(*frame);
      if (f.kind != HistoryFrame::Kind::Piece) return "<no piece>";
      nonce = f.nonce;
      sealed.insert(sealed.end(), f.bytes.begin(), f.bytes.end());
      if (sealed.size() >= f.total_len) break;
    }
    // Uses the nonce the relay returned, not the one in ref. The plane and blob id are
    // authenticated too, so bytes stored under another id do not open.
    auto open = sync_protocol::open_sealed(key, nonce, sync_protocol::history_blob_aad(context->plane, ref.blob), sealed);
    return open ? std::string(open->begin(), open->end()) : "<does not open>";
  }
};

namespace sp = sync_protocol;

// Zero bytes for the first fill, then a counting pattern.
struct ScriptedRandom final : RandomSource {
  int calls = 0;
  Result<void> fill(std::span<std::uint8_t> out) override {
    const int call = calls++;
    // Call 0 gives zeros, call 1 gives 16, 17, 18 and call 2 starts at 32. A caller that rejects
    // an all-zero id thus gets a usable one on its second draw.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = call == 0 ? 0 : static_cast<std::uint8_t>(call * 16 + i);
    return {};
  }
};

// Runs after the Transfer constructor, so the store is open when the page is inserted. The row is
// in the files and survives a reopen.
struct Pending : Transfer {
  history::HistoryPageId page{};
  Pending() {
    page.fill(0x05);
    sql("INSERT INTO history_pages (id, path) VALUES (?1, 'a.md')", {std::string(raw(page))});
  }
  sp::Nonce nonce_for(std::int64_t seq) {
    sp::Nonce n;
    // Only the low byte of seq is kept: 1 and 257 give the same nonce, so sequence numbers in one
    // test should stay below 256.
    n.fill(static_cast<std::uint8_t>(seq));
    return n;
  }
  // A revision of "a.md" on the page by `actor` alone, local only and without content.
  history::HistoryRecordRow revision_row(std::uint64_t actor, std::int64_t seq, std::int64_t minted_at_ms) {
    history::HistoryRecordRow row;
    row.plane = context->plane;
    row.actor = actor;
    row.seq = seq;
    row.kind = "revision";
    row.page = page;
    row.minted_at_ms = minted_at_ms;
    row.path = "a.md";
    row.revision_kind = "save";
    const std::uint64_t actors[] = {actor};
    row.actors = history::encode_actor_list(actors);
    row.provenance = history::Provenance{};
    return row;
  }
  // A pending revision of this device (actor 9) with its text held.
  void revision(std::int64_t seq, std::string text, std::string kind = "save") {
    const auto bytes = sp::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto hash = sp::sha256(bytes);
    // Content is keyed by hash, so revisions with the same text share one row and the second
    // insert is ignored.
    sql("INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)", {std::string(raw(hash)), text});
    auto row = revision_row(9, seq, 1'000 + seq);
    // Not shared yet and with its nonce stored: the record waits for publication, and every
    // attempt seals it to the same bytes. Revision 1 is minted at 1'001.
    row.shared = 0;
    row.nonce = nonce_for(seq);
    row.revision_kind = kind;
    row.content_state = "present";
    row.content = hash;
    with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(history::insert_history_record(c, row)); });
  }
  // A forget of `on` by `actor`, this device's pending or a peer's on the relay.
  history::HistoryRecordRow forget_row(std::uint64_t actor, std::int64_t seq, const history::HistoryPageId& on,
                                       std::int64_t minted_at_ms) {
    history::HistoryRecordRow row;
    row.plane = context->plane;
    row.actor = actor;
    row.seq = seq;
    row.kind = "forget";
    row.page = on;
    row.minted_at_ms = minted_at_ms;
    // Actor 9 is this device, whose forget is unshared and carries a nonce. A peer's counts as
    // shared already and gets none, as it is not sealed here.
    row.own = actor == 9;
    row.shared = row.own ? 0 : 1;
    if (row.own) row.nonce = nonce_for(seq);
    return row;
  }
  void forget(std::int64_t seq) {
    const auto row = forget_row(9, seq, page, 1'000 + seq);
    with_conn([&](sqlite::Connection& c) { ASSERT_TRUE(history::insert_history_record(c, row)); });
  }
  template <class Fn>
  void with_conn(Fn&& fn) {
    auto slot = db->vault_slot(kVault);
    ASSERT_TRUE(slot);
    // The guard is held until fn returns, so fn should work through the connection it is given. If
    // the set-up fails, fn is not called at all.
    auto guard = db->lock_connection(**slot, history::ConnectionRole::Writer);
    if (!guard->has_value()) *guard = std::move(*db->store_for_vault(**slot));
    fn(**guard);
  }
  // The first column of the only row a query answers.
  std::int64_t query(std::string sql) {
    // Stays -1 when nothing could be read, a value no count can have. The parameter hides the
    // member function sql inside this method.
    std::int64_t out = -1;
    with_conn([&](sqlite::Connection& c) {
      auto stmt = c.prepare(sql);
      ASSERT_TRUE(stmt) << stmt.error().message();
      auto row = stmt->step();
      ASSERT_TRUE(row && *row) << sql;
      out = stmt->column_int(0);
    });
    return out;
  }
  // A delete owed for (77, seq), gated on this device's forget `gate_seq` when given.
  void owe_delete(std::int64_t seq, std::optional<std::int64_t> gate_seq = std::nullopt) {
    std::vector<std::string> blobs{std::string(raw(context->plane)), history::actor_blob(77)};
    // The third blob is added only with a gate, to match the placeholders. Seq 3 with gate 4 gives
    // the values ?1, ?2, 3, ?3, 4; without a gate they end in NULL, NULL.
    if (gate_seq) blobs.push_back(history::actor_blob(9));
    sql("INSERT INTO history_relay_deletes (plane, actor, seq, gate_actor, gate_seq) VALUES (?1, ?2, " +
            std::to_string(seq) + ", " + (gate_seq ? "?3, " + std::to_string(*gate_seq) : "NULL, NULL") + ")",
        blobs);
  }
  std::vector<PendingHistoryRecord> pending(std::size_t limit, std::optional<std::uint64_t> seq = std::nullopt) {
    // Reads this device's records in order of seq, and a given seq narrows the result to that
    // record. A failed read returns an empty list after failing the test.
    auto got = select_pending_history_records(*db, kVault, context->plane, 9, seq, "r.seq", limit);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::vector<PendingHistoryRecord>{};
  }
  std::vector<std::uint64_t> seqs(const std::vector<PendingHistoryRecord>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r.seq);
    return out;
  }
  // The record as a peer opens it.
  std::optional<sp::HistoryRecord> open(const OutgoingHistoryRecord& out) {
    // The plane, actor, seq and blob id are authenticated with the text, so a record sent under
    // other coordinates or with another blob id gives nullopt, as does one that does not decode.
    auto plain = sp::open_sealed(key, out.nonce, sp::history_record_aad(context->plane, out.actor, out.seq, out.blob),
                                 out.sealed);
    if (!plain) return std::nullopt;
    auto record = sp::decode_history_record(*plain);
    return record ? std::optional(*record) : std::nullopt;
  }
};

}  // namespace tovel::sync::history_lane::lane_testing
