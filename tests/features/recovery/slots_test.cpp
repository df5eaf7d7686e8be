// The recovery slot store: where a slot lives, its record, writing, reading,
// the two clears and the owner-only folder.
#include "features/recovery/slots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::recovery {
namespace {

namespace fs = std::filesystem;
using tovel::testing::slurp;
using tovel::testing::spit;

constexpr std::string_view kVault = "0123456789abcdef";

class SlotStore : public ::testing::Test {
 protected:
  fs::path slot_file(std::string_view rel) { return *recovery_slot_path(dir.path(), kVault, rel); }
  tovel::testing::TempDir dir{"tovel-slots"};
};

TEST_F(SlotStore, SlotFileIsNamedByTheHashOfThePathAsGiven) {
  auto path = recovery_slot_path(dir.path(), kVault, "notes/a.md");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.path() / std::string(kVault) / "recovery" / "299e17ec01e695a5.snapshot");
  EXPECT_NE(*recovery_slot_path(dir.path(), kVault, "notes/A.md"), *path);
  EXPECT_NE(*recovery_slot_path(dir.path(), kVault, "notes//a.md"), *path) << "no normalisation";
}

TEST_F(SlotStore, MalformedVaultIdsAreRefusedAndNothingIsWritten) {
  const std::string_view ids[] = {"a/b", "", ".", "..", std::string_view("a\0b", 3)};
  for (std::string_view id : ids) {
    auto path = recovery_slot_path(dir.path(), id, "a.md");
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "vault error: unknown vault: " + std::string(id));
    EXPECT_FALSE(write_recovery_slot(dir.path(), id, "a.md", "x", "h", std::nullopt));
    EXPECT_FALSE(read_recovery_slot(dir.path(), id, "a.md"));
    EXPECT_FALSE(clear_recovery_slot(dir.path(), id, "a.md"));
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(SlotStore, WriteProducesTheCompactRecordInAnOwnerOnlyFolder) {
  auto stamp = write_recovery_slot(dir.path(), kVault, "notes/a.md", "line \"one\"\n", "af63dc4c8601ec8c", std::nullopt);
  ASSERT_TRUE(stamp) << stamp.error().message();
  const std::string bytes = slurp(slot_file("notes/a.md"));
  EXPECT_EQ(bytes,
            R"({"rel_path":"notes/a.md","baseline_hash":"af63dc4c8601ec8c","contents":"line \"one\"\n","page_identity":null})");
  EXPECT_EQ(*stamp, fnv1a64(bytes));
  struct stat st {};
  ASSERT_EQ(::stat(slot_file("notes/a.md").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SlotStore, WriteThenReadGiveTheSameFieldsAndStamp) {
  const std::optional<std::string> identities[] = {std::nullopt, std::string(32, 'a')};
  for (const auto& identity : identities) {
    for (std::string_view contents : {"", "text with ü and\ttabs"}) {
      auto stamp = write_recovery_slot(dir.path(), kVault, "a.md", contents, "0000000000000001", identity);
      ASSERT_TRUE(stamp);
      auto slot = read_recovery_slot(dir.path(), kVault, "a.md");
      ASSERT_TRUE(slot && *slot) << contents;
      EXPECT_EQ(**slot, (RecoverySlot{std::string(contents), "0000000000000001", identity, *stamp}));
      EXPECT_TRUE(recovery_slot_exists(dir.path(), kVault, "a.md"));
    }
  }
}

TEST_F(SlotStore, RecordReaderIsStrict) {
  struct Case {
    std::string_view bytes;
    bool slot;
  };
  const Case cases[] = {
      {R"({"page_identity":null,"contents":"c","baseline_hash":"b","rel_path":"a.md"})", true},
      {R"({"rel_path":"a.md","baseline_hash":"b","contents":"c","page_identity":null,"later":1})", true},
      {R"(["a.md","b","c",null])", true},
      {"{\"rel_path\":\"a.md\",\"baseline_hash\":\"b\",\"contents\":\"c\",\"page_identity\":null}\n  ", true},
      {R"({"rel_path":"a.md","baseline_hash":"b","contents":"c"})", false},
      {R"({"rel_path":"a.md","rel_path":"a.md","baseline_hash":"b","contents":"c","page_identity":null})", false},
      {R"({"rel_path":"b.md","baseline_hash":"b","contents":"c","page_identity":null})", false},
      {R"({"rel_path":"a.md","baseline_hash":"b","contents":7,"page_identity":null})", false},
      {R"(["a.md","b","c"])", false},
      {R"({"rel_path":"a.md","baseline_hash":"b","contents":"c","page_identity":null} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    fs::create_directories(slot_file("a.md").parent_path());
    spit(slot_file("a.md"), c.bytes);
    auto slot = read_recovery_slot(dir.path(), kVault, "a.md");
    ASSERT_TRUE(slot) << c.bytes;
    EXPECT_EQ(slot->has_value(), c.slot) << c.bytes;
    EXPECT_EQ(recovery_slot_exists(dir.path(), kVault, "a.md"), c.slot) << c.bytes;
    EXPECT_TRUE(fs::exists(slot_file("a.md"))) << "a slot that reads as none stays";
  }
}

TEST_F(SlotStore, ClearsDeleteByNameOrOnlyTheVersionTheCallerRead) {
  auto first = write_recovery_slot(dir.path(), kVault, "a.md", "one", "h", std::nullopt);
  ASSERT_TRUE(first);
  auto second = write_recovery_slot(dir.path(), kVault, "a.md", "two", "h", std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_NE(*first, *second);

  ASSERT_TRUE(clear_replayed_slot(dir.path(), kVault, "a.md", *first));
  auto kept = read_recovery_slot(dir.path(), kVault, "a.md");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->contents, "two") << "a stale stamp keeps the newer text";

  ASSERT_TRUE(clear_replayed_slot(dir.path(), kVault, "a.md", *second));
  EXPECT_FALSE(fs::exists(slot_file("a.md")));
  EXPECT_TRUE(clear_replayed_slot(dir.path(), kVault, "a.md", *second)) << "a missing slot is success";

  ASSERT_TRUE(write_recovery_slot(dir.path(), kVault, "a.md", "three", "h", std::nullopt));
  ASSERT_TRUE(clear_recovery_slot(dir.path(), kVault, "a.md"));
  EXPECT_FALSE(fs::exists(slot_file("a.md")));
  EXPECT_TRUE(clear_recovery_slot(dir.path(), kVault, "a.md"));
}

TEST_F(SlotStore, ClearOfAFolderInTheSlotsPlaceFails) {
  fs::create_directories(slot_file("a.md"));
  EXPECT_FALSE(clear_recovery_slot(dir.path(), kVault, "a.md"));
  EXPECT_FALSE(read_recovery_slot(dir.path(), kVault, "a.md")) << "a read failure is an error, not no slot";
  EXPECT_FALSE(recovery_slot_exists(dir.path(), kVault, "a.md"));
  EXPECT_TRUE(fs::is_directory(slot_file("a.md")));
}

TEST_F(SlotStore, AFolderThatCannotBeMadeOwnerOnlyIsLoggedOncePerRun) {
  tovel::testing::LogCapture logs;
  // A file where the recovery folder should be: the folder can never be made.
  fs::create_directories(dir.path() / std::string(kVault));
  spit(dir.path() / std::string(kVault) / "recovery", "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(write_recovery_slot(dir.path(), kVault, "a.md", "x", "h", std::nullopt));
  }
  EXPECT_EQ(logs.count("the recovery directory could not be made owner-only"), 1u);
}

TEST(NoteTitle, LastComponentWithoutALowerCaseMdEnding) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b/Plan.md", "Plan"}, {"Plan.MD", "Plan.MD"}, {".md", ".md"}, {"x/.md", ".md"}, {"notes", "notes"},
      {"a.md.md", "a.md"},
  };
  for (const auto& [path, title] : cases) EXPECT_EQ(note_title_of(path), title) << path;
}

}  // namespace
}  // namespace tovel::recovery
