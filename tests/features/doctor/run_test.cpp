/*
 * Exercises run_doctor in-process: which vault it picks, which id it gives it, and which checks
 * end up in the report. Each test builds a temporary Home, writes a configuration listing the
 * registered vaults, and calls run_in, which returns either a report or the message that explains
 * why no vault was chosen. The configuration has to be written before run_in, because run_in loads
 * it afresh on every call.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "doctor_support.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/doctor/doctor.hpp"
#include "features/sync/doctor/store_checks/store_checks.hpp"
#include "features/vaults/registry.hpp"

namespace tovel::doctor {
namespace {

using testing_support::Home;
namespace fs = std::filesystem;

// An absent vault leaves the choice to the registry and the working directory; an absent cwd means
// there is no directory to choose by. The configuration is dereferenced unchecked, so it must
// load.
std::expected<DoctorReport, std::string> run_in(Home& home, const std::optional<std::string>& vault,
                                                const std::optional<fs::path>& cwd = std::nullopt) {
  auto config = home.config();
  DoctorSurroundings around;
  around.data_root = home.data_root;
  around.working_dir = cwd;
  return run_doctor(*config, vault, std::nullopt, around);
}

TEST(DoctorRun, WhichVaultIsExamined) {
  Home home;
  const fs::path a = home.folder("Alpha");
  const fs::path b = home.folder("Beta");
  fs::create_directories(a / "inside");
  home.write_config({});
  EXPECT_EQ(run_in(home, std::nullopt).error(), "no vaults are registered; pass --vault <path>");

  home.write_config({{"000000000000000a", "A", a}});
  EXPECT_EQ(run_in(home, std::nullopt)->vault_id, "000000000000000a") << "the sole registered vault";

  home.write_config({{"000000000000000a", "A", a}, {"000000000000000b", "B", b}});
  // Standing in a subfolder of Alpha doesn't select Alpha. With two vaults registered, only the
  // vault folder itself, as with Beta below, settles the choice.
  EXPECT_EQ(run_in(home, std::nullopt, a / "inside").error(), "2 vaults are registered; pass --vault <path> to choose one");
  EXPECT_EQ(run_in(home, std::nullopt, home.dir.path()).error(),
            "2 vaults are registered; pass --vault <path> to choose one");
  auto at_b = run_in(home, std::nullopt, b);
  ASSERT_TRUE(at_b) << at_b.error();
  EXPECT_EQ(at_b->vault_id, "000000000000000b");
  EXPECT_EQ(at_b->vault_path, b);

  EXPECT_EQ(run_in(home, "").error(), "no such directory: ");
  EXPECT_EQ(run_in(home, "no/such/folder").error(), "no such directory: no/such/folder");
}

TEST(DoctorRun, AGivenFolderIsExaminedUnderTheRegistrysIdForIt) {
  Home home;
  home.write_config({});
  // A name that is not UTF-8: the registry hashes the raw bytes, and so must the doctor.
  const fs::path odd = home.folder("N\xff" "otes");
  fs::create_symlink(odd, home.dir.path() / "link");
  // The path goes through a symlink and ends in a dot component. Both must be resolved before
  // hashing, or the same folder would get a second id.
  auto report = run_in(home, (home.dir.path() / "link" / ".").string());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->vault_path, odd);
  EXPECT_EQ(report->vault_id, *vaults::vault_id_for_path(odd));
  EXPECT_EQ(report->vault_id, fmt::format("{:016x}", fnv1a64(odd.native())));
  // Replacing the bad byte first would hash different bytes and give another id, and so another
  // state directory under the data root.
  EXPECT_NE(report->vault_id, fmt::format("{:016x}", fnv1a64(utf8_lossy(odd.native()))));
}

TEST(DoctorRun, ASyncStoreWithoutASyncedIdLeavesSyncOff) {
  Home home;
  const fs::path folder = home.folder("Notes");
  const std::string id = *vaults::vault_id_for_path(folder);
  home.write_config({{id, "Notes", folder}});
  {
    // Opening creates the store but records no synced id. The inner scope closes the connection
    // before the doctor reads the file.
    auto conn = sync::open_sync_db(home.data_root / id / "sync.db");
    ASSERT_TRUE(conn) << conn.error().message();
  }
  auto report = run_in(home, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->sync_on);
  // The sync.db checks are left out of the list altogether rather than listed as skipped, so just
  // the four store checks remain.
  ASSERT_EQ(report->checks.size(), 4u);
  EXPECT_EQ(report->checks[0].name, "unreferenced assets");
  EXPECT_EQ(report->checks[3].name, "account store");
}

TEST(DoctorRun, ARegisteredIdThatIsNoFolderNameStopsOnlyTheVaultStateChecks) {
  Home home;
  const fs::path folder = home.folder("Notes");
  // The slash would make this id two path components under the data root. The checks that need the
  // vault's state directory report that, while the assets and account checks don't use the id and
  // still run.
  home.write_config({{"a/b", "Notes", folder}});
  auto report = run_in(home, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->sync_on);
  ASSERT_EQ(report->checks.size(), 4u);
  EXPECT_EQ(report->checks[0], (DoctorCheck{"unreferenced assets", CheckOutcome::ok(), {}}));
  EXPECT_EQ(report->checks[1], unusable_vault_id_finding("history store"));
  EXPECT_EQ(report->checks[2], unusable_vault_id_finding("vault presence witness"));
  EXPECT_EQ(report->checks[3],
            (DoctorCheck{"account store", CheckOutcome::ok(), {"no account store yet: this machine has never signed in"}}));
}

}  // namespace
}  // namespace tovel::doctor
