// The key epoch and the recovery-kit seed on the loopback relay, the kit seed's wrapping and
// minting, and the re-wrap after a reset under the session retry.
#include <gtest/gtest.h>

#include "features/sync/account/session_keyring.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/client/keys/kit_seed.hpp"
#include "support/log_capture.hpp"
#include "../signed_in.hpp"

namespace tovel::sync {
namespace {

using test::answer;
using test::SignedIn;
using sync_protocol::Key32;

// Consecutive bytes from first, wrapping past 255: key_of(9) holds 9 to 40. Different first values
// give different keys, and the ones used here contain no zero byte, so a wiped key can't be
// mistaken for a live one.
Key32 key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return Key32(sync_protocol::KeyView(bytes));
}

// Used on the slots that the calls under test leave behind, to show that the key material in them
// was overwritten.
bool zero(const Key32& key) {
  return std::ranges::all_of(key.view(), [](std::uint8_t b) { return b == 0; });
}

// The first header of that name in any letter case. nullopt sets a header that was not sent apart
// from one sent empty.
std::optional<std::string> header(const test_relay::LogEntry& e, std::string_view name) {
  for (const auto& h : e.headers)
    if (test_relay::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Gives the queued fills in turn, then fails.
class QueuedRandom final : public sync_protocol::RandomBytes {
 public:
  // Consumed from the front, so the order of the entries is the order in which the code must draw.
  std::vector<std::vector<std::uint8_t>> fills;
  // A request of another length than the front entry fails too and leaves the queue as it was.
  // This pins the size and order of the draws, not just their number.
  std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override {
    if (fills.empty() || fills.front().size() != out.size()) return std::unexpected(sync_protocol::RandomError{5});
    std::copy(fills.front().begin(), fills.front().end(), out.begin());
    fills.erase(fills.begin());
    return {};
  }
};

// Compared as a prefix, with rfind at position 0, so whatever detail follows it in a message is
// left open.
const std::string kUnreadable = "sync error: the relay answered, but its response couldn't be read";

TEST(KitSeedOnTheRelay, FencedWriteAndRead) {
  SignedIn d;
  auto none = get_kit_seed(d.client(), d.pacing);
  ASSERT_TRUE(none) << none.error().message();
  // Two layers: the Result succeeded, and the optional inside it is empty because the relay holds
  // no seed yet.
  EXPECT_FALSE(*none);
  EXPECT_EQ(d.relay.log().size(), 1u);

  const KitSeedRecord record{{1, 34, 255}, 3};
  auto stored = put_kit_seed(d.client(), record, key_of(9).view(), d.pacing);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(std::holds_alternative<KitSeedStored>(*stored));
  const auto sent = d.relay.log().back();
  // The blob travels as a JSON array of numbers, not as encoded text.
  EXPECT_EQ(sent.body, R"({"blob":[1,34,255],"kit_generation":3})");
  EXPECT_EQ(header(sent, "tovel-key-epoch"), "0");
  EXPECT_EQ(header(sent, "tovel-relay"), "2");
  EXPECT_EQ(header(sent, "content-type"), "application/json; charset=utf-8");
  // 32 bytes written as hex make 64 characters.
  EXPECT_EQ(header(sent, "tovel-account-write")->size(), 64u);
  std::vector<std::string> order;
  for (const auto& h : sent.headers) {
    // Headers outside this set are left out of the comparison. The names are matched exactly here,
    // unlike in header(), so their lower case is checked along with their order.
    if (h.name == "authorization" || h.name.starts_with("tovel-") || h.name == "content-type") order.push_back(h.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"tovel-client", "authorization", "tovel-relay", "tovel-account-write",
                                             "tovel-key-epoch", "content-type"}));
  auto read = get_kit_seed(d.client(), d.pacing);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->blob, record.blob);
  EXPECT_EQ((*read)->kit_generation, 3u);

  // An older generation loses the slot to the relay's.
  testing::LogCapture logs;
  const std::size_t before = d.relay.log().size();
  // Generation 2 is below the stored 3. This refusal is an error whose payload carries the relay's
  // generation, whereas the key epoch's refusal further down arrives as a value.
  auto stale = put_kit_seed(d.client(), KitSeedRecord{{7}, 2}, key_of(9).view(), d.pacing);
  ASSERT_FALSE(stale);
  const auto* payload = stale.error().innermost().payload<err::KitGenerationStale>();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->current, 3u);
  // One more request in the log means the refused write was not sent again.
  EXPECT_EQ(d.relay.log().size(), before + 1);
  const auto failed = logs.matching("relay request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("DEBUG"), std::string::npos) << failed[0];

  // A change under way is a refusal to act on.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"key_epoch", 7}, {"epoch_began_at", 1}});
  // Generation 4 is newer than the stored 3, so the kit fence would let it through and the epoch
  // is what refuses. The client still declares epoch 0, yet the answer is KeyEpochChanging, with
  // the relay's epoch 7.
  auto refused = put_kit_seed(d.client(), KitSeedRecord{{7}, 4}, key_of(9).view(), d.pacing);
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_TRUE(std::holds_alternative<WrapRefusal>(*refused));
  EXPECT_EQ(std::get<WrapRefusal>(*refused).kind, WrapRefusal::Kind::KeyEpochChanging);
  EXPECT_EQ(std::get<WrapRefusal>(*refused).key_epoch, 7u);
}

TEST(KitSeedOnTheRelay, TheDeclaredEpochInFullAndTheCapabilityWiped) {
  SignedIn d;
  // The largest value shows a detour through a signed integer or a double, either of which would
  // change the digits.
  d.client().declared_key_epoch = std::numeric_limits<std::uint64_t>::max();
  d.relay.add_fault(answer("/account/kit-seed", 200, "", "PUT"));
  // Held by the test so that its memory can still be looked at after the call. The key's bytes run
  // from 40 to 71, so zeros found there afterwards come from the wipe.
  CapabilityText text(key_of(40).view());
  ASSERT_TRUE(put_kit_seed(d.client(), KitSeedRecord{{}, 0}, text, d.pacing));
  EXPECT_EQ(header(d.relay.log().back(), "tovel-key-epoch"), "18446744073709551615");
  EXPECT_EQ(d.relay.log().back().body, R"({"blob":[],"kit_generation":0})");
  EXPECT_TRUE(std::ranges::all_of(text.memory(), [](char c) { return c == '\0'; }));
}

TEST(KitSeedOnTheRelay, RecordsAndEpochsAreReadStrictly) {
  struct Case {
    std::string path;
    std::string body;
    bool ok;
  };
  // A byte over 255 or a missing member spoils the record, an unknown member does not, and an
  // array is read by position, here key_epoch and then changing.
  const std::vector<Case> cases = {
      {"/account/kit-seed", R"({"blob":[],"kit_generation":0})", true},
      {"/account/kit-seed", R"({"blob":[1,2,256],"kit_generation":1})", false},
      {"/account/kit-seed", R"({"blob":[1]})", false},
      {"/account/key-epoch", R"({"key_epoch":4})", false},
      {"/account/key-epoch", R"({"key_epoch":4,"changing":false,"note":1})", true},
      {"/account/key-epoch", R"([4,true])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new relay and account for each case, so the request count at the end of the loop covers
    // this case alone.
    SignedIn d;
    d.relay.add_fault(answer(c.path, 200, c.body, "GET"));
    std::optional<AppError> error;
    if (c.path == "/account/kit-seed") {
      auto read = get_kit_seed(d.client(), d.pacing);
      if (read) {
        // The accepted body has an empty blob, which is still a record and must not be taken for
        // "none".
        ASSERT_TRUE(*read);
        EXPECT_TRUE((*read)->blob.empty());
      } else {
        error = read.error();
      }
    } else {
      auto read = get_key_epoch(d.client(), d.pacing);
      if (read) {
        EXPECT_EQ(read->key_epoch, 4u);
      } else {
        error = read.error();
      }
    }
    EXPECT_EQ(!error, c.ok);
    if (error) {
      EXPECT_EQ(error->message().rfind(kUnreadable, 0), 0u) << error->message();
    }
    // An unreadable answer is final: the read is not repeated.
    EXPECT_EQ(d.relay.log().size(), 1u);
  }
  SignedIn d;
  // Without a canned answer the relay reports a new account's state, epoch 0 with no change under
  // way.
  auto fresh = get_key_epoch(d.client(), d.pacing);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->key_epoch, 0u);
  EXPECT_FALSE(fresh->changing);
}

TEST(BeginKeyEpoch, BeginsRefusesAndWaitsOutABusyRelay) {
  SignedIn d;
  const Key32 auth = key_of(3);
  // Puts into the account's row the same text that begin_key_epoch sends as auth_hash, as the body
  // check below shows.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"auth_hash", std::string(AuthHashText(auth.view()).text())}});
  d.relay.add_fault({{"path", "/account/key-epoch/begin"}, {"status", 429}, {"headers", {{"retry-after", "1"}}}});
  auto begun = begin_key_epoch(d.shared, auth.view(), d.pacing);
  ASSERT_TRUE(begun) << begun.error().message();
  ASSERT_TRUE(std::holds_alternative<KeyEpochBegun>(*begun));
  EXPECT_EQ(std::get<KeyEpochBegun>(*begun).key_epoch, 1u);
  // The 429 is waited out inside the call: one pause of at least the second named by retry-after,
  // then a second request that moves the epoch from 0 to 1.
  ASSERT_EQ(d.pauses.size(), 1u);
  EXPECT_GE(d.pauses[0], std::chrono::milliseconds(1000));
  EXPECT_EQ(d.relay.log().back().body, R"({"auth_hash":")" + std::string(AuthHashText(auth.view()).text()) + R"("})");

  // The change begun above is still open, so a second begin is refused as a value the caller can
  // act on, not as an error.
  auto again = begin_key_epoch(d.shared, auth.view(), d.pacing);
  ASSERT_TRUE(again);
  ASSERT_TRUE(std::holds_alternative<WrapRefusal>(*again));
  EXPECT_EQ(std::get<WrapRefusal>(*again).kind, WrapRefusal::Kind::KeyEpochChanging);

  // Well-formed JSON, but a refusal over the kit generation is not one that begin_key_epoch
  // accepts, so it is reported as an unreadable answer.
  d.relay.add_fault(answer("/account/key-epoch/begin", 409, R"({"kind":"generation","current_kit_generation":5})"));
  auto kit = begin_key_epoch(d.shared, auth.view(), d.pacing);
  ASSERT_FALSE(kit);
  EXPECT_EQ(kit.error().message().rfind(kUnreadable, 0), 0u) << kit.error().message();
}

TEST(KitSeed, WrapsOpensAndMintsWithoutKeepingThePlainSeed) {
  const Key32 wrapping = key_of(100);
  std::vector<std::uint8_t> seed_bytes(32), nonce_bytes(24);
  for (std::size_t i = 0; i < 32; ++i) seed_bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  for (std::size_t i = 0; i < 24; ++i) nonce_bytes[i] = static_cast<std::uint8_t>(0x70 + i);
  QueuedRandom random;
  // The seed is drawn first and the nonce second. Swapped, the lengths 32 and 24 would not match
  // and the fill would fail.
  random.fills = {seed_bytes, nonce_bytes};
  // The plain seed passes through a slot owned by the caller, which lets the test see that it was
  // cleared on return.
  Key32 slot;
  auto minted = mint_kit_seed(wrapping.view(), random, slot);
  ASSERT_TRUE(minted) << minted.error().message();
  EXPECT_TRUE(zero(slot));
  // 74 bytes in all. The 24 is the nonce's length, and the 48 is 16 more than the 32-byte seed.
  EXPECT_EQ(minted->size(), 1u + 24u + 1u + 48u);
  auto opened = open_kit_seed(wrapping.view(), 0, *minted);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::ranges::equal(opened->view(), seed_bytes));
  // A fresh seed is wrapped for generation 0. The generation takes part in opening just as the key
  // does, so either one being wrong fails.
  EXPECT_FALSE(open_kit_seed(wrapping.view(), 1, *minted));
  EXPECT_FALSE(open_kit_seed(key_of(101).view(), 0, *minted));

  // The nonce cannot be drawn: an error value, and the drawn seed is gone all the same.
  random.fills = {seed_bytes};
  Key32 failed_slot;
  auto failed = mint_kit_seed(wrapping.view(), random, failed_slot);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("sync error: the system's random source failed", 0), 0u);
  EXPECT_TRUE(zero(failed_slot));

  sync_protocol::OsRandomBytes os;
  auto one = wrap_kit_seed(wrapping.view(), 2, key_of(1).view(), os);
  auto two = wrap_kit_seed(wrapping.view(), 2, key_of(1).view(), os);
  ASSERT_TRUE(one && two);
  // Same key, generation and seed, but a new nonce per call, so the two results differ.
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(*open_kit_seed(wrapping.view(), 2, *two) == key_of(1));
}

TEST(ResetRewrap, NeedsASignedInAccountAndRetriesOnceAfterA401) {
  SignedIn d;
  SessionKeys keys(std::make_shared<SessionKeyring>(nullptr));
  // The second field is the account's email, and leaving it empty is what makes this config signed
  // out.
  const SyncConfig no_account{d.relay.url(), std::nullopt, std::nullopt};
  int steps = 0;
  // Counts its runs and checks that it is handed the account key, key_of(60), and not the other
  // cached key, key_of(80). It locks the shared client itself, and the guard ends with the step,
  // so the client is free again by the time a 401 reaches the session retry.
  const RewrapRoots step = [&](const Key32& key) -> Result<void> {
    ++steps;
    EXPECT_TRUE(key == key_of(60));
    auto guard = lock_relay_client(d.shared);
    if (!guard) return std::unexpected(guard.error());
    auto record = get_kit_seed(**guard, d.pacing);
    if (!record) return std::unexpected(record.error());
    return {};
  };
  // Fails before any request. The counter is not reset afterwards and still ends at 2, so the step
  // was not run here either.
  auto unsigned_in = run_reset_rewrap({keys, no_account, *d.store, d.shared, system_clock()}, step, d.pacing);
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message(), "sync error: no account is signed in");
  EXPECT_TRUE(d.relay.log().empty());

  // The key is cached under the same email that the config below names, and the step then receives
  // it.
  ASSERT_TRUE(keys.cache_account_key(d.email, key_of(60), key_of(80), unix_now_secs()));
  const SyncConfig config{d.relay.url(), d.email, std::nullopt};
  // The fault answers one request. The first step gets the 401, one refresh follows, and the
  // second step reaches the relay's own answer: two steps, one refresh, two reads.
  d.relay.add_fault(answer("/account/kit-seed", 401, "", "GET"));
  Key32 slot;
  auto done = run_reset_rewrap({keys, config, *d.store, d.shared, system_clock()}, step, slot, d.pacing);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
  EXPECT_EQ(d.requests_to("/account/kit-seed"), 2u);
  // The slot held the account key for the steps and is cleared after the last of them, the failed
  // first try included.
  EXPECT_TRUE(zero(slot));
}

}  // namespace
}  // namespace tovel::sync
