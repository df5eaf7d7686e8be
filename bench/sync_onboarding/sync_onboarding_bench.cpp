// Onboarding 2,000 notes of 4 KiB each that exist only on the relay: each page's snapshot (its
// text as first found) plus 10 frames of later edits, served by the loopback relay.
//
//   ReadAndStore  the floor: the same 2,000 snapshots read with batched blob reads (512 refs a
//                 request) and the same 20,000 frames stored with one INSERT OR IGNORE transaction
//   SeedSnapshots a peer beside the floor: the same 2,000 snapshots (read untimed) seeded into
//                 fresh page engines and the engines let go again, the page-model work the floor
//                 leaves out and every onboarding does
//   Onboarding    device B's round whose onboarding drain takes every page: pages asked in groups,
//                 their snapshots downloaded in blob-read batches and seeded, their frames applied,
//                 each window stored in one transaction (goal: at most 3x the floor). Each of its
//                 iterations also measures the floor right after the round, untimed by the harness,
//                 so that the ratio compares the two in the same phase of a noisy machine:
//                   round_median_ms, floor_median_ms and ratio (round median / floor median)
#include <benchmark/benchmark.h>

#include "../files/same_run.hpp"
#include "../frame_floor.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/sync/db/page_state.hpp"
#include "features/sync/drive/batch_round/onboard/drains.hpp"
#include "features/sync/drive/blobs/fetch_blobs.hpp"
#include "features/sync/drive/drains/page_snapshots.hpp"
#include "features/sync/drive/incoming/incoming_rig.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/residency.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;
using namespace tovel::sync::test;

constexpr std::size_t kPages = 2'000;
constexpr std::size_t kNoteBytes = 4'096;
constexpr std::size_t kFramesPerPage = 10;
constexpr std::size_t kAskedAtOnce = 500;

PageId bench_page(std::size_t i) {
  PageId p{};
  p[0] = 0x20;
  p[1] = static_cast<std::uint8_t>(i >> 8);
  p[2] = static_cast<std::uint8_t>(i);
  return p;
}

std::string found_text(std::size_t i) {
  std::string text = "# note " + std::to_string(i) + "\n";
  while (text.size() < kNoteBytes) text += "a line of the note as it was found, number " + std::to_string(text.size()) + "\n";
  text.resize(kNoteBytes - 1);
  text += '\n';
  return text;
}

struct Pair {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  std::set<PageId> pages;
  std::vector<BlobWork> snapshots;  // what the relay answers a snapshot ask with
  std::vector<std::pair<PageId, std::vector<Envelope>>> served;
  bool measured = false;  // the rounds onboard the pages once the first has restored the registry

  Pair() {
    std::vector<SnapshotText> found;
    for (std::size_t i = 0; i < kPages; ++i) found.push_back({bench_page(i), found_text(i)});
    start_pages_from_snapshots(a, found);
    for (const SnapshotText& note : found) {
      std::string text = note.text;
      std::vector<Envelope> frames;
      // Edits of several lines each, so that the writer commits a few times per page.
      for (int edit = 0; frames.size() < kFramesPerPage; ++edit) {
        for (std::size_t line = 0; line < kFramesPerPage; ++line) {
          text += "edit " + std::to_string(edit) + " line " + std::to_string(line) + "\n";
        }
        for (auto& f : a.edit(note.page, text)) frames.push_back(std::move(f));
      }
      frames.resize(kFramesPerPage);
      a.upload(note.page, std::move(frames));
      pages.insert(note.page);
    }
    ask_what_is_served();

    b.r.in.legs[static_cast<std::size_t>(LegSlot::DeclinedSet)] = [this](const RoundContext&, RoundState& state,
                                                                         PassData&) -> Result<LegFlow> {
      if (measured) state.onboarding_pages = pages;
      state.repair_pages.clear();
      state.owed_snapshots.clear();
      return LegFlow::GoOn;
    };
    place_drain_leg(b.r.in.legs);
    b.r.in.legs[static_cast<std::size_t>(LegSlot::DrainAndPush)] = [](const RoundContext&, RoundState&,
                                                                      PassData&) -> Result<LegFlow> {
      return LegFlow::Stop;
    };
    // A first round restores the registry, so that every measured round does the same work.
    if (auto r = b.round(); !r) throw std::runtime_error("first round: " + r.error().message());
    measured = true;
  }

  // The snapshot references and frames the relay serves to an onboarding ask, asked untimed.
  void ask_what_is_served() {
    RoundClock round;
    std::array<std::uint8_t, 32> write{};
    RelayVaultContext context(b.r.d.client(), round, write, std::nullopt);
    std::vector<PageId> all(pages.begin(), pages.end());
    for (std::size_t at = 0; at < all.size(); at += kAskedAtOnce) {
      batch::BatchRequest request;
      request.vault = b.r.vault;
      request.mode.value = batch::BatchMode::Targeted{};
      for (std::size_t i = at; i < std::min(all.size(), at + kAskedAtOnce); ++i) {
        request.pages.push_back(batch::PageRequest{.page = all[i], .have = VersionVector{}, .want_snapshot = true});
      }
      auto answer = post_sync_batch(context, request);
      if (!answer) throw std::runtime_error("ask: " + answer.error().message());
      for (batch::PageResult& page : answer->pages) {
        if (!page.snapshot_ref || page.download.size() != kFramesPerPage) throw std::runtime_error("a page served short");
        snapshots.push_back(BlobWork{page.page, *page.snapshot_ref});
        served.emplace_back(page.page, std::move(page.download));
      }
    }
    if (served.size() != kPages) throw std::runtime_error("not every page was served");
  }

  // B as before it onboarded anything.
  void forget_pages() {
    if (!b.r.sync.write(kLocal, [](sqlite::Connection& conn) -> Result<void> {
          return conn.exec("DELETE FROM sync_frames; DELETE FROM sync_frontier; DELETE FROM sync_baselines; "
                           "DELETE FROM sync_failures; DELETE FROM sync_confirmed");
        })) {
      throw std::runtime_error("reset failed");
    }
    (void)b.r.state.with_resident_pages([](ResidentVaults& vaults) { vaults.clear(); });
    b.relay().control("DELETE", "/control/log");
  }
  std::size_t count(std::string_view table) {
    return std::stoull(b.scalar("SELECT count(*) FROM " + std::string(table)));
  }
};

Pair& pair() {
  static Pair p;
  return p;
}

// The floor's work once, on B's emptied store: every snapshot read in blob-read batches and every
// served frame stored in one transaction. An error's text, or none.
std::optional<std::string> read_and_store(Pair& p, RelayVaultContext& context) {
  RelayBlobSource source(context, p.b.r.vault);
  auto blobs = fetch_page_blobs(source, p.snapshots);
  if (!blobs) return blobs.error().message();
  if (blobs->size() != kPages) return "not every snapshot was read";
  auto stored = p.b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
    return bench::insert_served_frames(conn, p.served);
  });
  if (!stored) return stored.error().message();
  return std::nullopt;
}

void ReadAndStore(benchmark::State& state) {
  Pair& p = pair();
  RoundClock round;
  std::array<std::uint8_t, 32> write{};
  RelayVaultContext context(p.b.r.d.client(), round, write, std::nullopt);
  for (auto _ : state) {
    state.PauseTiming();
    p.forget_pages();
    state.ResumeTiming();
    if (auto failed = read_and_store(p, context)) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
  if (p.count("sync_frames") != kPages * kFramesPerPage) state.SkipWithError("not every frame was stored");
  state.counters["pages"] = static_cast<double>(kPages);
}
BENCHMARK(ReadAndStore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void SeedSnapshots(benchmark::State& state) {
  Pair& p = pair();
  RoundClock round;
  std::array<std::uint8_t, 32> write{};
  RelayVaultContext context(p.b.r.d.client(), round, write, std::nullopt);
  p.forget_pages();
  RelayBlobSource source(context, p.b.r.vault);
  auto blobs = fetch_page_blobs(source, p.snapshots);
  if (!blobs || blobs->size() != kPages) {
    state.SkipWithError("the snapshots could not be read");
    return;
  }
  const PageRestore restore{p.b.r.vault, 5, p.a.key.view()};
  std::size_t seeded = 0;
  for (auto _ : state) {
    ResidentPages pages;
    seeded = 0;
    for (const FetchedBlob& blob : *blobs) {
      auto page = load_resident_page(pages, p.b.r.sync, kLocal, blob.page, restore);
      if (!page) {
        state.SkipWithError(page.error().message().c_str());
        return;
      }
      if (auto mapping = seed_page_from_snapshot(**page, restore.key, blob.blob); !mapping) {
        state.SkipWithError(mapping.error().message().c_str());
        return;
      }
      ++seeded;
    }
  }
  if (seeded != kPages) state.SkipWithError("not every snapshot was seeded");
  state.counters["pages"] = static_cast<double>(kPages);
}
BENCHMARK(SeedSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void Onboarding(benchmark::State& state) {
  Pair& p = pair();
  RoundClock clock;
  std::array<std::uint8_t, 32> write{};
  RelayVaultContext context(p.b.r.d.client(), clock, write, std::nullopt);
  std::vector<double> rounds, floors;
  for (auto _ : state) {
    state.PauseTiming();
    p.forget_pages();
    state.ResumeTiming();
    Result<void> r;
    rounds.push_back(bench::seconds_of([&] { r = p.b.round(); }) * 1e3);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    state.PauseTiming();
    // What the round stored is checked before the floor empties the store again.
    if (p.count("sync_frames") != kPages * kFramesPerPage) state.SkipWithError("not every frame was stored");
    if (p.count("sync_baselines") != kPages) state.SkipWithError("not every page was seeded");
    if (p.count("sync_failures") != 0) state.SkipWithError("a page failed");
    p.forget_pages();
    std::optional<std::string> failed;
    floors.push_back(bench::seconds_of([&] { failed = read_and_store(p, context); }) * 1e3);
    if (failed) state.SkipWithError(failed->c_str());
    state.ResumeTiming();
  }
  if (rounds.empty() || floors.size() != rounds.size()) return;
  const double round = bench::median(rounds), floor = bench::median(floors);
  state.counters["pages"] = static_cast<double>(kPages);
  state.counters["round_median_ms"] = round;
  state.counters["floor_median_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? round / floor : 0;
}
BENCHMARK(Onboarding)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
