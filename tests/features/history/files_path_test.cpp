// Capture through the note-file write paths: every write records its revision,
// and a history store that cannot be written never fails the write.
#include <gtest/gtest.h>

#include <stdexcept>

#include "features/files/journal.hpp"
#include "features/files/notes.hpp"
#include "features/files/save.hpp"
#include "features/history/capture.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/config/toml_document.hpp"
#include "support.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"

namespace tovel::history {
namespace {

using testing::kVaultId;
using testing::query_text;

// Wires the note-file write paths to a real history store in a temporary directory. The context
// holds plain pointers to state, lock and exhaustion, so it is declared last and goes away before
// them.
struct WritePathFixture : testing::HistoryFixture {
  std::filesystem::path vault_root = root.path() / "vault";
  std::shared_ptr<AppState> state;
  FileWriteLock lock;
  files::FilesContext ctx;

  WritePathFixture() {
    std::filesystem::create_directories(vault_root);
    // The write paths find a vault through the configuration, so a minimal document naming this
    // vault and its directory is parsed first.
    auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) +
                                     "\"\nname = \"vault\"\npath = \"" + vault_root.string() + "\"\n");
    if (!doc) throw std::runtime_error("configuration");
    state = std::make_shared<AppState>(root.path() / "config.toml", std::move(*doc), std::nullopt);
    ctx.state = state.get();
    ctx.write_lock = &lock;
    ctx.exhaustion = exhaustion.get();
    ctx.data_root = root.path();
    // The base fixture keeps ownership of the database. The empty deleter stops this second handle
    // from freeing it again, so the services must not outlive the fixture.
    std::shared_ptr<HistoryDb> shared(db.get(), [](HistoryDb*) {});
    fill_note_history_services(ctx.services, HistoryServices{shared, nullptr, nullptr});
  }

  // "path|revision_kind|provenance" of every record, in order.
  std::string records() {
    // Reads through a separate read-only connection, so it sees what was really committed. A store
    // that cannot be opened gives an empty string, which fails the comparison in the caller.
    auto conn = sqlite::Connection::open(store_path(), sqlite::kOpenReadOnly);
    if (!conn) return "";
    // Rowid order is the order of insertion. group_concat gives NULL when there are no rows, and
    // COALESCE turns that into an empty string.
    return query_text(*conn,
                      "SELECT COALESCE(group_concat(path || '|' || revision_kind || '|' || provenance, ';'), '') "
                      "FROM (SELECT * FROM history_records ORDER BY rowid)");
  }
};

TEST(HistoryThroughWritePaths, SavesJournalDaysAndCreatedNotesAreRecorded) {
  WritePathFixture fx;
  // The file does not exist yet, so the hash of the empty text is passed as the previous one and
  // the write mode does not insist on an existing file.
  auto saved = files::save_document_locked(fx.ctx, kVaultId, "a.md", "first", files::hash_hex(fnv1a64("")), "save",
                                           std::nullopt, files::WriteMode::Unchecked);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // Passes the hash returned by the first save and writes the same bytes, so there is no new
  // content to record.
  auto again = files::save_document_locked(fx.ctx, kVaultId, "a.md", "first", *saved, "save", std::nullopt,
                                           files::WriteMode::MustExist);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto day = files::ensure_journal_day(fx.ctx, kVaultId, "2026-03-01", false);
  ASSERT_TRUE(day.has_value()) << day.error().message();
  auto created = files::create_note_file(fx.ctx, kVaultId, fx.vault_root, "new.md", "body");
  ASSERT_TRUE(created.has_value()) << created.error().message();

  // The journal day's path is taken from the call's own result, so the test does not depend on how
  // day files are named.
  EXPECT_EQ(fx.records(), "a.md|save|observed;" + *day + "|created|observed;new.md|created|observed")
      << "the unchanged second save records nothing";
}

TEST(HistoryThroughWritePaths, RestoreAndRecoveryStateWhereTheirBytesCameFrom) {
  WritePathFixture fx;
  // Page, actor and sequence of the restored revision. The page id is a single 3 followed by zero
  // bytes.
  const files::RevisionSource restore{files::RevisionSource::Kind::Restore, {3}, 9, 4};
  // A recovery names no earlier revision, so its coordinates stay zero.
  const files::RevisionSource recovery{files::RevisionSource::Kind::Recovery, {}, 0, 0};
  auto h = files::save_document_locked(fx.ctx, kVaultId, "a.md", "restored", files::hash_hex(fnv1a64("")), "restore",
                                       restore, files::WriteMode::Unchecked);
  ASSERT_TRUE(h.has_value());
  // Continues from the hash of the restore, because this save requires an existing file.
  h = files::save_document_locked(fx.ctx, kVaultId, "a.md", "replayed", *h, "recovery", recovery,
                                  files::WriteMode::MustExist);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(fx.records(), "a.md|restore|restore;a.md|recovery|recovery");
  auto conn = sqlite::Connection::open(fx.store_path(), sqlite::kOpenReadOnly);
  ASSERT_TRUE(conn);
  // Page and actor are stored as blobs: 16 bytes for the page and 8 for the actor, high byte
  // first, so actor 9 ends in 09.
  EXPECT_EQ(query_text(*conn, "SELECT hex(source_page) || ':' || hex(source_actor) || ':' || source_seq "
                              "FROM history_records WHERE provenance = 'restore'"),
            "03000000000000000000000000000000:0000000000000009:4");
}

TEST(HistoryThroughWritePaths, AFailingHistoryStoreNeverFailsTheWrite) {
  WritePathFixture fx;
  // A directory takes the place of the database file, so SQLite cannot open it. It has to be there
  // before the first save, which is when the store is first needed.
  std::filesystem::create_directories(fx.store_path());  // the store cannot be made: the open latches
  tovel::testing::LogCapture logs;
  std::string hash = files::hash_hex(fnv1a64(""));
  // Two saves are needed to see both failures: the first meets the real open error, the second the
  // remembered one. The returned hash is carried over as the base of the next save.
  for (const char* text : {"one", "two"}) {
    auto saved = files::save_document_locked(fx.ctx, kVaultId, "a.md", text, hash, "save", std::nullopt,
                                             files::WriteMode::Unchecked);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    hash = *saved;
    // Checks the bytes on disk in each round, since a successful result alone would not prove that
    // the note was written.
    EXPECT_EQ(tovel::testing::slurp(fx.vault_root / "a.md"), text);
  }
  const auto failures = logs.matching("history capture after a file write failed");
  // Must hold before the entries are indexed below. It also shows that a failed capture is logged
  // once per write and not silenced after the first.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].find("history store unavailable"), std::string::npos) << failures[0];
  EXPECT_NE(failures[1].find("history store unavailable"), std::string::npos) << "the second capture met the latch";
}

}  // namespace
}  // namespace tovel::history
