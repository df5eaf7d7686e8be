// 5,000 page snapshots of 2 KiB each to the loopback relay through one relay agent.
//
//   BarePost    the floor: the same encoded containers, each posted with a bare request
//   PageUpload  the page blob upload: estimates, grouping, encoding, the request pipeline and the
//               reply read into one verdict per page (goal: at most 1.3x the floor)
#include <benchmark/benchmark.h>

#include <memory>

#include "components/sync_protocol/blobs.hpp"
#include "features/sync/client/blobs/vault_operation.hpp"
#include "features/sync/db/sync_db.hpp"
#include "features/sync/drive/blobs/blob_grouping.hpp"
#include "features/sync/drive/blobs/page_blobs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "../relay_peer.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;

constexpr std::size_t kPages = 5'000;
constexpr std::size_t kSnapshotBytes = 2'048;

std::vector<PageBlob> snapshots() {
  std::vector<PageBlob> out(kPages);
  for (std::size_t i = 0; i < kPages; ++i) {
    PageBlob& blob = out[i];
    // The index's four low bytes, each raised by its position, repeat through the id, so the pages
    // get different ids: index 300 starts 44, 2, 2, 3.
    for (std::size_t b = 0; b < blob.page.size(); ++b) blob.page[b] = static_cast<std::uint8_t>((i >> (8 * (b % 4))) + b);
    blob.nonce.fill(static_cast<std::uint8_t>(i));
    blob.sealed.resize(kSnapshotBytes);
    for (std::size_t b = 0; b < kSnapshotBytes; ++b) blob.sealed[b] = static_cast<std::uint8_t>(i * 7 + b * 13);
  }
  return out;
}

// State shared by both benchmarks. The base is built first, which lets db use dir, and blobs is
// filled before the constructor's body groups and encodes it.
struct Peer : tovel::bench::RelayPeer {
  SyncDb db{dir.path() / "data", std::make_shared<ExhaustionState>(), false};
  VaultId vault{};
  std::vector<PageBlob> blobs = snapshots();
  std::vector<Bytes> containers;

  Peer() {
    vault.fill(1);
    // The containers the upload itself posts: its grouping over its own estimates.
    std::vector<BlobSizing> sizing;
    // One estimate per blob in the same order, because the groups come back as indexes into this
    // list and are used below to pick from blobs.
    for (const PageBlob& b : blobs) sizing.push_back({estimate_packed_blob_size(b, BlobKind::Snapshot), false});
    for (const auto& group : group_page_blobs(sizing).containers) {
      sync_protocol::BlobContainer container;
      for (const std::size_t i : group) {
        const PageBlob& b = blobs[i];
        container.blobs.push_back({b.page, BlobKind::Snapshot, b.nonce, b.cut, b.sealed});
      }
      containers.push_back(sync_protocol::encode_blob_container(container));
    }
  }
};

// Built on the first call and kept until the program ends. Both benchmarks call it before their
// loops, so filling, grouping and encoding the pages stays out of their times.
Peer& peer() {
  static Peer p;
  return p;
}

void BarePost(benchmark::State& state) {
  Peer& p = peer();
  const std::string url = relay_url(p.client.base_url, vault_path(p.vault, "/blobs"));
  const std::string bearer = "Bearer " + *p.client.access_token;
  const std::string write = encode_hex(p.write);
  for (auto _ : state) {
    state.PauseTiming();
    // Done with the clock stopped, so that clearing the log is not part of the figure.
    p.relay.control("DELETE", "/control/log");
    state.ResumeTiming();
    for (const Bytes& container : p.containers) {
      RelayHttpRequest request = p.client.post(url, false);
      request.header("authorization", bearer);
      request.header("tovel-relay", "2");
      request.header("tovel-vault-root", vault_root_header_value(std::nullopt));
      request.header("tovel-vault-write", write);
      request.header("content-type", "application/octet-stream");
      // The request only refers to the bytes, so the container must stay alive until send returns;
      // the shared peer holds it.
      request.borrowed_body = std::span<const std::uint8_t>(container);
      auto answer = p.client.send(request);
      if (!answer || answer->status != 200) state.SkipWithError("a bare post failed");
      benchmark::DoNotOptimize(answer);
    }
  }
  state.counters["requests"] = static_cast<double>(p.containers.size());
  // Counts the sealed bytes alone, 5,000 x 2,048 = 10,240,000 an iteration, without container
  // framing or headers. PageUpload uses the same sum, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPages * kSnapshotBytes));
}
BENCHMARK(BarePost)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void PageUpload(benchmark::State& state) {
  Peer& p = peer();
  std::uint64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.relay.control("DELETE", "/control/log");
    std::vector<PageBlob> input = p.blobs;  // the upload consumes its input
    // The counter runs on across iterations, so the calls of one upload are found by subtracting
    // the value from before it.
    const std::uint64_t before = p.round.relay_calls;
    state.ResumeTiming();
    const BlobUploadReport report =
        upload_page_blobs(p.context, p.db, "bench", p.vault, BlobKind::Snapshot, std::move(input));
    // A page without a verdict would go unnoticed in the loop below, so the number of verdicts is
    // checked as well as the kind of each.
    if (report.error || report.verdicts.size() != kPages) state.SkipWithError("the upload failed");
    for (const auto& [page, verdict] : report.verdicts)
      if (verdict.kind != BlobUploadVerdict::Kind::Stored) state.SkipWithError("a page was not stored");
    calls = p.round.relay_calls - before;
    benchmark::DoNotOptimize(report);
  }
  // The last iteration's calls, to set beside BarePost's number of containers.
  state.counters["requests"] = static_cast<double>(calls);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPages * kSnapshotBytes));
}
// Wall time is used because CPU time would leave out the waiting for the relay's replies.
BENCHMARK(PageUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
