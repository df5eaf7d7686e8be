/*
 * Checks how journal days are named, opened, seeded and listed, against a real temporary vault
 * built by VaultFixture. A test puts its own callbacks into v.ctx.services, calls
 * ensure_journal_day, read_journal_template or list_journal_days, and then compares the file on
 * disk, the recorded service calls and the captured log lines. Each test has its own fixture, but
 * inside a test the vault, the callbacks and the log counts carry over from one step to the next,
 * so the order of the steps matters.
 */
#include "features/files/journal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "features/files/save.hpp"
#include "features/files/templates.hpp"
#include "kernel/fs/fs.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::LogCapture;
using testing::VaultFixture;

// Swaps the callback itself, so the new mode counts from the next call on. The lambda keeps its
// own copy of mode and does not depend on the caller's argument.
void set_mode(VaultFixture& v, markdown::NoteMode mode) {
  v.ctx.services.new_file_mode = [mode] { return Result<markdown::NoteMode>(mode); };
}

// Every byte of page_id gets the same value, which makes the expected hex text easy to write by
// hand: id_byte 0xbb reads back as "bb" repeated.
DeletedNote deleted(std::string path, std::int64_t ms, std::uint8_t id_byte, std::uint64_t revisions) {
  DeletedNote d;
  d.last_path = std::move(path);
  d.deleted_ms = ms;
  d.page_id.fill(id_byte);
  d.revisions = revisions;
  return d;
}

TEST(JournalNames, DayNamesAndDayPagePaths) {
  EXPECT_TRUE(is_journal_day_name("2024-02-29"));
  EXPECT_TRUE(is_journal_day_name("2024-02-30"));  // the form only; the calendar is checked by the caller
  // Each entry breaks the form in its own way: a missing leading zero, slashes, month 13 or 00,
  // day 00 or 32, a letter as the last digit, one digit too many, nothing at all. Month and day
  // are held to 01-12 and 01-31 separately, which is why February 30 passes above.
  for (const char* bad : {"2024-2-29", "2024/02/29", "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32",
                          "2024-01-0a", "2024-01-011", ""}) {
    EXPECT_FALSE(is_journal_day_name(bad)) << bad;
  }
  EXPECT_TRUE(is_journal_page_path("journal/2024-01-05.md"));
  // A day page sits directly in journal/, its stem is a bare day name and it ends in lower-case
  // .md. A subfolder, a " copy" suffix, another capitalisation or a missing extension makes it an
  // ordinary path.
  for (const char* bad : {"journal/old/2024-01-04.md", "journal/2024-01-05 copy.md", "notes/2024-01-05.md",
                          "journal/2024-01-05.MD", "journal/2024-01-05", "Journal/2024-01-05.md"}) {
    EXPECT_FALSE(is_journal_page_path(bad)) << bad;
  }
}

TEST(EnsureJournalDay, RefusesDaysThatDoNotExist) {
  VaultFixture v;
  // 2023-02-29 has the right form but 2023 is no leap year, so the calendar check has to catch it.
  // "../../x" must fail with the same date message, before it can become part of a path.
  for (const char* bad : {"2024-02-30", "2023-02-29", "2024-2-29", "2024/02/29", "../../x"}) {
    auto r = ensure_journal_day(v.ctx, kVaultId, bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid path: not a valid journal date (expected YYYY-MM-DD): " + std::string(bad));
  }
  // Five refusals have not even left the journal folder behind.
  EXPECT_FALSE(fs::exists(v.root / "journal"));
  auto leap = ensure_journal_day(v.ctx, kVaultId, "2024-02-29", true);
  ASSERT_TRUE(leap);
  EXPECT_EQ(*leap, "journal/2024-02-29.md");
}

TEST(EnsureJournalDay, NewDayFromTheNewFileMode) {
  VaultFixture v;
  v.record_services();
  LogCapture logs;
  set_mode(v, markdown::NoteMode::Outliner);
  auto r = ensure_journal_day(v.ctx, kVaultId, "2024-03-01", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(v.read("journal/2024-03-01.md"), "---\nmode: outliner\n---\n");
  // The permissions are those of an ordinary create: with a umask of 022 this expects 0644.
  EXPECT_EQ(testing::mode_of(v.root / "journal/2024-03-01.md"), 0666u & ~testing::current_umask());
  // A capture is recorded as path|reason|content, so this also proves that history received the
  // seeded text and not an empty file.
  EXPECT_EQ(v.calls->captures, std::vector<std::string>{"journal/2024-03-01.md|created|---\nmode: outliner\n---\n"});
  EXPECT_EQ(v.calls->retention, 1);
  EXPECT_EQ(v.calls->notifications, 0);
  // The index row is there as soon as the call returns, and its hash covers the whole file text,
  // front matter included.
  EXPECT_EQ(v.indexed_hash("journal/2024-03-01.md"), hash_hex(fnv1a64("---\nmode: outliner\n---\n")));
  EXPECT_EQ(logs.count("ensured a journal day day=2024-03-01 created=true"), 1u);

  // Document mode needs no front matter, so the day starts as an empty file.
  set_mode(v, markdown::NoteMode::Document);
  ASSERT_TRUE(ensure_journal_day(v.ctx, kVaultId, "2024-03-02", true));
  EXPECT_EQ(v.read("journal/2024-03-02.md"), "");

  // A mode that cannot be read costs the day only its seed: the call still succeeds, writes an
  // empty file and logs one line.
  v.ctx.services.new_file_mode = [] {
    return Result<markdown::NoteMode>(std::unexpected(AppError::config("config lock poisoned")));
  };
  ASSERT_TRUE(ensure_journal_day(v.ctx, kVaultId, "2024-03-03", true));
  EXPECT_EQ(v.read("journal/2024-03-03.md"), "");
  EXPECT_EQ(logs.count("the configured new-file mode could not be read; seeding the journal day empty"), 1u);
}

TEST(EnsureJournalDay, ExistingDayIsNeverOverwritten) {
  VaultFixture v;
  v.record_services();
  LogCapture logs;
  set_mode(v, markdown::NoteMode::Outliner);
  v.write("journal/2024-03-01.md", "my day");
  auto r = ensure_journal_day(v.ctx, kVaultId, "2024-03-01", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(v.read("journal/2024-03-01.md"), "my day");
  // Nothing was written, so there is nothing for history to capture.
  EXPECT_TRUE(v.calls->captures.empty());
  EXPECT_EQ(logs.count("ensured a journal day day=2024-03-01 created=false"), 1u);
}

TEST(EnsureJournalDay, DeletedDayStaysDeletedUnlessACaptureAsks) {
  VaultFixture v;
  // The callback below refers to this vector by reference, so it has to live until the last call
  // that may ask for the history.
  std::vector<DeletedNote> history{deleted("journal/2024-03-01.md", 5, 1, 2)};
  v.ctx.services.deleted_notes = [&](std::string_view) { return Result<std::vector<DeletedNote>>(history); };
  // With true as the fourth argument a day found in the deleted history is not made again. The
  // call still answers the path, so success here does not mean that the file exists.
  auto opened = ensure_journal_day(v.ctx, kVaultId, "2024-03-01", true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "journal/2024-03-01.md");
  EXPECT_FALSE(fs::exists(v.root / "journal/2024-03-01.md"));

  // The history still names the day as deleted; only the flag differs, and false is enough to
  // bring the file back.
  auto captured = ensure_journal_day(v.ctx, kVaultId, "2024-03-01", false);
  ASSERT_TRUE(captured);
  EXPECT_TRUE(fs::exists(v.root / "journal/2024-03-01.md"));

  // A history that cannot be read does not hold the day back.
  v.ctx.services.deleted_notes = [](std::string_view) {
    return Result<std::vector<DeletedNote>>(std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "x"))));
  };
  // Passing true here matters, since that is the setting under which the history decides whether
  // the day may be made.
  ASSERT_TRUE(ensure_journal_day(v.ctx, kVaultId, "2024-03-02", true));
  EXPECT_TRUE(fs::exists(v.root / "journal/2024-03-02.md"));
}

TEST(EnsureJournalDay, CallerHoldingTheLockIsServedWithoutTakingIt) {
  VaultFixture v;
  // The guard stays alive to the end of the test. The fifth argument tells ensure_journal_day that
  // its caller already holds this lock.
  auto guard = v.lock.lock();
  ASSERT_TRUE(guard);
  auto r = ensure_journal_day(v.ctx, kVaultId, "2024-03-01", false, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(v.root / "journal/2024-03-01.md"));
}

TEST(JournalTemplate, NewDaysDropTheTemplatesBlockAnchors) {
  VaultFixture v;
  set_mode(v, markdown::NoteMode::Outliner);  // a template wins over the mode
  // Anchors appear in each place that is treated differently: after a list item, after a nested
  // item with two spaces before it, inside a code fence and inside table cells.
  const std::string tmpl =
      "---\nmode: outliner\n---\n"
      "- Morning ^m0rn1ng\n"
      "  * Plan  ^p1\n"
      "- Plain item\n"
      "```\ncode ^keep1\n```\n"
      "| a | b ^t1 |\n|---|---|\n| c | d ^t2 |\n";
  v.write("templates/journal.md", tmpl);
  auto r = ensure_journal_day(v.ctx, kVaultId, "2024-03-01", true);
  ASSERT_TRUE(r);
  // An anchor on a list item goes together with one space before it, so "Plan  ^p1" keeps its
  // other space and becomes "Plan ". Text in the fence and the table is copied unchanged, and the
  // front matter appears once although the mode is Outliner too.
  EXPECT_EQ(v.read("journal/2024-03-01.md"),
            "---\nmode: outliner\n---\n"
            "- Morning\n"
            "  * Plan \n"
            "- Plain item\n"
            "```\ncode ^keep1\n```\n"
            "| a | b ^t1 |\n|---|---|\n| c | d ^t2 |\n");
}

TEST(JournalTemplate, UnusableTemplateIsIgnored) {
  VaultFixture v;
  LogCapture logs;
  // Outliner leaves a visible seed, so the fallback can be told from an empty file.
  set_mode(v, markdown::NoteMode::Outliner);
  EXPECT_EQ(read_journal_template(v.root), std::nullopt);
  EXPECT_EQ(logs.count("journal template"), 0u);  // a missing template is not worth a line

  // The byte 0xff cannot occur in valid UTF-8.
  v.write("templates/journal.md", "- a \xff\n");
  EXPECT_EQ(read_journal_template(v.root), std::nullopt);
  EXPECT_EQ(logs.count("the journal template is not valid UTF-8; ignoring it"), 1u);
  ASSERT_TRUE(ensure_journal_day(v.ctx, kVaultId, "2024-03-01", true));
  // The day falls back to the configured mode, as if there were no template.
  EXPECT_EQ(v.read("journal/2024-03-01.md"), "---\nmode: outliner\n---\n");

  fs::remove(v.root / "templates/journal.md");
  // Something exists at the path but cannot be read as a file. That is worth a warning, unlike a
  // template that is simply missing.
  fs::create_directories(v.root / "templates/journal.md");  // a folder where the template should be
  EXPECT_EQ(read_journal_template(v.root), std::nullopt);
  EXPECT_EQ(logs.count("the journal template could not be read; ignoring it"), 1u);
}

TEST(ListJournalDays, ExistingAndDeletedDaysNewestFirst) {
  VaultFixture v;
  LogCapture logs;
  // Only the first two are day pages. The others miss by name, by depth or by folder.
  for (const char* p : {"journal/2024-01-05.md", "journal/2024-01-02.md", "journal/2024-01-05 copy.md",
                        "journal/old/2024-01-04.md", "notes/2024-01-06.md"}) {
    v.write(p, "");
  }
  auto without_history = list_journal_days(v.ctx, kVaultId);
  ASSERT_TRUE(without_history);
  EXPECT_EQ(without_history->days, (std::vector<std::string>{"2024-01-05", "2024-01-02"}));
  EXPECT_TRUE(without_history->deleted.empty());

  // January 3 was deleted three times. The latest deletion, at 200, must win with its own page id
  // and its single revision: not the entry with the most revisions (9), and not a sum.
  std::vector<DeletedNote> history{
      deleted("journal/2024-01-03.md", 100, 0xaa, 3), deleted("journal/2024-01-03.md", 200, 0xbb, 1),
      deleted("journal/2024-01-03.md", 150, 0xcc, 9), deleted("journal/2024-01-01.md", 50, 0x01, 4),
      deleted("journal/2024-01-05.md", 300, 0x05, 2),  // exists again: not listed as deleted
      deleted("notes/x.md", 10, 0x09, 1)};
  v.ctx.services.deleted_notes = [&](std::string_view) { return Result<std::vector<DeletedNote>>(history); };
  auto r = list_journal_days(v.ctx, kVaultId);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->deleted.size(), 2u);
  EXPECT_EQ(r->deleted[0], (DeletedJournalDay{"2024-01-03", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1}));
  EXPECT_EQ(r->deleted[1], (DeletedJournalDay{"2024-01-01", "01010101010101010101010101010101", 4}));

  v.ctx.services.deleted_notes = [](std::string_view) {
    return Result<std::vector<DeletedNote>>(std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "x"))));
  };
  // An unreadable history empties only the deleted list; the days on disk are still answered.
  auto unreadable = list_journal_days(v.ctx, kVaultId);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->days.size(), 2u);
  EXPECT_TRUE(unreadable->deleted.empty());
  EXPECT_EQ(logs.count("the deleted journal days could not be read"), 1u);
}

}  // namespace
}  // namespace tovel::files
