// Setting up and replacing the recovery kit against the loopback relay, one device or two racing
// through the relay's hold rule, and the cover sweep that ends both.
#include "features/sync/kit_rotation/kit_jobs.hpp"

#include <gtest/gtest.h>

#include "components/sync_protocol/kdf.hpp"
#include "support/log_capture.hpp"
#include "support/secret_scan.hpp"
#include "kit_devices.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Edits the account file through a connection of its own, next to the device's open store. The
// create job takes an account without an email to mean that nobody is signed in.
void clear_account_email(KeysDevice& d) {
  auto conn = sqlite::Connection::open(d.data_root / std::string(kAccountDbFile), sqlite::kOpenReadWrite);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec("UPDATE account SET email = NULL WHERE id = 0"));
}

// The kit blob the relay holds for this device's account, as bytes that can be compared with a
// local wrapped seed. An account without a blob and an account that is not found both give an
// empty vector.
std::vector<std::uint8_t> relay_kit_blob(KeysDevice& d) {
  for (auto& row : d.relay.rows("accounts")) {
    if (row["id"].get<std::int64_t>() == d.account.id) {
      if (row["kit_blob"].is_null()) return {};
      const std::string text = row["kit_blob"].get<std::string>();
      std::vector<std::uint8_t> out;
      // Two hex digits make one byte: "0aff" becomes 10 and 255.
      for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(text.substr(i, 2), nullptr, 16));
      return out;
    }
  }
  return {};
}

TEST(CreateRecoveryKit, MintsInstallsPublishesAndSweeps) {
  KitDevice d({"a"});
  const Key32 root_key = key_of(0x41);
  // A root that the vault already holds before there is any kit, which gives the sweep at the end
  // of the job something to cover.
  d.local_root("a", 0x10, root_key);
  ASSERT_TRUE(create_recovery_kit(d.job()));

  auto row = *d.kit();
  EXPECT_EQ(row.kit_generation, 0u);
  EXPECT_EQ(row.kit_rotation, 0u);
  // A new kit stays pending until it is acknowledged, even when its seed has already reached the
  // relay. The two flags are independent.
  EXPECT_TRUE(row.kit_pending);
  EXPECT_TRUE(row.seed_published);
  EXPECT_EQ(relay_kit_blob(d), row.wrapped_seed);
  // The sweep ran: the vault's root is under the new kit.
  auto held = *vault_root(*d.store, "a").value();
  EXPECT_EQ(held.kit_rotation, 0u);
  // The row's rotation alone could be right over a wrong wrap. This opens the wrap with the key
  // derived from the device's seed and compares the root key inside.
  EXPECT_TRUE(kit_wrap_holds(sync_protocol::derive_recovery_kit_key(d.seed()), 0x10, held.kit_wrap, root_key));
}

TEST(CreateRecoveryKit, AKitOnTheRelayIsAdoptedPendingWithoutAPut) {
  KitDevice d;
  const Key32 relay_seed = key_of(0x70);
  d.set_relay_kit(d.wrapped_seed(relay_seed, 3), 3);
  // Starts the count after the arrangement, so only requests made by the job are seen.
  d.mark();
  ASSERT_TRUE(create_recovery_kit(d.job()));
  EXPECT_EQ(d.kit_seed_puts(), 0u);
  auto row = *d.kit();
  // The relay's generation 3 is taken over. A kit minted here would have started at 0.
  EXPECT_EQ(row.kit_generation, 3u);
  // An adopted kit is pending just like a minted one, so it too has to be acknowledged before it
  // can be replaced.
  EXPECT_TRUE(row.kit_pending);
  EXPECT_TRUE(d.seed() == relay_seed);
}

TEST(CreateRecoveryKit, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(KitDevice&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a kit already held", [](KitDevice& d) { d.install_kit(d.kit_row(key_of(0x60), 0, true)); },
       "sync error: this account already has a recovery kit. Replace it instead"},
      {"no account signed in", [](KitDevice& d) { clear_account_email(d); }, "sync error: no account is signed in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitDevice d;
    c.arrange(d);
    // Taken after the arrangement, which itself writes to the files. Comparing the files as a
    // whole also catches a write to a table that no check here names.
    const auto before = d.data_files();
    d.mark();
    auto created = create_recovery_kit(d.job());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.error);
    EXPECT_EQ(d.data_files(), before);
    EXPECT_EQ(d.kit_seed_puts(), 0u);
  }
}

TEST(CreateRecoveryKit, TwoDevicesAtOnceEndWithTheFirstOnesKit) {
  KitDevice a;
  PeerDevice b(a);
  // B has reconciled (no record yet) and its PUT waits at the relay while A sets up its kit.
  auto created = while_held(
      a.relay, "PUT", "/account/kit-seed", [&] { return create_recovery_kit(b.job()); },
      [&] { ASSERT_TRUE(create_recovery_kit(a.job())); });
  // Losing the race is not an error: B's request reaches the relay after A's kit is in place, and
  // B's job ends with success on that kit.
  ASSERT_TRUE(created) << created.error().message();
  auto row = *b.kit();
  EXPECT_TRUE(row.kit_pending);
  EXPECT_TRUE(row.seed_published);
  // B stores the relay's blob byte for byte. The words can match below only because both devices
  // open it with the same wrapping key.
  EXPECT_EQ(row.wrapped_seed, a.kit()->wrapped_seed);
  EXPECT_TRUE(same_words(a.seed(), b.seed()));
  EXPECT_EQ(relay_kit_blob(a), a.kit()->wrapped_seed);
}

TEST(CreateRecoveryKit, AFailedPublishLeavesThePendingRowForTheNextRootWrite) {
  KitDevice d({"a"});
  d.relay.add_fault(answer("/account/kit-seed", 403, R"({"error":"forbidden"})", "PUT"));
  // The row is stored before the publish is tried, so the refused request leaves a kit on the
  // device that is pending and unpublished. The fault is spent on this request; the sweep further
  // down gets through.
  ASSERT_FALSE(create_recovery_kit(d.job()));
  auto row = *d.kit();
  EXPECT_TRUE(row.kit_pending);
  EXPECT_FALSE(row.seed_published);
  EXPECT_TRUE(relay_kit_blob(d).empty());

  d.local_root("a", 0x10, key_of(0x41));
  d.mark();
  auto covered = cover_roots_under_kit(d.wrapping, *d.store, d.sync, d.shared, *d.config, d.random, d.pacing);
  ASSERT_TRUE(covered) << covered.error().message();
  EXPECT_EQ(d.kit_seed_puts(), 1u);
  EXPECT_TRUE(d.kit()->seed_published);
  // Compared with the row read before the sweep: the retry sends the seed that was already saved
  // and does not mint another.
  EXPECT_EQ(relay_kit_blob(d), row.wrapped_seed);
  // The seed went out before the root that needs it.
  const auto log = d.relay.log();
  std::vector<std::string> order;
  for (std::size_t i = d.log_mark; i < log.size(); ++i) {
    // Keeps the target up to its second slash, so "/account/kit-seed" becomes "/account" and a
    // root's path becomes "/roots" whatever its id.
    if (log[i].method == "PUT") order.push_back(log[i].target.substr(0, log[i].target.find('/', 1)));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/account", "/roots"}));
}

// A device whose kit was set up and shown.
void set_up_kit(KitDevice& d) {
  ASSERT_TRUE(create_recovery_kit(d.job()));
  d.acknowledge();
}

TEST(RotateRecoveryKit, RaisesGenerationAndRotationByOne) {
  KitDevice d({"a"});
  // Placed before the kit is set up, so the first sweep covers it at rotation 0 and the rotation's
  // own sweep has to raise it to 1.
  d.local_root("a", 0x10, key_of(0x41));
  set_up_kit(d);
  const Key32 old_seed = d.seed();
  auto rotated = rotate_recovery_kit(d.job());
  ASSERT_TRUE(rotated) << rotated.error().message();
  // The result tells how the job ended: false when this device minted the new kit, true when it
  // took over one from another device.
  EXPECT_FALSE(*rotated);
  auto row = *d.kit();
  EXPECT_EQ(row.kit_generation, 1u);
  EXPECT_EQ(row.kit_rotation, 1u);
  EXPECT_TRUE(row.kit_pending);
  EXPECT_TRUE(row.seed_published);
  EXPECT_FALSE(d.seed() == old_seed);
  EXPECT_EQ(relay_kit_blob(d), row.wrapped_seed);
  EXPECT_EQ(vault_root(*d.store, "a").value()->kit_rotation, 1u);
}

TEST(RotateRecoveryKit, AnotherDevicesNewerKitIsAdoptedWithoutMinting) {
  KitDevice d;
  set_up_kit(d);
  const Key32 other = key_of(0x70);
  // The relay is at generation 1 while this device still holds 0. The request to rotate is met by
  // adopting that kit; minting on top of it would make the words from the other device useless at
  // once.
  d.set_relay_kit(d.wrapped_seed(other, 1), 1);
  d.mark();
  auto rotated = rotate_recovery_kit(d.job());
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_TRUE(*rotated);
  EXPECT_EQ(d.kit_seed_puts(), 0u);
  EXPECT_TRUE(d.seed() == other);
  EXPECT_TRUE(d.kit()->kit_pending);
}

TEST(RotateRecoveryKit, ARotationBetweenReconcileAndPutIsAdopted) {
  KitDevice a;
  set_up_kit(a);
  PeerDevice b(a);
  ASSERT_TRUE(create_recovery_kit(b.job()));  // adopts A's kit
  auto shown = *b.kit();
  // The adopted kit is pending, and B could not rotate it in that state. The flag is cleared by
  // hand and the row stored again.
  shown.kit_pending = false;
  ASSERT_TRUE(install_recovery_kit(*b.store, shown));

  auto rotated = while_held(
      a.relay, "PUT", "/account/kit-seed", [&] { return rotate_recovery_kit(a.job()); },
      [&] {
        // B's whole rotation runs while A's request waits, so B mints generation 1 and gets false.
        // A's request for the same step then comes too late, and A gets true.
        auto won = rotate_recovery_kit(b.job());
        ASSERT_TRUE(won);
        EXPECT_FALSE(*won);
      });
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_TRUE(*rotated);
  EXPECT_TRUE(same_words(a.seed(), b.seed()));
  // 1 and not 2: A ends on B's generation and does not add a rotation of its own on top.
  EXPECT_EQ(a.kit()->kit_generation, 1u);
  EXPECT_TRUE(a.kit()->kit_pending);
}

TEST(RotateRecoveryKit, RefusalsLeaveTheRowAsItWas) {
  struct Case {
    std::string name;
    std::function<void(KitDevice&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no kit", [](KitDevice&) {}, "sync error: this account has no recovery kit"},
      {"a pending kit", [](KitDevice& d) { ASSERT_TRUE(create_recovery_kit(d.job())); },
       "sync error: save the recovery kit you were just shown before replacing it"},
      {"a stored seed that does not open",
       [](KitDevice& d) {
         // The row looks like any acknowledged kit, but its seed is sealed under a key that is not
         // the device's, so the failure shows only when the seed is opened.
         auto row = d.kit_row(key_of(0x60), 0, true);
         row.wrapped_seed = *wrap_kit_seed(key_of(0x99), 0, key_of(0x60), d.random);
         d.install_kit(row);
       },
       "sync error: this device's recovery kit will not open under its password"},
      {"a superseded key epoch",
       [](KitDevice& d) {
         set_up_kit(d);
         d.set_relay_key_epoch(5);
       },
       AppError::key_epoch_stale().message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitDevice d;
    c.arrange(d);
    const auto before = d.kit();
    d.mark();
    auto rotated = rotate_recovery_kit(d.job());
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().message(), c.error);
    EXPECT_EQ(d.kit(), before);
    // The stale epoch is the relay's answer, so in that case a request may have gone out. The
    // other refusals are decided on the device before any request to publish a seed.
    if (c.name != "a superseded key epoch") {
      EXPECT_EQ(d.kit_seed_puts(), 0u);
    }
  }
}

TEST(RotateRecoveryKit, AFailedSweepIsLoggedAndTheRotationStands) {
  KitDevice d({"a"});
  set_up_kit(d);
  // Added after the kit was set up, so the first sweep did not see it and it has no kit wrap yet.
  d.local_root("a", 0x10, key_of(0x41));
  d.relay.add_fault(answer("/roots/*", 403, R"({"error":"forbidden"})", "PUT"));
  testing::LogCapture log;
  auto rotated = rotate_recovery_kit(d.job());
  // A failed sweep does not fail the job. The new seed is already in force on the device and the
  // relay, and an error here would suggest that the old kit still counts.
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(d.kit()->kit_generation, 1u);
  EXPECT_EQ(log.count("the recovery kit is in force but its cover sweep did not finish; the status reports the roots "
                      "still behind it and the next unlock sweeps again"),
            1u);
  // Still empty: the refused upload left the root without a recorded rotation, which is how a
  // later sweep can tell that it needs covering.
  EXPECT_FALSE(vault_root(*d.store, "a").value()->kit_rotation);
}

TEST(KitJobSessionRetry, A401IsRefreshedOnceAndTheStepRunAgain) {
  struct Case {
    std::string name;
    std::string method, path;  // the request the relay answers 401 once
    std::function<bool(KitDevice&)> job;
  };
  const std::vector<Case> cases{
      {"the rotation's PUT", "PUT", "/account/kit-seed",
       [](KitDevice& d) {
         auto rotated = rotate_recovery_kit(d.job());
         // Generation 1 after a repeated step: the refused first attempt did not count, so the
         // retry does not end at 2.
         return rotated && !*rotated && d.kit()->kit_generation == 1;
       }},
      {"the sweep's vault listing", "GET", "/vaults",
       [](KitDevice& d) {
         // The second run finds the root the first one covered before the listing failed.
         auto report = run_kit_cover_sweep(d.job());
         // The root was uploaded in the first run, before the listing failed. The second run
         // reports it as already covered and the upload count stays at 1, so repeating the step
         // does no work twice.
         return report && *report == CoverReport{.rewrapped = 0, .skipped = 0, .already_covered = 1} &&
                d.sent("PUT", 0x10) == 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KitDevice d({"a"});
    set_up_kit(d);
    // Comes after the kit, so the root is still uncovered and the sweep under test has something
    // to upload.
    d.local_root("a", 0x10, key_of(0x41));
    d.mark();
    d.relay.add_fault(answer(c.path, 401, "", c.method));
    EXPECT_TRUE(c.job(d));
    // One refresh and two requests are the whole cost: the refused one and its repeat. More of
    // either would mean that the job loops on a 401.
    EXPECT_EQ(d.requests_to_method("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(d.requests_to_method(c.method, c.path), 2u);
  }
}

TEST(RunKitCoverSweep, NoKitAnswersZeroWithoutARelayRequest) {
  KitDevice d({"a"});
  d.local_root("a", 0x10, key_of(0x41));
  // The whole log is counted here, not one path, since without a kit the sweep must not contact
  // the relay at all.
  const auto requests = d.relay.log().size();
  auto report = run_kit_cover_sweep(d.job());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, CoverReport{});
  EXPECT_EQ(d.relay.log().size(), requests);
}

TEST(RunKitCoverSweep, ARefusedRelayRecordStillCoversUnderTheDevicesKit) {
  KitDevice d({"a"});
  const Key32 own = key_of(0x60);
  const Key32 root_key = key_of(0x41);
  d.install_kit(d.kit_row(own, 2, true));
  // Another seed at the generation this device published: reconciliation keeps its own.
  d.set_relay_kit(d.wrapped_seed(key_of(0x70), 2), 2);
  d.local_root("a", 0x10, root_key);
  testing::LogCapture log;
  auto report = run_kit_cover_sweep(d.job());
  ASSERT_TRUE(report) << report.error().message();
  // The disagreement over the seed does not end the sweep. It goes on with the kit the device
  // holds and wraps the one root under it.
  EXPECT_EQ(*report, (CoverReport{.rewrapped = 1, .skipped = 0, .already_covered = 0}));
  EXPECT_TRUE(d.seed() == own);
  EXPECT_TRUE(kit_wrap_holds(sync_protocol::derive_recovery_kit_key(own), 0x10,
                             vault_root(*d.store, "a").value()->kit_wrap, root_key));
  EXPECT_EQ(log.count("covered this account's roots under the recovery kit in force"), 1u);
}

TEST(KitJobSecrets, NeitherSeedNorKitKeyIsLeftInFilesOrLog) {
  // Capturing starts before the device is built, so the log of its setup is scanned as well.
  testing::LogCapture log;
  KitDevice d({"a"});
  d.local_root("a", 0x10, key_of(0x41));
  set_up_kit(d);
  // Has to be read before the rotation, which replaces the row. Both seeds are then searched for,
  // the retired one and the one in force.
  const Key32 first = d.seed();
  ASSERT_TRUE(rotate_recovery_kit(d.job()));
  const Key32 second = d.seed();
  std::vector<std::string> secrets;
  // Each seed is looked for in three forms: its raw bytes, its words as a phrase, and the kit key
  // derived from it, which opens the root wraps just as well.
  for (const Key32* seed : {&first, &second}) {
    const auto bytes = seed->view();
    secrets.emplace_back(bytes.begin(), bytes.end());
    std::string words;
    // The separator is left out before the first word, so the phrase has single spaces between
    // words and none at either end.
    for (const auto& w : sync_protocol::recovery_kit_words(bytes)) words += (words.empty() ? "" : " ") + w;
    secrets.push_back(words);
    const Key32 kit_key = sync_protocol::derive_recovery_kit_key(bytes);
    secrets.emplace_back(kit_key.view().begin(), kit_key.view().end());
  }
  // Reports each hit with its place instead of only failing on a list that is not empty. The
  // secret is named by what the scan returns for it.
  for (const auto& found : testing::scan_folder(d.dir.path(), secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " in " << found.where;
  }
  for (const auto& found : testing::scan_text("log", log.text(), secrets)) {
    ADD_FAILURE() << "secret " << found.secret << " in the log";
  }
}

}  // namespace
}  // namespace tovel::sync
