// One sync round of device A whose 1,000 notes of about 2 KiB were each edited by one line since
// its last round, against the loopback test relay: the local ingest, the poll, the push of every
// edit and the projection, through the round entry with the program's leg table.
//
//   SyncRound  the round (goal: at most 2x the floor). Its counters carry the floor measured in the
//              same run right after each round, over that round's own work:
//                floor_median_ms  sealing the same ops again (the same payloads, fresh nonces) and
//                                 sending the round's request bodies, as the relay logged them, with
//                                 plain requests to a twin of the relay: the same program started on
//                                 a copy of its file, which each floor leaves where the round left
//                                 the relay, so the twin stores what the round had stored
//                round_median_ms  the round's median
//                ratio            round median / floor median
//                repeat_floor_median_ms
//                                 the same floor sent to the relay itself, which already holds the
//                                 round's frames and so stores none of them again
#include <benchmark/benchmark.h>

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "features/sync/drive/run/recovered_vault.hpp"

#include "../files/same_run.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;
using one_vault::RecoveredVault;
using one_vault::SyncDevice;

constexpr std::size_t kNotes = 1'000;
constexpr std::size_t kLines = 40;  // of about 50 bytes: a note of about 2 KiB

std::string note_path(std::size_t i) { return "notes/note-" + std::to_string(i) + ".md"; }

// Note `i` with line `edited` carrying `mark`.
std::string note_text(std::size_t i, std::size_t edited, std::size_t mark) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  for (std::size_t line = 0; line < kLines; ++line) {
    text += line == edited ? "- edited " + std::to_string(mark) + " of note " + std::to_string(i)
                           : "- line " + std::to_string(line) + " of note " + std::to_string(i);
    text.append(48 - std::min<std::size_t>(text.size() % 50, 48), ' ');
    text += '\n';
  }
  return text;
}

// One own frame the round sealed: what the floor seals again.
struct SealedOp {
  PageId page{};
  std::uint64_t seq = 0;
  sync_protocol::FrameAadKind kind = sync_protocol::FrameAadKind::Op;
  sync_protocol::Bytes payload;
};

struct Bench {
  RecoveredVault v;
  SyncDevice& a = *v.a;
  std::vector<PageId> pages;
  std::size_t edits = 0;
  Key32 key;
  std::unique_ptr<test_relay::TestRelay> twin;

  Bench() {
    for (std::size_t i = 0; i < kNotes; ++i) a.notes->create(note_path(i), note_text(i, kLines, 0));
    v.turn_on_sync_on_a();
    // The first sync takes every note in; it may leave work for further rounds.
    for (int round = 0; round < 20; ++round) {
      auto run = one_vault::clean_round(a);
      if (!*run.result && unconfirmed() == 0) break;
    }
    if (unconfirmed() != 0) throw std::runtime_error("the first sync left unconfirmed pages");
    for (std::size_t i = 0; i < kNotes; ++i) pages.push_back(a.page(note_path(i)));
    pages.push_back(sync_protocol::kRegistryPageId);
    key = *a.d.keys.lookup_generation_key(v.vault).value();
    // The relay is idle between rounds with no transaction open, so its file copied is its state.
    const auto copy = v.home.path() / "twin-relay.sqlite";
    std::filesystem::copy_file(v.two.relay().db(), copy);
    twin = std::make_unique<test_relay::TestRelay>(copy);
  }

  std::uint64_t through(test_relay::TestRelay& relay) {
    return two_devices::relay_pages(relay, v.vault)["through"].get<std::uint64_t>();
  }

  std::size_t unconfirmed() {
    auto left = unconfirmed_pages(*a.d.sync, a.local_id, a.actor());
    if (!left) throw std::runtime_error(left.error().message());
    return left->size();
  }
  void edit_every_note() {
    ++edits;
    for (std::size_t i = 0; i < kNotes; ++i) a.notes->save(note_path(i), note_text(i, edits % kLines, edits));
  }
  // The highest own seq of every page.
  std::map<PageId, std::uint64_t> own_marks() {
    std::map<PageId, std::uint64_t> out;
    for (const PageId& page : pages) {
      const auto seqs = a.stored_seqs(page);
      out[page] = seqs.empty() ? 0 : seqs.back();
    }
    return out;
  }
  // The own frames above `marks`, opened.
  std::vector<SealedOp> sealed_since(const std::map<PageId, std::uint64_t>& marks) {
    std::vector<SealedOp> out;
    const std::uint64_t actor = a.actor();
    for (const PageId& page : pages) {
      auto frames = a.d.sync->page_frames(a.local_id, page);
      if (!frames) throw std::runtime_error(frames.error().message());
      for (const auto& f : *frames) {
        if (f.actor != actor || f.seq <= marks.at(page)) continue;
        auto envelope = sync_protocol::Envelope::decode(f.frame);
        if (!envelope) throw std::runtime_error("an own frame does not decode");
        const auto kind = envelope->kind == sync_protocol::FrameKind::Register ? sync_protocol::FrameAadKind::Register
                          : envelope->kind == sync_protocol::FrameKind::Snapshot
                              ? sync_protocol::FrameAadKind::Snapshot
                              : sync_protocol::FrameAadKind::Op;
        auto payload = sync_protocol::open_frame_payload(key.view(), envelope->nonce, kind, v.vault, page, actor,
                                                         f.seq, envelope->ciphertext);
        if (!payload) throw std::runtime_error("an own frame does not open");
        out.push_back({page, f.seq, kind, std::move(*payload)});
      }
    }
    return out;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

bool replayed_header(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower != "host" && lower != "content-length" && lower != "connection" && lower != "transfer-encoding" &&
         lower != "expect" && lower != "accept-encoding" && lower != "user-agent";
}

// The floor over one round's work: the same ops sealed with fresh nonces, then every request the
// relay logged sent again as it came, to the relay at `relay`. Its time in milliseconds.
double floor_ms(Bench& b, const std::string& relay, const std::vector<SealedOp>& ops,
                const std::vector<test_relay::LogEntry>& log) {
  sync_protocol::OsRandomBytes random;
  RelayClient& client = b.a.d.client();
  const std::uint64_t actor = b.a.actor();  // a store read: the round holds its actor in hand
  std::size_t sealed = 0;
  const double seconds = bench::seconds_of([&] {
    for (const SealedOp& op : ops) {
      auto nonce = sync_protocol::fresh_nonce(random);
      if (!nonce) throw std::runtime_error("no nonce");
      sealed += sync_protocol::seal_frame_payload(b.key.view(), *nonce, op.kind, b.v.vault, op.page, actor, op.seq,
                                                  op.payload)
                    .size();
    }
    for (const auto& entry : log) {
      const std::string url = relay_url(relay, entry.target);
      RelayHttpRequest request = entry.method == "GET"    ? client.get(url, false)
                                 : entry.method == "PUT"  ? client.put(url, false)
                                 : entry.method == "POST" ? client.post(url, false)
                                                          : client.del(url, false);
      for (const auto& [name, value] : entry.headers) {
        const bool set = std::any_of(request.headers.begin(), request.headers.end(),
                                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
        if (!set && replayed_header(name)) request.header(name, value);
      }
      if (!entry.body.empty()) request.body = entry.body;
      auto answer = client.send(request);
      if (!answer) throw std::runtime_error("a replayed request failed: " + answer.error().text);
    }
  });
  benchmark::DoNotOptimize(sealed);
  return seconds * 1e3;
}

void SyncRound(benchmark::State& state) {
  Bench& b = bench();
  std::vector<double> rounds, floors, repeats;
  std::size_t requests = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.edit_every_note();
    const auto marks = b.own_marks();
    b.v.two.relay().control("DELETE", "/control/log");
    state.ResumeTiming();
    one_vault::RoundRun run;
    const double took = bench::seconds_of([&] { run = one_vault::sync_once(b.a); }) * 1e3;
    state.PauseTiming();
    if (!run.result) {
      state.SkipWithError(run.result.error().message().c_str());
      break;
    }
    if (b.unconfirmed() != 0) {
      state.SkipWithError("the round left edited pages unconfirmed");
      break;
    }
    const auto ops = b.sealed_since(marks);
    const auto log = b.v.two.relay().log();
    const std::uint64_t through = b.through(b.v.two.relay());
    if (b.through(*b.twin) >= through) {
      state.SkipWithError("the twin relay is not behind the round");
      break;
    }
    rounds.push_back(took);
    floors.push_back(floor_ms(b, b.twin->url(), ops, log));
    if (b.through(*b.twin) != through) {
      state.SkipWithError("the twin relay did not store what the round stored");
      break;
    }
    repeats.push_back(floor_ms(b, b.v.two.relay().url(), ops, log));
    requests = log.size();
    frames = ops.size();
    state.ResumeTiming();
  }
  if (rounds.empty() || floors.size() != rounds.size() || repeats.size() != rounds.size()) return;
  const double round = bench::median(rounds), floor = bench::median(floors);
  state.counters["round_median_ms"] = round;
  state.counters["floor_median_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? round / floor : 0;
  state.counters["repeat_floor_median_ms"] = bench::median(repeats);
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(SyncRound)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
