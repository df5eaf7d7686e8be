// One poll bringing 1,000 pages of 20 new frames each, served by the loopback relay.
//
//   OpenAndInsert  the floor: the same 20,000 frames opened with the protocol library and stored
//                  with one INSERT OR IGNORE transaction
//   PollExchange   the same poll request posted and its answer read, nothing applied (where the
//                  time goes)
//   IncomingPoll   device B's round of registry restore and incoming leg: the poll request, the
//                  answer read, every frame applied to its page and the window stored in one
//                  transaction (goal: at most 2x the floor)
#include <benchmark/benchmark.h>

#include "../frame_floor.hpp"

#include "features/sync/db/cursors.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/drive/batch_round/poll/poll.hpp"
#include "features/sync/drive/incoming/incoming_rig.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;
using namespace tovel::sync::test;

constexpr std::size_t kPages = 1'000;
constexpr std::size_t kFramesPerPage = 20;

PageId bench_page(std::size_t i) {
  PageId p{};
  p[0] = 0x10;
  p[1] = static_cast<std::uint8_t>(i >> 8);
  p[2] = static_cast<std::uint8_t>(i);
  return p;
}

struct Pair {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  std::vector<std::pair<PageId, std::vector<Envelope>>> served;
  // What B holds of every page before the poll: the frames of A's first edit.
  RegistryWindow held;

  Pair() {
    for (std::size_t i = 0; i < kPages; ++i) {
      const PageId page = bench_page(i);
      std::string text = "page " + std::to_string(i) + "\n";
      const auto first = a.edit(page, text);
      a.upload(page, first);
      WindowPage base{.page = page};
      for (const Envelope& frame : first) {
        base.frames.push_back({frame.actor, frame.seq, frame.encode()});
        base.frontier.entries()[frame.actor] = frame.seq;
      }
      held.pages.push_back(std::move(base));
      std::vector<Envelope> frames;
      while (frames.size() < kFramesPerPage) {
        text += "line " + std::to_string(frames.size()) + " of page " + std::to_string(i) + "\n";
        for (auto& f : a.edit(page, text)) frames.push_back(std::move(f));
      }
      frames.resize(kFramesPerPage);
      a.upload(page, frames);
      b.map_page(page);
      served.emplace_back(page, std::move(frames));
    }
  }

  // B as it was before the poll: mapped pages holding A's first edit, the cursor at 1.
  void forget_frames() {
    if (!b.r.sync.write(kLocal, [](sqlite::Connection& conn) -> Result<void> {
          return conn.exec("DELETE FROM sync_frames; DELETE FROM sync_frontier; DELETE FROM sync_reports; "
                           "DELETE FROM sync_confirmed");
        })) {
      throw std::runtime_error("reset failed");
    }
    (void)reset_change_cursor(b.r.sync, kLocal);
    b.set_registry_cursor(1);
    held.through = 1;
    if (!store_registry_window(b.r.sync, kLocal, held)) throw std::runtime_error("hold failed");
    (void)b.r.state.with_resident_pages([](ResidentVaults& vaults) { vaults.clear(); });
  }
  std::size_t held_frames() const {
    std::size_t n = 0;
    for (const auto& page : held.pages) n += page.frames.size();
    return n;
  }
  // The frames the poll brought: every stored frame beyond the held ones.
  std::size_t new_frames() { return std::stoull(b.scalar("SELECT count(*) FROM sync_frames")) - held_frames(); }
};

Pair& pair() {
  static Pair p;
  return p;
}

void OpenAndInsert(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    state.PauseTiming();
    p.forget_frames();
    state.ResumeTiming();
    auto stored = p.b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      return bench::insert_served_frames(conn, p.served, [&](const PageId& page, const Envelope& frame) -> Result<void> {
        auto op = open_op_frame(p.a.key.view(), p.b.r.vault, page, frame);
        if (!op) return std::unexpected(AppError::sync(op.error()));
        return {};
      });
    });
    if (!stored) state.SkipWithError(stored.error().message().c_str());
  }
  if (p.new_frames() != kPages * kFramesPerPage) state.SkipWithError("not every frame was stored");
  state.counters["frames"] = static_cast<double>(kPages * kFramesPerPage);
}
BENCHMARK(OpenAndInsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The exchange alone, for where the time goes: the same poll request posted and its answer read,
// nothing applied or stored.
void PollExchange(benchmark::State& state) {
  Pair& p = pair();
  p.forget_frames();
  auto reports = read_page_reports(p.b.r.sync, kLocal, p.b.r.d.session.actor);
  if (!reports) {
    state.SkipWithError(reports.error().message().c_str());
    return;
  }
  batch::BatchRequest request;
  request.vault = p.b.r.vault;
  request.mode.value = batch::BatchMode::Poll{1};
  for (const auto& r : *reports) request.pages.push_back(batch::PageRequest{.page = r.page, .report = r.report});
  request.assets = batch::AssetPlaneRequest{.after = 0};
  RoundClock round;
  std::array<std::uint8_t, 32> write{};
  RelayVaultContext context(p.b.r.d.client(), round, write, std::nullopt);
  std::size_t served = 0;
  for (auto _ : state) {
    auto answer = post_sync_batch(context, request);
    if (!answer) {
      state.SkipWithError(answer.error().message().c_str());
      break;
    }
    served = 0;
    for (const auto& page : answer->pages) served += page.download.size();
  }
  if (served != kPages * kFramesPerPage) state.SkipWithError("the answer did not serve every frame");
  state.counters["frames"] = static_cast<double>(served);
}
BENCHMARK(PollExchange)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void IncomingPoll(benchmark::State& state) {
  Pair& p = pair();
  // One poll carrying every page's report, as the floor stores every frame at once: the round's
  // own rule sends the first batch of 64 and leaves the rest to later rounds.
  p.b.overrides.first_batch = [](std::vector<batch::PageRequest> legs) -> Result<std::vector<batch::PageRequest>> {
    return legs;
  };
  for (auto _ : state) {
    state.PauseTiming();
    p.forget_frames();
    state.ResumeTiming();
    if (auto r = p.b.round(); !r) state.SkipWithError(r.error().message().c_str());
  }
  if (p.new_frames() != kPages * kFramesPerPage) state.SkipWithError("not every frame was stored");
  state.counters["frames"] = static_cast<double>(kPages * kFramesPerPage);
}
BENCHMARK(IncomingPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
