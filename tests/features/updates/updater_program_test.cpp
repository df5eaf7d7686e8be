// End to end: tovel-test-updater, the headless program pointed at a loopback release server, finds the
// newer release, downloads it, installs it over its "AppImage" and restarts into it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "features/updates/core/release_version.hpp"
#include "features/updates/install/updater.hpp"
#include "kernel/net/download.hpp"
#include "signing.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"

namespace tovel::updates {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::SigningKey;
using testing::TempDir;

// The program under test, fed command lines on its input and read one answer at a time.
class UpdaterProgram {
 public:
  // Both pipes are close-on-exec, and dup2 leaves that flag off on the copies at 0 and 1, so the
  // program starts with just its own ends. If it inherited the writing end of its input, closing
  // input_ in wait() would never give it an end of input.
  UpdaterProgram(const std::map<std::string, std::string>& environment, const std::vector<std::string>& arguments) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // The strings are complete before pointers into them are taken, since a later push_back could
    // move them. The arrays are also built before the fork, which leaves the child nothing to
    // allocate.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<std::string> argv_text{TOVEL_TEST_UPDATER_PATH};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    // execve needs both arrays to end in a null pointer, and `environment` replaces the test's own
    // variables instead of adding to them.
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& entry : argv_text) argv.push_back(entry.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(TOVEL_TEST_UPDATER_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    // The stream owns the reading end from here, so fclose in the destructor closes it.
    output_ = ::fdopen(out[0], "r");
  }
  ~UpdaterProgram() {
    // A test that returned early through a failed ASSERT still ends and reaps its program here;
    // after an explicit wait() pid_ is -1 and this is skipped.
    if (pid_ > 0) wait();
    if (output_) std::fclose(output_);
  }

  // Sends one command and answers its reply; events printed meanwhile are skipped. Null when the
  // program stopped answering.
  Json call(std::string_view name, Json args = Json::object()) {
    // dump() without an indent escapes line breaks inside strings, so a command is one line
    // whatever its arguments hold.
    const std::string line = Json{{"cmd", name}, {"args", std::move(args)}}.dump() + "\n";
    EXPECT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char* text = nullptr;
    std::size_t capacity = 0;
    Json reply;
    // getline grows one buffer across the loop, freed below. It returns -1 once the program closes
    // its output, which leaves `reply` null.
    while (::getline(&text, &capacity, output_) > 0) {
      // Exceptions are off, so a line that is not JSON becomes a discarded value and fails the
      // is_object test; an event fails for want of "cmd".
      Json parsed = Json::parse(text, nullptr, false);
      if (parsed.is_object() && parsed.contains("cmd")) {
        EXPECT_TRUE(parsed["ok"].get<bool>()) << text;
        reply = parsed["reply"];
        break;
      }
    }
    std::free(text);
    return reply;
  }

  // Asks for the update status until `done` holds of its "update" (at most about 30 s).
  Json status_until(const std::function<bool(const Json&)>& done) {
    Json update;
    // 600 rounds of 50 ms make the 30 s. On a timeout or a stopped program the last update seen is
    // returned although `done` did not hold, so callers must check the result themselves.
    for (int i = 0; i < 600; ++i) {
      const Json status = call("get_update_status");
      if (!status.is_object()) break;  // the program has stopped
      update = status["update"];
      if (done(update)) break;
      std::this_thread::sleep_for(50ms);
    }
    return update;
  }

  // Ends the input and answers the exit status.
  int wait() {
    // Closing the input comes before waitpid, because the program reads commands until its input
    // ends; the other order could wait forever.
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // -1 marks the child as reaped, which keeps the destructor from waiting for it again.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  FILE* output_ = nullptr;
};

// A release one minor version above this build, served with its manifest and signed file, and the
// folders of a fresh user whose program is an "AppImage" in a folder of its own.
class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = std::make_unique<SigningKey>(dir.path());
    ASSERT_TRUE(key->ok()) << "minisign could not make a key";
    auto build = ReleaseVersion::parse(TOVEL_PROJECT_VERSION);
    ASSERT_TRUE(build);
    // For a build 1.4.2 this gives 1.5.0, which is newer whatever the patch number was.
    release = ReleaseVersion{build->major, build->minor + 1, 0}.text();
    name = "Tovel_" + release + "_x86_64.AppImage";

    // The new release is a script that records how it was started.
    ran = dir.path() / "ran";
    // The script joins its arguments and $APPIMAGE with a bar, so one line in `ran` shows that
    // both survived the restart.
    file = "#!/bin/sh\nprintf '%s|%s\\n' \"$*\" \"$APPIMAGE\" > '" + ran.string() + "'\n";
    signed_copy = dir.path() / "release.bin";
    testing::write_text(signed_copy, file);
    // Size, hash and signature all come from the bytes served below. The handler reads this member
    // at each request, so a test can alter it before starting the program.
    manifest = {{"version", release},
                {"platforms",
                 {{platform_key(),
                   {{"url", http.origin() + "/v" + release + "/" + name},
                    {"size", file.size()},
                    {"sha256", *sha256_file_hex(signed_copy)},
                    {"signature", SigningKey::base64(key->sign(signed_copy))}}}}}};
    http.server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Json{{"version", release}, {"schema", 1}}.dump(), "application/json");
    });
    http.server.Get("/v" + release + "/update.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest.dump(), "application/json");
    });
    http.server.Get("/v" + release + "/" + name, [this](const httplib::Request&, httplib::Response& res) {
      // Atomic because handlers run on the server's side while the test reads the count.
      ++file_requests;
      res.set_content(file, "application/octet-stream");
    });
    http.start();

    std::filesystem::create_directories(dir.path() / "app");
    appimage = dir.path() / "app" / "Tovel.AppImage";
    // This content and the mode set next are both compared after an install; 0751 is unlike the
    // usual 0755, so a mode that was not carried over shows.
    testing::write_text(appimage, "the running release");
    ::chmod(appimage.c_str(), 0751);
    for (const char* folder : {"home", "config", "data", "state"}) std::filesystem::create_directories(dir.path() / folder);
  }

  std::map<std::string, std::string> environment(std::string_view packaging) const {
    const auto home = dir.path() / "home";
    return {{"HOME", home.string()},
            {"PATH", "/usr/bin:/bin"},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"TOVEL_CONFIG", (dir.path() / "config" / "config.toml").string()},
            {"TOVEL_DATA", (dir.path() / "data").string()},
            {"TOVEL_STATE", (dir.path() / "state").string()},
            {"APPIMAGE", appimage.string()},
            {"TOVEL_TEST_UPDATE_ORIGIN", http.origin()},
            {"TOVEL_TEST_UPDATE_KEY", key->public_key_config()},
            {"TOVEL_TEST_PACKAGING", std::string(packaging)}};
  }

  static bool offered(const Json& update) { return update.is_object(); }
  // Follows XDG_CACHE_HOME above; the fixture does not create it.
  std::filesystem::path update_folder() const { return dir.path() / "home" / ".cache" / "tovel" / "updates"; }

  TempDir dir;
  std::unique_ptr<SigningKey> key;
  LoopbackServer http;
  std::string release;
  std::string file;
  Json manifest;
  std::atomic<int> file_requests{0};
  std::string name;
  std::filesystem::path signed_copy;
  std::filesystem::path appimage;
  std::filesystem::path ran;
};

TEST_F(UpdaterProgramTest, DownloadsInstallsAndRestartsIntoTheRelease) {
  UpdaterProgram program(environment("appimage"), {"--kept-argument"});
  const Json update = program.status_until(&offered);
  ASSERT_TRUE(update.is_object()) << "the check never offered " << release;
  EXPECT_EQ(update["version"], release);
  EXPECT_EQ(update["owner"], "tovel");
  EXPECT_EQ(update["install"], (Json{{"phase", "idle"}}));

  // Restarting before anything is installed does nothing.
  EXPECT_EQ(program.call("restart_to_update")["kind"], "notOffered");

  program.call("start_update_download");
  // Leaving "downloading" covers failure as well, so the next line compares the whole object and
  // prints what went wrong.
  const Json ready = program.status_until([](const Json& u) { return u["install"]["phase"] != "downloading"; });
  EXPECT_EQ(ready["install"], (Json{{"phase", "ready"}}));
  EXPECT_EQ(file_requests.load(), 1);
  EXPECT_EQ(testing::read_text(update_folder() / name), file);

  EXPECT_EQ(program.call("install_update"), (Json{{"phase", "installed"}}));
  EXPECT_EQ(testing::read_text(appimage), file);
  struct stat info{};
  ASSERT_EQ(::stat(appimage.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  EXPECT_FALSE(std::filesystem::exists(update_folder() / name));

  // The restart writes the marker and starts the installed file in this process's place, with the
  // same arguments and environment; the input left for it is never answered.
  const Json answer = program.call("restart_to_update");
  // The script that took over ends without printing a reply, so call() reads to the end of the
  // output and returns null.
  EXPECT_TRUE(answer.is_null()) << answer;
  // The process id survives an exec, so this is the script's own exit status.
  const int status = program.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "instance.restart"));
  EXPECT_EQ(testing::read_text(ran), "--kept-argument|" + appimage.string() + "\n");
}

TEST_F(UpdaterProgramTest, APackageManagerCopyIsOfferedTheReleaseButNeverDownloadsIt) {
  UpdaterProgram program(environment("debian"), {});
  const Json update = program.status_until(&offered);
  ASSERT_TRUE(update.is_object()) << "the check never offered " << release;
  EXPECT_EQ(update["owner"], "packageManager");
  // The refusal is an ordinary reply with "ok" true, as call() checks; the failed phase is inside
  // it.
  EXPECT_EQ(program.call("start_update_download"),
            Json::parse(R"({"phase":"failed","kind":"notOffered","retryable":false,"suspect":false})"));
  EXPECT_EQ(program.call("install_update")["kind"], "notOffered");
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(file_requests.load(), 0);
  EXPECT_EQ(testing::read_text(appimage), "the running release");
}

TEST_F(UpdaterProgramTest, AReleaseSignedByAnotherKeyIsSuspectAndNeverInstalled) {
  std::filesystem::create_directories(dir.path() / "other");
  const SigningKey other(dir.path() / "other");
  ASSERT_TRUE(other.ok());
  // Size and hash still match the file, so the signature is what must refuse it. The change comes
  // before the program starts and fetches the manifest.
  manifest["platforms"][platform_key()]["signature"] = SigningKey::base64(other.sign(signed_copy));

  UpdaterProgram program(environment("appimage"), {});
  ASSERT_TRUE(program.status_until(&offered).is_object()) << "the check never offered " << release;
  program.call("start_update_download");
  const Json update = program.status_until([](const Json& u) { return u["install"]["phase"] != "downloading"; });
  EXPECT_EQ(update["install"],
            Json::parse(R"({"phase":"failed","kind":"signature","retryable":false,"suspect":true})"));
  EXPECT_EQ(program.call("install_update")["kind"], "notOffered");
  EXPECT_EQ(program.wait(), 0);
  // The file was fetched before its signature was refused, and the rejected copy is gone from the
  // folder.
  EXPECT_EQ(file_requests.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(update_folder() / name));
  EXPECT_EQ(testing::read_text(appimage), "the running release");
}

}  // namespace
}  // namespace tovel::updates
