// 20,000 pending revisions of 2 KiB published to the loopback relay.
//
//   SealAndPost  the floor: the same records read, sealed and posted in the same batches with the
//                relay client alone, nothing recorded
//   Publish      one publish pass, verdicts applied to the store (goal: at most 1.5x the floor)
#include <benchmark/benchmark.h>

#include <memory>

#include <cstring>

#include "components/sync_protocol/sha256.hpp"
#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
#include "kernel/fs/paths.hpp"
#include "../relay_peer.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;
using namespace tovel::sync::history_lane;

// Also passed as the row limit when SealAndPost reads the pending records, so one read must return
// the whole set and a shorter result is an error.
constexpr int kRecords = 20'000;
// Must be at least sizeof(int), because Round copies the sequence number over the start of each
// text.
constexpr std::size_t kTextBytes = 2'048;
constexpr std::string_view kVault = "0123456789abcdef";

// State that outlives the rounds: one relay connection, one key and one exhaustion state serve
// both benchmarks, while each Round brings its own databases.
struct Peer : tovel::bench::RelayPeer {
  RelayHistory relay_history{context};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  std::array<std::uint8_t, 32> key{};
  // Incremented before use, so the first round fills its vault id with 1, the next with 2. The
  // byte wraps, so round 257 would get the id of round 1 again.
  std::uint8_t next_vault = 0;
};

Peer& peer() {
  // Built on the first call, which both benchmarks make before their loop, so connecting is not
  // timed.
  static Peer p;
  return p;
}

// A fresh data root holding the pending records, and a fresh vault on the relay.
struct Round {
  Peer& p;
  // Declared before the databases that live in it: members are destroyed in reverse order, so both
  // databases are gone before the directory object is.
  testing::TempDir root;
  history::HistoryDb db{root.path(), p.exhaustion};
  SyncDb sync{root.path(), p.exhaustion, false};
  SyncState state;
  // Holds pointers to sync and state, so it comes after them, and a Round must stay where it was
  // built.
  std::unique_ptr<HistoryLaneContext> context;

  explicit Round(Peer& peer) : p(peer) {
    // The 9 is the actor. The rows below and the select calls in both benchmarks use the same
    // number; with another one the reads would not match the records stored here.
    HistoryLaneContext made{p.relay_history, db, std::string(kVault), {}, {}, 9, p.key};
    made.vault.fill(++p.next_vault);
    made.plane.fill(0x02);
    made.sync = &sync;
    made.state = &state;
    context = std::make_unique<HistoryLaneContext>(made);
    auto slot = db.vault_slot(kVault);
    auto conn = db.store_for_vault(**slot);
    // One transaction spans all the inserts, so filling the store costs one commit instead of
    // 20,000.
    auto tx = sqlite::Transaction::begin(*conn);
    history::HistoryPageId page{};
    page.fill(5);
    auto pages = conn->prepare("INSERT INTO history_pages (id, path) VALUES (?1, 'a.md')");
    (void)pages->bind_blob(1, std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
    (void)pages->run();
    const std::uint64_t actors[] = {9};
    for (int seq = 1; seq <= kRecords; ++seq) {
      std::string text(kTextBytes, static_cast<char>('a' + seq % 26));
      // The fill letter repeats every 26 records (seq 1 and seq 27 both give 'b'), so the number
      // written into the first bytes is what makes each text, and with it each content hash,
      // distinct.
      std::memcpy(text.data(), &seq, sizeof seq);
      const auto hash = sync_protocol::sha256(
          sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      auto content = conn->prepare_cached("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
      (void)content->bind_blob(1, std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
      (void)content->bind_blob(2, text);
      (void)content->run();
      history::HistoryRecordRow row;
      row.plane = made.plane;
      row.actor = 9;
      row.seq = seq;
      row.kind = "revision";
      row.page = page;
      row.minted_at_ms = seq;
      row.shared = 0;
      row.nonce = history::SealNonce{};
      // Gives each record its own nonce, since all of them are sealed under the same key.
      std::memcpy(row.nonce->data(), &seq, sizeof seq);
      row.path = "a.md";
      row.revision_kind = "save";
      row.actors = history::encode_actor_list(actors);
      row.provenance = history::Provenance{};
      row.content_state = "present";
      // Ties the record to the history_content row inserted above under the same hash.
      row.content = hash;
      (void)history::insert_history_record(*conn, row);
    }
    (void)tx->commit();
  }
};

void SealAndPost(benchmark::State& state) {
  Peer& p = peer();
  for (auto _ : state) {
    state.PauseTiming();
    // Built with the timer stopped, since hashing and inserting 20,000 texts is not part of the
    // floor.
    Round round(p);
    state.ResumeTiming();
    auto records = select_pending_history_records(round.db, kVault, round.context->plane, 9, std::nullopt, "r.seq",
                                                   kRecords);
    if (!records || records->size() != kRecords) state.SkipWithError("the records were not read");
    batch::BatchRequest request;
    // Posts what has been gathered and does nothing when there is no write. It does not empty the
    // request; the caller clears the writes before starting the next batch.
    auto send = [&] {
      if (!request.history || request.history->writes.empty()) return;
      if (!p.relay_history.post_batch(request)) state.SkipWithError("a post failed");
    };
    std::size_t bytes = 0;
    for (const auto& r : *records) {
      auto out = seal_outgoing_history_record(*round.context, r);
      // Tested before the record joins, so a batch closes when it is full by count or when this
      // record would take it over the byte limit. The record then opens the next batch.
      if (request.history && (request.history->writes.size() >= kBatchRecordLimit || bytes + out.size() > kBatchByteLimit)) {
        send();
        request.history->writes.clear();
        bytes = 0;
      }
      // Runs for the first record only. Later batches keep the vault and mode, because only the
      // writes are cleared between posts.
      if (!request.history) {
        request.vault = round.context->vault;
        request.mode.value = batch::BatchMode::Push{0};
        request.history = batch::HistoryPlaneRequest{};
      }
      // Counted before out.sealed is moved from on the next line.
      bytes += out.size();
      request.history->writes.push_back({out.actor, out.seq, out.blob, out.nonce, std::move(out.sealed)});
    }
    // The loop posts only when a further record does not fit, so the last batch is still waiting
    // here.
    send();
  }
}
// A fixed count keeps the library from repeating the costly untimed setup while it looks for a
// suitable number of iterations.
BENCHMARK(SealAndPost)->Unit(benchmark::kMillisecond)->Iterations(3);

// Times publish_history as a single call on the same kind of round as the floor, then checks
// outside the timing that it left nothing behind.
void Publish(benchmark::State& state) {
  Peer& p = peer();
  for (auto _ : state) {
    state.PauseTiming();
    Round round(p);
    std::uint64_t moved = 0;
    state.ResumeTiming();
    auto published = publish_history(*round.context, moved);
    if (!published) state.SkipWithError(published.error().message().c_str());
    state.PauseTiming();
    // A limit of 1 is enough: a single record still pending proves the pass incomplete.
    auto left = select_pending_history_records(round.db, kVault, round.context->plane, 9, std::nullopt, "r.seq", 1);
    if (!left || !left->empty()) state.SkipWithError("records were left pending");
    // The timer has to run again before the iteration ends, because the next one begins by pausing
    // it.
    state.ResumeTiming();
  }
}
BENCHMARK(Publish)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
