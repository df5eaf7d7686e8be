// Two devices of one account both hold "Notes.md" with different texts before the second one's
// first round: that round leaves a decision and the file untouched; adopting merges both sides
// and the first device follows; superseding keeps the second device's text under a new page and
// purges the old one from the relay.
#include <gtest/gtest.h>

#include <fstream>

#include "features/sync/adoption/adoption.hpp"
#include "features/sync/db/registers.hpp"
#include "recovered_vault.hpp"

namespace tovel::sync {
namespace {

using one_vault::clean_round;
using one_vault::RecoveredVault;
using one_vault::SyncDevice;

constexpr std::string_view kNotes = "Notes.md";
constexpr std::string_view kTextA = "# Notes\n\n- from A\n";
constexpr std::string_view kTextB = "# Notes\n\n- from B\n";

std::string read_text(const std::filesystem::path& file) {
  auto bytes = read_file_if_present(file);
  return bytes && *bytes ? **bytes : std::string();
}

struct TwoDeviceDecision : ::testing::Test, RecoveredVault {
  sync_protocol::OsRandomBytes verb_random;

  void SetUp() override {
    a->notes->create(kNotes, kTextA);
    turn_on_sync_on_a();
    clean_round(*a);
    recover_on_b();
    std::filesystem::create_directories(b->folder);
    std::ofstream(b->folder / kNotes, std::ios::binary) << kTextB;
    auto first = one_vault::sync_once(*b);
    ASSERT_TRUE(first.result) << first.result.error().message();
  }
  PageVerbInput input() {
    test_relay::VaultDevice& d = b->d;
    PageVerbInput in{b->local_id, b->folder,  d.shared,        *d.store,    *d.sync, *b->state,
                     d.keys,      b->notes->write_lock, *d.exhaustion, verb_random, *d.clock, d.pacing};
    in.history = b->notes->history.get();
    return in;
  }
  std::map<std::string, PageId> decisions() { return b->state->pending_page_decisions(b->local_id).value(); }
};

TEST_F(TwoDeviceDecision, TheFirstRoundAsksAndAdoptingMergesBothSides) {
  ASSERT_EQ(decisions().count(std::string(kNotes)), 1u);
  EXPECT_EQ(read_text(b->folder / kNotes), kTextB) << "the round wrote nothing over B's file";
  auto adopted = adopt_page(input(), kNotes);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_TRUE(decisions().empty());
  const std::string merged = read_text(b->folder / kNotes);
  EXPECT_NE(merged.find("from B"), std::string::npos) << merged;
  clean_round(*a);
  EXPECT_EQ(read_text(a->folder / kNotes), merged);
}

TEST_F(TwoDeviceDecision, SupersedingKeepsBsTextUnderANewPage) {
  ASSERT_EQ(decisions().count(std::string(kNotes)), 1u);
  const PageId old_page = b->page(kNotes);
  auto superseded = supersede_page(input(), kNotes);
  ASSERT_TRUE(superseded) << superseded.error().message();
  EXPECT_TRUE(decisions().empty());
  EXPECT_NE(b->page(kNotes), old_page);
  EXPECT_EQ(read_text(b->folder / kNotes), kTextB);
  bool relay_holds_old = false;
  bool relay_holds_new = false;
  const json::Value held = relay_pages();
  for (const auto& p : held["pages"]) {
    relay_holds_old = relay_holds_old || p["page"].get<std::string>() == sync_protocol::encode_hex16(old_page);
    relay_holds_new = relay_holds_new || p["page"].get<std::string>() == sync_protocol::encode_hex16(b->page(kNotes));
  }
  EXPECT_FALSE(relay_holds_old);
  EXPECT_TRUE(relay_holds_new);
  clean_round(*a);
  EXPECT_EQ(a->page(kNotes), b->page(kNotes));
  EXPECT_EQ(read_text(a->folder / kNotes), kTextB) << "A's unedited file follows the superseding page";
  EXPECT_TRUE(a->state->pending_page_decisions(a->local_id).value().empty());
}

// An edit made on A since its last round is A's own: it is never replaced by B's text unasked.
TEST_F(TwoDeviceDecision, AnEditOnTheOtherDeviceStillAsksAfterASupersede) {
  auto superseded = supersede_page(input(), kNotes);
  ASSERT_TRUE(superseded) << superseded.error().message();
  constexpr std::string_view kEditedA = "# Notes\n\n- from A\n- edited on A\n";
  std::ofstream(a->folder / kNotes, std::ios::binary | std::ios::trunc) << kEditedA;
  clean_round(*a);
  EXPECT_EQ(read_text(a->folder / kNotes), kEditedA);
  EXPECT_EQ(a->state->pending_page_decisions(a->local_id).value().count(std::string(kNotes)), 1u);
}

}  // namespace
}  // namespace tovel::sync
