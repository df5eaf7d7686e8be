// Notes saved on one device through the real save path reach the relay's history plane through
// the lane, and a second device signed in to the same account sees the same coordinates.
#include <gtest/gtest.h>

#include <set>

#include "features/files/save.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/types.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/fetch.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/device_vault.hpp"
#include "features/sync/drive/history_lane/support.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"
#include "support/relay/two_devices.hpp"

namespace tovel::sync::history_lane {
namespace {

namespace fs = std::filesystem;
using lane_testing::poll_history_plane;
using Coordinates = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// The save command takes contents as a JSON array of byte values, not as a string.
Json bytes_of(std::string_view text) { return Json(std::vector<std::uint8_t>(text.begin(), text.end())); }

// The agent string is built from a fixed, empty environment, so the machine's own variables don't
// reach it. The token decides which device and actor the relay sees.
RelayClient client_for(const test_relay::TestRelay& relay, const std::string& token) {
  RelayClient client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  client.access_token = token;
  return client;
}

// Checks the publishing side alone: the set of coordinates in A's database must equal the set B
// gets from a poll. B merges nothing here.
TEST(TwoDataRoots, ThreeSavesOnAArePublishedUnderItsActorAndBSeesThemInAPoll) {
  test_relay::TwoDevices devices("history-two-roots@example.com");
  auto& a = devices.a().h();
  const fs::path folder = a.root() / "vault";
  fs::create_directories(folder);
  auto vault = vaults::register_vault_folder(*a.app().states().get<AppState>(), folder, std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();

  // A's vault is bound to a root, so its captures go to that history plane under A's actor.
  auto account = a.app().states().get<AccountStore>();
  ASSERT_TRUE(account);
  auto actor = account->device_actor_id();
  ASSERT_TRUE(actor) << actor.error().message();
  // The binding has to be stored before the first save, since records are captured for a plane at
  // save time. The same root.root is handed to the lane below as its plane; with another value the
  // lane would look at a plane these saves aren't on.
  VaultRootRow root;
  root.local_vault_id = vault->id;
  root.root.fill(0x5a);
  root.wrapped_root = Blob(74, 0xaa);
  root.generation.fill(0x6b);
  root.epoch = 1;
  ASSERT_TRUE(set_vault_root(*account, root));

  // The file starts empty to match over, so the first expectedHash is the hash of empty text.
  tovel::testing::spit(folder / "a.md", "");
  std::string over;
  for (const std::string text : {"first", "first, then more", "first, then more, then the end"}) {
    // Each save names the hash of the text it replaces: the second passes the hash of "first".
    // That is why over moves on only after a save has succeeded.
    auto saved = a.invoke("save_document", {{"vaultId", vault->id},
                                            {"relPath", "a.md"},
                                            {"contents", bytes_of(text)},
                                            {"expectedHash", files::hash_hex(fnv1a64(over))},
                                            {"cause", "edit"}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    over = text;
  }

  // A's lane, over A's own stores, with a relay session for A's actor.
  auto history_db = a.app().states().get<history::HistoryDb>();
  auto sync_db = a.app().states().get<SyncDb>();
  ASSERT_TRUE(history_db && sync_db);
  FakeClock clock{std::chrono::system_clock::time_point(test_relay::kDeviceClockStart)};
  // The session is issued for the actor the records were captured under, so that session and
  // records agree on who is publishing.
  auto a_client = client_for(devices.relay(), devices.relay().issue_session(devices.account().id, *actor, "A").access_token);
  std::array<std::uint8_t, 32> write{};
  RoundClock a_round{clock};
  // The pacing wait does nothing and the clock is fake, so the test spends no real time between
  // requests.
  RelayVaultContext a_vault{a_client, a_round, write, std::nullopt, RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory a_relay{a_vault};
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  HistoryLaneContext context{a_relay, *history_db, vault->id, {}, root.root, *actor, key};
  // The relay's vault id is separate from the local vault->id. B polls with this same value
  // further down.
  context.vault.fill(0x01);
  context.sync = sync_db.get();
  context.clock = &clock;
  std::uint64_t moved = 0;
  auto published = publish_history(context, moved);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_FALSE(*published);

  // What A's history holds as shared, and which of it are the three saves.
  Coordinates shared;
  std::vector<std::string> saves;
  {
    // Reads the database file directly and read-only, so the check doesn't depend on the store's
    // own queries.
    auto conn = sqlite::Connection::open(a.root() / "data" / vault->id / "history.db", sqlite::kOpenReadOnly);
    ASSERT_TRUE(conn.has_value());
    // The left join keeps records that have no content row. They still count as coordinates,
    // though only rows of kind save add to the texts.
    auto stmt = conn->prepare(
        "SELECT r.actor, r.seq, r.shared, r.revision_kind, c.bytes FROM history_records r "
        "LEFT JOIN history_content c ON c.hash = r.content ORDER BY r.seq");
    ASSERT_TRUE(stmt.has_value());
    // An error ends this loop just as the last row does; the comparison of saves below then
    // catches a list cut short.
    while (stmt->step().value_or(false)) {
      const auto row_actor = history::actor_of_blob(stmt->column_blob(0));
      ASSERT_TRUE(row_actor);
      EXPECT_EQ(*row_actor, *actor);
      EXPECT_EQ(stmt->column_int(2), 1) << "a record left pending: seq " << stmt->column_int(1);
      shared.emplace(*row_actor, stmt->column_int(1));
      if (stmt->column_text(3) == "save") saves.push_back(stmt->column_text(4));
    }
  }
  EXPECT_EQ(saves, (std::vector<std::string>{"first", "first, then more", "first, then more, then the end"}));

  // B: its own data root and its own session on the account, polling the plane.
  auto b_client = client_for(devices.relay(), devices.b().session.access_token);
  RoundClock b_round{clock};
  RelayVaultContext b_vault{b_client, b_round, write, std::nullopt, RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory b_relay{b_vault};
  auto seen = poll_history_plane(b_relay, context.vault);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_TRUE(seen->history);
  Coordinates polled;
  for (const auto& row : seen->history->records) polled.emplace(row.actor, row.seq);
  // Equality alone would also hold for two empty sets. The bound is three or more, not exactly
  // three, because records other than saves may be on the plane.
  EXPECT_GE(polled.size(), 3u);
  EXPECT_EQ(polled, shared);
}


// Follows the texts themselves: A saves and publishes, B polls, merges and then fetches. The order
// matters, because the merge creates the records that the fetch fills in.
TEST(TwoDataRoots, WhatAPublishedLandsInBsHistoryAfterItsMergeAndFetch) {
  test_relay::TwoDevices devices("history-merge-roots@example.com");
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  std::array<std::uint8_t, 32> write{};
  FakeClock clock{std::chrono::system_clock::time_point(test_relay::kDeviceClockStart)};
  // Both devices bind this one root, which puts them on the same history plane although their
  // local vault ids and actors differ.
  VaultRootRow root;
  root.root.fill(0x5a);
  root.wrapped_root = Blob(74, 0xaa);
  root.generation.fill(0x6b);
  root.epoch = 1;
  VaultId relay_vault{};
  relay_vault.fill(0x01);

  // Each device: its own vault folder bound to the same root, its stores and a relay session.
  using lane_testing::open_device_vault;
  const auto a = open_device_vault(devices.a(), root);
  const auto b = open_device_vault(devices.b(), root);

  tovel::testing::spit(a.folder / "Plan.md", "");
  std::string large(3 * 1024 * 1024, '\0');
  // The letters repeat every 26 bytes, and i / 4096 shifts them by one at each 4096-byte block: at
  // i = 4096 the letter is 't' where it would otherwise be 's'. Text put together from the wrong
  // offsets is therefore likely to differ.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 31 + i / 4096) % 26);
  // Three short texts and one of 3'145'728 bytes, so that the merge can settle the first three and
  // must leave the last for the fetch.
  const std::vector<std::string> texts{"plan", "plan, then more", "plan, then more, then the end", large};
  std::string over;
  for (const auto& text : texts) {
    auto saved = devices.a().h().invoke("save_document", {{"vaultId", a.vault_id},
                                                          {"relPath", "Plan.md"},
                                                          {"contents", bytes_of(text)},
                                                          {"expectedHash", files::hash_hex(fnv1a64(over))},
                                                          {"cause", "edit"}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    over = text;
  }

  auto a_client = client_for(devices.relay(), devices.relay().issue_session(devices.account().id, a.actor, "A").access_token);
  RoundClock a_round{clock};
  RelayVaultContext a_vault{a_client, a_round, write, std::nullopt, RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory a_relay{a_vault};
  // The lane gets A's local vault id for its own store and relay_vault for the relay; B's lane
  // below pairs its own local id with the same relay_vault.
  HistoryLaneContext a_lane{a_relay, *a.history, a.vault_id, relay_vault, root.root, a.actor, key};
  a_lane.sync = a.sync.get();
  a_lane.clock = &clock;
  std::uint64_t moved = 0;
  ASSERT_TRUE(publish_history(a_lane, moved));

  auto b_client = client_for(devices.relay(), devices.relay().issue_session(devices.account().id, b.actor, "B").access_token);
  RoundClock b_round{clock};
  RelayVaultContext b_vault{b_client, b_round, write, std::nullopt, RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory b_relay{b_vault};
  // Merging needs more than publishing did: B's lane also gets a sync state and its account store,
  // which A's lane goes without.
  SyncState b_state;
  HistoryLaneContext b_lane{b_relay, *b.history, b.vault_id, relay_vault, root.root, b.actor, key};
  b_lane.sync = b.sync.get();
  b_lane.state = &b_state;
  b_lane.account = b.account.get();
  b_lane.clock = &clock;

  auto answer = check_history_poll_answer(b_lane);
  ASSERT_TRUE(answer) << answer.error().message();
  // std::get throws if the answer holds another alternative, so anything but a history response
  // fails the test here.
  auto merged = merge_history_answer(b_lane, std::get<batch::HistoryResponse>(*answer));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(merged->changed);

  // The saves B holds, by state, in A's order.
  auto saves = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = sqlite::Connection::open(devices.b().h().root() / "data" / b.vault_id / "history.db",
                                         sqlite::kOpenReadOnly);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return out;
    // own = 0 picks the records that came from another device. The left join matters for an owed
    // record: its text has no content row yet, and an inner join would drop it instead of showing
    // it with empty text.
    auto stmt = conn->prepare(
        "SELECT r.content_state, c.bytes FROM history_records r LEFT JOIN history_content c ON c.hash = r.content "
        "WHERE r.revision_kind = 'save' AND r.own = 0 ORDER BY r.seq");
    EXPECT_TRUE(stmt.has_value());
    while (stmt && stmt->step().value_or(false)) out.emplace_back(stmt->column_text(0), stmt->column_blob(1));
    return out;
  };
  using Saves = std::vector<std::pair<std::string, std::string>>;
  // After the merge alone the short texts are already there, while the large one is known only as
  // a record whose text is still owed.
  EXPECT_EQ(saves(), (Saves{{"present", texts[0]}, {"present", texts[1]}, {"present", texts[2]}, {"owed", ""}}));

  std::uint64_t b_moved = 0;
  auto fetched = fetch_history_content(b_lane, b_moved);
  ASSERT_TRUE(fetched) << fetched.error().message();
  // The count passes the large text's own 3'145'728 bytes, so its whole content came over in this
  // fetch.
  EXPECT_GT(b_moved, large.size());
  const auto after = saves();
  ASSERT_EQ(after.size(), 4u);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(after[i].first, "present") << i;
    // Compared inside EXPECT_TRUE so that a mismatch prints one line and not two texts of 3 MiB.
    EXPECT_TRUE(after[i].second == texts[i]) << "text " << i << " differs from A's";
  }
}

}  // namespace
}  // namespace tovel::sync::history_lane
