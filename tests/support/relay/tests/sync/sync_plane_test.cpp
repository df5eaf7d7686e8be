// The test relay's page plane, driven through the relay client's batch exchange: frames stored per
// page and actor and served past a report or a `have`, windows cut at the frame cap and continued,
// the vault verdicts, the withheld push, the sweep walk, slots, stragglers, descent leaves, the
// forked view and a restart on the same database.
#include <gtest/gtest.h>

#include <map>

#include "components/sync_protocol/merkle.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/blobs/blob_reads.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/drive/blobs/post_blobs.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using batch::BatchMode;
using batch::BatchRequest;
using batch::BatchResponse;
using batch::BatchVerdict;
using batch::PageRequest;
using sync_protocol::Envelope;
using test_relay::TestRelay;
using tovel::testing::TempDir;

constexpr std::uint64_t kA = 1;
constexpr std::uint64_t kB = 2;

std::array<std::uint8_t, 32> capability(std::uint8_t first) {
  std::array<std::uint8_t, 32> out{};
  for (std::uint8_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

PageId page_of(std::uint8_t v) {
  PageId out;
  out.fill(v);
  return out;
}

VaultId vault_of(std::uint8_t v) {
  VaultId out;
  out.fill(v);
  out[0] = 0x7a;
  return out;
}

std::string hex(const sync_protocol::Id16& id) { return sync_protocol::encode_hex16(id); }

Envelope frame(std::uint64_t actor, std::uint64_t seq, const PageId& page, std::uint8_t fill = 0) {
  Envelope e;
  e.vault = vault_of(1);
  e.page = page;
  e.actor = actor;
  e.seq = seq;
  e.kind = page == PageId{} ? sync_protocol::FrameKind::Register : sync_protocol::FrameKind::Op;
  e.nonce.fill(static_cast<std::uint8_t>(seq + fill));
  e.ciphertext.assign(17 + seq % 5, static_cast<std::uint8_t>(actor * 16 + seq + fill));
  return e;
}

// One device's relay session and round, with the write capability it sends.
struct Device {
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600))};
  RelayClient client;
  RoundClock round{clock};
  RelayVaultContext context;

  Device(TestRelay& relay, std::int64_t account, std::uint64_t actor, std::uint8_t write = 0xa0)
      : client(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))),
        context(client, round, capability(write), std::nullopt,
                RelayPacing{&clock, [](std::chrono::milliseconds) {}}) {
    client.access_token = relay.issue_session(account, actor).access_token;
  }

  BatchResponse send(BatchRequest request) {
    request.vault = vault_of(1);
    auto answer = post_sync_batch(context, request);
    if (!answer) throw std::runtime_error(answer.error().message());
    return std::move(*answer);
  }
  BatchResponse push(const PageId& page, std::vector<Envelope> frames, std::uint64_t registry_at = 0) {
    BatchRequest request;
    request.mode.value = BatchMode::Push{registry_at};
    request.pages.push_back(PageRequest{.page = page, .upload = std::move(frames)});
    return send(std::move(request));
  }
  BatchResponse ask(PageRequest entry) {
    BatchRequest request;
    request.pages.push_back(std::move(entry));
    return send(std::move(request));
  }
  BatchResponse poll(std::uint64_t after, std::vector<PageRequest> pages = {}) {
    BatchRequest request;
    request.mode.value = BatchMode::Poll{after};
    request.pages = std::move(pages);
    return send(std::move(request));
  }
};

struct Relay {
  TempDir dir;
  std::unique_ptr<TestRelay> relay = std::make_unique<TestRelay>(dir.path() / "relay.db");
  std::int64_t account = relay->create_account("a@example.com").id;

  void control(const json::Value& body) { relay->control("POST", "/control/sync-pages", body); }
  json::Value state() { return relay->control("GET", "/control/sync-pages?vault=" + hex(vault_of(1))); }
};

const batch::PageResult& result_for(const BatchResponse& answer, const PageId& page) {
  auto found = find_page_result(answer.pages, page);
  if (!found) throw std::runtime_error(found.error().message());
  return found->get();
}

TEST(SyncPlane, PushedFramesAreServedPastAReportOrHaveAndInWindows) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  Device b(*r.relay, r.account, kB);
  const PageId p = page_of(9);
  std::vector<Envelope> frames;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    frames.push_back(frame(kA, seq, p));
    const auto pushed = a.push(p, {frames.back()});
    ASSERT_EQ(pushed.verdict, BatchVerdict::Ok);
    EXPECT_EQ(result_for(pushed, p).upload, batch::UploadOutcome{}) << seq;
  }

  const auto polled = b.poll(0);
  EXPECT_EQ(polled.through, 3u);
  ASSERT_EQ(polled.changed.size(), 1u);
  EXPECT_EQ(polled.changed[0].page, p);
  EXPECT_EQ(polled.changed[0].server_vv, VersionVector::from_map({{kA, 3}}));
  // Nothing moved after the answer's position.
  EXPECT_TRUE(b.poll(3).changed.empty());

  const struct {
    VersionVector have;
    std::vector<Envelope> served;
  } asks[] = {{VersionVector(), frames}, {VersionVector::from_map({{kA, 2}}), {frames[2]}}, {VersionVector::from_map({{kA, 3}}), {}}};
  for (const auto& c : asks) {
    const auto answer = b.ask(PageRequest{.page = p, .have = c.have});
    EXPECT_EQ(result_for(answer, p).download, c.served);
    EXPECT_EQ(result_for(answer, p).server_vv, VersionVector::from_map({{kA, 3}}));
    EXPECT_FALSE(result_for(answer, p).page_cursor);
  }
  // A poll's report is served what lies past it and acknowledged.
  const auto reported = b.poll(0, {PageRequest{.page = p, .report = VersionVector::from_map({{kA, 1}})}});
  EXPECT_EQ(result_for(reported, p).download, (std::vector<Envelope>{frames[1], frames[2]}));
  EXPECT_TRUE(result_for(reported, p).report_acked);

  r.control({{"caps", {{"frames_per_page", 2}}}});
  const auto first = b.ask(PageRequest{.page = p, .have = VersionVector()});
  EXPECT_EQ(result_for(first, p).download, (std::vector<Envelope>{frames[0], frames[1]}));
  ASSERT_TRUE(result_for(first, p).page_cursor);
  const auto rest = b.ask(PageRequest{.page = p, .have = VersionVector(), .continue_at = result_for(first, p).page_cursor});
  EXPECT_EQ(result_for(rest, p).download, std::vector<Envelope>{frames[2]});
  EXPECT_FALSE(result_for(rest, p).page_cursor);
}

TEST(SyncPlane, StoredFramesFollowTheirActorsSequence) {
  Relay r;
  Device a(*r.relay, r.account, kA);
  const PageId p = page_of(4);
  ASSERT_EQ(result_for(a.push(p, {frame(kA, 1, p), frame(kA, 2, p)}), p).upload, batch::UploadOutcome{});
  const struct {
    Envelope sent;
    std::optional<batch::RefusalReason> refused;
  } cases[] = {
      {frame(kA, 2, p), std::nullopt},                            // the same bytes again
      {frame(kA, 2, p, 7), batch::RefusalReason::Equivocation},   // other bytes at a held coordinate
      {frame(kA, 4, p), batch::RefusalReason::Gap},               // seq 3 skipped
      {frame(kA, 3, page_of(5)), batch::RefusalReason::Mismatch}, // a frame of another page
  };
  for (const auto& c : cases) {
    const auto outcome = result_for(a.push(p, {c.sent}), p).upload;
    ASSERT_TRUE(outcome);
    if (!c.refused) {
      EXPECT_EQ(outcome->kind, batch::UploadOutcome::Kind::Ok);
    } else {
      EXPECT_EQ(outcome->kind, batch::UploadOutcome::Kind::Refused);
      EXPECT_EQ(outcome->reason, *c.refused);
    }
  }
  // Only the two accepted frames advanced the position.
  EXPECT_EQ(r.state()["through"], 2);
}

}  // namespace
}  // namespace tovel::sync
