// Root records against the loopback relay: the strict reading of a record, the publish's headers
// and body, the fences' refusals and conflicts as values, the limits and the busy relay.
#include <gtest/gtest.h>

#include "features/sync/client/roots/root_records.hpp"
#include "support/log_capture.hpp"
#include "../signed_in.hpp"
#include "root_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The members a record can't do without. The extra text goes in before the closing brace, so it
// must bring its own leading comma.
std::string record_json(std::string extra) {
  return R"({"root":)" + numbers(id_of(1)) + R"(,"blob":[1,2],"epoch":3)" + extra + "}";
}

TEST(RootRecordReading, OptionalMembersAndStrictTypes) {
  auto plain = read_root_record(record_json(""));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->root, id_of(1));
  EXPECT_EQ(plain->epoch, 3u);
  // Members that were not sent stay empty, which keeps "not told" apart from a value. The two
  // below have plain defaults instead: not retired, and an empty kit_wrap.
  EXPECT_FALSE(plain->generation || plain->stored_generation || plain->key_source || plain->parent || plain->record ||
               plain->successor || plain->successor_certificate || plain->predecessor || plain->predecessor_certificate);
  EXPECT_FALSE(plain->retired);
  EXPECT_TRUE(plain->kit_wrap.empty());
  auto derived = read_root_record(record_json(R"(,"key_source":"derived","retired":true,"kit_wrap":[9])"));
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->key_source, KeySource::Derived);
  EXPECT_TRUE(derived->retired);
  // The array form goes by position: root, blob, a null, the stored generation, then the epoch.
  // The members after the epoch may be left off.
  auto positional = read_root_record("[" + numbers(id_of(1)) + ",[5],null," + numbers(id_of(2)) + ",4]");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->stored_generation, id_of(2));
  EXPECT_EQ(positional->epoch, 4u);
  // In order: a key source in the wrong case, a null where the member may be absent but not null,
  // a missing epoch, an epoch given twice (3, then 4), and an array that stops before the epoch.
  for (const std::string& bad :
       {record_json(R"(,"key_source":"Derived")"), record_json(R"(,"kit_wrap":null)"),
        R"({"root":)" + numbers(id_of(1)) + R"(,"blob":[1]})", record_json(R"(,"epoch":4)"),
        "[" + numbers(id_of(1)) + ",[5],null,null]"}) {
    auto read = read_root_record(bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message().rfind(kUnreadable, 0), 0u);
  }
}

TEST(GetRootRecord, NoneForAnUnknownRootAndTheRecordOnceStored) {
  SignedIn d;
  auto none = get_root_record(d.client(), id_of(1), d.pacing);
  ASSERT_TRUE(none) << none.error().message();
  // An unknown root is a successful read with nothing in it, so callers must test both the Result
  // and the optional.
  EXPECT_FALSE(*none);
  const std::vector<std::uint8_t> blob{4, 5, 6}, kit{7};
  auto put = put_root(d.client(), id_of(1), blob, kit, std::nullopt, key_of(1).view(), d.pacing);
  ASSERT_TRUE(put) << put.error().message();
  auto read = get_root_record(d.client(), id_of(1), d.pacing);
  // The message has to tell the two failures apart, because error() may be read only when the
  // Result holds one.
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message());
  EXPECT_EQ((*read)->blob, blob);
  EXPECT_EQ((*read)->kit_wrap, kit);
  EXPECT_EQ(d.relay.log().back().target, "/roots/" + encode_hex(id_of(1)));

  // 507 has a message of its own about vault slots, while 410 gets the general refusal with the
  // status in it.
  for (const auto& [status, message] : std::vector<std::pair<int, std::string>>{
           {410, "sync error: the relay refused the request (410 rejected)"},
           {507, "sync error: this account has no vault slots left"}}) {
    d.relay.add_fault(answer("/roots/*", status));
    auto refused = get_root_record(d.client(), id_of(1), d.pacing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind(message, 0), 0u) << refused.error().message();
  }
}

TEST(PutRoot, HeadersAndBodyWithAndWithoutALink) {
  SignedIn d;
  const std::vector<std::uint8_t> blob{1}, kit{};
  ASSERT_TRUE(put_root(d.client(), id_of(1), blob, kit, std::nullopt, key_of(1).view(), d.pacing));
  auto sent = d.relay.log().back();
  // Without a link, certificate and founding are sent as null and not left out. An empty kit wrap
  // is an empty array.
  EXPECT_EQ(sent.body, R"({"blob":[1],"kit_wrap":[],"certificate":null,"founding":null})");
  // Both fences are declared even at 0, the values this client starts with.
  EXPECT_EQ(header(sent, "tovel-key-epoch"), "0");
  EXPECT_EQ(header(sent, "tovel-kit-generation"), "0");
  EXPECT_FALSE(header(sent, "tovel-root-predecessor"));
  EXPECT_FALSE(header(sent, "tovel-vault-write"));

  // Kept in a variable because the link is built from a view of it and is used for two publishes.
  const auto vault_write = key_of(90);
  // Names root 1 as predecessor, with an empty certificate and generation 50. An empty certificate
  // is still a certificate, so the body has [] where the publish without a link had null.
  const PredecessorLink link{id_of(1), {}, id_of(50), vault_write.view()};
  auto linked = put_root(d.client(), id_of(2), blob, kit, link, key_of(1).view(), d.pacing);
  ASSERT_TRUE(linked) << linked.error().message();
  sent = d.relay.log().back();
  EXPECT_EQ(sent.body, R"({"blob":[1],"kit_wrap":[],"certificate":[],"founding":{"generation":)" +
                           numbers(id_of(50)) + R"(,"key_source":"derived"}})");
  EXPECT_EQ(header(sent, "tovel-root-predecessor"), encode_hex(id_of(1)));
  EXPECT_EQ(header(sent, "tovel-vault-write")->size(), 64u);
  auto first = get_root_record(d.client(), id_of(1), d.pacing);
  ASSERT_TRUE(first && *first);
  // Publishing root 2 also changed root 1's record, which now points forward to it. That is why
  // the next publish with the same link must lose.
  EXPECT_EQ((*first)->successor, id_of(2));

  // The predecessor already has another successor: a conflict that names it.
  auto late = put_root(d.client(), id_of(3), blob, kit, link, key_of(1).view(), d.pacing);
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_TRUE(std::holds_alternative<PutRootOutcome>(*late));
  EXPECT_EQ(std::get<PutRootOutcome>(*late), PutRootOutcome(PredecessorConflict{id_of(2)}));
}

TEST(PutRoot, TheFencesRefuseAsValues) {
  SignedIn d;
  const std::vector<std::uint8_t> blob{1};
  // The arguments stay the same throughout. What changes between calls is the account's row and
  // what the client declares.
  auto publish = [&] { return put_root(d.client(), id_of(1), blob, {}, std::nullopt, key_of(1).view(), d.pacing); };
  // The account is at epoch 2 and the client declares 0, with no change under way: a conflict that
  // reports epoch 2 and a start time of 0.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"key_epoch", 2}});
  auto stale = publish();
  ASSERT_TRUE(stale);
  EXPECT_EQ(std::get<WrapRefusal>(*stale), (WrapRefusal{WrapRefusal::Kind::KeyEpochConflict, 2, 0}));
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"epoch_began_at", 11}});
  // The declared epoch is still wrong, but a change under way takes precedence, and the refusal
  // now carries its start, 11.
  auto changing = publish();
  ASSERT_TRUE(changing);
  EXPECT_EQ(std::get<WrapRefusal>(*changing), (WrapRefusal{WrapRefusal::Kind::KeyEpochChanging, 2, 11}));
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"epoch_began_at", nullptr}, {"kit_generation", 4}});
  // Declaring epoch 2 gets past the epoch fence, so the kit generation, 0 against 4, is what
  // refuses now. Unlike the epoch refusals, this one is an error.
  d.client().declared_key_epoch = 2;
  auto kit = publish();
  ASSERT_FALSE(kit);
  EXPECT_TRUE(kit.error().is(AppError::Variant::KitGenerationStale));
  d.client().declared_kit_generation = 4;
  // With both declarations matching the row, the same publish is stored.
  auto stored = publish();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(std::get<PutRootOutcome>(*stored), PutRootOutcome(RootStored{}));
}

TEST(PutRoot, ConflictBodies) {
  struct Case {
    std::string body;
    std::optional<PutRootOutcome> outcome;
    std::string error;
  };
  // An empty body can't be read, but an empty object can: it is a predecessor conflict that names
  // no successor. "reset_window" is known to a transition yet not accepted for a publish, and
  // bound_root picks the other kind of conflict.
  const std::vector<Case> cases = {
      {"", std::nullopt, kUnreadable},
      {"{not json", std::nullopt, kUnreadable},
      {"{}", PutRootOutcome(PredecessorConflict{}), ""},
      {R"({"kind":"certificate_required"})", std::nullopt,
       "sync error: the relay turned down this change to the vault's synced copy, so nothing was changed (code: "
       "certificate_required)"},
      {R"({"kind":"reset_window"})", std::nullopt, kUnreadable},
      {R"({"bound_root":)" + numbers(id_of(8)) + "}", PutRootOutcome(BoundRootConflict{id_of(8)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    SignedIn d;
    d.relay.add_fault(answer("/roots/*", 409, c.body, "PUT"));
    auto out = put_root(d.client(), id_of(1), std::vector<std::uint8_t>{1}, {}, std::nullopt, key_of(1).view(), d.pacing);
    if (c.outcome) {
      ASSERT_TRUE(out) << out.error().message();
      // Conflicts are values of PutRootOutcome, the same type that reports a stored root, so a
      // caller must look at the alternative and not just at success.
      EXPECT_EQ(std::get<PutRootOutcome>(*out), *c.outcome);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message().rfind(c.error, 0), 0u) << out.error().message();
      // Only the body with a certificate kind becomes LineageRefused; the unreadable ones must not
      // be passed off as a refusal by the relay.
      EXPECT_EQ(out.error().is(AppError::Variant::LineageRefused), c.body.find("certificate") != std::string::npos);
    }
    EXPECT_EQ(d.relay.log().size(), 1u);
  }
}

TEST(BindRoot, BindingsAndTheirConflicts) {
  SignedIn d;
  // The two capabilities are the same in all calls, so the outcomes below depend on the vault and
  // root numbers alone.
  auto bind = [&](std::uint8_t vault, std::uint8_t root) {
    return bind_root(d.client(), id_of(vault), id_of(root), key_of(70).view(), key_of(1).view(), d.pacing);
  };
  auto bound = bind(100, 1);
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bind_root_outcome_debug(std::get<BindRootOutcome>(*bound)), "Bound");
  const auto sent = d.relay.log().back();
  EXPECT_EQ(sent.target, "/vaults/" + encode_hex(id_of(100)) + "/root");
  EXPECT_EQ(sent.body, R"({"root":)" + numbers(id_of(1)) + R"(,"key_source":"derived"})");
  // The root is named twice, as hex in this header and as numbers in the body.
  EXPECT_EQ(header(sent, "tovel-vault-root"), encode_hex(id_of(1)));
  EXPECT_FALSE(header(sent, "tovel-kit-generation"));
  // Vault 100 already belongs to root 1, so the answer names that root. The next call is the
  // reverse: root 1 already has a current vault, and the answer names vault 100.
  auto elsewhere = bind(100, 2);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(std::get<BindRootOutcome>(*elsewhere), BindRootOutcome(AlreadyBound{id_of(1)}));
  auto has_current = bind(101, 1);
  ASSERT_TRUE(has_current);
  EXPECT_EQ(std::get<BindRootOutcome>(*has_current), BindRootOutcome(RootHasCurrent{id_of(100)}));
  EXPECT_EQ(bind_root_outcome_debug(std::get<BindRootOutcome>(*has_current)),
            "RootHasCurrent(" + encode_hex(id_of(100)) + ")");

  // A conflict that names nothing is read as RootHasCurrent with no vault, so the vault's id can't
  // be taken for granted.
  d.relay.add_fault(answer("/vaults/*", 409, "{}", "PUT"));
  auto empty = bind(102, 3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<BindRootOutcome>(*empty), BindRootOutcome(RootHasCurrent{}));
  // A binding declares no kit generation, as checked above, so a refusal over one is no answer to
  // this request and is reported as unreadable.
  d.relay.add_fault(answer("/vaults/*", 409, R"({"kind":"generation","current_kit_generation":1})", "PUT"));
  auto kit = bind(102, 3);
  ASSERT_FALSE(kit);
  EXPECT_EQ(kit.error().message().rfind(kUnreadable, 0), 0u);
}

TEST(RootWrites, LimitsAndABusyRelay) {
  SignedIn d;
  testing::LogCapture logs;
  // A limit of 0 makes the very first publish go over it, so no roots have to be stored
  // beforehand.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"root_limit", 0}});
  auto over = put_root(d.client(), id_of(1), std::vector<std::uint8_t>{1}, {}, std::nullopt, key_of(1).view(), d.pacing);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(AppError::Variant::RootLimitReached));
  const auto record = logs.matching("the relay refused a synced copy over the account's limit");
  ASSERT_EQ(record.size(), 1u);
  EXPECT_NE(record[0].find("status=507"), std::string::npos);
  // The same status means another limit here: 507 is RootLimitReached for a root's publish and
  // VaultLimitReached for a vault's binding.
  d.relay.add_fault(answer("/vaults/*", 507, "", "PUT"));
  auto bind_over = bind_root(d.client(), id_of(9), id_of(1), key_of(2).view(), key_of(1).view(), d.pacing);
  ASSERT_FALSE(bind_over);
  EXPECT_TRUE(bind_over.error().is(AppError::Variant::VaultLimitReached));

  // A null removes the limit again. Otherwise the publish below would end in a 507 once the busy
  // answer was past.
  d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"root_limit", nullptr}});
  d.relay.add_fault({{"path", "/roots/*"}, {"status", 503}, {"headers", {{"retry-after", "2"}}}});
  d.relay.add_fault({{"path", "/vaults/*"}, {"status", 503}, {"headers", {{"retry-after", "2"}}}});
  ASSERT_TRUE(put_root(d.client(), id_of(1), std::vector<std::uint8_t>{1}, {}, std::nullopt, key_of(1).view(), d.pacing));
  ASSERT_TRUE(bind_root(d.client(), id_of(9), id_of(1), key_of(2).view(), key_of(1).view(), d.pacing));
  // One pause per call, as both the publish and the binding try again after a 503 with
  // retry-after.
  ASSERT_EQ(d.pauses.size(), 2u);
  for (const auto pause : d.pauses) {
    // The two seconds asked for are the floor, and less than 250 ms may be added on top.
    EXPECT_GE(pause, std::chrono::milliseconds(2000));
    EXPECT_LT(pause, std::chrono::milliseconds(2250));
  }
  const std::size_t sent = d.relay.log().size();
  // A 500 is not treated as a busy relay: the publish fails after a single request.
  d.relay.add_fault(answer("/roots/*", 500, "", "PUT"));
  ASSERT_FALSE(put_root(d.client(), id_of(1), std::vector<std::uint8_t>{1}, {}, std::nullopt, key_of(1).view(), d.pacing));
  EXPECT_EQ(d.relay.log().size(), sent + 1);
}

}  // namespace
}  // namespace tovel::sync
