// The fence over wrap writes against the loopback relay: what is declared, what each refusal
// becomes, the kit refusal's one reconcile and one retry, and opening a root's kit wrap.
#include "features/sync/keys/fence.hpp"

#include <gtest/gtest.h>

#include "features/sync/keys/wrapped.hpp"
#include "keys_support.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// The root that a test publishes. `wrapped` starts empty because sealing needs the device's
// wrapping key and random source, so each test fills it through `rewrap_root` before its first
// write.
struct Root {
  RootId id = id_of(0x10);
  Key32 key = key_of(0x40);
  Blob wrapped;
};

// The root publish with the kit wrap computed under the kit in force.
Result<PublishedRoot<RootStored>> publish(KeysDevice& d, const Root& root) {
  // The kit wrap arrives as a parameter because the publish first settles which kit is in force
  // and only then calls back. After a kit refusal it may call a second time, for another kit.
  auto put = [&](RelayClient& c, sync_protocol::ByteView kit_wrap) {
    return put_root_without_predecessor(c, root.id, root.wrapped, kit_wrap, d.account_write, d.pacing);
  };
  return publish_root_under_kit(*d.store, d.client(), d.wrapping, d.account_write,
                                RootToPublish{root.id, root.key, root.wrapped}, put, d.random, d.pacing);
}

// The same write under the fence alone: no seed check, the given generation declared.
Result<RootStored> fenced(KeysDevice& d, const Root& root, std::uint64_t generation) {
  // An empty kit wrap goes out whatever kit the device holds. The lambda below keeps it by
  // reference, which works because the write has finished by the time this function returns.
  const Blob no_kit;
  return fenced_wrap_write(
      *d.store, d.client(), generation,
      [&](RelayClient& c) { return put_root_without_predecessor(c, root.id, root.wrapped, no_kit, d.account_write, d.pacing); },
      d.pacing);
}

// Each case arranges the device and relay, makes one write, and checks the error variant and then
// what was sent or stored. A case whose `arrange` queues a refusal relies on the root PUT being
// the request that meets it.
TEST(FencedWrapWrite, DeclarationsAndRefusals) {
  const std::string seed_required = R"({"kind":"seed_required","current_kit_generation":0})";
  struct Case {
    std::string name;
    std::function<void(KeysDevice&)> arrange;
    bool through_publish;  // the kit-keyed publish; otherwise the bare fence declaring 0
    // Compared only when the write should fail; the one succeeding case fills it with `Sync`,
    // which is never looked at.
    AppError::Variant error;
    bool ok;
    // May be null when the error variant is all there is to check; the loop tests for that before
    // calling it.
    std::function<void(KeysDevice&)> check;
  };
  const std::vector<Case> cases{
      {"no key epoch and no kit declare 0 and publish an empty kit wrap", [](KeysDevice&) {}, true,
       AppError::Variant::Sync, true,
       [](KeysDevice& d) {
         // A device without a kit still declares a generation: the header is present with the
         // value 0, and the body carries an empty array for the kit wrap instead of dropping the
         // field.
         auto put = d.requests("PUT", "/roots/");
         ASSERT_EQ(put.size(), 1u);
         EXPECT_EQ(header(put[0], "tovel-key-epoch"), "0");
         EXPECT_EQ(header(put[0], "tovel-kit-generation"), "0");
         EXPECT_NE(put[0].body.find(R"("kit_wrap":[])"), std::string::npos) << put[0].body;
       }},
      {"KitSeedRequired clears seed_published of a published row",
       [&](KeysDevice& d) {
         // The row counts as published, so the seed check sends nothing and the queued refusal
         // falls on the root PUT. Clearing the flag matters for the next publish, which will then
         // send the seed before the root. The generation has to stay 0, as that is what the seed
         // was sealed for.
         d.install_kit(d.kit_row(key_of(0x60), 0, true));
         d.refuse_next("/roots/*", seed_required, "PUT");
       },
       true, AppError::Variant::KitSeedRequired, false,
       [](KeysDevice& d) {
         auto row = d.kit();
         ASSERT_TRUE(row);
         EXPECT_FALSE(row->seed_published);
         EXPECT_EQ(row->kit_generation, 0u);
       }},
      {"a key-epoch conflict whose status request fails is stale",
       [](KeysDevice& d) {
         // The device holds no key epoch and declares 0, so the relay at epoch 3 refuses the PUT
         // by itself. The status request that would tell a finished change from a running one gets
         // a 404, and the fence then settles on stale instead of passing on the 404.
         d.set_relay_key_epoch(3);
         d.relay.add_fault(answer("/account/key-epoch", 404, "", "GET"));
       },
       true, AppError::Variant::KeyEpochStale, false,
       [](KeysDevice& d) { EXPECT_EQ(d.requests("GET", "/account/key-epoch").size(), 1u); }},
      {"a key-epoch conflict whose status says changing",
       [](KeysDevice& d) {
         // This refusal names only the current epoch, so it can't show whether a change is
         // running. The start mark set on the account row is what turns the answer from stale into
         // changing.
         d.refuse_next("/roots/*", R"({"current_key_epoch":3})", "PUT");
         d.relay.update_rows("accounts", {{"id", d.account.id}}, {{"epoch_began_at", 5}});
       },
       false, AppError::Variant::KeyEpochChanging, false, nullptr},
      {"a change in progress", [](KeysDevice& d) { d.refuse_next("/roots/*", R"({"key_epoch":3,"began_at":5})", "PUT"); },
       false, AppError::Variant::KeyEpochChanging, false, nullptr},
      {"no change declared is stale", [](KeysDevice& d) { d.refuse_next("/roots/*", R"({"key_epoch":3})", "PUT"); },
       false, AppError::Variant::KeyEpochStale, false, nullptr},
      {"a kit refusal whose reconcile keeps the local kit returns that refusal",
       [](KeysDevice& d) {
         // The relay gets the very bytes and generation of the local row, so the reconcile finds
         // agreement and changes nothing. A retry would declare generation 2 again, so the single
         // PUT is expected.
         auto row = d.kit_row(key_of(0x60), 2, true);
         d.install_kit(row);
         d.set_relay_kit(row.wrapped_seed, 2);
         d.refuse_next("/roots/*", R"({"kind":"wrap_required","current_kit_generation":2})", "PUT");
       },
       true, AppError::Variant::KitWrapRequired, false,
       [](KeysDevice& d) { EXPECT_EQ(d.requests("PUT", "/roots/").size(), 1u); }},
      {"a retry refused again returns the second refusal and makes no third request",
       [](KeysDevice& d) {
         // The local seed at generation 1 differs from the relay's at generation 2. The first
         // refusal makes the reconcile adopt the relay's kit, so the retry declares 2; the second
         // refusal ends the attempt.
         d.install_kit(d.kit_row(key_of(0x60), 1, true));
         d.set_relay_kit(d.wrapped_seed(key_of(0x70), 2), 2);  // the relay refuses generation 1 itself
         d.refuse_next("/roots/*", R"({"kind":"wrap_required","current_kit_generation":2})", "PUT");
         d.refuse_next("/roots/*", R"({"kind":"wrap_required","current_kit_generation":2})", "PUT");
       },
       true, AppError::Variant::KitWrapRequired, false,
       [](KeysDevice& d) {
         auto puts = d.requests("PUT", "/roots/");
         ASSERT_EQ(puts.size(), 2u);
         EXPECT_EQ(header(puts[1], "tovel-kit-generation"), "2");
         // The adopted kit stays installed although the root write failed, so a later publish
         // starts from generation 2.
         EXPECT_EQ(d.kit()->kit_generation, 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case keeps rows, queued refusals and the request log of one case out
    // of the next; the exact request counts depend on it.
    KeysDevice d;
    Root root;
    root.wrapped = *rewrap_root(d.wrapping, root.id, root.key, d.random);
    c.arrange(d);
    if (c.through_publish) {
      auto out = publish(d, root);
      if (c.ok) {
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(out->kit_wrap.empty());
      } else {
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().is(c.error)) << out.error().message();
      }
    } else {
      // The bare fence cases are all refusals, so `ok` isn't consulted on this path.
      auto out = fenced(d, root, 0);
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().is(c.error)) << out.error().message();
    }
    if (c.check) c.check(d);
  }
}

// The counterpart of the table's published row: the flag is already false here, so there is
// nothing to clear. The bare fence is used because the full publish would send the seed first and
// mark the row published.
TEST(FencedWrapWrite, KitSeedRequiredOnAnUnpublishedRowWritesNothing) {
  KeysDevice d;
  Root root;
  root.wrapped = *rewrap_root(d.wrapping, root.id, root.key, d.random);
  const auto row = d.kit_row(key_of(0x60), 0, false);
  d.install_kit(row);
  d.refuse_next("/roots/*", R"({"kind":"seed_required","current_kit_generation":0})", "PUT");
  // Taken after the kit is installed and just before the write, so any difference found later
  // comes from the refusal's handling.
  const auto files = d.data_files();
  auto out = fenced(d, root, 0);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(AppError::Variant::KitSeedRequired)) << out.error().message();
  EXPECT_EQ(d.data_files(), files);
  EXPECT_EQ(d.kit(), row);
}

TEST(FencedWrapWrite, TheSeedCheckPublishesAnUnpublishedSeedBeforeTheWrite) {
  KeysDevice d;
  Root root;
  root.wrapped = *rewrap_root(d.wrapping, root.id, root.key, d.random);
  d.install_kit(d.kit_row(key_of(0x60), 0, false));
  auto out = publish(d, root);
  ASSERT_TRUE(out) << out.error().message();
  auto log = d.relay.log();
  std::vector<std::string> order;
  // Six characters are enough to tell the two targets apart: "/account/kit-seed" becomes "/accou"
  // and a root's path becomes "/roots". Keeping only PUTs leaves out reads, so the list shows
  // purely the order of the writes.
  for (const auto& e : log) if (e.method == "PUT") order.push_back(e.target.substr(0, 6));
  EXPECT_EQ(order, (std::vector<std::string>{"/accou", "/roots"}));
  EXPECT_TRUE(d.kit()->seed_published);
  auto opened = open_root_kit_wrap(sync_protocol::derive_recovery_kit_key(key_of(0x60)), root.id, out->kit_wrap);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == root.key);
}

TEST(FencedWrapWrite, AGivenKitDeclaresTheRelaysGenerationAndRetriesOnlyWhenItMoved) {
  KeysDevice d;
  Root root;
  root.wrapped = *rewrap_root(d.wrapping, root.id, root.key, d.random);
  const Key32 kit_key = sync_protocol::derive_recovery_kit_key(key_of(0x60));
  const Blob relay_seed = d.wrapped_seed(key_of(0x60), 3);
  d.set_relay_kit(relay_seed, 3);
  d.install_kit(d.kit_row(key_of(0x60), 3, true));  // so the seed check asks the relay nothing
  auto put = [&](RelayClient& c, sync_protocol::ByteView kit_wrap) {
    return put_root_without_predecessor(c, root.id, root.wrapped, kit_wrap, d.account_write, d.pacing);
  };
  // The caller supplies the kit key itself, so the wrap doesn't come from the seed in the local
  // row, and the generation declared is the one read from the relay.
  auto given = [&] {
    return publish_root_under_given_kit(*d.store, d.client(), kit_key, d.account_write,
                                        RootToPublish{root.id, root.key, root.wrapped}, put, d.random, d.pacing);
  };
  // The first reading of the relay's generation is behind: the relay refuses 2, the re-read gives 3.
  d.relay.add_fault(answer("/account/kit-seed", 200, R"({"blob":)" + numbers(relay_seed) + R"(,"kit_generation":2})", "GET"));
  auto moved = given();
  ASSERT_TRUE(moved) << moved.error().message();
  auto puts = d.requests("PUT", "/roots/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(header(puts[0], "tovel-kit-generation"), "2");
  EXPECT_EQ(header(puts[1], "tovel-kit-generation"), "3");
  EXPECT_TRUE(*open_root_kit_wrap(kit_key, root.id, moved->kit_wrap) == root.key);

  // Refused while the generation stays: the refusal, no retry.
  d.refuse_next("/roots/*", R"({"kind":"wrap_required","current_kit_generation":3})", "PUT");
  auto same = given();
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().is(AppError::Variant::KitWrapRequired));
  // Two PUTs came from the first call and one from this one. The generation read again is still 3,
  // the one just refused, so a retry would repeat the same declaration.
  EXPECT_EQ(d.requests("PUT", "/roots/").size(), 3u);
}

// Each failing case departs from the good wrap in one respect: its bytes, the kit key or the root
// it is opened for. The last lines open the unchanged wrap, which shows that the departure is what
// caused each failure.
TEST(OpenRootKitWrap, GivesNothingForAnEmptyUndecodableOrUnopenableWrap) {
  sync_protocol::OsRandomBytes random;
  const Key32 kit_key = key_of(0x50), other_key = key_of(0x51);
  const RootId root = id_of(0x10);
  const Blob good = *wrap_root_under_kit(kit_key, root, key_of(0x40), random);
  const Blob cut(good.begin(), good.end() - 1);
  struct Case {
    std::string name;
    // Held by reference, so the keys must outlive the table; both are locals of the test.
    const Key32& key;
    RootId root;
    Blob bytes;
  };
  for (const auto& c : std::vector<Case>{{"empty", kit_key, root, {}},
                                         {"undecodable", kit_key, root, cut},
                                         {"another kit key", other_key, root, good},
                                         {"another root", kit_key, id_of(0x11), good}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open_root_kit_wrap(c.key, c.root, c.bytes));
  }
  auto opened = open_root_kit_wrap(kit_key, root, good);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == key_of(0x40));
}

}  // namespace
}  // namespace tovel::sync
