// New notes given their page identity by the incoming leg's closing steps, and the register
// builders: which listed notes are registered, which wait, and a registration that fails.
#include <gtest/gtest.h>

#include <fstream>

#include "../run/ingest_rig.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "incoming_rig.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync {
namespace {

using namespace test;

// Runs the register builder and the journal-day check on their own, then drives whole rounds
// through the `Reader` rig. The round tests put files in the vault folder, or rows and triggers in
// the sync database, before `b.round()`, because the round is what finds them. The result is read
// in two places: the database tells by path whether a note has a page id and a register, and
// `b.seen` tells what the latest round reported. A page id and its register are stored by separate
// writes, so the tests look at the two apart.
void write_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  // Binary mode keeps the bytes exactly as given, which the journal-day check depends on. The
  // temporary stream closes at the end of the statement, so the file is complete before anything
  // reads it.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(BuildPageRegister, RefusesPathsThatLeaveTheVault) {
  const PageId page = page_id(3);
  struct Case {
    std::string path;
    bool plain;
  };
  // A leading `./` is accepted. `a/../../b.md` goes into `a`, back to the vault and then above it,
  // so it is refused like `../a.md`. `a//b.md` is refused with the same message, though its
  // doubled slash leads nowhere outside.
  const std::vector<Case> cases = {{"notes/a.md", true}, {"./a.md", true},     {"/etc/a.md", false},
                                   {"../a.md", false},   {"a/../../b.md", false}, {"a//b.md", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto built = build_page_register(RegisterClock{5, 1}, 9, page, c.path, 1234);
    ASSERT_EQ(built.has_value(), c.plain);
    if (c.plain) {
      // The path is stored as given: `./a.md` stays `./a.md` and isn't shortened to `a.md`.
      EXPECT_EQ(built->path, c.path);
      EXPECT_EQ(built->base, (RegisterClock{5, 1}));
      EXPECT_EQ(built->page, page);
      EXPECT_FALSE(built->deleted);
    } else {
      EXPECT_EQ(built.error().message(), "sync error: the local path " + c.path + " wasn't synced (it leaves the vault)");
    }
  }
}

TEST(UnwrittenJournalDay, OnlyADayStillHoldingThisDevicesFirstRevisionWaits) {
  testing::TempDir folder{"tovel-journal-day"};
  const std::string day = "journal/2026-03-04.md";
  write_file(folder.path() / day, "# 2026-03-04\n");
  // The same bytes as the journal day, so that only the path can make this note's result differ.
  write_file(folder.path() / "notes/x.md", "# 2026-03-04\n");
  BirthRevisionReader birth = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::optional<std::string>("# 2026-03-04\n");
  };
  BirthRevisionReader none = [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
  BirthRevisionReader failing = [](std::string_view) -> Result<std::optional<std::string>> {
    return std::unexpected(AppError::sync("history unreadable"));
  };
  // The one call where each condition holds. The calls below it change one thing at a time: the
  // reader, the path, a day with no file, and last the file's bytes.
  EXPECT_TRUE(is_unwritten_journal_day(&birth, folder.path(), "v", day));
  EXPECT_FALSE(is_unwritten_journal_day(nullptr, folder.path(), "v", day));
  EXPECT_FALSE(is_unwritten_journal_day(&birth, folder.path(), "v", "notes/x.md"));
  EXPECT_FALSE(is_unwritten_journal_day(&none, folder.path(), "v", day));
  // An unreadable history counts as no recorded birth, so a failing reader doesn't keep a day
  // waiting.
  EXPECT_FALSE(is_unwritten_journal_day(&failing, folder.path(), "v", day));
  EXPECT_FALSE(is_unwritten_journal_day(&birth, folder.path(), "v", "journal/2026-03-05.md"));
  write_file(folder.path() / day, "# 2026-03-04!\n");
  EXPECT_FALSE(is_unwritten_journal_day(&birth, folder.path(), "v", day));
}

struct RegistrationTest : ::testing::Test {
  Reader b;
  void note(std::string_view path, std::string_view text = "text\n") { write_file(b.r.folder / path, text); }
  std::optional<PageId> page_of(std::string_view path) {
    auto id = page_id_for_path(b.r.sync, kLocal, path);
    // Read errors are thrown because gtest's fatal assertions need a function returning void. An
    // empty optional is a normal answer: the path has no page id.
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }
  void exec(std::string_view sql) {
    ASSERT_TRUE(b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> { return conn.exec(sql); }));
  }
  std::optional<PageRegister> register_at(std::string_view path) {
    auto reg = page_register(b.r.sync, kLocal, path);
    if (!reg) throw std::runtime_error(reg.error().message());
    return *reg;
  }
};

TEST_F(RegistrationTest, ANewNoteGetsAPageIdAndItsFirstLiveRegister) {
  note("fresh.md");
  ASSERT_TRUE(b.round());
  auto page = page_of("fresh.md");
  ASSERT_TRUE(page);
  auto reg = register_at("fresh.md");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->page, *page);
  EXPECT_FALSE(reg->deleted);
  EXPECT_EQ(reg->actor, b.r.d.session.actor);
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->registered_pages.contains(*page));
  EXPECT_EQ(b.seen->new_page_paths, std::vector<std::string>{"fresh.md"});

  // Registered once: the next round leaves it alone.
  ASSERT_TRUE(b.round());
  // `seen` describes the latest round, so an empty list here means the second round registered
  // nothing, and the unchanged id below means it drew no new one.
  EXPECT_TRUE(b.seen->new_page_paths.empty());
  EXPECT_EQ(page_of("fresh.md"), page);
}

TEST_F(RegistrationTest, APendingMoveSourceWaits) {
  note("moving.md");
  // The page lives at a path whose folder is a file, so the move cannot land and stays owed.
  note("blocked");
  exec("INSERT INTO page_registry (path, page_id) VALUES ('blocked/moving.md', x'0909090909090909090909090909090f')");
  // The owed move names moving.md as its source, so the file there still belongs to the page
  // registered under blocked/moving.md. A new id for it would give one note two pages.
  exec("INSERT INTO sync_pending_moves (page, from_path) VALUES (x'0909090909090909090909090909090f', 'moving.md')");
  ASSERT_TRUE(b.round());
  EXPECT_FALSE(page_of("moving.md"));
}

TEST_F(RegistrationTest, AFailedRegistrationIsSkippedHeldBackAndRecordedOnce) {
  note("a.md");
  note("b.md");
  // Without random bytes no page id can be drawn, so both notes fail at the first step and neither
  // gets a row.
  b.random.failing = true;
  testing::LogCapture logs;
  // The round itself succeeds: a note that can't be registered is reported in `page_failures` and
  // doesn't stop the others.
  ASSERT_TRUE(b.round());
  EXPECT_EQ(logs.count("new page registration failed; skipped"), 2u);
  ASSERT_TRUE(b.seen);
  EXPECT_EQ(b.seen->held_back_paths, (std::set<std::string>{"a.md", "b.md"}));
  ASSERT_EQ(b.seen->page_failures.size(), 2u);
  EXPECT_EQ(b.seen->page_failures[0].path, "a.md");
  EXPECT_FALSE(page_of("a.md"));
}

TEST_F(RegistrationTest, AJournalDayWaitsWhileItHoldsTheBirthBytesItsHistoryRecorded) {
  // The day is created through the note-file operations, so the vault's history store records its birth.
  ingest_test::NoteWriter notes(b.r.d.dir.path(), b.r.d.data_root, b.r.folder, b.r.exhaustion, b.r.clock);
  // The round needs this store to read a day's first revision. Without a reader the day would
  // count as written and be registered at once.
  b.r.in.history = notes.history.get();
  notes.create("journal/2026-03-04.md", "# 2026-03-04\n");
  notes.create("notes/plain.md", "# 2026-03-04\n");
  ASSERT_TRUE(b.round());
  EXPECT_FALSE(page_of("journal/2026-03-04.md"));
  EXPECT_TRUE(page_of("notes/plain.md"));

  // One added full stop makes the file differ from its recorded birth, which is enough to end the
  // wait.
  notes.save("journal/2026-03-04.md", "# 2026-03-04.\n");
  ASSERT_TRUE(b.round());
  EXPECT_TRUE(page_of("journal/2026-03-04.md"));
  EXPECT_TRUE(register_at("journal/2026-03-04.md"));
}

TEST_F(RegistrationTest, ARegisterWriteThatFailsAfterThePageIdWasStoredIsFinishedNextRound) {
  note("c.md");
  // The trigger refuses only inserts into the register table, so the page id's own write still
  // succeeds and the note is left half registered.
  exec("CREATE TRIGGER refuse_register BEFORE INSERT ON sync_page_registers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    testing::LogCapture logs;
    ASSERT_TRUE(b.round());
    EXPECT_EQ(logs.count("new page registration failed; skipped"), 1u);
  }
  const auto page = page_of("c.md");
  ASSERT_TRUE(page);  // the id's write went through before the register's failed
  EXPECT_FALSE(register_at("c.md"));

  exec("DROP TRIGGER refuse_register");
  ASSERT_TRUE(b.round());
  auto reg = register_at("c.md");
  ASSERT_TRUE(reg);
  // The second round keeps the id stored by the first and adds the register that was lacking. The
  // note is still reported as new, because only now is its registration complete.
  EXPECT_EQ(reg->page, *page);
  EXPECT_FALSE(reg->deleted);
  ASSERT_TRUE(b.seen);
  EXPECT_EQ(b.seen->new_page_paths, std::vector<std::string>{"c.md"});
  EXPECT_TRUE(b.seen->registered_pages.contains(*page));
}

}  // namespace
}  // namespace tovel::sync
