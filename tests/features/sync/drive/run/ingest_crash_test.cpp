// The local ingest leg over several edited notes cut short at every disk-changing call, by an I/O
// error or by the end of the process: each page's edit is stored whole or not at all, a page left
// out is reported, and the next leg takes every page left out, so that each edit is stored once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "components/sync_mappings/mapping.hpp"
#include "features/sync/db/fault_vfs.hpp"
#include "ingest_rig.hpp"

namespace tovel::sync {
namespace {

using ingest_test::Device;
using ingest_test::kLocal;
using testing::FaultAction;
using testing::FaultVfs;

constexpr std::array<std::string_view, 3> kPaths = {"notes/a.md", "notes/b.md", "notes/c.md"};

std::string birth(std::string_view path) { return "# " + std::string(path) + "\n\n- one\n"; }
std::string edited(std::string_view path) { return "# " + std::string(path) + "\n\n- one\n- two\n"; }

// Three notes synced once (seeded from their births), then each edited.
struct Rig {
  Device d;
  std::vector<PageId> pages;

  Rig() {
    for (std::string_view path : kPaths) {
      d.create(path, birth(path));
      pages.push_back(d.page_for(path));
      d.work.registered_pages.insert(pages.back());
    }
    auto first = leg();
    if (!first || !d.work.page_failures.empty()) throw std::runtime_error("the first ingest failed");
    for (std::string_view path : kPaths) d.save(path, edited(path));
    next_round();
  }
  Result<LegFlow> leg() { return ingest_registered_pages(*d.context, d.work, d.pass, d.fetch); }
  void next_round() {
    d.work = RoundState{};
    d.pass = PassData{};
  }
  // What a restarted process holds: nothing resident, the store opened afresh.
  void restart() {
    next_round();
    (void)d.state.with_resident_pages([](ResidentVaults& vaults) { vaults.clear(); });
    if (!d.sync.close_vault_connection(kLocal)) throw std::runtime_error("close");
  }
  std::vector<std::uint64_t> own_seqs(std::size_t i) {
    std::vector<std::uint64_t> out;
    for (const auto& f : d.frames(pages[i])) {
      if (f.actor == d.context->device_actor) out.push_back(f.seq);
    }
    return out;
  }
  std::string base(std::size_t i) {
    auto mapping = d.mapping(pages[i]);
    return mapping ? sync_mappings::base_text(mapping->base) : "<no mapping>";
  }
  std::uint64_t page_map_hash(std::size_t i) {
    const PageMap& map = d.page_map();
    auto it = map.find(kPaths[i]);
    return it == map.end() ? 0 : it->second;
  }
  bool failed(std::string_view path) const {
    return std::any_of(d.work.page_failures.begin(), d.work.page_failures.end(),
                       [&](const PageFailure& f) { return f.path == path; });
  }
};

class IngestLegCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    FaultVfs::install();
    FaultVfs::skip_real_sync(true);
    Rig before;
    for (std::size_t i = 0; i < kPaths.size(); ++i) unedited.push_back(before.own_seqs(i));
    FaultVfs::reset();
    auto clean = before.leg();
    calls = FaultVfs::counted_calls();
    if (!clean || !before.d.work.page_failures.empty()) throw std::runtime_error("the clean leg failed");
    for (std::size_t i = 0; i < kPaths.size(); ++i) stored.push_back(before.own_seqs(i));
  }
  void TearDown() override {
    FaultVfs::reset();
    FaultVfs::skip_real_sync(false);
  }

  // Every page holds its edit whole (the clean leg's frames, the edited baseline) or none of it;
  // after `leg_ok` every page left out is a reported failure; the next leg stores the rest once.
  void expect_whole_then_taken(Rig& r, const std::string& label, bool leg_ok) {
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      SCOPED_TRACE(std::string(kPaths[i]));
      const bool has_edit = r.base(i) == edited(kPaths[i]);
      if (has_edit) {
        EXPECT_EQ(r.own_seqs(i), stored[i]) << label;
      } else {
        EXPECT_EQ(r.base(i), birth(kPaths[i])) << label;
        EXPECT_EQ(r.own_seqs(i), unedited[i]) << label;
        if (leg_ok) {
          EXPECT_TRUE(r.failed(kPaths[i])) << label << ": left out without a failure";
        }
      }
    }
    r.next_round();
    auto again = r.leg();
    ASSERT_TRUE(again) << label << ": " << again.error().message();
    EXPECT_TRUE(r.d.work.page_failures.empty()) << label;
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      EXPECT_EQ(r.base(i), edited(kPaths[i])) << label;
      EXPECT_EQ(r.own_seqs(i), stored[i]) << label << ": " << kPaths[i];
      EXPECT_EQ(r.page_map_hash(i), fnv1a64(edited(kPaths[i]))) << label;
    }
  }

  std::vector<std::vector<std::uint64_t>> unedited, stored;
  std::uint64_t calls = 0;
};

TEST_F(IngestLegCrash, AFailedCallLeavesEachPageWholeOrReported) {
  ASSERT_GT(calls, 0u);
  for (FaultAction action : {FaultAction::IoError, FaultAction::DiskFull}) {
    for (std::uint64_t at = 1; at <= calls; ++at) {
      const std::string label =
          std::string(action == FaultAction::IoError ? "io error" : "disk full") + " at call " + std::to_string(at);
      Rig r;
      FaultVfs::arm(action, at);
      auto flow = r.leg();
      ASSERT_TRUE(FaultVfs::fired()) << label;
      FaultVfs::reset();
      expect_whole_then_taken(r, label, flow.has_value());
    }
  }
}

TEST_F(IngestLegCrash, AProcessEndedAtAnyCallLeavesEachPageWholeForTheNextRound) {
  ASSERT_GT(calls, 0u);
  for (std::uint64_t at = 1; at <= calls; ++at) {
    const std::string label = "ended at call " + std::to_string(at);
    Rig r;
    r.restart();  // the child opens its own connection
    ASSERT_TRUE(FaultVfs::ended_in_child_at(at, [&] { (void)r.leg(); })) << label;
    r.restart();
    expect_whole_then_taken(r, label, false);
  }
}

}  // namespace
}  // namespace tovel::sync
