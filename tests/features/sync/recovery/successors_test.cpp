// Following a replaced vault's successors on the loopback relay and checking what they claim: the
// vault and root walks with their rings and missing records, the session retry of their reads, the
// root a rejoin reads, the rollback and lineage verdicts, and the refusals that mark a vault.
#include "features/sync/recovery/successors.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/seal.hpp"
#include "features/sync/keys/fence.hpp"
#include "features/sync/keys/wrapped.hpp"
#include "features/sync/state/transition.hpp"
#include "../keys/keys_support.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;
using sync_protocol::LineageSubject;
using sync_protocol::LineageSubjectKind;

constexpr std::string_view kLocal = "local-vault-1";
// The walk over vaults and the walk over roots both expect this one message and the warning below,
// so a change to either text affects both.
const std::string kRing = "sync error: the relay's record of where this vault moved goes round in a circle. Nothing was rejoined";
const std::string kRingWarning = "this vault's successor pointers form a ring; nothing was adopted";

// Adds relay-side state to a fresh device. The helpers that return void use ASSERT, which leaves
// only the helper and not the calling test, so a failed setup step is recorded while the test body
// carries on.
struct Device : KeysDevice {
  RelayReads reads() { return RelayReads{shared, *store, system_clock(), pacing}; }
  // A relay vault row for `vault`, bound to a root of its own.
  void relay_vault(std::uint8_t vault) {
    // The root id is the vault id plus 0x80, so vault 2 gets root 0x82 and vault 64 gets root
    // 0xC0. Vault ids must stay below 0x80, or the cast wraps and the roots run into the vault
    // range.
    ASSERT_TRUE(bind_root(client(), id_of(vault), id_of(static_cast<std::uint8_t>(vault + 0x80)), key_of(2).view(),
                          account_write, pacing));
  }
  // Writes the pointer straight into the relay's row, so `by` need not exist there; that is how a
  // successor the list lacks is arranged. Call it after relay_vault has made the row for `vault`.
  // Without a certificate that column is left out of the update.
  void supersede(std::uint8_t vault, std::uint8_t by, std::optional<Bytes> certificate = std::nullopt) {
    json::Value set{{"superseded_by", hex(id_of(by))}};
    if (certificate) set["superseded_by_certificate"] = hex(*certificate);
    relay.update_rows("vaults", {{"vault", hex(id_of(vault))}}, set);
  }
  // A root record on the relay, its key wrapped under this account's key.
  void relay_root(const RootId& root, const Key32& root_key) {
    const Bytes wrapped = *rewrap_root(wrapping, root, root_key, random);
    // The record starts live and names no generation. Callers add "retired", "successor" or
    // "generation" afterwards through set_root, and a rejoin read of a record left as it is here
    // is expected to fail.
    ASSERT_TRUE(put_root_without_predecessor(client(), root, wrapped, {}, account_write, pacing));
  }
  void set_root(const RootId& root, const json::Value& set) { relay.update_rows("roots", {{"root", hex(root)}}, set); }
  // Seals a lineage certificate as the holder of `root_key` would. The sealing key is derived from
  // that root key, so a reader who derives it from a different root key can't open the result.
  Bytes marker(const Key32& root_key, LineageSubject subject, const RootId& head, LineageChain chain) {
    sync_protocol::Nonce nonce{};
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(random.fill(nonce));
    const Key32 lineage = sync_protocol::derive_lineage_key(root_key);
    return sync_protocol::seal_lineage_marker(lineage, nonce, {subject, head, std::move(chain)});
  }
};

// Builds a line of vaults 1, 2, 3 and so on, starts the walk at vault 1, and checks where it ends.
// A successor that isn't on the list counts as no successor, not as an error.
TEST(ResolveVaultSuccessor, ChainsRingsAndMissingEntries) {
  struct Case {
    std::string name;
    std::uint8_t length;       // vaults 1..length superseded one by the next
    bool last_listed = true;   // whether the last one named is on the relay's list
    bool self_ring = false;    // vault 1 names itself
    std::optional<std::uint8_t> reached;  // none: no successor
    // When set, the walk must fail and log this hop count; `reached` is then not looked at. With
    // both empty the walk must succeed and find nothing.
    std::optional<std::size_t> ring_hops;
  };
  // The last two rows pin the walk's limit. 63 links from vault 1 end at vault 64 and are
  // accepted. 64 links would end at vault 65, and that is reported as a ring at hops=65 although
  // no vault repeats. A vault naming itself is caught at hops=1.
  const std::vector<Case> cases{
      {"not superseded", 0, true, false, std::nullopt, std::nullopt},
      {"one step", 1, true, false, 2, std::nullopt},
      {"a successor the list lacks", 1, false, false, std::nullopt, std::nullopt},
      {"a vault naming itself", 0, true, true, std::nullopt, 1},
      {"63 successors", 63, true, false, 64, std::nullopt},
      {"64 successors", 64, true, false, std::nullopt, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    testing::LogCapture logs;
    // One link needs two vaults listed, so length 1 gives 2, or 1 when the last one named is to be
    // missing. Length 0 gives 1, the starting vault alone.
    const std::uint8_t listed = c.last_listed ? c.length + 1 : c.length;
    for (std::uint8_t v = 1; v <= std::max<std::uint8_t>(listed, 1); ++v) d.relay_vault(v);
    const Bytes certificate{7, 7};
    for (std::uint8_t v = 1; v <= c.length; ++v) {
      // The last link alone carries a certificate, so finding it in the result shows that it came
      // from the final hop and not from an earlier one.
      d.supersede(v, v + 1, v == c.length ? std::optional<Bytes>(certificate) : std::nullopt);
    }
    // Runs after the rows exist. The self-ring row has length 0, so the loop above wrote no
    // pointer that this could overwrite.
    if (c.self_ring) d.supersede(1, 1);
    auto out = resolve_vault_successor(d.reads(), id_of(1));
    if (c.ring_hops) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), kRing);
      const auto warnings = logs.matching(kRingWarning);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("hops=" + std::to_string(*c.ring_hops)), std::string::npos) << warnings[0];
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    if (!c.reached) {
      EXPECT_FALSE(out->has_value());
      continue;
    }
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->entry.vault, id_of(*c.reached));
    EXPECT_EQ((*out)->entry.root, id_of(static_cast<std::uint8_t>(*c.reached + 0x80)));
    EXPECT_EQ((*out)->certificate, certificate);
    // The certificate must speak for the vault whose pointer was followed last, not for the start
    // of the walk: after 63 links that is vault 63, with vault 64 reached.
    EXPECT_EQ((*out)->expected, (LineageSubject{LineageSubjectKind::Vault, id_of(*c.reached - 1)}));
  }
}

// A 401 on the list leads to one session refresh and one more try. A second 401 is handed back to
// the caller instead of starting another refresh.
TEST(ResolveVaultSuccessor, ReadsTakeOneSessionRetry) {
  struct Case {
    std::string name;
    int unauthorized;  // 401s queued for the list
    bool succeeds;
  };
  for (const auto& c : std::vector<Case>{{"one 401", 1, true}, {"two 401s", 2, false}}) {
    SCOPED_TRACE(c.name);
    Device d;
    d.relay_vault(1);
    d.relay_vault(2);
    d.supersede(1, 2);
    for (int i = 0; i < c.unauthorized; ++i) d.relay.add_fault(answer("/vaults", 401, "", "GET"));
    auto out = resolve_vault_successor(d.reads(), id_of(1));
    EXPECT_EQ(d.requests_to("/auth/refresh"), 1u);
    // The count is two in both rows: the refused request and its single retry. What differs is
    // whether the retry meets a second queued 401.
    EXPECT_EQ(d.requests_to("/vaults"), 2u);
    if (c.succeeds) {
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_TRUE(out->has_value());
      EXPECT_EQ((*out)->entry.vault, id_of(2));
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(error_is_session_unauthorized(out.error())) << out.error().message();
    }
  }
}

// Sorts a root's record into found, waiting, gone or ring. A retired root is waiting until its
// successor is both on the relay and names a generation, so a half-finished replacement is neither
// followed nor taken for a loss.
TEST(ResolveRootSuccessor, FoundWaitingGoneAndRings) {
  const Key32 key = key_of(0x44);
  const RootId a = id_of(0x10), b = id_of(0x20);
  const VaultId generation = id_of(0x30);
  const Bytes certificate{9, 1};
  struct Case {
    std::string name;
    std::function<void(Device&)> arrange;
    std::string outcome;  // "found-start", "found-b", "waiting", "gone", "ring"
  };
  // The lambdas capture the ids and keys above by reference, so those constants have to outlive
  // this table.
  const std::vector<Case> cases{
      {"no record", [](Device&) {}, "gone"},
      {"a live root", [&](Device& d) { d.relay_root(a, key); }, "found-start"},
      {"retired without a successor",
       [&](Device& d) {
         d.relay_root(a, key);
         d.set_root(a, {{"retired", 1}});
       },
       "waiting"},
      {"a successor not published yet",
       [&](Device& d) {
         d.relay_root(a, key);
         d.set_root(a, {{"retired", 1}, {"successor", hex(b)}});
       },
       "waiting"},
      {"a successor naming no generation yet",
       [&](Device& d) {
         d.relay_root(a, key);
         d.relay_root(b, key);
         d.set_root(a, {{"retired", 1}, {"successor", hex(b)}});
       },
       "waiting"},
      {"a published successor",
       [&](Device& d) {
         d.relay_root(a, key);
         d.relay_root(b, key);
         d.set_root(a, {{"retired", 1}, {"successor", hex(b)}, {"successor_certificate", hex(certificate)}});
         // This generation is what turns the row before it, which ends in waiting, into a found
         // successor.
         d.set_root(b, {{"generation", hex(generation)}});
       },
       "found-b"},
      {"a root naming itself",
       [&](Device& d) {
         d.relay_root(a, key);
         d.set_root(a, {{"retired", 1}, {"successor", hex(a)}});
       },
       "ring"},
      {"two roots naming each other",
       [&](Device& d) {
         d.relay_root(a, key);
         d.relay_root(b, key);
         d.set_root(a, {{"retired", 1}, {"successor", hex(b)}});
         // Neither root names a generation here, yet the expected outcome is a ring and not
         // waiting: b is retired as well, so its own pointer is followed back to a.
         d.set_root(b, {{"retired", 1}, {"successor", hex(a)}});
       },
       "ring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    c.arrange(d);
    // Capture starts after the arranging, so the warning count below covers the walk alone.
    testing::LogCapture logs;
    auto out = resolve_root_successor(d.reads(), a);
    if (c.outcome == "ring") {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), kRing);
      EXPECT_EQ(logs.count(kRingWarning), 1u);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    if (c.outcome == "gone") {
      EXPECT_TRUE(std::holds_alternative<RootGone>(*out));
    }
    if (c.outcome == "waiting") {
      EXPECT_TRUE(std::holds_alternative<RootWaiting>(*out));
    }
    if (c.outcome.starts_with("found")) {
      ASSERT_TRUE(std::holds_alternative<RootFound>(*out));
      const auto& found = std::get<RootFound>(*out);
      if (c.outcome == "found-start") {
        EXPECT_EQ(found.record.root, a);
        // No pointer was followed to reach the starting root, so there is no certificate to carry.
        EXPECT_FALSE(found.certificate.has_value());
      } else {
        EXPECT_EQ(found.record.root, b);
        EXPECT_EQ(found.record.generation, generation);
        ASSERT_TRUE(found.certificate.has_value());
        EXPECT_EQ(*found.certificate, certificate);
        // The subject is the retired root that named b, which is what the certificate has to be
        // checked against.
        EXPECT_EQ(found.expected, (LineageSubject{LineageSubjectKind::Root, a}));
      }
    }
  }
}

// The record must still name the generation the caller expects before its key is of use. A missing
// generation is treated like a different one: both mean the copy changed during the read, and the
// user is told to try again.
TEST(ReadRejoinRoot, OpensOnlyTheRecordStillNamingTheGeneration) {
  const Key32 key = key_of(0x44);
  const RootId root = id_of(0x10);
  const VaultId generation = id_of(0x30);
  struct Case {
    std::string name;
    std::function<void(Device&)> arrange;
    std::string error;  // empty: the key opens
  };
  const std::vector<Case> cases{
      {"no record", [](Device&) {}, "sync error: the relay pointed to a synced copy it doesn't have. Nothing was changed"},
      {"another generation",
       [&](Device& d) {
         d.relay_root(root, key);
         d.set_root(root, {{"generation", hex(id_of(0x31))}});
       },
       "sync error: this vault's synced copy changed while it was being read. Try again"},
      {"no generation", [&](Device& d) { d.relay_root(root, key); },
       "sync error: this vault's synced copy changed while it was being read. Try again"},
      {"wrapped under another account's key",
       [&](Device& d) {
         d.relay_root(root, key);
         // The same root key wrapped under a different account key. The generation set with it is
         // the expected one, so the read gets past that check and fails at the unwrapping, with
         // the wrong-password error.
         const Bytes foreign = *rewrap_root(key_of(0x99), root, key, d.random);
         d.set_root(root, {{"generation", hex(generation)}, {"blob", hex(foreign)}});
       },
       "sync error: wrong password"},
      {"the expected generation",
       [&](Device& d) {
         d.relay_root(root, key);
         // The epoch is set so that the 4 checked below can only have come from the relay's
         // record.
         d.set_root(root, {{"generation", hex(generation)}, {"epoch", 4}});
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    c.arrange(d);
    auto out = read_rejoin_root(d.reads(), d.wrapping, generation, root);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->record.epoch, 4u);
    EXPECT_TRUE(out->root_key == key);
  }
}

// The vault's own root row: root A at epoch 5, generation G.
struct Rollback : Device {
  Key32 relay_key = key_of(0x55);
  RootId own = id_of(0x10);
  RootId other = id_of(0x20);
  VaultId generation = id_of(0x30);
  VaultRootRow row{std::string(kLocal), own, Bytes(74, 1), generation, KeySource::Derived, 5, {}, std::nullopt};
  void refuse(const RefusedArtifact& artifact) {
    ASSERT_TRUE(refuse_lineage(*store, kLocal, own, artifact, std::nullopt));
  }
  // Goes round the encoder by inserting the bytes directly, so a test can store an artifact that
  // refuse_lineage would not write. The statement is declared after the connection and is
  // therefore destroyed before it.
  void store_raw_artifact(const Blob& bytes) {
    auto conn = store->lock();
    ASSERT_TRUE(conn);
    auto stmt = (*conn)->prepare("INSERT INTO refused_lineage (email, root, artifact) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, std::string_view(email)) && stmt->bind_blob(2, own) && stmt->bind_blob(3, bytes));
    ASSERT_TRUE(stmt->run());
  }
};

// Epochs are compared only when the claim names the local root. For another root the claim here
// has epoch 0 against the row's 5, and it is still not called backwards: a certificate or an
// earlier refusal decides instead.
TEST(RefuseRollback, VerdictsOnTheSameRootAndAnother) {
  // The order must match the alternatives of the variant refuse_rollback returns, because the
  // check below casts its index to this enum. Reordering either one alone makes the rows compare
  // against the wrong verdict.
  enum Verdict { Accept, Proven, Refused, Uncertified, Rejected };
  struct Case {
    std::string name;
    bool has_row = true;
    bool other_root = false;
    std::uint64_t epoch = 5;
    std::uint8_t generation = 0x30;
    std::function<std::optional<Bytes>(Rollback&)> certificate;  // for the other root
    std::function<void(Rollback&)> arrange;
    Verdict verdict;
    std::string error;
  };
  // Wraps a chain in a certificate that is otherwise correct, so those rows differ in the chain
  // alone. It takes a plain function pointer, so the lambdas passed in can't capture and must read
  // their ids from the Rollback argument.
  const auto chain_cert = [](LineageChain (*chain)(Rollback&)) {
    return [chain](Rollback& r) -> std::optional<Bytes> {
      return r.marker(r.relay_key, {LineageSubjectKind::Vault, r.generation}, r.other, chain(r));
    };
  };
  const auto none = [](Rollback&) -> std::optional<Bytes> { return std::nullopt; };
  const auto nothing = [](Rollback&) {};
  const std::string contradiction =
      "sync error: what the relay says about this vault's synced copy contradicts what only your account could have "
      "written. Nothing was changed";
  const std::string backwards =
      "sync error: the relay's copy of this vault is older than this device's, so Tovel stopped rather than move this "
      "vault backwards";
  // A refused generation matches on epoch and generation together: with {6, 0x31} refused, a claim
  // of epoch 6 and generation 0x31 is refused, but with {7, 0x31} stored the same claim is
  // accepted. A chain proves descent only if the local root comes before its last entry, so {own,
  // other} is proven and {0x60, own} is not. A refused root stays refused even when its chain
  // would prove it.
  const std::vector<Case> cases{
      {"no local row", false, false, 5, 0x30, none, nothing, Uncertified, ""},
      {"same epoch, same generation", true, false, 5, 0x30, none, nothing, Accept, ""},
      {"a newer epoch", true, false, 6, 0x31, none, nothing, Accept, ""},
      {"same epoch, another generation", true, false, 5, 0x31, none, nothing, Rejected, contradiction},
      {"a smaller epoch", true, false, 4, 0x31, none, nothing, Rejected, backwards},
      {"a refused generation", true, false, 6, 0x31, none,
       [](Rollback& r) { r.refuse(RefusedArtifact{RefusedGeneration{6, id_of(0x31)}}); }, Refused, ""},
      {"a refused generation at another epoch", true, false, 6, 0x31, none,
       [](Rollback& r) { r.refuse(RefusedArtifact{RefusedGeneration{7, id_of(0x31)}}); }, Accept, ""},
      {"another root without a certificate", true, true, 0, 0x31, none, nothing, Uncertified, ""},
      {"another root proven by its chain", true, true, 0, 0x31,
       chain_cert([](Rollback& r) { return LineageChain{r.own, r.other}; }), nothing, Proven, ""},
      {"a chain naming the local root only last", true, true, 0, 0x31,
       chain_cert([](Rollback& r) { return LineageChain{id_of(0x60), r.own}; }), nothing, Uncertified, ""},
      {"a chain without the local root", true, true, 0, 0x31,
       chain_cert([](Rollback& r) { return LineageChain{id_of(0x60), r.other}; }), nothing, Uncertified, ""},
      {"a certificate for another subject", true, true, 0, 0x31,
       [](Rollback& r) -> std::optional<Bytes> {
         // The chain and key are right, but the certificate speaks for generation 0x61 while the
         // check expects the row's 0x30.
         return r.marker(r.relay_key, {LineageSubjectKind::Vault, id_of(0x61)}, r.other, {r.own, r.other});
       },
       nothing, Uncertified, ""},
      {"a certificate under another root's key", true, true, 0, 0x31,
       [](Rollback& r) -> std::optional<Bytes> {
         // Sealed from key 0x66, while the check is given `relay_key`, made from 0x55. The outcome
         // is uncertified, the same as having no certificate, and not an error.
         return r.marker(key_of(0x66), {LineageSubjectKind::Vault, r.generation}, r.other, {r.own, r.other});
       },
       nothing, Uncertified, ""},
      {"a refused root, even certified", true, true, 0, 0x31,
       chain_cert([](Rollback& r) { return LineageChain{r.own, r.other}; }),
       [](Rollback& r) { r.refuse(RefusedArtifact{RefusedRoot{r.other}}); }, Refused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rollback r;
    c.arrange(r);
    const std::optional<Bytes> certificate = c.certificate(r);
    std::optional<Certified> certified;
    // The expected subject is fixed to the local generation whatever the certificate says of
    // itself; that is what exposes one made for another subject.
    if (certificate) certified = Certified{*certificate, {LineageSubjectKind::Vault, r.generation}};
    const RelayClaim claim{c.other_root ? r.other : r.own, c.epoch, id_of(c.generation)};
    auto out = refuse_rollback(*r.store, c.has_row ? std::optional(r.row) : std::nullopt, claim, r.relay_key, certified);
    ASSERT_TRUE(out) << out.error().message();
    // A refusal or rejection is a verdict inside a successful result. The outer error, asserted
    // against above, is kept for a check that could not be carried out.
    EXPECT_EQ(static_cast<Verdict>(out->index()), c.verdict);
    if (c.verdict == Proven) {
      EXPECT_EQ(std::get<LineageProven>(*out).chain, (LineageChain{r.own, r.other}));
    }
    if (c.verdict == Rejected) {
      EXPECT_EQ(std::get<RollbackRejected>(*out).error.message(), c.error);
    }
  }
}

// One unreadable record stops the check altogether, since it might be the refusal that applies.
// Without it the first claim would be accepted as a newer epoch and the second would be
// uncertified.
TEST(RefuseRollback, AStoredArtifactThatDoesNotDecodeFailsEveryCheck) {
  Rollback r;
  // A readable refusal that matches neither claim, so the failure below comes from the raw record
  // alone.
  r.refuse(RefusedArtifact{RefusedGeneration{9, id_of(0x40)}});
  // The first byte is read as the tag, hence "unknown tag 7" in the error. The record is stored
  // under `own`, yet the claim naming the other root fails too.
  r.store_raw_artifact(Blob{7, 1, 2});
  for (const auto& claim : {RelayClaim{r.own, 6, id_of(0x31)}, RelayClaim{r.other, 0, id_of(0x31)}}) {
    auto out = refuse_rollback(*r.store, r.row, claim, r.relay_key, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "io error: a stored refused lineage does not decode: unknown tag 7");
  }
}

// These functions return the error to show and, as a side effect, may set the vault's rejoin
// outcome. A target that vanished after the user confirmed it leaves the outcome alone, because
// trying again can settle it; the other refusals need the user to act.
TEST(RejoinRefusals, MarkNeedsActionOnlyWhereTheUserMustAct) {
  struct Case {
    std::string name;
    std::function<AppError(SyncState&)> refuse;
    std::string message;
    bool marks;
  };
  const VaultId expected = id_of(0x30);
  const std::string gone =
      "sync error: the relay no longer has this vault's synced copy, so there's nothing to rejoin. Your notes on this "
      "device haven't changed";
  const std::string moved =
      "sync error: the synced copy changed while you were confirming, so nothing was joined — try again to see the "
      "latest";
  const std::vector<Case> cases{
      {"a lost lineage", [](SyncState& s) { return refuse_lost_lineage(s, kLocal); },
       "sync error: the relay offered a copy this device already tried to set up and was turned down for, so Tovel "
       "didn't join it. Your notes on this device haven't changed",
       true},
      {"an uncertified identity", [](SyncState& s) { return refuse_uncertified_identity(s, kLocal); },
       AppError::lineage_uncertified().message(), true},
      {"no record", [](SyncState& s) { return mark_needs_action(s, kLocal, no_rejoin_record_error()); },
       "sync error: this device has no record of this vault's synced copy, so there's nothing to rejoin. Your notes on "
       "this device haven't changed",
       true},
      {"a vanished target", [](SyncState& s) { return missing_rejoin_target(std::nullopt, s, kLocal); }, gone, true},
      {"a confirmed target that moved",
       [&](SyncState& s) { return missing_rejoin_target(expected, s, kLocal); }, moved, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState state;
    // Starting from Waiting gives the row that must not mark anything a definite value to keep, so
    // an unwanted change shows up.
    ASSERT_TRUE(state.mark_vault(kLocal, RejoinOutcome::Waiting));
    const AppError error = c.refuse(state);
    EXPECT_EQ(error.message(), c.message);
    const auto entry = state.read_vault(kLocal).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->rejoin_outcome, c.marks ? RejoinOutcome::NeedsAction : RejoinOutcome::Waiting);
  }
}

}  // namespace
}  // namespace tovel::sync
