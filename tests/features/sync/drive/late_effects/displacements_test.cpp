// Displacements against a real store, vault folder, desktop trash and loopback relay: the occupant's
// bytes and the winner's former bytes are published before the path is rebound, the occupant keeps
// its text under a conflict copy (or is retired when deleted), and the winner's former file is
// trashed only while it still holds the bytes that were published.
#include "features/sync/drive/late_effects/displacements.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/registers.hpp"
#include "support/log_capture.hpp"
#include "phase_rig.hpp"

namespace tovel::sync {
namespace {

using namespace late_testing;

constexpr std::uint8_t kP = 1, kQ = 2, kR = 3, kS = 4;

class Displacements : public PhaseRig {
 public:
  // Q holds a.md with synced content; the peer's register W for page P wins a.md.
  void occupant(std::string_view path, std::uint8_t page, bool deleted = false,
                std::optional<std::string_view> bytes = "occupant\n") {
    a->put_local(reg_of(std::string(path), page, kEarly, kOwn, deleted));
    a->put_mapping(page, "occupant\n");
    if (bytes) a->write_note(path, *bytes);
    restore();
  }
  std::string copy_of(std::string_view stem, std::uint8_t page) {
    return std::string(stem) + ".conflict-" + sync_protocol::encode_hex16(page_of(page)).substr(0, 12) + ".md";
  }
};

TEST_F(Displacements, AnOccupantIsPreservedUnderACopyOrRetiredAndThePathRebound) {
  struct Case {
    const char* name;
    bool occupant_deleted;
    bool winner_former;  // P already lives at old.md with synced content
    bool former_file;    // and its file is there
    const char* log_fields;
  };
  const Case cases[] = {
      {"a live occupant, a winner without a former path", false, false, false, "moved_from=none disposed=false"},
      {"a tombstoned occupant", true, false, false, "conflict=none moved_from=none disposed=false"},
      {"a winner whose former file is disposed of", false, true, true, "moved_from=old.md disposed=true"},
      {"a winner whose former file is already gone", false, true, false, "moved_from=old.md disposed=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    occupant("a.md", kQ, c.occupant_deleted);
    if (c.winner_former) {
      a->put_local(reg_of("old.md", kP, kEarly, kPeer));
      a->put_mapping(kP, "winner\n");
      if (c.former_file) a->write_note("old.md", "winner\n");
      restore();
    }
    const PageRegister w = reg_of("a.md", kP, kMid, kPeer);
    testing::LogCapture log;
    ASSERT_TRUE(run({Displacement{w, page_of(kQ)}}));
    EXPECT_TRUE(failures.empty()) << failures[0].detail;
    EXPECT_EQ(a->register_at("a.md"), w);
    EXPECT_EQ(a->path_of(kP), "a.md");
    const auto copy = a->register_at(copy_of("a", kQ));
    if (c.occupant_deleted) {
      EXPECT_FALSE(copy);
    } else {
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->page, page_of(kQ));
      EXPECT_FALSE(copy->deleted);
    }
    // The occupant's register was sealed for the relay.
    EXPECT_EQ(journaled.size(), 1u);
    const auto lines = log.matching("different-page displacement: occupant preserved to op history, path rebound");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log_fields), std::string::npos) << lines[0];
    if (c.winner_former) {
      EXPECT_FALSE(a->register_at("old.md"));
      EXPECT_FALSE(a->read_note("old.md"));
    }
    if (c.former_file) {
      EXPECT_EQ(trashed("old"), std::vector<std::string>{"winner\n"});
    } else {
      EXPECT_TRUE(trashed("old").empty());
    }
  }
}

TEST_F(Displacements, APathHoldingAReuseQuestionDropsTheDisplacementSilently) {
  occupant("a.md", kQ);
  ask_identity("a.md", kQ);
  const PageRegister before = *a->register_at("a.md");
  testing::LogCapture log;
  ASSERT_TRUE(run({Displacement{reg_of("a.md", kP, kMid, kPeer), page_of(kQ)}}));
  EXPECT_EQ(a->register_at("a.md"), before);
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(relay.log().empty());
}

TEST_F(Displacements, AnOccupantThatIsNotTextFailsOnlyItsDisplacement) {
  occupant("a.md", kQ, false, "\xff\xfe");
  occupant("b.md", kS);
  const PageRegister wa = reg_of("a.md", kP, kMid, kPeer);
  const PageRegister wb = reg_of("b.md", kR, kMid, kPeer);
  testing::LogCapture log;
  ASSERT_TRUE(run({Displacement{wa, page_of(kQ)}, Displacement{wb, page_of(kS)}}));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "a.md");
  EXPECT_TRUE(failures[0].detail.starts_with("page file a.md is not utf-8: ")) << failures[0].detail;
  EXPECT_EQ(log.count("displacement effect failed; continuing"), 1u);
  EXPECT_EQ(a->register_at("a.md")->page, page_of(kQ));
  EXPECT_EQ(a->register_at("b.md"), wb);
}

TEST_F(Displacements, AWinnerWhoseFormerFileChangesWhileItIsPublishedIsNeitherReboundNorDisposed) {
  // No occupant file: the only push is the winner's, which the relay holds while the file changes.
  occupant("a.md", kQ, false, std::nullopt);
  a->put_local(reg_of("old.md", kP, kEarly, kPeer));
  a->put_mapping(kP, "winner\n");
  a->write_note("old.md", "winner, edited\n");
  restore();
  const PageRegister before = *a->register_at("a.md");
  const auto hold = relay.hold("POST", "/sync");
  testing::LogCapture log;
  Result<void> ran;
  std::thread pass([&] { ran = run({Displacement{reg_of("a.md", kP, kMid, kPeer), page_of(kQ)}}); });
  EXPECT_EQ(relay.wait_held(hold), "held");
  a->write_note("old.md", "winner, edited again\n");
  relay.release(hold);
  pass.join();
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(log.count("the displaced winner's file changed while its bytes were published; rebind and disposal both "
                      "withheld for the next round"),
            1u);
  EXPECT_EQ(a->register_at("a.md"), before);
  EXPECT_EQ(a->path_of(kP), "old.md");
  EXPECT_EQ(a->read_note("old.md"), "winner, edited again\n");
  EXPECT_TRUE(trashed("old").empty());
  EXPECT_TRUE(journaled.empty());
}

}  // namespace
}  // namespace tovel::sync
