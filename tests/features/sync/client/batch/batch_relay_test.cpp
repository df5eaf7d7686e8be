// POST /sync against the loopback relay: the headers, the round's meter, the statuses a batch
// meets, the registry page check, and frames one device uploads reaching another byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/client/batch/batch_request.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

using batch::BatchMode;
using batch::BatchRequest;
using batch::PageRequest;
using std::chrono::milliseconds;
using sync_protocol::Envelope;
using test_relay::TestRelay;
using tovel::testing::TempDir;

constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
    "compatible versions";

std::array<std::uint8_t, 32> capability() {
  std::array<std::uint8_t, 32> out{};
  for (std::uint8_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
  return out;
}

PageId page_of(std::uint8_t v) {
  PageId out;
  out.fill(v);
  return out;
}

// One signed-in device with its round.
struct Device {
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  std::vector<milliseconds> pauses;
  RelayClient client;
  RoundClock round{clock};
  std::array<std::uint8_t, 32> write = capability();
  RelayVaultContext context;

  Device(TestRelay& relay, std::int64_t account, std::uint64_t actor, std::optional<RootId> root = std::nullopt)
      : client(relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))),
        context(client, round, write, root, RelayPacing{&clock, [this](milliseconds p) { pauses.push_back(p); }}) {
    client.access_token = relay.issue_session(account, actor).access_token;
  }
};

struct Relay {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;

  void answer(int status, std::string body, json::Value headers = json::Value::object()) {
    relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "answer"}, {"status", status}, {"body", body},
                     {"headers", headers}});
  }
};

Envelope frame(std::uint64_t actor, std::uint64_t seq, std::uint8_t fill, const PageId& page) {
  Envelope e;
  e.page = page;
  e.actor = actor;
  e.seq = seq;
  e.nonce.fill(fill);
  e.ciphertext.assign(40 + seq, fill);
  return e;
}

BatchRequest upload(const PageId& page, std::vector<Envelope> frames) {
  BatchRequest request;
  request.mode.value = BatchMode::Push{1};
  request.pages.push_back(PageRequest{.page = page, .upload = std::move(frames)});
  return request;
}

TEST(BatchExchange, HeadersAndOneCallPerOperation) {
  Relay r;
  RootId root;
  root.fill(0x3c);
  Device device(r.relay, r.account, 5, root);
  auto answer = post_sync_batch(device.context, BatchRequest{});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(device.round.relay_calls, 1u);
  EXPECT_FALSE(device.round.follow_up);

  const auto log = r.relay.log();
  ASSERT_EQ(log.size(), 1u);
  auto header = [&](std::string_view name) { return test_relay::find_header(log[0].headers, name).value_or("-"); };
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/sync");
  EXPECT_EQ(header("authorization"), "Bearer " + *device.client.access_token);
  EXPECT_EQ(header("tovel-relay"), "2");
  EXPECT_EQ(header("tovel-vault-root"), "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c");
  EXPECT_EQ(header("tovel-vault-write"), "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
  EXPECT_EQ(header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(log[0].body, batch::write_batch_request(BatchRequest{}));

  // Re-issues count once; an unbound vault says so.
  Device unbound(r.relay, r.account, 6);
  r.relay.add_fault({{"method", "POST"}, {"path", "/sync"}, {"kind", "drop"}});
  ASSERT_TRUE(post_sync_batch(unbound.context, BatchRequest{}));
  EXPECT_EQ(unbound.round.relay_calls, 1u);
  EXPECT_EQ(unbound.pauses.size(), 1u);
  EXPECT_EQ(test_relay::find_header(r.relay.log().back().headers, "tovel-vault-root"), "unbound");

  // Without a session nothing is sent, and the call still counts.
  const std::size_t sent = r.relay.log().size();
  unbound.client.access_token.reset();
  auto refused = post_sync_batch(unbound.context, BatchRequest{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sync error: you're not signed in. Sign in first");
  EXPECT_EQ(unbound.round.relay_calls, 2u);
  EXPECT_EQ(r.relay.log().size(), sent);
}

TEST(BatchExchange, TheVaultContextWipesItsCapabilityWhenDropped) {
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  RelayClient client("http://127.0.0.1:9", build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({})));
  RoundClock round{clock};
  const auto write = capability();
  alignas(RelayVaultContext) unsigned char storage[sizeof(RelayVaultContext)];
  auto* context = new (storage) RelayVaultContext(client, round, write, std::nullopt);
  const auto* held = reinterpret_cast<const unsigned char*>(context->write_capability.data());
  ASSERT_TRUE(std::equal(write.begin(), write.end(), held));
  const std::size_t at = static_cast<std::size_t>(held - storage);
  context->~RelayVaultContext();
  for (std::size_t i = 0; i < write.size(); ++i) EXPECT_EQ(storage[at + i], 0) << i;
}

TEST(BatchExchange, StatusesAndBodies) {
  Relay r;
  Device device(r.relay, r.account, 5);

  r.answer(409, R"({"kind":"equivocation"})");
  auto kinded = post_sync_batch(device.context, BatchRequest{});
  ASSERT_FALSE(kinded);
  EXPECT_EQ(kinded.error().message(), "sync error: the relay refused the request (409 equivocation)");

  r.answer(409, R"({"epoch":2,"current":null})");
  auto mismatch = post_sync_batch(device.context, BatchRequest{});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().innermost().variant(), AppError::Variant::RootMismatch);

  r.answer(410, "");
  auto gone = post_sync_batch(device.context, BatchRequest{});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("(410 gone)"), std::string::npos) << gone.error().message();

  r.answer(429, "", {{"retry-after", "1"}});
  ASSERT_TRUE(post_sync_batch(device.context, BatchRequest{}));
  ASSERT_EQ(device.pauses.size(), 1u);
  EXPECT_GE(device.pauses[0], milliseconds(1000));

  r.answer(200, R"({"verdict":"refused","sentence":"no"})");
  auto refused = post_sync_batch(device.context, BatchRequest{});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->verdict, batch::BatchVerdict::Refused);

  r.answer(200, R"({"verdict":"ok","extra":1,"extra":2})");
  auto repeated = post_sync_batch(device.context, BatchRequest{});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), kUnreadable);

  // One byte over the cap is refused before the reader sees it: the body itself is valid.
  std::string huge = R"({"verdict":"ok","pad":")";
  huge.append(kBatchReplyCap + 1 - huge.size() - 2, 'x');
  huge += "\"}";
  ASSERT_EQ(huge.size(), kBatchReplyCap + 1);
  r.answer(200, huge);
  auto over = post_sync_batch(device.context, BatchRequest{});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kUnreadable);
  EXPECT_EQ(device.round.relay_calls, 7u);
}

TEST(BatchExchange, FramesReachAnotherDeviceByteForByte) {
  Relay r;
  Device writer(r.relay, r.account, 5);
  Device reader(r.relay, r.account, 6);
  const PageId page = page_of(9);
  const std::vector<Envelope> frames{frame(5, 1, 0x11, page), frame(5, 2, 0x22, page)};

  auto stored = post_sync_batch(writer.context, upload(page, frames));
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->pages.size(), 1u);
  EXPECT_EQ(stored->pages[0].upload, batch::UploadOutcome{});
  EXPECT_TRUE(writer.round.follow_up);

  // An identical re-upload is fine; other bytes at a held coordinate, or a skipped one, are not.
  auto again = post_sync_batch(writer.context, upload(page, {frames[1]}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pages[0].upload, batch::UploadOutcome{});
  const std::pair<Envelope, batch::RefusalReason> refusals[] = {
      {frame(5, 2, 0x33, page), batch::RefusalReason::Equivocation},
      {frame(5, 4, 0x44, page), batch::RefusalReason::Gap},
  };
  for (const auto& [bad, reason] : refusals) {
    auto answer = post_sync_batch(writer.context, upload(page, {bad}));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->pages[0].upload);
    EXPECT_EQ(answer->pages[0].upload->kind, batch::UploadOutcome::Kind::Refused);
    EXPECT_EQ(answer->pages[0].upload->reason, reason);
  }

  BatchRequest ask;
  ask.pages.push_back(PageRequest{.page = page, .have = VersionVector()});
  auto all = post_sync_batch(reader.context, ask);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->pages.at(0).download, frames);
  EXPECT_EQ(all->pages.at(0).server_vv, VersionVector::from_map({{5, 2}}));
  EXPECT_TRUE(reader.round.follow_up);

  ask.pages[0].have = VersionVector::from_map({{5, 1}});
  auto rest = post_sync_batch(reader.context, ask);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->pages.at(0).download, std::vector<Envelope>{frames[1]});

  // A round whose later answers move nothing keeps its mark.
  ask.pages[0].have = VersionVector::from_map({{5, 2}});
  auto nothing = post_sync_batch(reader.context, ask);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->pages.at(0).download.empty());
  EXPECT_TRUE(reader.round.follow_up);
  Device idle(r.relay, r.account, 7);
  ASSERT_TRUE(post_sync_batch(idle.context, ask));
  EXPECT_FALSE(idle.round.follow_up);
}

TEST(BatchExchange, RegistryPageCheck) {
  Relay r;
  Device device(r.relay, r.account, 5);
  const PageId registry{};
  ASSERT_TRUE(post_sync_batch(device.context, upload(registry, {frame(5, 1, 1, registry)})));
  auto vv = post_sync_batch_checked(device.context, VaultId{});
  ASSERT_TRUE(vv) << vv.error().message();
  EXPECT_EQ(*vv, VersionVector::from_map({{5, 1}}));
  BatchRequest expected;
  expected.pages.push_back(PageRequest{});
  EXPECT_EQ(r.relay.log().back().body, batch::write_batch_request(expected));

  r.answer(200, R"({"verdict":"ok"})");
  auto omitted = post_sync_batch_checked(device.context, VaultId{});
  ASSERT_FALSE(omitted);
  EXPECT_EQ(omitted.error().message(), "sync error: relay omitted the requested page from its batch response");

  r.answer(200, R"({"verdict":"foreign_vault"})");
  auto foreign = post_sync_batch_checked(device.context, VaultId{});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "sync error: relay reports this vault is owned by another account");
}

}  // namespace
}  // namespace tovel::sync
