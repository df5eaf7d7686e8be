// `history_health` through the command harness, and its reply built from a record.
#include <gtest/gtest.h>

#include "features/history/commands/health.hpp"
#include "features/history/db/mod.hpp"
#include "harness/harness.hpp"

namespace tovel::history {
namespace {

// Most of these tests drive `history_health` through an application built by the harness and
// compare whole JSON replies, while one passes a hand-built record to `history_health_reply`. A
// failed store open adds to a per-vault tally, the command turns that tally into its reply, and a
// later successful open marks the cause inactive without lowering its count. The last test saves a
// note with a command and then reads the vault's SQLite file directly, so what was recorded is
// checked apart from the code that wrote it.
constexpr std::string_view kVault = "0123456789abcdef";

TEST(HistoryHealthCommand, FailedOpenIsDegradedUntilTheNextSuccessfulOpen) {
  tovel::testing::Harness h;
  auto db = h.app().states().get<HistoryDb>();
  ASSERT_NE(db, nullptr) << "HistoryDb is managed state";
  const auto vault_dir = h.root() / "data" / std::string(kVault);
  std::filesystem::create_directories(vault_dir / "history.db");  // a folder where the store should be

  auto slot = db->vault_slot(kVault);
  ASSERT_TRUE(slot.has_value());
  // The open has to be tried here, because the failed attempt is what puts the single `store-open`
  // count into the tally that the command reports below.
  ASSERT_FALSE(db->store_for_vault(**slot).has_value());

  auto reply = h.invoke("history_health", {{"vaultId", kVault}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_TRUE(reply.value["causes"][0]["last_at_ms"].is_number_unsigned());
  Json expected = Json::parse(R"({"degraded":true,"causes":[{"cause":"store-open","count":1,"active":true,"last_at_ms":0,"dev_only":false}]})");
  // The time comes from the real clock, so it is checked for type and then copied into the
  // expected value. Every other field is still compared exactly.
  expected["causes"][0]["last_at_ms"] = reply.value["causes"][0]["last_at_ms"];
  EXPECT_EQ(reply.value, expected);

  std::filesystem::remove(vault_dir / "history.db");
  // Removing the folder is not enough, since a failed open is remembered and later opens are
  // refused for a while. Clearing that memory lets the next open reach the disk at once.
  db->close_vault_store(kVault);  // clears the latch, as moving the vault's folder does
  ASSERT_TRUE(db->store_for_vault(**slot).has_value());
  reply = h.invoke("history_health", {{"vaultId", kVault}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value["degraded"], false);
  // Recovery turns `degraded` and `active` off but keeps the tally, so a past failure can still be
  // seen in the reply.
  EXPECT_EQ(reply.value["causes"][0]["count"], 1);
  EXPECT_EQ(reply.value["causes"][0]["active"], false);
}

TEST(HistoryHealthCommand, UnknownOrMalformedVaultsAreRefused) {
  tovel::testing::Harness h;
  // The first three ids are malformed. The last has the same shape as `kVault` but has no folder
  // under `data`, and it gets the same error text.
  for (std::string_view id : {"a/b", "..", "", "fedcba9876543210"}) {
    auto reply = h.invoke("history_health", {{"vaultId", id}});
    ASSERT_FALSE(reply.ok) << id;
    EXPECT_EQ(reply.value["message"], "vault error: unknown vault: " + std::string(id)) << reply.value.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(h.root() / "data" / "fedcba9876543210")) << "the check creates nothing";
}

TEST(HistoryHealthCommand, ReplyListsCountedCausesInTableOrder) {
  HealthRecord record;
  // The four values are the count, a number the reply leaves out, the last time in milliseconds
  // and the active flag. So `{2, 1, 50, false}` becomes count 2, `last_at_ms` 50 and `active`
  // false. The causes are added in a different order from the expected one, which shows that the
  // reply sorts them by its own table.
  record.causes["publish-refused"] = {2, 1, 50, false};
  record.causes["connection-poisoned"] = {1, 1, 40, false};
  record.causes["no-coordinate"] = {0, 0, 0, false};  // never counted: not listed
  record.causes["store-open"] = {3, 1, 30, false};
  record.causes["some-later-cause"] = {9, 1, 60, false};  // not a cause of this build
  EXPECT_EQ(history_health_reply(record), Json::parse(R"({"degraded":false,"causes":[
      {"cause":"store-open","count":3,"active":false,"last_at_ms":30,"dev_only":false},
      {"cause":"connection-poisoned","count":1,"active":false,"last_at_ms":40,"dev_only":true},
      {"cause":"publish-refused","count":2,"active":false,"last_at_ms":50,"dev_only":false}]})"));
}

}  // namespace
}  // namespace tovel::history

#include <fmt/format.h>

#include "features/sync/account/store.hpp"
#include "features/vaults/registry.hpp"
#include "support/file_bytes.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history {
namespace {

TEST(HistoryInTheApplication, ASavedNoteIsRecordedUnderThisDevicesActor) {
  tovel::testing::Harness h;
  std::filesystem::create_directories(h.root() / "vault");
  // Registration returns the vault's id and path, and both the command's arguments and the store's
  // location further down are built from them.
  auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault.has_value()) << vault.error().message();
  tovel::testing::spit(std::filesystem::path(vault->path) / "a.md", "one");
  const std::string text = "saved through the command";
  // The contents travel as a JSON array of byte values, not as a string. The file already holds
  // "one" when this runs, so the save replaces text that history has not recorded yet.
  auto saved = h.invoke("save_document", {{"vaultId", vault->id},
                                          {"relPath", "a.md"},
                                          {"contents", Json(std::vector<std::uint8_t>(text.begin(), text.end()))},
                                          {"expectedHash", "1a08aa1921ca5caf"},
                                          {"cause", "edit"}});
  ASSERT_TRUE(saved.ok) << saved.value.dump();

  const auto store = h.root() / "data" / vault->id / "history.db";
  auto conn = sqlite::Connection::open(store, sqlite::kOpenReadOnly);
  ASSERT_TRUE(conn.has_value()) << "the first save created the vault's history store";
  // Each record is flattened into one string, so a single vector comparison covers path, kind,
  // actor, shared flag and content. Ordering by `seq` also proves that the adopted text was
  // recorded before the save.
  auto stmt = conn->prepare(
      "SELECT r.path || '|' || r.revision_kind || '|' || hex(r.actor) || '|' || r.shared || '|' || c.bytes "
      "FROM history_records r JOIN history_content c ON c.hash = r.content ORDER BY r.seq");
  ASSERT_TRUE(stmt.has_value());
  std::vector<std::string> rows;
  while (stmt->step().value_or(false)) rows.push_back(stmt->column_text(0));
  // `hex()` gives two uppercase digits for each byte, so the number is formatted with `{:016X}`,
  // whose leading zeros keep small ids equal to the eight-byte column.
  const auto actor = h.app().states().get<sync::AccountStore>()->device_actor_id();
  ASSERT_TRUE(actor);
  // The bytes history had never seen are kept before the save replaces them.
  EXPECT_EQ(rows, (std::vector<std::string>{fmt::format("a.md|adopted|{:016X}|2|one", *actor),
                                            fmt::format("a.md|save|{:016X}|2|", *actor) + text}));

  auto health = h.invoke("history_health", {{"vaultId", vault->id}});
  ASSERT_TRUE(health.ok);
  EXPECT_EQ(health.value["degraded"], false);
  EXPECT_TRUE(health.value["causes"].empty()) << health.value.dump();
}

}  // namespace
}  // namespace tovel::history
