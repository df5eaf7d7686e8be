// A 32 MiB page blob from the loopback relay through one relay agent.
//
//   PlainGet   the floor: one GET of the same 32 MiB
//   PartFetch  the blob download, in 1,032,192-byte parts each checked against the reference
//              (goal: at most 1.5x the floor)
#include <benchmark/benchmark.h>

#include <memory>

#include "features/sync/client/blobs/blob_reads.hpp"
#include "kernel/fs/paths.hpp"
#include "../relay_peer.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tovel;
using namespace tovel::sync;

// At 1,032,192 bytes a part, these 33,554,432 bytes make 33 parts: 32 full ones and a last of
// 524,288.
constexpr std::uint64_t kBlobBytes = 32u << 20;
// Sixteen bytes of 0x0a in hex. PlainGet names the blob by this text, while PartFetch decodes it
// into the reference.
constexpr std::string_view kSeal = "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a";
constexpr std::string_view kPage = "07070707070707070707070707070707";

// The base class has started the relay and signed the client in before this constructor body runs,
// so the control call finds a relay to put the blob into. The nonce of 48 '3' characters is 24
// bytes of 0x33 in hex.
struct Peer : tovel::bench::RelayPeer {
  Peer() {
    relay.control("PUT", "/control/blobs",
                  {{"page", std::string(kPage)}, {"kind", "snapshot"}, {"seal", std::string(kSeal)},
                   {"nonce", std::string(48, '3')}, {"size", kBlobBytes}, {"fill", 5}});
  }
};

// Built on first use and shared by both benchmarks, so the blob is put in once and both read the
// same one.
Peer& peer() {
  static Peer p;
  return p;
}

void PlainGet(benchmark::State& state) {
  Peer& p = peer();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(p.relay.control_port()) + "/control/blobs/raw?seal=" + std::string(kSeal);
  for (auto _ : state) {
    RelayHttpRequest request = p.client.get(url, false);
    // Twice the blob's size, whatever the argument, so the full body fits under the cap.
    request.body_cap = [](long) { return std::size_t{64} << 20; };
    auto answer = p.client.send(request);
    if (!answer || answer->status != 200 || answer->body.size() != kBlobBytes) state.SkipWithError("the GET failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(PlainGet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void PartFetch(benchmark::State& state) {
  Peer& p = peer();
  BlobRef ref;
  ref.blob = *sync_protocol::decode_hex16(kSeal);
  ref.total_length = kBlobBytes;
  // Nonce and page repeat in bytes what Peer registered in hex: 0x33 throughout, and 07
  // throughout.
  ref.nonce.fill(0x33);
  PageId page;
  page.fill(7);
  for (auto _ : state) {
    auto fetched = get_blob_part(p.context, VaultId{}, page, ref);
    // A call can succeed and still hold another alternative, so only a fetched blob counts as a
    // download.
    if (!fetched || !std::holds_alternative<FetchedPageBlob>(*fetched)) state.SkipWithError("the download failed");
    benchmark::DoNotOptimize(fetched);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlobBytes));
}
BENCHMARK(PartFetch)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
