// Notes saved on one device through the real save path reach the relay's history plane through
// the lane, and a second device signed in to the same account sees the same coordinates.
#include <gtest/gtest.h>

#include <set>

#include "features/files/save.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/types.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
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

Json bytes_of(std::string_view text) { return Json(std::vector<std::uint8_t>(text.begin(), text.end())); }

RelayClient client_for(const test_relay::TestRelay& relay, const std::string& token) {
  RelayClient client{relay.url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))};
  client.access_token = token;
  return client;
}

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
  VaultRootRow root;
  root.local_vault_id = vault->id;
  root.root.fill(0x5a);
  root.wrapped_root = Blob(74, 0xaa);
  root.generation.fill(0x6b);
  root.epoch = 1;
  ASSERT_TRUE(set_vault_root(*account, root));

  tovel::testing::spit(folder / "a.md", "");
  std::string over;
  for (const std::string text : {"first", "first, then more", "first, then more, then the end"}) {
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
  auto a_client = client_for(devices.relay(), devices.relay().issue_session(devices.account().id, *actor, "A").access_token);
  std::array<std::uint8_t, 32> write{};
  RoundClock a_round{clock};
  RelayVaultContext a_vault{a_client, a_round, write, std::nullopt, RelayPacing{&clock, [](std::chrono::milliseconds) {}}};
  RelayHistory a_relay{a_vault};
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  HistoryLaneContext context{a_relay, *history_db, vault->id, {}, root.root, *actor, key};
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
    auto conn = sqlite::Connection::open(a.root() / "data" / vault->id / "history.db", sqlite::kOpenReadOnly);
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->prepare(
        "SELECT r.actor, r.seq, r.shared, r.revision_kind, c.bytes FROM history_records r "
        "LEFT JOIN history_content c ON c.hash = r.content ORDER BY r.seq");
    ASSERT_TRUE(stmt.has_value());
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
  EXPECT_GE(polled.size(), 3u);
  EXPECT_EQ(polled, shared);
}

}  // namespace
}  // namespace tovel::sync::history_lane
