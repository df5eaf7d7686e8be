// Blob fetch and the registry push against the loopback relay: blobs the relay stores read back
// and checked against the ref they were asked under, its "later", "replaced" and part answers, and
// registry frames pushed in push-mode batches with the relay's verdicts on them.
#include <gtest/gtest.h>

#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/drive/blobs/fetch_blobs.hpp"
#include "features/sync/drive/blobs/registry_push.hpp"
#include "features/sync/drive/batch_round/chunking.hpp"
#include "kernel/fs/paths.hpp"
#include "relay_hex.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"
#include "../batch_round/relay_device.hpp"
#include "../registry/registry_rig.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Bytes;
using sync_protocol::Envelope;
using test_relay::TestRelay;
using tovel::testing::TempDir;

std::string text_of(const AppError& error) { return error.text() ? *error.text() : error.message(); }

VaultId vault1() {
  VaultId v;
  v.fill(1);
  return v;
}

PageId page_of(std::uint8_t n) {
  PageId p{};
  p[1] = n;
  return p;
}

using sync_testing::hex_text;

struct FetchRelay : ::testing::Test {
  TempDir dir;
  TestRelay relay{dir.path() / "relay.db"};
  std::int64_t account = relay.create_account("a@example.com").id;
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  sync_testing::RelayDevice device{relay, account, 5, clock};
  RelayVaultContext& context = device.context;

  // Stores a blob on the relay and answers the ref it is issued under.
  BlobRef put_blob(const PageId& page, std::uint8_t seal, std::uint64_t size) {
    BlobRef ref;
    ref.kind = BlobKind::Snapshot;
    ref.blob.fill(seal);
    ref.nonce.fill(static_cast<std::uint8_t>(seal + 1));
    ref.total_length = size;
    relay.control("PUT", "/control/blobs",
                  {{"page", hex_text(page)}, {"kind", "snapshot"}, {"seal", hex_text(ref.blob)},
                   {"nonce", hex_text(ref.nonce)}, {"size", size}, {"fill", seal}});
    return ref;
  }
  static Bytes stored_bytes(std::uint64_t size, std::uint8_t fill) {
    Bytes out(size);
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + fill) & 0xff);
    return out;
  }
  void blobs(json::Value script) { relay.control("POST", "/control/blobs", script); }
  std::size_t posts(std::string_view ending) {
    std::size_t n = 0;
    for (const auto& e : relay.log()) n += e.method == "POST" && e.target.ends_with(ending) ? 1 : 0;
    return n;
  }
};

TEST_F(FetchRelay, AStoredBlobIsReadBackWhenItMatchesItsRef) {
  const BlobRef ref = put_blob(page_of(1), 7, 900);
  const std::uint64_t before = transient_buffer_bytes().load();
  auto fetched = fetch_page_blobs(context, vault1(), page_of(1), ref);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->blob.bytes, stored_bytes(900, 7));
  EXPECT_EQ(transient_buffer_bytes().load(), before + 1800);
  fetched->reset();
  EXPECT_EQ(transient_buffer_bytes().load(), before);
  EXPECT_EQ(posts("/blobs/read"), 1u);
}

TEST_F(FetchRelay, ABlobThatIsNotTheOneTheRefNamesIsRefused) {
  BlobRef ref = put_blob(page_of(1), 7, 900);
  for (auto change : std::initializer_list<std::function<void(BlobRef&)>>{
           [](BlobRef& r) { r.total_length += 1; }, [](BlobRef& r) { r.nonce[0] ^= 1; },
           [](BlobRef& r) { r.cut = VersionVector::from_map({{5, 1}}); }}) {
    BlobRef asked = ref;
    change(asked);
    auto fetched = fetch_page_blobs(context, vault1(), page_of(1), asked);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(text_of(fetched.error()), "relay served page PageId([0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]) "
                                        "a blob that contradicts the ref it was issued under");
  }
}

TEST_F(FetchRelay, AReplacedBlobIsFollowedToTheNewOne) {
  const BlobRef old = put_blob(page_of(2), 3, 100);
  relay.control("POST", "/control/blobs", {{"read_outcome", "inline"}});
  const BlobRef now = put_blob(page_of(2), 4, 120);  // the page's newer snapshot
  BlobRef gone = old;
  gone.blob.fill(0x33);  // a seal the relay no longer holds
  auto fetched = fetch_page_blobs(context, vault1(), page_of(2), gone);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->blob.seal, now.blob);
  EXPECT_EQ((*fetched)->blob.bytes, stored_bytes(120, 4));
  EXPECT_EQ(posts("/blobs/read"), 2u);
}

TEST_F(FetchRelay, ARangedBlobComesInPartsAndATamperedPartFailsTheFetch) {
  const BlobRef ref = put_blob(page_of(3), 9, 5000);
  blobs({{"read_outcome", "ranged"}, {"part_size", 2048}});
  auto fetched = fetch_page_blobs(context, vault1(), page_of(3), ref);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(*fetched);
  EXPECT_EQ((*fetched)->blob.bytes, stored_bytes(5000, 9));

  blobs({{"tamper", "seal"}});
  auto tampered = fetch_page_blobs(context, vault1(), page_of(3), ref);
  EXPECT_FALSE(tampered);
}

TEST_F(FetchRelay, ARelayThatCutsEveryReadShortEndsTheFetch) {
  const BlobRef ref = put_blob(page_of(1), 7, 10);
  blobs({{"read_outcome", "cut_short"}});
  auto fetched = fetch_page_blobs(context, vault1(), page_of(1), ref);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(text_of(fetched.error()),
            "the relay cut short all 1 requested downloads, so the download isn't making progress");
  EXPECT_EQ(posts("/blobs/read"), 1u);
}

// ---- Registry push ----------------------------------------------------------------------------

// Registry frames as this device mints them, pushed through the round's batch push.
struct RegistryRelay : FetchRelay {
  sync_testing::Rig rig;
  RegistryState state = rig.restore();
  LateEffects effects;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::uint64_t> batch_estimates;

  // Frames `first..=last` of device 5's registry stream, each registering a note of its own; deep
  // folders make the frames large, so that few of them fill a chunk.
  std::vector<Envelope> registry_frames(std::uint64_t first, std::uint64_t last) {
    std::string folders;
    for (int i = 0; i < 4; ++i) folders += std::string(200, static_cast<char>('a' + i)) + "/";
    std::vector<Envelope> out;
    for (std::uint64_t s = first; s <= last; ++s) {
      PageRegister reg = sync_testing::reg_of(folders + "n" + std::to_string(s) + ".md", 1, {s, 0}, 5);
      reg.page[0] = static_cast<std::uint8_t>(s >> 8);
      reg.page[1] = static_cast<std::uint8_t>(s);
      out.push_back(rig.frame(5, s, reg));
    }
    return out;
  }
  // The real push, recording what each batch carried.
  PushRegistryBatch push() {
    PushRegistryBatch real = page_batch_registry_push(context, rig.db, sync_testing::kVault, rig.vault_id,
                                                      PushRegistry{state, rig.key(), rig.random}, effects);
    return [this, real](const std::vector<PageLeg>& batch, std::uint64_t at) {
      batch_sizes.push_back(batch.front().upload.size());
      batch_estimates.push_back(request_estimate(batch.size(), page_leg_cost(batch.front())));
      return real(batch, at);
    };
  }
  std::size_t relay_registry_frames() {
    const json::Value held = relay.control("GET", "/control/sync-pages?vault=" + hex_text(rig.vault_id));
    for (const auto& page : held["pages"]) {
      if (page["page"] == hex_text(sync_protocol::kRegistryPageId)) return page["frames"].size();
    }
    return 0;
  }
};

TEST_F(RegistryRelay, FramesReachTheRelaysRegistryStreamInChunksWithinTheCaps) {
  const std::vector<Envelope> frames = registry_frames(1, 250);
  auto pushed = push_registry_frames(push(), frames, 0);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(relay_registry_frames(), 250u);
  ASSERT_GE(batch_sizes.size(), 2u);
  std::size_t total = 0;
  for (std::size_t i = 0; i < batch_sizes.size(); ++i) {
    EXPECT_LE(batch_sizes[i], 2048u);
    EXPECT_LE(batch_estimates[i], 524'288u);
    total += batch_sizes[i];
  }
  EXPECT_EQ(total, 250u);
  // The first chunk is cut only where the next frame would pass the estimate.
  EXPECT_GT(batch_estimates[0] + 512 + 4 * frames[batch_sizes[0]].ciphertext.size(), 524'288u);
  // Each chunk after the first is armed where the last one was and withheld once: the relay
  // serves this device's own earlier frames, which apply without a move or a refusal.
  EXPECT_EQ(posts("/sync"), 2 * batch_sizes.size() - 1);
  EXPECT_TRUE(effects.moves.empty());
  EXPECT_TRUE(effects.notes.empty());
}

TEST_F(RegistryRelay, AFrameAfterAGapIsRefusedAndThePushStops) {
  ASSERT_TRUE(push_registry_frames(push(), registry_frames(1, 2), 0));
  // Armed at 0 again: withheld once (the relay serves frames 1 and 2), then refused at 2.
  auto pushed = push_registry_frames(push(), registry_frames(5, 6), 0);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(text_of(pushed.error()),
            "relay refused this device's registry frames (Gap); the register push did not land and is re-shipped "
            "by the registry lane's backstop");
  EXPECT_EQ(relay_registry_frames(), 2u);
}

TEST_F(RegistryRelay, AnAnswerWithoutTheRegistrysResultLetsThePushGoOn) {
  relay.control("POST", "/control/sync-pages", {{"drop", json::Value::array({hex_text(sync_protocol::kRegistryPageId)})}});
  EXPECT_TRUE(push_registry_frames(push(), registry_frames(1, 3), 0));
}

}  // namespace
}  // namespace tovel::sync
