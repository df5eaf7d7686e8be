// The [updates] settings commands, the seen version and the start-up of the updater, through the
// headless application.
#include <gtest/gtest.h>

#include "features/updates/check/check_record.hpp"
#include "features/updates/config/updates_config.hpp"
#include "features/updates/core/build_identity.hpp"
#include "features/updates/core/updates_state.hpp"
#include "harness/harness.hpp"
#include "kernel/config/managed_states.hpp"
#include "support.hpp"

namespace tovel::updates {
namespace {

// Drives the update commands through a headless application and checks their replies, the
// configuration file and the in-memory update state. gtest builds a new fixture, and so a new
// harness, for each test, so nothing carries over between them. A test usually arranges the file
// with write_config, sets update state directly where needed, invokes a command by name, then
// reads the results back through the same application states.
class UpdatesSettings : public ::testing::Test {
 protected:
  std::filesystem::path config_path() const { return h.environment().at("TOVEL_CONFIG"); }
  AppState& config() { return *h.app().states().get<AppState>(); }
  UpdatesState& updates() { return *h.app().states().get<UpdatesState>(); }
  // Dereferences the version unchecked, so these tests need a build that has a release version.
  std::string build() const { return update_build().version()->text(); }

  // Replaces the whole file, so keys from an earlier call are gone. The reload brings the running
  // application in line with the new text. A failed ASSERT here leaves only this helper, not the
  // calling test.
  void write_config(std::string_view text) {
    testing::write_text(config_path(), text);
    ASSERT_TRUE(config().reload_from_disk());
  }
  // Keeps two cases apart: a failed read fails the test, while an absent version is a plain
  // nullopt. Callers that write seen()->text() rely on a version being present.
  std::optional<ReleaseVersion> seen() {
    auto read = read_seen_version(config());
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
  }

  testing::Harness h;
};

TEST_F(UpdatesSettings, AFreshInstallRecordsThisVersionAsSeen) {
  // No command has run yet, so the version was recorded while the harness started the application.
  EXPECT_EQ(seen(), update_build().version());
  EXPECT_EQ(updates().record_path, check_record_path(workspace_session_path(
                                       Env::fixed({h.environment().begin(), h.environment().end()}))));
}

TEST_F(UpdatesSettings, SetWritesBothSwitchesAndMovesSeenOnlyForward) {
  write_config("version = 1\n");
  // An empty object is accepted, and both switches come out as true and are written to the file.
  // No seen version is created by this save.
  ASSERT_TRUE(h.invoke("set_updates_config", {{"config", Json::object()}}).ok);
  EXPECT_EQ(h.invoke("get_updates_config").value.dump(), R"({"show_whats_new":true,"check":true})");
  EXPECT_NE(testing::read_text(config_path()).find("show_whats_new = true\ncheck = true"), std::string::npos);
  EXPECT_FALSE(seen());

  write_config("[updates]\nseen_version = \"0.60.0\"\n");
  // The stored 0.60.0 is older than this build, so this save raises it to the build's version.
  ASSERT_TRUE(h.invoke("set_updates_config", {{"config", {{"show_whats_new", false}}}}).ok);
  EXPECT_EQ(seen()->text(), build());
  EXPECT_EQ(h.invoke("get_updates_config").value.dump(), R"({"show_whats_new":false,"check":true})");

  // 999.70.0 stands for a version newer than this build. Neither saving nor dismissing may lower
  // it, or notes already seen under the newer version would count as unseen.
  write_config("[updates]\nseen_version = \"999.70.0\"\n");
  ASSERT_TRUE(h.invoke("set_updates_config", {{"config", {{"show_whats_new", false}}}}).ok);
  EXPECT_EQ(seen()->text(), "999.70.0");
  ASSERT_TRUE(h.invoke("dismiss_whats_new").ok);
  EXPECT_EQ(seen()->text(), "999.70.0");

  write_config("[updates]\nseen_version = \"0.1.0\"\n");
  ASSERT_TRUE(h.invoke("dismiss_whats_new").ok);
  EXPECT_EQ(seen()->text(), build());
}

TEST_F(UpdatesSettings, TurningTheCheckOffClearsTheOfferAndWakesTheThread) {
  write_config("[updates]\ncheck = true\n");
  auto wake = std::make_shared<WakeChannel>();
  // The test keeps its own pointer to the channel it swaps in, so it can observe the signal itself
  // without the checking thread.
  updates().wake.exchange(wake);
  updates().offered.exchange(ReleaseVersion{999, 0, 0});
  ASSERT_TRUE(h.invoke("set_updates_config", {{"config", {{"check", false}}}}).ok);
  EXPECT_FALSE(updates().offered.get());
  // A zero timeout only polls, so the signal must already be there when the command returns. A
  // successful wait also uses the signal up; the second poll, after an unchanged save, depends on
  // that to come back false.
  EXPECT_TRUE(wake->wait_for(std::chrono::milliseconds(0)));
  ASSERT_TRUE(h.invoke("set_updates_config", {{"config", {{"check", false}}}}).ok);
  EXPECT_FALSE(wake->wait_for(std::chrono::milliseconds(0)));  // unchanged: no wake
  ASSERT_TRUE(h.invoke("set_updates_config", {{"config", {{"check", true}}}}).ok);
  EXPECT_TRUE(wake->wait_for(std::chrono::milliseconds(0)));
}

TEST_F(UpdatesSettings, ErrorsOfTheSectionReachTheCaller) {
  // This is valid TOML, so the reload succeeds and the error appears only when the section is
  // used.
  write_config("updates = 1\n");
  // Calls the writer directly because the command stops earlier, with the different message
  // checked below. The file must stay exactly as it was after the refusal.
  auto refused = write_updates_config(config(), UpdatesConfig{}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "config error: `updates` is not a table");
  EXPECT_EQ(testing::read_text(config_path()), "updates = 1\n");
  EXPECT_EQ(h.invoke("set_updates_config", {{"config", Json::object()}}).value["message"],
            "config error: invalid type for `updates`: expected a table, found integer");
  EXPECT_FALSE(h.invoke("get_updates_config").ok);
  // With a proper table, the message names the single key instead of the section.
  write_config("[updates]\ncheck = 1\n");
  EXPECT_EQ(h.invoke("get_updates_config").value["message"],
            "config error: invalid type for `updates.check`: expected a boolean, found integer");
  EXPECT_FALSE(h.invoke("set_updates_config", {{"config", {{"check", "yes"}}}}).ok);
}

TEST_F(UpdatesSettings, BuildIdentity) {
  // The system and architecture are literals, so this expectation holds only for a Linux x86_64
  // build.
  EXPECT_EQ(h.invoke("get_build_identity").value.dump(),
            R"({"version":")" + build() + R"(","os":"linux","arch":"x86_64"})");
}

}  // namespace
}  // namespace tovel::updates

namespace tovel::updates {
namespace {

// The update commands as the front end calls them, in a process that may not replace itself.
TEST_F(UpdatesSettings, UpdateCommandsAnswerPhasesNotErrors) {
  // A seen version below the build's makes the notes pending, which the status reply and the
  // dismissal below rely on.
  write_config("[updates]\nseen_version = \"0.1.0\"\n");
  updates().offered.exchange(ReleaseVersion{999, 0, 0});
  const std::string not_offered = R"({"phase":"failed","kind":"notOffered","retryable":false,"suspect":false})";
  for (std::string_view command : {"start_update_download", "install_update", "restart_to_update"}) {
    // The refusal travels in the value as a phase while `ok` stays true, even though an offer is
    // set. A caller must therefore read `phase` to notice it.
    const auto reply = h.invoke(command);
    EXPECT_TRUE(reply.ok) << command;
    EXPECT_EQ(reply.value.dump(), not_offered) << command;
  }
  const auto status = h.invoke("get_update_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["whats_new"]["version"], build());
  EXPECT_EQ(status.value["update"]["version"], "999.0.0");
  // Still idle after three refused commands: they left no failed install behind, and the offer is
  // still reported.
  EXPECT_EQ(status.value["update"]["install"].dump(), R"({"phase":"idle"})");
  EXPECT_TRUE(status.value["check_available"].get<bool>());
  // Dismissing raises the seen version from 0.1.0 to this build's, so the next status has no notes
  // to show.
  ASSERT_TRUE(h.invoke("dismiss_whats_new").ok);
  EXPECT_TRUE(h.invoke("get_update_status").value["whats_new"].is_null());
}

}  // namespace
}  // namespace tovel::updates
