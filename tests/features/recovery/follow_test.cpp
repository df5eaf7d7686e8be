// History and the recovery slot following a note: renames, the slot rules of
// a move, retirement after a delete, and the page identity stamp.
#include "features/recovery/follow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "features/history/capture.hpp"
#include "features/history/db/mod.hpp"
#include "features/recovery/slots.hpp"
#include "kernel/store/sqlite.hpp"
#include "kernel/time/clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::recovery {
namespace {

namespace fs = std::filesystem;
using history::HistoryRenameOutcome;

constexpr std::string_view kVault = "0123456789abcdef";
constexpr std::string_view kBareVault = "fedcba9876543210";  // never captured: no history.db
constexpr std::int64_t kStartMs = 1772323200000;

class Follow : public ::testing::Test {
 protected:
  void SetUp() override { ActivityRegistry::global().reset_for_tests(); }

  void capture(std::string_view path, std::string_view bytes) {
    history::capture_history(db, nullptr, nullptr,
                             history::CaptureRequest{kVault, path, history::parse_revision_source("save"),
                                                     history::Provenance{}, {}, bytes});
  }
  std::optional<std::string> identity(std::string_view path) { return read_page_identity_stamp(&db, kVault, path); }
  // The first column of the query's only row.
  sqlite::Statement row(const std::string& sql) {
    conn = sqlite::Connection::open(dir.path() / std::string(kVault) / "history.db", sqlite::kOpenReadOnly);
    if (!conn) throw std::runtime_error(conn.error().message());
    auto stmt = conn->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().message());
    auto stepped = stmt->step();
    if (!stepped || !*stepped) throw std::runtime_error("no row: " + sql);
    return std::move(*stmt);
  }
  std::int64_t count(const std::string& sql) { return row(sql).column_int(0); }
  void slot(std::string_view path, std::string_view text, std::optional<std::string> id) {
    if (!write_recovery_slot(dir.path(), kVault, path, text, "h", id)) throw std::runtime_error("slot write");
  }
  std::optional<RecoverySlot> slot_of(std::string_view path) {
    auto s = read_recovery_slot(dir.path(), kVault, path);
    if (!s) throw std::runtime_error(s.error().message());
    return *s;
  }
  std::size_t unsaved_entries(std::string_view note) {
    auto contents = ActivityRegistry::global().copy();
    std::size_t n = 0;
    for (const auto& entry : contents.finished) {
      auto* label = std::get_if<activity_label::UnsavedChangesFound>(&entry.label);
      if (label && label->note == note && entry.source == ActivitySource::Recovery) ++n;
    }
    return n;
  }

  tovel::testing::TempDir dir{"tovel-follow"};
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(kStartMs))};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  history::HistoryDb db{dir.path(), exhaustion, history::HistoryDbOptions{.clock = &clock, .random = nullptr, .busy_timeout_ms = 20}};
  RecoveryStore store{dir.path()};
  Result<sqlite::Connection> conn = std::unexpected(AppError::invalid_path("not opened"));
  int notified = 0;
  ActivityNotifier notify = [this] { ++notified; };
};

TEST_F(Follow, TimelineFollowsARenameAndBack) {
  capture("a.md", "one");
  capture("a.md", "two");
  const auto page = identity("a.md");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 32u);

  EXPECT_EQ(history::rename_history_after_move(db, kVault, "a.md", "d/b.md"), HistoryRenameOutcome::Moved);
  EXPECT_EQ(identity("d/b.md"), page);
  EXPECT_FALSE(identity("a.md"));
  capture("d/b.md", "three");
  EXPECT_EQ(history::rename_history_after_move(db, kVault, "d/b.md", "a.md"), HistoryRenameOutcome::Moved);
  EXPECT_EQ(identity("a.md"), page);
  EXPECT_EQ(count("SELECT count(*) FROM history_records WHERE page = (SELECT id FROM history_pages WHERE path = 'a.md')"), 3);
}

TEST_F(Follow, RenameOntoALivePageRetiresTheSourceAndKeepsItsSlot) {
  capture("a.md", "one");
  capture("b.md", "two");
  const auto a = identity("a.md");
  const auto b = identity("b.md");
  slot("a.md", "unsaved", a);
  tovel::testing::LogCapture logs;

  move_recovery_slot(&db, &store, kVault, "a.md", "b.md", notify);

  EXPECT_EQ(identity("b.md"), b) << "the destination's page is untouched";
  EXPECT_EQ(count("SELECT count(*) FROM history_pages WHERE path IS NULL AND retired_path = 'a.md' AND retired_at_ms = " +
                  std::to_string(kStartMs)),
            1);
  ASSERT_TRUE(slot_of("a.md"));
  EXPECT_EQ(slot_of("a.md")->contents, "unsaved");
  EXPECT_FALSE(slot_of("b.md"));
  EXPECT_EQ(unsaved_entries("a"), 1u);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(logs.count("the recovery slot stays at the source"), 1u);
}

TEST_F(Follow, RenameOutcomesWithoutAPageToMove) {
  capture("a.md", "one");
  const auto a = identity("a.md");
  EXPECT_EQ(history::rename_history_after_move(db, kVault, "never.md", "x.md"), HistoryRenameOutcome::NoSource);
  EXPECT_EQ(count("SELECT count(*) FROM history_pages WHERE path IS NULL"), 0);
  EXPECT_EQ(history::rename_history_after_move(db, kVault, "a.md", "a.md"), HistoryRenameOutcome::Moved);
  EXPECT_EQ(identity("a.md"), a) << "a note that did not move keeps its page";
  EXPECT_EQ(history::rename_history_after_move(db, kBareVault, "a.md", "b.md"), HistoryRenameOutcome::NoSource);
  EXPECT_FALSE(fs::exists(dir.path() / std::string(kBareVault) / "history.db"));
  EXPECT_EQ(history::rename_history_after_move(db, "a/b", "a.md", "b.md"), HistoryRenameOutcome::NoSource);
}

TEST_F(Follow, SlotRulesOfAMove) {
  const std::string A(32, 'a'), B(32, 'b');
  struct Case {
    std::string_view name;
    bool source;
    std::optional<std::string> source_id;
    bool destination;
    std::optional<std::string> destination_id;
    bool follows;
  };
  const Case cases[] = {
      {"free destination", true, A, false, std::nullopt, true},
      {"another document's unsaved work", true, A, true, B, false},
      {"the same document", true, A, true, A, true},
      {"source without identity", true, std::nullopt, true, B, true},
      {"destination without identity", true, A, true, std::nullopt, true},
      {"no source slot", false, std::nullopt, true, B, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(dir.path() / std::string(kVault) / "recovery", ec);
    if (c.source) slot("s.md", "source text", c.source_id);
    if (c.destination) slot("t.md", "destination text", c.destination_id);
    follow_slot_after_rename(HistoryRenameOutcome::Moved, &store, kVault, "s.md", "t.md", notify);
    const auto s = slot_of("s.md");
    const auto t = slot_of("t.md");
    if (c.follows) {
      EXPECT_FALSE(s) << c.name;
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(t->contents, "source text") << c.name;
      EXPECT_EQ(t->page_identity, c.source_id) << c.name;
    } else {
      EXPECT_EQ(s.has_value(), c.source) << c.name;
      ASSERT_TRUE(t) << c.name;
      EXPECT_EQ(t->contents, "destination text") << c.name;
    }
  }
  EXPECT_EQ(notified, 0);
}

TEST_F(Follow, AMoveOntoItselfKeepsPageAndSlot) {
  capture("a.md", "one");
  const auto a = identity("a.md");
  slot("a.md", "unsaved", a);
  move_recovery_slot(&db, &store, kVault, "a.md", "a.md", notify);
  EXPECT_EQ(identity("a.md"), a);
  ASSERT_TRUE(slot_of("a.md"));
  EXPECT_EQ(slot_of("a.md")->contents, "unsaved");
}

TEST_F(Follow, NoSlotAtTheSourceChangesNothingInTheRecoveryFolder) {
  capture("a.md", "one");
  move_recovery_slot(&db, &store, kVault, "a.md", "b.md", notify);
  EXPECT_TRUE(identity("b.md"));
  EXPECT_FALSE(fs::exists(dir.path() / std::string(kVault) / "recovery"));
}

TEST_F(Follow, DeletesRetireThePageAndOnlyInAppDeletesDiscardTheSlot) {
  struct Case {
    DeleteOrigin origin;
    bool slot_kept;
  };
  for (const Case c : {Case{DeleteOrigin::InApp, false}, Case{DeleteOrigin::Observed, true}}) {
    capture("a.md", "one");
    slot("a.md", "unsaved", identity("a.md"));
    retire_history_after_delete(&db, &store, kVault, "a.md", c.origin);
    EXPECT_FALSE(identity("a.md"));
    EXPECT_EQ(slot_of("a.md").has_value(), c.slot_kept);
  }
  EXPECT_EQ(count("SELECT count(*) FROM history_pages WHERE path IS NULL AND retired_path = 'a.md'"), 2)
      << "each deletion retired its own page; a later note at the path got a fresh one";
}

TEST_F(Follow, DeleteWithoutAStoreOrWithAFailingStoreStillDiscardsTheSlot) {
  ASSERT_TRUE(write_recovery_slot(dir.path(), kBareVault, "a.md", "x", "h", std::nullopt));
  retire_history_after_delete(&db, &store, kBareVault, "a.md", DeleteOrigin::InApp);
  EXPECT_FALSE(fs::exists(dir.path() / std::string(kBareVault) / "history.db")) << "no store is created";
  EXPECT_FALSE(recovery_slot_exists(dir.path(), kBareVault, "a.md"));

  const std::string broken = "1111111111111111";
  fs::create_directories(dir.path() / broken / "history.db");  // a folder where the store should be
  ASSERT_TRUE(write_recovery_slot(dir.path(), broken, "a.md", "x", "h", std::nullopt));
  tovel::testing::LogCapture logs;
  retire_history_after_delete(&db, &store, broken, "a.md", DeleteOrigin::InApp);
  EXPECT_EQ(logs.count("history retirement after a delete failed"), 1u);
  EXPECT_FALSE(recovery_slot_exists(dir.path(), broken, "a.md"));
}

TEST_F(Follow, IdentityStampIsThePageIdInLowerCaseHex) {
  EXPECT_FALSE(read_page_identity_stamp(nullptr, kVault, "a.md"));
  EXPECT_FALSE(identity("a.md")) << "no store";
  capture("a.md", "one");
  const std::string hex = row("SELECT lower(hex(id)) FROM history_pages WHERE path = 'a.md'").column_text(0);
  ASSERT_EQ(hex.size(), 32u);
  EXPECT_EQ(identity("a.md"), hex);
  EXPECT_FALSE(identity("b.md"));
}

}  // namespace
}  // namespace tovel::recovery
