/*
 * Checks how the Firefox connection is set up and judged from two files in one folder: the
 * native-messaging host manifest and a pointer file that names the data root. Connecting writes
 * both and answers with the status; the status check reads them back and compares them with the
 * current executable and data root. The tests go from whole commands through the harness, over
 * calls with a fixed environment, down to check_firefox_clipper on hand-written files.
 */
#include "features/clipper/connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::clipper {
namespace {

namespace fs = std::filesystem;
using tovel::testing::slurp;
using tovel::testing::spit;

// Builds a manifest that is well formed apart from what the caller passes in. Entries of extra are
// applied last, so they add a key or replace one set above.
std::string manifest_text(std::string_view name, std::string_view path, std::string_view type, const Json& extensions,
                          const Json& extra = Json::object()) {
  Json m = {{"name", name}, {"description", "anything"}, {"path", path}, {"type", type},
            {"allowed_extensions", extensions}};
  for (const auto& [k, v] : extra.items()) m[k] = v;
  return m.dump(2);
}

TEST(ClipperConnect, WritesTheManifestAndThePointerAndAnswersConnected) {
  tovel::testing::Harness h;
  const auto reply = h.invoke("clipper_connect_firefox");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const fs::path folder = fs::path(h.environment().at("HOME")) / ".mozilla" / "native-messaging-hosts";
  const fs::path manifest = folder / "app.tovel.clipper.json";
  const std::string data_root = h.environment().at("TOVEL_DATA");
  EXPECT_EQ(reply.value, (Json{{"state", "connected"},
                               {"manifestPath", manifest.string()},
                               {"manifestPresent", true},
                               {"dataRoot", data_root}}));
  // No separate program is installed here, so the executable written is the running test binary,
  // with symlinks resolved.
  const std::string exe = fs::canonical("/proc/self/exe").string();
  // Compared byte for byte: key order, two-space indent and the lack of a final newline are all
  // fixed by this, while the pointer file below does end in a newline.
  EXPECT_EQ(slurp(manifest), "{\n  \"name\": \"app.tovel.clipper\",\n  \"description\": \"Tovel browser clipper host\",\n"
                             "  \"path\": \"" + exe + "\",\n  \"type\": \"stdio\",\n  \"allowed_extensions\": [\n"
                             "    \"clipper@tovel.app\"\n  ]\n}");
  EXPECT_EQ(slurp(folder / "app.tovel.clipper.data-root"), data_root + "\n");

  const auto status = h.invoke("clipper_firefox_status");
  ASSERT_TRUE(status.ok);
  // Both commands must describe the same files in the same way, so connect's answer can stand in
  // for a status call.
  EXPECT_EQ(status.value, reply.value);

  // A pointer that names another data root turns the connection into a moved data folder.
  spit(folder / "app.tovel.clipper.data-root", "/elsewhere\n");
  EXPECT_EQ(h.invoke("clipper_firefox_status").value["state"], "dataFolderMoved");
  // Connecting again overwrites the stale pointer, which is how a moved data folder is repaired.
  EXPECT_EQ(h.invoke("clipper_connect_firefox").value["state"], "connected");
}

TEST(ClipperConnect, WithoutAHomeFolderThereIsNoFirefoxFolder) {
  tovel::testing::TempDir dir;
  const Env env = Env::fixed({{"TOVEL_DATA", (dir.path() / "data").string()}}, std::nullopt);
  auto refused = clipper_connect_firefox(env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "clipper error: Firefox has no native-messaging directory on this platform");
  // Asking for the status without a Firefox folder still succeeds. It answers NotSetUp with an
  // empty manifest path and still names the data root; only connecting is an error.
  auto status = clipper_firefox_status(env);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ClipperStatus{ClipperState::NotSetUp, "", false, (dir.path() / "data").string()}));
}

TEST(ClipperConnect, AnAppImageIsTheExecutableWritten) {
  tovel::testing::TempDir dir;
  spit(dir.path() / "Tovel.AppImage", "image");
  // APPIMAGE names this link, not the image, so the test can tell a resolved path from one copied
  // as given.
  fs::create_symlink(dir.path() / "Tovel.AppImage", dir.path() / "link.AppImage");
  const Env env = Env::fixed({{"HOME", (dir.path() / "home").string()},
                              {"TOVEL_DATA", (dir.path() / "data").string()},
                              {"APPIMAGE", (dir.path() / "link.AppImage").string()}});
  auto exe = clipper_executable_path(env);
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, dir.path() / "Tovel.AppImage");  // the link is resolved
  auto status = clipper_connect_firefox(env);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, ClipperState::Connected);
  // Read back through the parser, so this checks the path that ended up on disk and not just the
  // returned status.
  const auto written = parse_host_manifest(slurp(dir.path() / "home/.mozilla/native-messaging-hosts/app.tovel.clipper.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->path, (dir.path() / "Tovel.AppImage").string());

  // An image path that does not resolve is used as given.
  const Env missing = Env::fixed({{"APPIMAGE", "/nowhere/Tovel.AppImage"}});
  EXPECT_EQ(clipper_executable_path(missing).value(), fs::path("/nowhere/Tovel.AppImage"));
  // Without APPIMAGE the choice falls back to the running executable.
  EXPECT_EQ(clipper_executable_path(Env::fixed({})).value(), fs::canonical("/proc/self/exe"));
}

// A missing or unacceptable manifest gives NotSetUp, even beside a good pointer. With an
// acceptable manifest, a missing, blank or different pointer gives DataFolderMoved, and a path
// other than the current executable gives TovelMoved. An extension list passes if ours is anywhere
// in it, and unknown keys are ignored.
TEST(ClipperStatusCheck, TheStateFollowsTheTwoFiles) {
  // Plain strings that the test creates no files for: the check compares paths as text, so
  // Connected doesn't mean that the executable exists.
  const std::string exe = "/opt/tovel/tovel";
  const std::string root = "/home/u/.local/share/tovel";
  const Json ours = Json::array({"clipper@tovel.app"});
  struct Case {
    const char* what;
    std::optional<std::string> manifest;  // nothing: no file
    std::optional<std::string> pointer;
    ClipperState state;
    // Tells whether the manifest file exists, not whether it is acceptable: "not json" is present
    // and still NotSetUp.
    bool present;
  } cases[] = {
      {"nothing written", std::nullopt, std::nullopt, ClipperState::NotSetUp, false},
      {"a manifest that is not JSON", "not json", root + "\n", ClipperState::NotSetUp, true},
      {"a manifest without a type", Json{{"name", "app.tovel.clipper"}, {"path", exe}, {"description", ""},
                                         {"allowed_extensions", ours}}.dump(),
       root + "\n", ClipperState::NotSetUp, true},
      {"another host's manifest", manifest_text("org.other.host", exe, "stdio", ours), root + "\n",
       ClipperState::NotSetUp, true},
      {"a manifest of another type", manifest_text("app.tovel.clipper", exe, "socket", ours), root + "\n",
       ClipperState::NotSetUp, true},
      {"a manifest with an empty path", manifest_text("app.tovel.clipper", "", "stdio", ours), root + "\n",
       ClipperState::NotSetUp, true},
      {"a manifest for another extension", manifest_text("app.tovel.clipper", exe, "stdio", Json::array({"x@y"})),
       root + "\n", ClipperState::NotSetUp, true},
      {"a correct manifest without a pointer", manifest_text("app.tovel.clipper", exe, "stdio", ours), std::nullopt,
       ClipperState::DataFolderMoved, true},
      {"a pointer whose first line is blank", manifest_text("app.tovel.clipper", exe, "stdio", ours),
       "  \n" + root + "\n", ClipperState::DataFolderMoved, true},
      {"a manifest naming another executable", manifest_text("app.tovel.clipper", "/usr/bin/tovel", "stdio", ours),
       root + "\n", ClipperState::TovelMoved, true},
      {"connected", manifest_text("app.tovel.clipper", exe, "stdio", ours), root + "\n", ClipperState::Connected, true},
      {"our extension second", manifest_text("app.tovel.clipper", exe, "stdio", Json::array({"x@y", "clipper@tovel.app"})),
       root + "\n", ClipperState::Connected, true},
      {"an extra key", manifest_text("app.tovel.clipper", exe, "stdio", ours, Json{{"extra", {1, 2}}}), root + "\n",
       ClipperState::Connected, true},
      {"a pointer between spaces", manifest_text("app.tovel.clipper", exe, "stdio", ours), "  " + root + "  \n",
       ClipperState::Connected, true},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that a file written for one can't stand in for a file the
    // next leaves out.
    tovel::testing::TempDir dir;
    if (c.manifest) spit(dir.path() / "app.tovel.clipper.json", *c.manifest);
    if (c.pointer) spit(dir.path() / "app.tovel.clipper.data-root", *c.pointer);
    const auto status = check_firefox_clipper(dir.path(), exe, root);
    EXPECT_EQ(status, (ClipperStatus{c.state, (dir.path() / "app.tovel.clipper.json").string(), c.present, root}))
        << c.what;
  }
  // Without a folder there is no manifest path to report, so it is empty, as opposed to the cases
  // above, which name the path even when no file is there.
  EXPECT_EQ(check_firefox_clipper(std::nullopt, exe, root), (ClipperStatus{ClipperState::NotSetUp, "", false, root}));
}

}  // namespace
}  // namespace tovel::clipper
