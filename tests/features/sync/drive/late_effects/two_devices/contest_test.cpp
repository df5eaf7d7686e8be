// Two notes created under one name on two devices both survive: the second device's registry push
// is held by the relay while the first device's whole round runs, so the push is withheld, the
// first device's later register wins the path and the second device's note moves to a conflict
// copy named after its page, with its bytes on both devices.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <thread>

#include "components/sync_protocol/ids.hpp"
#include "features/sync/db/confirmed.hpp"
#include "features/sync/db/pending.hpp"
#include "kernel/json/strict_json.hpp"
#include "support/log_capture.hpp"
#include "../../run/two_devices.hpp"

namespace tovel::sync {
namespace {

using two_devices::Devices;
using two_devices::PushDevice;

// Whether the request pushes frames of the registry (the all-zero page id).
bool pushes_registry(const test_relay::LogEntry& entry) {
  if (entry.method != "POST" || entry.target != "/sync") return false;
  auto body = json::parse(entry.body);
  if (!body || body->value("mode", std::string()) != "push" || !body->contains("pages")) return false;
  for (const auto& page : (*body)["pages"]) {
    bool zero = page["page"].is_array();
    if (zero) {
      for (const auto& byte : page["page"]) zero = zero && byte == 0;
    }
    if (zero && !page["upload"].empty()) return true;
  }
  return false;
}

struct Contest : ::testing::Test, Devices {
  PushDevice* b = nullptr;
  void SetUp() override {
    a.notes.create("Seed.md", "# Seed\n");
    a.round();
    b = &join();
    b->round();
  }
};

TEST_F(Contest, TwoNotesCreatedUnderOneNameBothSurviveWhenOnePushIsWithheld) {
  const std::string a_text = "# Ideas\n\nfrom A\n";
  const std::string b_text = "# Ideas\n\nfrom B\n";
  a.notes.create("Ideas.md", a_text);
  b->notes.create("Ideas.md", b_text);
  test_relay::TestRelay& relay = a.relay;

  // B's round on a thread of its own, stopped at its registry push; every earlier request is let go.
  testing::LogCapture log;
  std::exception_ptr b_failed;
  std::uint64_t hold = relay.hold("POST", "/sync");
  std::thread b_round([&] {
    try {
      b->round();
    } catch (...) {
      b_failed = std::current_exception();
    }
  });
  bool caught = false;
  std::string last;
  for (int i = 0; i < 64 && !caught; ++i) {
    if (relay.wait_held(hold) != "held") break;
    const auto seen = relay.log();
    last = seen.back().target + " " + seen.back().body.substr(0, 300);
    caught = pushes_registry(seen.back());
    if (caught) break;
    const std::uint64_t next = relay.hold("POST", "/sync");
    relay.release(hold);
    hold = next;
  }
  if (caught) {
    // A's whole round meanwhile, stamped later than B's register.
    a.r.clock.advance(std::chrono::seconds(60));
    try {
      a.round();
    } catch (...) {
      caught = false;
      b_failed = std::current_exception();
    }
  }
  relay.release(hold);
  b_round.join();
  ASSERT_TRUE(caught) << last;
  if (b_failed) std::rethrow_exception(b_failed);

  b->round();
  a.round();
  b->round();

  const PageId b_page = [&] {
    auto id = page_id_for_path(b->r.sync, test::kLocal, "Ideas.md");
    EXPECT_TRUE(id && *id);
    return **id;
  }();
  const PageId a_page = a.page("Ideas.md");
  EXPECT_EQ(b_page, a_page);
  std::string copy;
  for (const auto& entry : std::filesystem::directory_iterator(b->notes.folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("Ideas.conflict-")) copy = name;
  }
  ASSERT_FALSE(copy.empty());
  const PageId copied = b->page(copy);
  EXPECT_EQ(copy, "Ideas.conflict-" + sync_protocol::encode_hex16(copied).substr(0, 12) + ".md");
  EXPECT_NE(copied, a_page);
  // A's note holds the path and B's note lives on beside it, byte for byte on both devices.
  for (PushDevice* device : {&a, b}) {
    SCOPED_TRACE(device == &a ? "A" : "B");
    EXPECT_EQ(device->notes.read("Ideas.md"), a_text);
    EXPECT_EQ(device->notes.read(copy), b_text);
    auto decisions = device->r.state.pending_page_decisions(test::kLocal);
    ASSERT_TRUE(decisions);
    EXPECT_TRUE(decisions->empty());
    for (const PageId& page : {a_page, copied}) {
      auto decision = adopted_hash(device->r.sync, test::kLocal, page);
      ASSERT_TRUE(decision);
      EXPECT_FALSE(*decision);
    }
  }
  EXPECT_EQ(log.count("different-page displacement: occupant preserved to op history, path rebound"), 1u);
}

}  // namespace
}  // namespace tovel::sync
