// The diagnostics commands as the window calls them, over the headless application's log folder.
#include <gtest/gtest.h>

#include <chrono>

#include "harness/harness.hpp"
#include "kernel/time/clock.hpp"
#include "support/file_bytes.hpp"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovel::testing::Harness;
using tovel::testing::Reply;
using tovel::testing::slurp;
using tovel::testing::spit;

// Each test gets its own application, with a fixed time and one log of that day, so the exported
// text can be compared to the byte.
class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time shows in the export's second line: 4h, 12min, 20s and 500ms after midnight become
    // 04:12:20.5Z.
    h.app().states().manage<Clock>(std::make_shared<FakeClock>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} +
                                                               4h + 12min + 20s + 500ms));
    spit(logs / "tovel.2026-12-16.log", "2026-12-16T00:00:00.5Z info tovel::app started\n");
  }
  // Every file below the harness's folders with its bytes.
  std::map<std::string, std::string> files_below_root() {
    // Keyed by full path, so comparing two of these maps shows a file added, removed or rewritten.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(h.root()))
      if (entry.is_regular_file()) out[entry.path().string()] = slurp(entry.path());
    return out;
  }

  Harness h;
  // Must stay declared after `h`, since members are initialised in order and this one reads the
  // harness's environment.
  fs::path logs = h.environment().at("TOVEL_STATE");
};

TEST_F(DiagnosticsCommands, ExportWritesTheFileNamedByAPathOrAFileUrl) {
  const fs::path plain = h.root() / "home" / "report.txt";
  Reply r = h.invoke("export_diagnostics_log", {{"dest", plain.string()}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  const std::string exported = slurp(plain);
  EXPECT_TRUE(exported.starts_with("Tovel diagnostics log export\nExported 2026-12-16T04:12:20.5Z\n")) << exported;
  EXPECT_TRUE(exported.ends_with("\r\n===== BEGIN tovel.2026-12-16.log =====\n"
                                 "2026-12-16T00:00:00.5Z info tovel::app started\n"));

  const fs::path spaced = h.root() / "home" / "my report #1.txt";
  // The escapes must be decoded: %20 is the space, and %231 is %23, the "#", followed by a plain
  // 1. An unescaped "#" would start the URL's fragment.
  Reply url = h.invoke("export_diagnostics_log",
                       {{"dest", "file://" + (h.root() / "home").string() + "/my%20report%20%231.txt"}});
  ASSERT_TRUE(url.ok) << url.value.dump();
  // Source and time are the same for both exports, so the bytes must be too.
  EXPECT_EQ(slurp(spaced), exported);

  // A URL with another scheme is refused, not taken as a relative path.
  Reply web = h.invoke("export_diagnostics_log", {{"dest", "http://example.invalid/report.txt"}});
  ASSERT_FALSE(web.ok);
  EXPECT_EQ(web.value["message"], "invalid path: not a file path or file URL: http://example.invalid/report.txt");
}

TEST_F(DiagnosticsCommands, ArmScrollTraceAnswersNullAndChangesNothing) {
  // Taken before the first call, so the comparison covers all three calls together.
  const auto before = files_below_root();
  for (int i = 0; i < 3; ++i) {
    Reply r = h.invoke("arm_scroll_trace");
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, nullptr);
  }
  EXPECT_EQ(files_below_root(), before);
}

}  // namespace
}  // namespace tovel
