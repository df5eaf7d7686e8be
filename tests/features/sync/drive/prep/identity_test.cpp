// The prep leg's check of every registered page: a missing register is restored, and a file that
// stands again at a deleted page's path is ruled the same document, a new one, or trash; when
// nothing can tell, the user is asked once and the path sits out the round.
#include <gtest/gtest.h>

#include "features/history/db/pages.hpp"
#include "features/sync/drive/history_lane/pages.hpp"
#include "features/sync/drive/run/prep/identity_mark.hpp"
#include "support/log_capture.hpp"
#include "prep_rig.hpp"

namespace tovel::sync::prep_test {
namespace {

constexpr std::string_view kAsked =
    "a reused tombstoned path cannot be adjudicated; the tombstone stands and the question awaits the user";
constexpr std::string_view kRebindFailed = "the history re-bind for an identity ruling failed; the ruling stands and retries";

// A note this device wrote and deleted, its history retired; the file is back with `bytes`.
PageId deleted_and_back(Rig& r, std::string_view path, std::string_view bytes) {
  // Going through create is what gives history a mark for the page; the closing put writes the
  // file without it, so the mark still describes the first text when prep compares.
  r.create(path, "the first text\n");
  const PageId page = r.tombstoned(path);
  history::retire_history_page_after_delete(*r.history, kLocal, path);
  r.put(path, bytes);
  return page;
}

// Tells three states apart: nothing when the path has no question, "<unruled>" when the row exists
// with a null label, and the label otherwise. The result of the read is dropped, so a failed read
// also comes back as nothing.
std::optional<std::string> stored_ruling(Rig& r, std::string_view path) {
  std::optional<std::string> out;
  (void)r.sync.read(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
    auto stmt = conn.prepare("SELECT ruled FROM sync_pending_identity WHERE path = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    (void)stmt->bind(1, path);
    auto row = stmt->step();
    if (row && *row) out = stmt->column_optional_text(0).value_or("<unruled>");
    return {};
  });
  return out;
}

// With no file at the path there is nothing left to rule on, so prep drops the question although
// nobody answered it. The tombstone stays and the path is not held back.
TEST(PrepIdentity, ATombstonedPathWithoutAFileRetiresItsQuestion) {
  Rig r;
  const PageId page = r.tombstoned("t.md");
  ASSERT_TRUE(ask_identity_question(r.sync, kLocal, "t.md", page));
  ASSERT_TRUE(r.prep());
  EXPECT_EQ(r.questions_at("t.md"), 0);
  EXPECT_TRUE(r.reg("t.md")->deleted);
  EXPECT_TRUE(r.work.held_back_paths.empty());
}

// Each row rules the question before prep runs and then checks where file, register and registry
// end up. Nothing here removes the file after create, so prep meets a standing file over a
// tombstoned register, which is the state a ruling is for.
TEST(PrepIdentity, TheUsersRulingSettlesAReusedPath) {
  struct Case {
    std::string name;
    IdentityRuling ruling;
    bool file_after;
    bool live_after;
    bool same_page;
  };
  const std::vector<Case> cases{
      {"delete: the file to the trash, the tombstone stays", IdentityRuling::Delete, false, false, true},
      {"new: a fresh identity, the old page stays retired", IdentityRuling::New, true, true, false},
      {"same: the page comes back with its history", IdentityRuling::Same, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    testing::LogCapture logs;
    const std::string path = "ruled-" + std::string(identity_ruling_label(c.ruling)) + ".md";
    // The history page has to be read while the note is live: retiring unbinds it from the path,
    // and the last check of the loop needs the old value to compare with.
    const auto history_page = [&] {
      r.create(path, "ruled\n");
      return r.history_page(path);
    }();
    ASSERT_TRUE(history_page);
    const PageId page = r.tombstoned(path);
    history::retire_history_page_after_delete(*r.history, kLocal, path);
    ASSERT_TRUE(ask_identity_question(r.sync, kLocal, path, page));
    ASSERT_TRUE(rule_identity_question(r.sync, kLocal, path, c.ruling).value());

    auto replaced = r.prep();
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(r.questions_at(path), 0);
    EXPECT_EQ(r.exists(path), c.file_after);
    EXPECT_EQ(!r.reg(path)->deleted, c.live_after);
    EXPECT_EQ(r.reg(path)->page == page, c.same_page);
    // Register and registry must agree on the owner of the path: both keep the old page for delete
    // and same, and both leave it for new.
    EXPECT_EQ(r.registry(path) == std::optional<PageId>(page), c.same_page);
    EXPECT_TRUE(r.work.held_back_paths.empty());
    if (c.ruling == IdentityRuling::Delete) {
      EXPECT_TRUE(std::filesystem::exists(testing::trash_files_dir() / path));
      const auto paths = r.state.take_vault_paths(kLocal).value();
      EXPECT_TRUE(paths.written.contains(path) && paths.removed.contains(path));
    }
    if (c.ruling == IdentityRuling::New) {
      EXPECT_EQ(r.work.registered_pages, std::set<PageId>{r.reg(path)->page});
    }
    // Only "same" brings the retired history page back to the path.
    EXPECT_EQ(r.history_page(path) == history_page, c.ruling == IdentityRuling::Same);
  }
}

TEST(PrepIdentity, AFailedHistoryRebindHoldsThePathAndKeepsTheRuling) {
  Rig r;
  testing::LogCapture logs;
  const PageId page = deleted_and_back(r, "s.md", "the first text\n");
  ASSERT_TRUE(ask_identity_question(r.sync, kLocal, "s.md", page));
  ASSERT_TRUE(rule_identity_question(r.sync, kLocal, "s.md", IdentityRuling::Same).value());
  {
    // While this hold is in scope the leg cannot reach history, so the re-bind fails. Prep as a
    // whole still succeeds: the path is held back, its tombstone stays and the stored answer is
    // kept for the next round.
    const auto held = r.history->hold_vault_store(kLocal);
    ASSERT_TRUE(r.prep());
  }
  EXPECT_EQ(logs.count(kRebindFailed), 1u);
  EXPECT_EQ(r.work.held_back_paths, std::set<std::string>{"s.md"});
  EXPECT_EQ(stored_ruling(r, "s.md"), "same");
  EXPECT_TRUE(r.reg("s.md")->deleted);

  // With history reachable again the ruling is carried out.
  r.work = RoundState{};
  // No new ruling is given here; the stored "same" is enough to finish the job.
  ASSERT_TRUE(r.prep());
  EXPECT_EQ(r.questions_at("s.md"), 0);
  EXPECT_FALSE(r.reg("s.md")->deleted);
  EXPECT_TRUE(r.work.held_back_paths.empty());
}

TEST(PrepIdentity, AnUnruledPathIsDecidedByTheIdentityMarkOrAsked) {
  struct Case {
    std::string name;
    bool noted;  // written through the note operations, so history holds its mark
    std::string bytes;
    bool with_history;
    std::optional<std::string> label;  // a stored ruling label
    std::string outcome;  // "same", "new", "asked"
  };
  const std::vector<Case> cases{
      {"the mark matches: resurrected", true, "the first text\n", true, std::nullopt, "same"},
      {"the mark differs: a new document", true, "other words\n", true, std::nullopt, "new"},
      {"no marked page at the path", false, "the first text\n", true, std::nullopt, "asked"},
      {"no history store", true, "the first text\n", false, std::nullopt, "asked"},
      {"a label no ruling reads", true, "other words\n", false, "maybe", "asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    testing::LogCapture logs;
    PageId page{};
    if (c.noted) {
      page = deleted_and_back(r, "u.md", c.bytes);
    } else {
      r.put("u.md", c.bytes);
      page = r.tombstoned("u.md");
    }
    if (c.label) {
      // The row must exist before the update can plant a label. Plain SQL is needed because
      // rule_identity_question takes an IdentityRuling and so could not store "maybe".
      ASSERT_TRUE(ask_identity_question(r.sync, kLocal, "u.md", page));
      r.exec("UPDATE sync_pending_identity SET ruled = " + Rig::quoted(*c.label));
    }
    if (!c.with_history) r.in.history = nullptr;

    // Two rounds show that the outcome is stable. An undecided path is held back and logged again
    // in the second round, giving two log lines, yet still has one stored question; a path settled
    // in the first round is left as it is in the second. The fresh RoundState keeps the first
    // round's held paths out of the final check.
    for (int round = 0; round < 2; ++round) {
      r.work = RoundState{};
      auto replaced = r.prep();
      ASSERT_TRUE(replaced) << replaced.error().message();
    }
    const auto reg = r.reg("u.md");
    if (c.outcome == "asked") {
      EXPECT_TRUE(reg->deleted);
      EXPECT_EQ(r.questions_at("u.md"), 1);
      EXPECT_EQ(stored_ruling(r, "u.md"), c.label.value_or("<unruled>"));
      EXPECT_EQ(r.work.held_back_paths, std::set<std::string>{"u.md"});
      EXPECT_EQ(logs.count(kAsked), 2u);
    } else {
      EXPECT_FALSE(reg->deleted);
      EXPECT_EQ(reg->page == page, c.outcome == "same");
      EXPECT_EQ(r.questions_at("u.md"), 0);
      EXPECT_TRUE(r.work.held_back_paths.empty());
      EXPECT_EQ(logs.count(kAsked), 0u);
      // The mark decided alone: history was not bound back.
      EXPECT_FALSE(r.history_page("u.md"));
    }
  }
}

TEST(PrepIdentity, AFailingPageIsSkippedAndTheRestGoesOn) {
  Rig r;
  testing::LogCapture logs;
  r.put("bad.md", "x\n");
  r.put("fine.md", "y\n");
  r.live("bad.md");
  const PageId fine = r.page_for("fine.md");
  // A single zero byte does not decode as a register, so bad.md fails when its register is read,
  // while fine.md, which has just a registry row, still gets registered.
  r.exec("UPDATE sync_page_registers SET blob = x'00' WHERE path = 'bad.md'");

  auto replaced = r.prep();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(logs.count("page prep failed; skipped for this round"), 1u);
  EXPECT_EQ(r.work.held_back_paths, std::set<std::string>{"bad.md"});
  ASSERT_EQ(r.work.page_failures.size(), 1u);
  EXPECT_EQ(r.work.page_failures[0].path, "bad.md");
  EXPECT_NE(r.work.page_failures[0].detail.find("corrupt local register for bad.md"), std::string::npos);
  EXPECT_EQ(r.work.registered_pages, std::set<PageId>{fine});
}

TEST(PrepIdentity, TheIdentityMarkComparesTheNotesBytes) {
  Rig r;
  r.create("m.md", "marked\n");
  struct Case {
    std::string name;
    std::string path;
    std::string bytes;
    history_lane::PathReuseVerdict verdict;
  };
  // Different bytes at a live page prove nothing about identity, so the verdict is Ambiguous
  // rather than DifferentDocument; that stronger answer needs a retired page, as shown after the
  // table.
  const std::vector<Case> live{
      {"the live page's bytes", "m.md", "marked\n", history_lane::PathReuseVerdict::SameDocument},
      {"other bytes at a live page, nothing retired", "m.md", "else\n", history_lane::PathReuseVerdict::Ambiguous},
      {"a path history never saw", "n.md", "marked\n", history_lane::PathReuseVerdict::Ambiguous},
  };
  for (const auto& c : live) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(history_lane::read_identity_mark(*r.history, kLocal, c.path, c.bytes), c.verdict);
  }
  // Retiring changes the answer for the same input: "else\n" was Ambiguous against the live page
  // and is DifferentDocument from here on, while "marked\n" stays SameDocument.
  history::retire_history_page_after_delete(*r.history, kLocal, "m.md");
  EXPECT_EQ(history_lane::read_identity_mark(*r.history, kLocal, "m.md", "marked\n"), history_lane::PathReuseVerdict::SameDocument);
  EXPECT_EQ(history_lane::read_identity_mark(*r.history, kLocal, "m.md", "else\n"), history_lane::PathReuseVerdict::DifferentDocument);
  {
    testing::LogCapture logs;
    // Even bytes that matched a moment ago give Ambiguous while the store is held. A failed read
    // must not pass for a mismatch, or the page would be taken for a new document.
    const auto held = r.history->hold_vault_store(kLocal);
    EXPECT_EQ(history_lane::read_identity_mark(*r.history, kLocal, "m.md", "marked\n"), history_lane::PathReuseVerdict::Ambiguous);
    EXPECT_EQ(logs.count("the identity mark could not be read; the path-reuse question degrades to ambiguous"), 1u);
  }
}

}  // namespace
}  // namespace tovel::sync::prep_test
