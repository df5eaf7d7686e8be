// The prep leg in a whole pass behind the round's gate: it runs first, finishes what a crash left,
// and the pass goes on to the next leg unless the vault was replaced meanwhile.
#include <gtest/gtest.h>

#include "features/sync/db/transition_intents.hpp"
#include "features/sync/drive/run/legs_in/registration.hpp"
#include "features/sync/drive/run/prep/prep.hpp"
#include "kernel/fs/fs.hpp"
#include "support/log_capture.hpp"
#include "../run/round_support.hpp"

namespace tovel::sync::test {
namespace {

TEST(PrepRound, TheLegRunsFirstAndThePassGoesOnUnlessTheVaultWasReplaced) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced during prep" : "kept");
    RoundDevice d;
    FileWriteLock files;
    d.in.write_lock = &files;
    place_prep_leg(d.in.legs);
    d.in.legs[static_cast<std::size_t>(LegSlot::LocalIngest)] = d.recording(LegSlot::LocalIngest);
    // A synced note deleted by the program, which stopped before the store heard of it.
    auto page = ensure_page_id(d.sync, kLocal, "gone.md", sync_protocol::os_random_bytes());
    ASSERT_TRUE(page);
    ASSERT_TRUE(write_fresh_page_register(d.sync, kLocal, "gone.md", 1, *page, unix_now_ms(d.clock)));
    const Transition removal = Transition::remove("gone.md");
    ASSERT_TRUE(stand_transition_intents(d.sync, kLocal, std::span<const Transition>(&removal, 1)));
    if (replace) {
      d.in.hooks.boundary = [&] {
        VaultId other{};
        other.fill(0x79);
        (void)store_vault_id(d.sync, kLocal, other);
      };
    }
    testing::LogCapture logs;
    RoundClock clock(d.clock);
    auto pass = run_round_legs(d.in, clock, false, false);
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(logs.count("completed an interrupted delete from its standing intent"), 1u);
    EXPECT_TRUE(page_register(d.sync, kLocal, "gone.md").value()->deleted);
    EXPECT_EQ(d.ran, replace ? std::vector<std::string>{} : std::vector<std::string>{"local ingest"});
  }
}

}  // namespace
}  // namespace tovel::sync::test
