// A poll answer of 5,000 peer revisions of 2 KiB (every tenth repeating an earlier text) merged
// into an empty history store.
//
//   OpenAndInsert  the floor: the same rows opened and decoded, and the same rows inserted with
//                  prepared statements in one transaction, nothing looked up
//   Merge          merge_history_records with the answer's cursor (goal: at most 1.5x the floor)
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "components/sync_protocol/aad.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/history_lane/offline_relay.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;
using namespace tovel::sync::history_lane;
namespace sp = sync_protocol;

// Builds one sealed answer, then times two ways of getting it into an empty history store. Answer
// seals the rows once and both benchmarks read that same object, so they work on identical bytes.
// Each iteration makes its own Store with the timer paused. OpenAndInsert opens and inserts the
// rows by hand on the writer connection, while Merge hands them to merge_history_records through
// the store's context, and the ratio of the two times is the result of interest.
constexpr int kRecords = 5'000;
constexpr std::size_t kTextBytes = 2'048;
constexpr std::string_view kVault = "0123456789abcdef";

struct Answer {
  std::array<std::uint8_t, 32> key{};
  history::HistoryPlane plane{};
  history::HistoryPageId page{};
  std::vector<batch::HistoryRow> rows;
  Answer() {
    key.fill(0x42);
    plane.fill(0x02);
    page.fill(0x05);
    for (int seq = 1; seq <= kRecords; ++seq) {
      // For example, seq 20 takes source 15 and so has the text of seq 15. That leaves 4,500
      // distinct texts among the 5,000 rows.
      const int source = seq % 10 == 0 ? seq - 5 : seq;  // every tenth repeats an earlier text
      std::string text(kTextBytes, static_cast<char>('a' + source % 26));
      // The fill letter repeats every 26 sources, so the source number is copied over the first
      // bytes to make each source's text distinct.
      std::memcpy(text.data(), &source, sizeof source);
      sp::HistoryRevision body;
      body.page = page;
      body.path = "a.md";
      body.actors = {77};
      body.content.value = sp::HistoryContent::Inline{sp::Bytes(text.begin(), text.end()), true};
      sp::Nonce nonce{};
      // The seq in the nonce gives each row its own under the one shared key.
      std::memcpy(nonce.data(), &seq, sizeof seq);
      const auto useq = static_cast<std::uint64_t>(seq);
      // The associated data binds plane, actor, seq and the absent blob to the ciphertext. Opening
      // a row has to pass the same four values, or it fails.
      rows.push_back({77, useq, std::nullopt, nonce,
                      sp::seal(key, nonce, sp::history_record_aad(plane, 77, useq, std::nullopt),
                               sp::encode_history_record({static_cast<std::uint64_t>(1'000 + seq), body}))});
    }
  }
};

const Answer& answer() {
  // Built on the first call and kept, so the sealing is paid once. Both benchmarks call this
  // before their loop, which keeps it out of the timing.
  static const Answer a;
  return a;
}

// Members are destroyed in reverse order: the context goes before the relay and database it was
// built from, and the database before the folder that holds its files.
struct Store {
  testing::TempDir root;
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  history::HistoryDb db{root.path(), exhaustion};
  // The answer holds only peers' records: nothing is polled, fetched or moved.
  lane_testing::OfflineHistoryRelay relay;
  std::unique_ptr<HistoryLaneContext> context;
  Store() {
    // Plane and key come from the answer itself, since the rows open only with the values they
    // were sealed under.
    context = std::make_unique<HistoryLaneContext>(
        HistoryLaneContext{relay, db, std::string(kVault), {}, answer().plane, 9, answer().key});
    // Opens the store once while the caller's timer is paused, so the work of a first open counts
    // in neither benchmark.
    auto slot = db.vault_slot(kVault);
    (void)db.store_for_vault(**slot);
  }
};

void OpenAndInsert(benchmark::State& state) {
  const Answer& a = answer();
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    auto slot = store.db.vault_slot(kVault);
    auto guard = store.db.lock_connection(**slot, history::ConnectionRole::Writer);
    // The writer slot may still be empty; it is filled here, before timing. conn then refers into
    // the slot, so guard has to stay alive as long as conn is used.
    if (!guard->has_value()) *guard = std::move(*store.db.store_for_vault(**slot));
    sqlite::Connection& conn = **guard;
    state.ResumeTiming();
    std::vector<sp::HistoryRecord> opened;
    opened.reserve(a.rows.size());
    for (const auto& row : a.rows) {
      auto plain = sp::open_sealed(a.key, row.nonce, sp::history_record_aad(a.plane, row.actor, row.seq, row.blob),
                                   row.ciphertext);
      // A failed open is turned into the decoder's error type, so one check covers both steps.
      auto record = plain ? sp::decode_history_record(*plain) : std::unexpected(sp::BlobError::unsupported(0));
      if (!record) state.SkipWithError("a row did not open");
      opened.push_back(std::move(*record));
    }
    // All inserts share this transaction, so the floor pays for one commit, and that commit falls
    // inside the timed part.
    auto tx = sqlite::Transaction::begin(conn);
    auto pages = conn.prepare("INSERT OR IGNORE INTO history_pages (id, display_path) VALUES (?1, 'a.md')");
    (void)pages->bind_blob(1, history::bytes_of(a.page));
    (void)pages->run();
    const std::uint64_t actors[] = {77};
    for (std::size_t i = 0; i < opened.size(); ++i) {
      const auto& rev = std::get<sp::HistoryRevision>(opened[i].body);
      const auto& bytes = std::get<sp::HistoryContent::Inline>(rev.content.value).bytes;
      const auto hash = sp::sha256(bytes);
      // A repeated text has the same hash and is ignored, so 5,000 records end up sharing 4,500
      // content rows. The cached statement is reset before binding because it was already run in
      // the round before.
      auto content = conn.prepare_cached("INSERT OR IGNORE INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
      (void)content->reset();
      (void)content->bind_blob(1, history::bytes_of(hash));
      (void)content->bind_blob(2, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      (void)content->run();
      history::HistoryRecordRow row;
      row.plane = a.plane;
      row.actor = 77;
      row.seq = static_cast<std::int64_t>(a.rows[i].seq);
      row.kind = "revision";
      row.page = a.page;
      row.minted_at_ms = static_cast<std::int64_t>(opened[i].minted_at_ms);
      row.own = false;
      row.shared = 1;
      row.path = rev.path;
      row.revision_kind = "save";
      row.actors = history::encode_actor_list(actors);
      row.provenance = history::Provenance{};
      row.content_state = "present";
      // The record points at its content by hash, which is how records with the same text share
      // one row.
      row.content = hash;
      if (!history::insert_history_record(conn, row)) state.SkipWithError("an insert failed");
    }
    if (!tx || !tx->commit()) state.SkipWithError("the commit failed");
  }
}
BENCHMARK(OpenAndInsert)->Unit(benchmark::kMillisecond)->Iterations(5);

void Merge(benchmark::State& state) {
  const Answer& a = answer();
  for (auto _ : state) {
    state.PauseTiming();
    Store store;
    state.ResumeTiming();
    // The store must be new each time: a second merge of the same rows would find them already
    // present. The changed flag is checked so that a merge that did nothing is not timed as a fast
    // one. The cursor passed, 5,000, equals the highest seq in the rows.
    auto merged = merge_history_records(*store.context, a.rows, kRecords);
    if (!merged || !merged->changed) state.SkipWithError("the merge failed");
  }
}
BENCHMARK(Merge)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
