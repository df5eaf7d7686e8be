// The round's re-founding of a lost root against the loopback relay: the cached kit wrap sent
// unchanged, a moved kit asking for an unlock without a retry, and the bind's answers as values.
#include "features/sync/keys/republish.hpp"

#include <gtest/gtest.h>

#include "features/sync/keys/publish.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Republishes a root from cached material only: the wrapped root and a kit wrap go in, and no
// wrapping key or plain root key does, so a kit wrap that has gone stale cannot be rebuilt here.
// republish_error_context sits around the call and turns the kit refusals into KitWrapNeedsUnlock,
// leaving other results as they are. Binding is a separate second step, and its answers arrive as
// BindRootOutcome values instead of errors.
IdentityRoot cached_identity(KeysDevice& d, std::uint8_t root) {
  return IdentityRoot{id_of(root), *rewrap_root(d.wrapping, id_of(root), key_of(0x50), d.random)};
}

TEST(RepublishRootRecord, AnAccountWithoutAKitSendsAnEmptyKitWrapUnderGenerationZero) {
  KeysDevice d;
  const auto identity = cached_identity(d, 0x10);
  auto out = republish_error_context(fenced_republish_root_record(*d.store, d.client(), identity, {}, d.account_write, d.pacing));
  ASSERT_TRUE(out) << out.error().message();
  auto sent = d.requests("PUT", "/roots/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header(sent[0], "tovel-kit-generation"), "0");
  // The field is sent as an empty array and not left out, together with the generation 0 declared
  // above.
  EXPECT_NE(sent[0].body.find(R"("kit_wrap":[])"), std::string::npos) << sent[0].body;
  auto roots = d.relay.rows("roots");
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["blob"].get<std::string>(), hex(identity.wrapped_root));
}

TEST(RepublishRootRecord, AMovedKitAsksForAnUnlockWithoutARetry) {
  KeysDevice d;
  // The relay claims its kit is at generation 4, which makes the cached wrap stale whatever it
  // holds.
  d.refuse_next("/roots/*", R"({"kind":"generation","current_kit_generation":4})", "PUT");
  const auto identity = cached_identity(d, 0x10);
  // These bytes are no real wrap; finding them unchanged in the request body shows that the cached
  // wrap is forwarded without being opened or rebuilt.
  const Bytes cached_kit_wrap{1, 2, 3};
  auto out = republish_error_context(
      fenced_republish_root_record(*d.store, d.client(), identity, cached_kit_wrap, d.account_write, d.pacing));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(AppError::Variant::KitWrapNeedsUnlock));
  EXPECT_EQ(out.error().message(),
            "Tovel needs your password to add this vault's key to your recovery kit. Unlock to continue; nothing was "
            "published");
  auto sent = d.requests("PUT", "/roots/");
  // A single request means that the refusal ended the call.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("kit_wrap":[1,2,3])"), std::string::npos) << sent[0].body;
  EXPECT_TRUE(d.relay.rows("roots").empty());
}

TEST(RepublishRootRecord, OnlyKitRefusalsAreReplaced) {
  struct Case {
    std::string name;
    AppError error;
    AppError::Variant expected;
    // The trace id the error should still carry afterwards; replacing a kit refusal must not lose
    // the id it was wrapped in.
    std::optional<std::string> trace;
  };
  const std::vector<Case> cases{
      {"kit wrap required", AppError::kit_wrap_required(), AppError::Variant::KitWrapNeedsUnlock, std::nullopt},
      {"stale kit behind a trace", AppError::traced("t-1", AppError::kit_generation_stale({.current = 3})),
       AppError::Variant::KitWrapNeedsUnlock, "t-1"},
      {"a stale key epoch", AppError::key_epoch_stale(), AppError::Variant::KeyEpochStale, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = republish_error_context(std::unexpected(c.error));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is(c.expected));
    EXPECT_EQ(out.error().trace_id() ? std::optional<std::string>(*out.error().trace_id()) : std::nullopt, c.trace);
  }
  // A success goes through untouched, which is why callers can wrap the call without checking it
  // first.
  EXPECT_TRUE(republish_error_context({}));
}

TEST(RepublishBindRoot, TheBindsAnswersComeBackAsValues) {
  KeysDevice d;
  const auto vault = id_of(0x30);
  const Key32 vault_write = key_of(0x60);
  const auto first = cached_identity(d, 0x10);
  const auto second = cached_identity(d, 0x11);
  for (const auto* identity : {&first, &second}) {
    // Both root records go to the relay before either bind, so the second bind is answered for the
    // vault's existing root and not for an unknown one.
    ASSERT_TRUE(fenced_republish_root_record(*d.store, d.client(), *identity, {}, d.account_write, d.pacing));
  }
  auto bound = fenced_republish_bind_root(*d.store, d.client(), vault, first, vault_write, d.account_write, d.pacing);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(*bound, BindRootOutcome(RootBound{}));
  auto again = fenced_republish_bind_root(*d.store, d.client(), vault, second, vault_write, d.account_write, d.pacing);
  ASSERT_TRUE(again) << again.error().message();
  // The losing bind is still a successful call; its value names the root that holds the vault,
  // 0x10, and not the 0x11 that was asked for.
  EXPECT_EQ(*again, BindRootOutcome(AlreadyBound{first.root}));
}

}  // namespace
}  // namespace tovel::sync
