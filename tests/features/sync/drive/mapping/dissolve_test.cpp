/*
 * Runs the dissolution of conflict copies against a folder, a database and the trash, and checks
 * what becomes of each copy's file, register and log line. A copy is given up when its page is
 * proved a duplicate of the original's and its file, if there is one, still holds the proved text;
 * its register then turns into a tombstone and the file goes to the trash. A contest loser comes
 * in through the register map and, unless it was deleted, ends with a register at its old path or
 * at a copy name. The last test calls the proof alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/mapping/dissolve.hpp"
#include "features/sync/drive/mapping/duplicates.hpp"
#include "features/sync/drive/registry/registry_rig.hpp"
#include "harness/desktop_trash.hpp"
#include "support/log_capture.hpp"

namespace tovel::sync_testing {
namespace {

namespace fs = std::filesystem;

// Both texts have to match the logged wording, since a zero count also comes of a wrong text. Each
// is expected once somewhere below, which keeps the zero checks meaningful.
constexpr std::string_view kDissolved = "a contest loser proved a duplicate of the winner and dissolved itself";
constexpr std::string_view kChanged =
    "a conflict file changed since the duplicate was proved; the dissolution waits for the next round";

class Dissolution : public ::testing::Test, public Rig {
 protected:
  // With no registers passed, the run has just the stored ones to work on; contest losers come in
  // through this map.
  Result<void> dissolve(const sync_protocol::RegistryMap& registers = {}) {
    return sync::dissolve_conflict_copies(
        sync::DissolveContext{db, sync_state, write_lock, nullptr, nullptr, kVault, vault.path(), kOwnActor},
        registers);
  }
  // A copy of the note at `source` (page `original`) for page `copy`, both synced with `text`; the
  // copy's file holds `file_text` unless none.
  std::string copy_beside(std::string_view source, std::uint8_t original, std::uint8_t copy, std::string_view text,
                          std::optional<std::string_view> file_text) {
    const std::string path = sync::conflict_copy_name(source, page_of(copy), page_of(original));
    // Both registers start at {100, 0} under kPeer, so a higher clock and kOwnActor later on show
    // that the dissolution wrote the entry.
    put_local(reg_of(std::string(source), original, {100, 0}, kPeer));
    put_local(reg_of(path, copy, {100, 0}, kPeer));
    put_mapping(original, text);
    put_mapping(copy, text);
    write_note(source, text);
    // With no file_text the register and the mapping still stand: a synced copy whose file has
    // vanished.
    if (file_text) write_note(path, *file_text);
    return path;
  }
  sync::SyncState::VaultPaths recorded() {
    auto paths = sync_state.take_vault_paths(kVault);
    // This throws because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    if (!paths) throw std::runtime_error(paths.error().message());
    return *paths;
  }

  sync::SyncState sync_state;
  FileWriteLock write_lock;
  testing::LogCapture logs;
};

TEST_F(Dissolution, ADuplicateCopyGoesToTheTrashAndItsRegisterBecomesATombstone) {
  const std::string copy = copy_beside("notes/Plan.md", 0x31, 0x32, "same text\n", "same text\n");
  ASSERT_TRUE(dissolve());
  EXPECT_FALSE(fs::exists(vault.path() / copy));
  EXPECT_TRUE(fs::exists(testing::trash_files_dir() / fs::path(copy).filename()));
  EXPECT_EQ(read_note("notes/Plan.md"), "same text\n");
  const auto reg = register_at(copy);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->deleted);
  EXPECT_EQ(reg->page, page_of(0x32));
  EXPECT_EQ(reg->actor, kOwnActor);
  EXPECT_GT(reg->clock, (RegisterClock{100, 0}));
  const auto paths = recorded();
  EXPECT_EQ(paths.written, std::set<std::string>{copy});
  EXPECT_EQ(paths.removed, std::set<std::string>{copy});
  ASSERT_EQ(logs.count(kDissolved), 1u);
  EXPECT_NE(logs.matching(kDissolved)[0].find(sync_protocol::encode_hex16(page_of(0x31))), std::string::npos);
  // History binding is not reachable without a history store, so nothing warns.
  EXPECT_EQ(logs.count("could not bind"), 0u);
}

TEST_F(Dissolution, CopiesThatAreNotProvenOrChangedStay) {
  struct Case {
    const char* name;
    std::string_view copy_text;       // the copy's synced text
    std::string_view file_text;       // what its file holds now
    bool has_frame;
    bool changed_record;
  };
  const Case cases[] = {
      {"edited since the proof", "same\n", "edited\n", false, true},
      {"its page holds a stored frame", "same\n", "same\n", true, false},
      {"different text", "other\n", "other\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    sync::SyncState state;
    FileWriteLock lock;
    testing::LogCapture capture;
    const std::string copy = sync::conflict_copy_name("Plan.md", page_of(0x42), page_of(0x41));
    rig.put_local(reg_of("Plan.md", 0x41, {100, 0}, kPeer));
    rig.put_local(reg_of(copy, 0x42, {100, 0}, kPeer));
    rig.put_mapping(0x41, "same\n");
    rig.put_mapping(0x42, c.copy_text);
    rig.write_note(copy, c.file_text);
    if (c.has_frame) rig.put_page_frame(0x42, 1);
    ASSERT_TRUE(sync::dissolve_conflict_copies(
        sync::DissolveContext{rig.db, state, lock, nullptr, nullptr, kVault, rig.vault.path(), kOwnActor}, {}));
    EXPECT_EQ(rig.read_note(copy), std::string(c.file_text));
    ASSERT_TRUE(rig.register_at(copy));
    EXPECT_FALSE(rig.register_at(copy)->deleted);
    // The first case alone logs kChanged: its page texts match, so the proof holds and the look at
    // the file is what stops it. A stored frame or a different text fails the proof itself, and
    // the copy stays without that line.
    EXPECT_EQ(capture.count(kChanged), c.changed_record ? 1u : 0u);
    EXPECT_EQ(capture.count(kDissolved), 0u);
  }
}

TEST_F(Dissolution, ACopyWhoseFileIsGoneIsDissolvedWithoutTheTrash) {
  const std::string copy = copy_beside("Plan.md", 0x51, 0x52, "same\n", std::nullopt);
  ASSERT_TRUE(dissolve());
  const auto reg = register_at(copy);
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->deleted);
  // No file was moved, so no path is recorded, though the register is still tombstoned and the
  // dissolution logged.
  const auto paths = recorded();
  EXPECT_TRUE(paths.written.empty());
  EXPECT_TRUE(paths.removed.empty());
  EXPECT_EQ(logs.count(kDissolved), 1u);
}

TEST_F(Dissolution, ContestLosersGetARegisterAtTheirPathOrBesideIt) {
  // 0x61 lost a.md but a.md is free again; 0x62 lost b.md to 0x63 and duplicates it; 0x64 lost
  // c.md to 0x65 with text of its own; 0x66 was deleted.
  put_local(reg_of("b.md", 0x63, {500, 0}, kPeer));
  put_local(reg_of("c.md", 0x65, {500, 0}, kPeer));
  // 0x61 and 0x66 share the text too, so what saves a.md is its free path and what keeps 0x66 out
  // is its deletion, not a difference in text.
  for (std::uint8_t page : {0x61, 0x62, 0x63, 0x65, 0x66}) put_mapping(page, "shared\n");
  put_mapping(0x64, "its own\n");
  sync_protocol::RegistryMap registers;
  registers.insert_if_newer(reg_of("a.md", 0x61, {300, 0}, kPeer));
  registers.insert_if_newer(reg_of("b.md", 0x62, {300, 0}, kPeer));
  registers.insert_if_newer(reg_of("c.md", 0x64, {300, 0}, kPeer));
  registers.insert_if_newer(reg_of("d.md", 0x66, {300, 0}, kPeer, true));
  ASSERT_TRUE(dissolve(registers));

  const auto back = register_at("a.md");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->page, page_of(0x61));
  EXPECT_FALSE(back->deleted);
  // A register written for a loser has to outrank what was there before: above 300, its own old
  // clock, for a.md, and above the winner's 500 for the copy of b.md.
  EXPECT_GT(back->clock, (RegisterClock{300, 0}));

  const std::string dup_path = sync::conflict_copy_name("b.md", page_of(0x62), page_of(0x63));
  ASSERT_TRUE(register_at(dup_path));
  EXPECT_TRUE(register_at(dup_path)->deleted);
  EXPECT_GT(register_at(dup_path)->clock, (RegisterClock{500, 0}));
  EXPECT_EQ(register_at("b.md")->page, page_of(0x63));

  const std::string own_path = sync::conflict_copy_name("c.md", page_of(0x64), page_of(0x65));
  EXPECT_EQ(path_of(0x64), own_path);
  EXPECT_FALSE(register_at(own_path)->deleted);

  EXPECT_EQ(path_of(0x66), std::nullopt);
  ASSERT_EQ(logs.count(kDissolved), 1u);
  EXPECT_NE(logs.matching(kDissolved)[0].find(dup_path), std::string::npos);
}

TEST(DuplicateProof, OnlyAPageWithoutFramesAndWithTheSameRenderIsADuplicate) {
  Rig rig;
  rig.put_mapping(1, "text\n");
  rig.put_mapping(2, "text\n");
  rig.put_mapping(3, "other\n");
  auto proof = [&](std::uint8_t page, std::uint8_t original) {
    auto proven = sync::prove_duplicate(rig.db, kVault, page_of(page), page_of(original));
    if (!proven) throw std::runtime_error(proven.error().message());
    return *proven;
  };
  EXPECT_TRUE(proof(1, 2));
  EXPECT_FALSE(proof(1, 3));
  EXPECT_FALSE(proof(1, 9));  // no mapping proves nothing
  ASSERT_TRUE(rig.db.store_frontier(kVault, page_of(1), sync::VersionVector::from_map({{kPeer, 1}})));
  EXPECT_FALSE(proof(1, 2));
  // With an empty frontier the proof holds again, so the next refusal comes from the stored frame
  // alone.
  ASSERT_TRUE(rig.db.store_frontier(kVault, page_of(1), sync::VersionVector{}));
  EXPECT_TRUE(proof(1, 2));
  rig.put_page_frame(1, 1);
  EXPECT_FALSE(proof(1, 2));
}

}  // namespace
}  // namespace tovel::sync_testing
