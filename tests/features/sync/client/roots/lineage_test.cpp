// Lineage transitions against the loopback relay: retire and hand-over as compare-and-set (the
// loser learns what won), their refusals, and the supersession of a relay vault.
#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/roots/lineage.hpp"
#include "kernel/error/serialized_error.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "../signed_in.hpp"
#include "root_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Bytes 200 to 231. The remainder changes nothing for 32 entries, since i stays below 50.
const std::array<std::uint8_t, 32> kVerifier = [] {
  std::array<std::uint8_t, 32> v{};
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(200 + i % 50);
  return v;
}();
// Stands in the expected bodies as [1,9,9]. These tests check that it is passed on unchanged, not
// what it says.
const std::vector<std::uint8_t> kCertificate{1, 9, 9};

// Root 1 and parent 40 stay fixed, so two calls differ just in the epoch and the generation they
// name. A race is then two calls with the same epoch.
Result<RootTransitionAnswer> handover(SignedIn& d, std::uint64_t epoch, std::uint8_t generation) {
  const std::vector<std::uint8_t> record{7, 7};
  return handover_root(d.shared, key_of(5).view(),
                       HandoverRequest{id_of(1), id_of(40), id_of(generation), epoch, record, kVerifier}, d.pacing);
}

// Takes no epoch, and the body checked below holds none: the relay numbers the retirement itself.
Result<RootTransitionAnswer> retire(SignedIn& d) {
  return retire_root(d.shared, key_of(5).view(), id_of(1), id_of(40), kCertificate, d.pacing);
}

// A root on the relay to move.
void publish_root(SignedIn& d) {
  // An ASSERT needs a function returning void, and on failure it leaves this helper alone; the
  // calling test carries on.
  auto put = put_root(d.client(), id_of(1), std::vector<std::uint8_t>{1}, {}, std::nullopt, key_of(1).view(), d.pacing);
  ASSERT_TRUE(put) << put.error().message();
}

TEST(Lineage, OfTwoRacingHandOversExactlyOneWins) {
  SignedIn d;
  publish_root(d);
  // Both hand-overs name epoch 1. The first takes it with generation 60; the second, with 61,
  // finds it taken and gets the winner back as TransitionLost inside a successful Result.
  auto first = handover(d, 1, 60);
  ASSERT_TRUE(first) << first.error().message();
  // std::get throws on the wrong alternative, which GoogleTest reports as a failure, so no
  // separate check of the variant is needed.
  const auto& applied = std::get<TransitionApplied>(*first).outcome;
  EXPECT_EQ(applied.epoch, 1u);
  EXPECT_EQ(applied.current, id_of(60));
  auto second = handover(d, 1, 61);
  ASSERT_TRUE(second) << second.error().message();
  const auto& lost = std::get<TransitionLost>(*second).conflict;
  EXPECT_EQ(lost.current, id_of(60));
  EXPECT_EQ(lost.epoch, 1u);
  EXPECT_EQ(lost.key_source, KeySource::Derived);
  const auto sent = d.relay.log().back();
  EXPECT_EQ(header(sent, "tovel-account-write")->size(), 64u);
  // A hand-over carries the account write capability but neither of the fences that a root's
  // publish declares.
  EXPECT_FALSE(header(sent, "tovel-key-epoch"));
  EXPECT_FALSE(header(sent, "tovel-kit-generation"));

  auto retired = retire(d);
  ASSERT_TRUE(retired) << retired.error().message();
  // Follows the hand-over's epoch 1. Retiring again loses and still reports 2, so the second call
  // moved nothing.
  EXPECT_EQ(std::get<TransitionApplied>(*retired).outcome.epoch, 2u);
  EXPECT_EQ(d.relay.log().back().body,
            R"({"parent":)" + numbers(id_of(40)) + R"(,"certificate":[1,9,9]})");
  auto again = retire(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<TransitionLost>(*again).conflict.epoch, 2u);
}

TEST(Lineage, TheHandOverBodyInFull) {
  SignedIn d;
  // With a canned answer no root has to be published first, and the relay's own epoch check stays
  // out of a test about the body's text.
  d.relay.add_fault(answer("/roots/*", 200, R"({"epoch":1})"));
  ASSERT_TRUE(handover(d, std::numeric_limits<std::uint64_t>::max(), 60));
  // Compared as a whole string, so the order of the members counts as well as their values. The
  // epoch must keep all 20 digits.
  EXPECT_EQ(d.relay.log().back().body, R"({"parent":)" + numbers(id_of(40)) + R"(,"generation":)" + numbers(id_of(60)) +
                                           R"(,"epoch":18446744073709551615,"key_source":"derived","record":[7,7],)"
                                           R"("write_verifier":)" + numbers(kVerifier) + "}");
}

TEST(Lineage, RepliesAndRefusals) {
  // A case sets applied, lost or error, and the branches in the loop are chosen by which one is
  // present.
  struct Case {
    bool retire;
    int status;
    std::string body;
    std::optional<std::uint64_t> applied;  // epoch
    std::optional<std::uint64_t> lost;     // epoch
    std::string error;
  };
  const std::string current = numbers(id_of(80));
  // A 200 needs an epoch. A 409 is a lost race if it has an epoch and a refusal if it has a kind
  // that applies to a transition; "generation" does not, so it counts as unreadable, like an empty
  // body.
  const std::vector<Case> cases = {
      {true, 200, R"({"epoch":7})", 7, std::nullopt, ""},
      {true, 200, R"({"current":null})", std::nullopt, std::nullopt, kUnreadable},
      {false, 409, R"({"epoch":8,"current":)" + current + "}", std::nullopt, 8, ""},
      {false, 409, R"({"kind":"reset_window"})", std::nullopt, std::nullopt,
       "this account's password was reset less than 24 hours ago, so this vault's synced copy can't be changed"},
      {false, 409, R"({"kind":"certificate_differs"})", std::nullopt, std::nullopt,
       "sync error: the relay turned down this change to the vault's synced copy, so nothing was changed (code: "
       "certificate_differs)"},
      {false, 409, R"({"kind":"generation"})", std::nullopt, std::nullopt, kUnreadable},
      {false, 409, "", std::nullopt, std::nullopt, kUnreadable},
      {true, 403, "", std::nullopt, std::nullopt, "sync error: the relay refused the request (403 foreign)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    d.relay.add_fault(answer("/roots/*", c.status, c.body));
    auto out = c.retire ? retire(d) : handover(d, 1, 60);
    if (c.applied) {
      ASSERT_TRUE(out) << out.error().message();
      const auto& applied = std::get<TransitionApplied>(*out).outcome;
      EXPECT_EQ(applied.epoch, *c.applied);
      // The reply named no current generation, and the gap is kept as an empty optional, not
      // filled in from the request.
      EXPECT_FALSE(applied.current);
    } else if (c.lost) {
      ASSERT_TRUE(out) << out.error().message();
      const auto& lost = std::get<TransitionLost>(*out).conflict;
      EXPECT_EQ(lost.epoch, *c.lost);
      EXPECT_EQ(lost.current, id_of(80));
      // Members the conflict left out stay empty, unlike in the race above, where the relay named
      // the key source.
      EXPECT_FALSE(lost.key_source);
      EXPECT_FALSE(lost.successor);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << out.error().message();
    }
    // Holds for successes and refusals alike: one call, one request.
    EXPECT_EQ(d.relay.log().size(), 1u);
  }
  const AppError window = AppError::lineage_in_reset_window();
  const auto spec = window.to_spec().serialize_value();
  EXPECT_EQ(spec.size(), 2u);
  EXPECT_EQ(spec["kind"], "ResetWindowActive");
  EXPECT_EQ(spec["action"], "lineage");
}

TEST(Lineage, NothingButAMissingAnswerIsReissued) {
  SignedIn d;
  // put_root and bind_root wait out a 503 with retry-after, but a transition gives up at once: one
  // request and, as checked below, no pause.
  d.relay.add_fault({{"path", "/roots/*"}, {"status", 503}, {"headers", {{"retry-after", "1"}}}});
  ASSERT_FALSE(retire(d));
  EXPECT_EQ(d.relay.log().size(), 1u);
  // The status arrives and the body breaks off. The relay may already have applied the change, so
  // this counts as an answer that couldn't be read and is not sent again.
  d.relay.add_fault({{"path", "/roots/*"}, {"kind", "cut"}, {"status", 200}, {"body", R"({"epoch":7})"}, {"cut_after", 4}});
  auto cut = retire(d);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().rfind(kUnreadable, 0), 0u) << cut.error().message();
  EXPECT_EQ(d.relay.log().size(), 2u);
  EXPECT_TRUE(d.pauses.empty());

  {
    // Poisoned in a scope of its own, because the guard must be released before retire takes the
    // same lock. The call then fails without a request.
    auto guard = d.shared.lock();
    guard->poison();
  }
  auto poisoned = retire(d);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "sync error: relay client lock poisoned");
  EXPECT_EQ(d.relay.log().size(), 2u);
}

TEST(Lineage, TheAccountWriteCapabilityIsTheOneForTheClientsRelay) {
  SignedIn d;
  d.relay.add_fault(answer("/roots/*", 200, R"({"epoch":1})"));
  ASSERT_TRUE(retire(d));
  // The capability depends on the key and on the relay's origin as text, so the same key gives
  // another value for another relay. The header carries it as hex.
  const auto expected = sync_protocol::derive_account_write(
      key_of(5).view(), sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(d.origin.data()), d.origin.size()));
  EXPECT_EQ(header(d.relay.log().back(), "tovel-account-write"), encode_hex(expected.view()));
  auto direct = account_write_for_relay(d.relay.url(), key_of(5).view());
  ASSERT_TRUE(direct) << direct.error().message();
  // Starting from the relay's full address leads to the same capability as starting from its
  // origin.
  EXPECT_TRUE(*direct == expected);

  // An address with no usable origin derives nothing and sends nothing.
  const std::size_t sent = d.relay.log().size();
  d.client().base_url = "ftp://relay.example.com";
  EXPECT_FALSE(account_write_for_relay(d.client().base_url, key_of(5).view()));
  auto refused = retire(d);
  ASSERT_FALSE(refused);
  // The error is about the address itself, found while deriving the capability, before anything
  // could be sent.
  EXPECT_TRUE(refused.error().is(AppError::Variant::RelayAddressInvalid)) << refused.error().message();
  EXPECT_EQ(d.relay.log().size(), sent);
}

TEST(SupersedeVault, TheOldCopyNamesItsSuccessor) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // A 409 without a kind falls back to the plain refusal message for that status, while one with a
  // kind becomes LineageRefused and names its code. The status alone does not decide it.
  const std::vector<Case> cases = {
      {403, "", "sync error: the relay refused the request (403 foreign)"},
      {410, "", "sync error: the relay's copy of this vault was replaced (410 gone)"},
      {409, "{}", "sync error: the relay refused the request (409 equivocation)"},
      {409, R"({"kind":"certificate_required"})",
       "sync error: the relay turned down this change to the vault's synced copy, so nothing was changed (code: "
       "certificate_required)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    d.relay.add_fault(answer("/vaults/*", c.status, c.body));
    auto out = supersede_vault(d.shared, key_of(5).view(), id_of(100), id_of(101), kCertificate, d.pacing);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << out.error().message();
    EXPECT_EQ(out.error().is(AppError::Variant::LineageRefused), c.body.find("kind") != std::string::npos);
  }
  SignedIn d;
  // Binding puts vault 100 on the relay, so that there is a copy to supersede.
  ASSERT_TRUE(bind_root(d.client(), id_of(100), id_of(1), key_of(2).view(), key_of(1).view(), d.pacing));
  auto done = supersede_vault(d.shared, key_of(5).view(), id_of(100), id_of(101), kCertificate, d.pacing);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(d.relay.log().back().body, R"({"successor":)" + numbers(id_of(101)) + R"(,"certificate":[1,9,9]})");
  // Read from the relay's table, which shows that the change was stored and not just answered with
  // success.
  EXPECT_EQ(d.relay.rows("vaults")[0]["superseded_by"], encode_hex(id_of(101)));
}

}  // namespace
}  // namespace tovel::sync
