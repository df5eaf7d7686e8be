// The history panel's reads on a real store in the system temporary folder,
// through the command as the front end calls it. Each benchmark reports the
// median of its runs ("median_us").
//
//   FirstListPage   the first `history_list` page of a note with 10,000 revisions over 90 days and
//                   50 named versions (goal: under 100 ms)
//   DiffScattered   `history_diff` of two versions of a 1 MB note of about 1,400 lines (~700 bytes
//                   each) that differ in 100 scattered lines (goal: under 50 ms)
//   DiffWorstMiddle the worst case the bounds allow: a replaced middle of 1,414 by 1,414 long lines,
//                   each line pair then emphasised word by word (reported, no goal)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/diff.hpp"
#include "features/history/timeline.hpp"
#include "harness/harness.hpp"
#include "kernel/time/clock.hpp"

namespace {

using namespace tovel;
using namespace tovel::history;

// Measures the list and diff reads of the history panel against stores filled by direct inserts.
// FirstListPage and DiffScattered write into the HistoryDb owned by the test harness's app and
// then invoke the command on that same app, so the command reads the rows just committed.
// DiffWorstMiddle needs no store and calls diff_revisions on two texts in memory. Filling and text
// building happen before the loops; inside them each call is clocked separately and the samples go
// to report_median.
constexpr std::string_view kVaultId = "0123456789abcdef";
constexpr std::int64_t kDayMs = 86'400'000;

void must(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().message());
}

// A distinct key for each n, not a digest of the content. The four bytes of n are written twice,
// lowest first: 258 gives 2, 1, 0, 0, 2, 1, 0, 0. The fixed last byte keeps the key for 0 from
// being all zeros.
ContentHash hash_for(int n) {
  ContentHash h{};
  for (std::size_t i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(n >> (8 * (i % 4)));
  h[31] = 0x5a;
  return h;
}

void fill_store(HistoryDb& db) {
  auto slot = db.vault_slot(kVaultId);
  if (!slot) throw std::runtime_error(slot.error().message());
  auto conn = db.store_for_vault(**slot);
  if (!conn) throw std::runtime_error(conn.error().message());
  HistoryPageId page{};
  page.fill(7);
  // One transaction for the page, 10,000 contents, 10,000 revisions and 50 names; committing each
  // insert by itself would make the setup far slower.
  must(conn->exec("BEGIN"));
  {
    auto stmt = conn->prepare("INSERT INTO history_pages (id, path) VALUES (?1, 'notes/big.md')");
    must(stmt->bind_blob(1, bytes_of(page)));
    must(stmt->run());
  }
  const auto now = static_cast<std::int64_t>(unix_now_ms());
  constexpr int kRevisions = 10'000;
  // 777,600 ms, just under 13 minutes. Revision 0 is 90 days old and the last one is a single step
  // before now.
  const std::int64_t step = 90 * kDayMs / kRevisions;
  const std::string body(200, 'w');
  for (int i = 0; i < kRevisions; ++i) {
    const ContentHash h = hash_for(i);
    auto c = conn->prepare_cached("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
    must(c->bind_blob(1, bytes_of(h)));
    // The number at the end makes each body distinct, in line with its distinct hash.
    must(c->bind_blob(2, body + std::to_string(i)));
    must(c->run());
    HistoryRecordRow row;
    row.actor = 1;
    row.seq = i + 1;
    row.kind = "revision";
    row.page = page;
    row.minted_at_ms = now - 90 * kDayMs + i * step;
    row.path = "notes/big.md";
    row.revision_kind = "save";
    row.actors = encode_actor_list(std::vector<std::uint64_t>{1});
    row.provenance = Provenance{};
    row.content = h;
    row.content_state = "present";
    must(insert_history_record(*conn, row));
  }
  // 50 names, every other one on a recorded moment, spread over the 90 days.
  for (int k = 0; k < 50; ++k) {
    // Gives 7, 207, 407 and so on up to 9,807, so each name refers to a revision that exists.
    const int i = k * (kRevisions / 50) + 7;
    HistoryRecordRow row;
    // Names use actor 0 and revisions actor 1, so both can count seq from 1 without sharing an
    // actor and seq pair.
    row.actor = 0;
    row.seq = k + 1;
    row.kind = "checkpoint";
    row.page = page;
    // An even k lands exactly on revision i's time. An odd k is 1 ms later, which matches no
    // revision because they are 777,600 ms apart.
    row.at_ms = now - 90 * kDayMs + i * step + (k % 2 == 0 ? 0 : 1);
    row.minted_at_ms = *row.at_ms + 5;
    // Sixteen bytes whose last one is k itself, which keeps the 50 ids distinct.
    row.checkpoint_id = std::string(15, 'k') + static_cast<char>(k);
    row.label = "name " + std::to_string(k);
    row.content = hash_for(i);
    row.content_state = "present";
    must(insert_history_record(*conn, row));
  }
  must(conn->exec("COMMIT"));
}

// The samples are already in microseconds, so nothing is scaled. Sorts the caller's vector and,
// for 20 samples, takes the 11th smallest.
void report_median(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["median_us"] = samples[samples.size() / 2];
}

void FirstListPage(benchmark::State& state) {
  tovel::testing::Harness h;
  fill_store(*h.app().states().get<HistoryDb>());
  const Json args{{"vaultId", kVaultId}, {"relPath", "notes/big.md"}};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = h.invoke("history_list", args);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // An empty page counts as a failure, since a quick answer without rows would otherwise pass
    // for a good time. The check comes after the clock is read and adds nothing to the sample.
    if (!reply.ok || reply.value["rows"].empty()) state.SkipWithError("history_list failed");
    benchmark::DoNotOptimize(reply);
  }
  report_median(state, samples);
}
BENCHMARK(FirstListPage)->Unit(benchmark::kMillisecond)->Iterations(20);

// Appends words until the line has at least 700 bytes, which ends it between 700 and 706. Each
// word's number depends on n and the length so far, so for one n the variants 0 and 1 differ only
// in the digit after the v.
std::string long_line(int n, int variant) {
  std::string line = "line " + std::to_string(n) + " v" + std::to_string(variant) + ":";
  while (line.size() < 700) line += " word" + std::to_string((n * 7 + line.size()) % 97);
  return line;
}

std::string note_of(int lines, int variant, int changed_every) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += long_line(i, changed_every > 0 && i % changed_every == 3 ? variant : 0);
    text += '\n';
  }
  return text;
}

void DiffScattered(benchmark::State& state) {
  tovel::testing::Harness h;
  auto db = h.app().states().get<HistoryDb>();
  auto slot = db->vault_slot(kVaultId);
  auto conn = db->store_for_vault(**slot);
  if (!conn) throw std::runtime_error(conn.error().message());
  HistoryPageId page{};
  page.fill(9);
  must(conn->exec("BEGIN"));
  {
    auto stmt = conn->prepare("INSERT INTO history_pages (id, path) VALUES (?1, 'notes/big.md')");
    must(stmt->bind_blob(1, bytes_of(page)));
    must(stmt->run());
  }
  // Version 0 is the plain text and version 1 has the changed lines. Seq and time both rise with
  // v, so version 1 is the later revision.
  for (int v = 0; v < 2; ++v) {
    const std::string text = note_of(1400, v, 14);  // 100 lines differ between the two
    const ContentHash h = hash_for(v + 1);
    auto c = conn->prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)");
    must(c->bind_blob(1, bytes_of(h)));
    must(c->bind_blob(2, text));
    must(c->run());
    HistoryRecordRow row;
    row.actor = 1;
    row.seq = v + 1;
    row.kind = "revision";
    row.page = page;
    row.minted_at_ms = 1000 + v;
    row.path = "notes/big.md";
    row.revision_kind = "save";
    row.actors = encode_actor_list(std::vector<std::uint64_t>{1});
    row.provenance = Provenance{};
    row.content = h;
    row.content_state = "present";
    must(insert_history_record(*conn, row));
  }
  must(conn->exec("COMMIT"));
  // Actor 1 and seq 2 name the second revision, used here for both the revision and the anchor.
  const std::string id = format_revision_id(page, 1, 2);
  const Json args{{"vaultId", kVaultId}, {"relPath", "notes/big.md"}, {"revisionId", id}, {"anchorId", id}};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = h.invoke("history_diff", args);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // Any other kind would mean that the 100 changed lines were not compared, so the sample would
    // not stand for this case.
    if (!reply.ok || reply.value["kind"] != "changed") state.SkipWithError("history_diff failed");
  }
  report_median(state, samples);
}
BENCHMARK(DiffScattered)->Unit(benchmark::kMillisecond)->Iterations(20);

void DiffWorstMiddle(benchmark::State& state) {
  // Only head and tail are shared by the two texts. The middles are 1,414 lines each, which makes
  // 1,999,396 line pairs.
  const std::string old_text = "head\n" + note_of(1414, 0, 0) + "tail\n";
  std::string new_text = "head\n";
  // Numbers from 5,000 up do not occur in the old text, so no new middle line equals an old one
  // and the whole middle counts as replaced.
  for (int i = 0; i < 1414; ++i) new_text += long_line(i + 5000, 1) + "\n";
  new_text += "tail\n";
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hunks = diff_revisions(old_text, new_text);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // The hunks are not used otherwise; this keeps the compiler from dropping the work that made
    // them.
    benchmark::DoNotOptimize(hunks);
  }
  report_median(state, samples);
}
BENCHMARK(DiffWorstMiddle)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
