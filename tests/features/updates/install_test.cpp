// Downloading, verifying and installing an offered release, restarting into it, and the status the
// window reads; the release server is a loopback server with scripted faults.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "features/updates/check/update_check.hpp"
#include "features/updates/install/flow.hpp"
#include "features/updates/install/restart.hpp"
#include "features/updates/install/status.hpp"
#include "features/updates/minisign/minisign.hpp"
#include "kernel/fs/instance_lock.hpp"
#include "signing.hpp"
#include "support/log_capture.hpp"

namespace tovel::updates {
namespace {

using namespace std::chrono_literals;
using testing::CountingSink;
using testing::LoopbackServer;
using testing::SigningKey;
using testing::TempDir;

// Unchecked like any plain dereference, so pass it valid X.Y.Z literals.
ReleaseVersion v(std::string_view text) { return *ReleaseVersion::parse(text); }

// Gives a view of the caller's characters without copying them, so the text must outlive the span;
// the callers here pass string literals.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Minisign, AcceptsWhatTheReferenceSignerWritesAndRefusesTheRest) {
  TempDir dir;
  SigningKey key(dir.path());
  ASSERT_TRUE(key.ok()) << "minisign could not make a key";
  SigningKey other(dir.path() / "..");
  const auto file = dir.path() / "update.bin";
  testing::write_text(file, "the new release's bytes");
  auto parsed = parse_minisign_key_config(key.public_key_config());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(key.public_key_config().size(), 152u);

  // Minisign has two forms: the prehashed one signs a BLAKE2b digest of the file, the legacy one,
  // chosen by the true below, signs the file's bytes. Both must verify, from memory and from a
  // file.
  const std::string prehashed = key.sign(file);
  const std::string legacy = key.sign(file, true);
  EXPECT_TRUE(verify_minisign(*parsed, bytes_of("the new release's bytes"), prehashed));
  EXPECT_TRUE(verify_minisign(*parsed, bytes_of("the new release's bytes"), legacy));
  EXPECT_TRUE(verify_minisign_base64(*parsed, bytes_of("the new release's bytes"), SigningKey::base64(prehashed)));
  EXPECT_TRUE(verify_minisign_file(*parsed, file, prehashed));
  EXPECT_TRUE(verify_minisign_file(*parsed, file, legacy));
  // key.pub serves as a file that exists and can be read but was not the one signed.
  EXPECT_FALSE(verify_minisign_file(*parsed, dir.path() / "key.pub", prehashed));
  EXPECT_FALSE(verify_minisign_file(*parsed, dir.path() / "key.pub", legacy));

  std::string flipped_comment = prehashed;
  // Changes the m of "timestamp" to an l. The word is in the trusted comment, which the second
  // signature in the file covers, so an altered comment must be refused although the signature
  // over the data still fits.
  flipped_comment[flipped_comment.find("timestamp") + 2] ^= 1;
  std::string truncated = prehashed;
  const auto second_line = truncated.find('\n') + 1;
  // Removing four base64 characters leaves a line that still decodes, but to three bytes fewer, so
  // it is the length of the signature that has to be noticed.
  truncated.erase(second_line + 10, 4);
  // The first signature is well formed and covers the right file but comes from another key; the
  // last is no signature at all.
  const std::string refused[] = {other.sign(file), flipped_comment, truncated, ""};
  for (const auto& signature : refused) {
    auto result = verify_minisign(*parsed, bytes_of("the new release's bytes"), signature);
    ASSERT_FALSE(result);
    // All four give the same error, so the caller learns that the signature was refused but not
    // why.
    EXPECT_EQ(result.error(), kSignatureRefused);
  }
  EXPECT_FALSE(verify_minisign(*parsed, bytes_of("other bytes"), prehashed));
  EXPECT_FALSE(parse_minisign_key_config(SigningKey::base64(key.public_file() + "x")));
  // Cutting four characters keeps the base64 valid and drops the first three bytes of the key
  // text, so the decoded content itself must be checked.
  EXPECT_FALSE(parse_minisign_key_config(key.public_key_config().substr(4)));
}

TEST(UpdatePhase, SerialisesEachPhase) {
  // A total of 0 means that the size is not known yet; the percentage is then null and nothing is
  // divided by zero. With 9 of 10 bytes below it is 90.
  EXPECT_EQ(phase_for(install::Downloading{v("0.66.0"), 0, 0}, v("0.66.0")).to_json().dump(),
            R"({"phase":"downloading","percent":null})");
  EXPECT_EQ(phase_for(install::Downloading{v("0.66.0"), 9, 10}, v("0.66.0")).to_json().dump(),
            R"({"phase":"downloading","percent":90})");
  // The second argument is the version being asked about. A state that belongs to another version
  // reads as idle, so an old download does not show up under a newer offer.
  EXPECT_EQ(phase_for(install::Downloading{v("0.66.0"), 9, 10}, v("0.67.0")).to_json().dump(), R"({"phase":"idle"})");
  // A damaged file may be tried again, while a refused signature may not and is marked suspect as
  // well.
  EXPECT_EQ(phase_for(install::Failed{v("0.66.0"), FailureKind::Damaged}, v("0.66.0")).to_json().dump(),
            R"({"phase":"failed","kind":"damaged","retryable":true,"suspect":false})");
  EXPECT_EQ(phase_for(install::Failed{v("0.66.0"), FailureKind::Signature}, v("0.66.0")).to_json().dump(),
            R"({"phase":"failed","kind":"signature","retryable":false,"suspect":true})");
}

// A release server for 0.66.0 and a program of 0.65.0 that may replace its AppImage.
class Release : public ::testing::Test {
 protected:
  static constexpr std::string_view kName = "Tovel_0.66.0_x86_64.AppImage";

  void SetUp() override {
    // Must come before set_file(), which signs with this key.
    key = std::make_unique<SigningKey>(dir.path());
    ASSERT_TRUE(key->ok()) << "minisign could not make a key";
    // The manifest built here already contains the server's origin although start() comes later,
    // so the origin has to be fixed from the server's construction on.
    set_file(std::string(64 * 1024, 'n'));
    http.server.Get("/v0.66.0/update.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard hold(mutex);
      res.status = manifest_status;
      res.set_content(manifest.dump(), "application/json");
    });
    http.server.Get("/v0.66.0/" + std::string(kName), [this](const httplib::Request& req, httplib::Response& res) {
      serve_file(req, res);
    });
    http.start();
    std::filesystem::create_directories(dir.path() / "app");
    appimage = dir.path() / "app" / "Tovel.AppImage";
    testing::write_text(appimage, "the old release");
    ::chmod(appimage.c_str(), 0751);
    // Puts the offer in place directly; no update check runs in these tests.
    state->offered.exchange(v("0.66.0"));
  }

  // The file the server offers, signed with the test key, and a manifest naming it.
  void set_file(std::string bytes) {
    // The signer and the digest both work on a file, so the bytes are written out first. The
    // signing is done before the mutex is taken, which keeps the lock for the swap of file and
    // manifest.
    const auto signed_copy = dir.path() / "signed.bin";
    testing::write_text(signed_copy, bytes);
    const std::string signature = SigningKey::base64(key->sign(signed_copy));
    std::lock_guard hold(mutex);
    // From here on bytes has been moved from, which is why the size in the manifest is read from
    // the member file.
    file = std::move(bytes);
    manifest = {{"version", "0.66.0"},
                {"platforms",
                 {{platform_key(),
                   {{"url", http.origin() + "/v0.66.0/" + std::string(kName)},
                    {"size", file.size()},
                    {"sha256", sha256_hex(signed_copy)},
                    {"signature", signature}}}}}};
  }
  // The result is dereferenced unchecked: the path must name a readable file.
  static std::string sha256_hex(const std::filesystem::path& path) { return *sha256_file_hex(path); }

  void serve_file(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard hold(mutex);
    const std::string range = req.get_header_value("Range");
    // Every request for the file is recorded, also those that are then refused, and one without
    // the header adds an empty string. The length of ranges is therefore the number of requests
    // made.
    ranges.push_back(range);
    if (file_status != 200) {
      res.status = file_status;
      return;
    }
    // The server answers the range itself from the whole file.
    if (cut_after) {
      // The body stops after this many bytes of the file and the connection drops; later requests fail.
      auto whole = std::make_shared<std::string>(file);
      // The cut applies to one request: it is copied and cleared here, and the 503 set next makes
      // later requests fail until the test sets file_status back to 200. An automatic retry
      // therefore cannot quietly complete the file.
      const std::size_t cut = *cut_after;
      cut_after.reset();
      file_status = 503;
      // Announces the full size although the body will stop early, so the client can tell that
      // bytes are missing. The provider runs after this function has returned and released the
      // mutex, hence the shared copy of the file instead of a reference to the member.
      res.set_content_provider(whole->size(), "application/octet-stream",
                               [whole, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // Returning false makes httplib drop the connection.
                                 if (offset >= cut) return false;
                                 // Never writes past the cut: with 1024 bytes to serve and a piece
                                 // of 65536 asked for at offset 0, 1024 are written, and the next
                                 // call at offset 1024 ends the transfer.
                                 sink.write(whole->data() + offset, std::min(length, cut - offset));
                                 return true;
                               });
      return;
    }
    res.set_content(file, "application/octet-stream");
  }

  // Builds a fresh set on each call over the same state, sink and clock, so a test can change one
  // field of its copy while the state carries on from one call to the next.
  UpdateServices services(InstallOwner owner = InstallOwner::Tovel) {
    UpdateServices s;
    s.state = state;
    s.events = sink;
    s.clock = &clock;
    s.build = v("0.65.0");
    s.owner = owner;
    s.update_origin = http.origin();
    s.updater = UpdaterConfig{key->public_key_config(), appimage};
    // Must be the same folder as in downloaded(), where the tests look for the file and its .part.
    s.folder = dir.path() / "cache" / "tovel" / "updates";
    s.fetch = make_document_fetch(update_agent_options("0.65.0+t"));
    s.make_agent = [] { return std::make_unique<HttpChunkFetcher>(update_agent_options("0.65.0+t")); };
    return s;
  }

  // Starts the download and waits until it has settled; answers the phase of 0.66.0.
  Json download(const UpdateServices& s) {
    // If the start is refused the state is not Downloading, so the loop below ends at its first
    // look.
    start_update_download(s);
    for (int i = 0; i < 3000; ++i) {
      {
        // The inner block releases the lock before the sleep; held any longer, it would keep the
        // download from settling its state. After 3000 rounds of 10 ms the wait ends, and a phase
        // that still reads "downloading" fails the comparison in the test.
        auto install = state->install.lock();
        if (!std::holds_alternative<install::Downloading>(*install)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    // The lock is held while phase_for() reads the state through it.
    auto install = state->install.lock();
    return phase_for(*install, v("0.66.0")).to_json();
  }
  Json download() { return download(services()); }

  // Changes the manifest alone and leaves the served file as it was, so a test can make the two
  // disagree. A later set_file() undoes the edit.
  void edit_entry(const std::function<void(Json&)>& edit) {
    std::lock_guard hold(mutex);
    edit(manifest["platforms"][platform_key()]);
  }
  std::filesystem::path downloaded() const { return dir.path() / "cache" / "tovel" / "updates" / kName; }

  TempDir dir;
  std::unique_ptr<SigningKey> key;
  LoopbackServer http;
  std::mutex mutex;
  Json manifest;
  int manifest_status = 200;
  int file_status = 200;
  std::string file;
  std::optional<std::size_t> cut_after;
  std::vector<std::string> ranges;
  std::filesystem::path appimage;
  std::shared_ptr<UpdatesState> state = std::make_shared<UpdatesState>(dir.path() / "update-check-day");
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  FakeClock clock;
};

// The reply shared by the download, install and restart commands when there is nothing they may
// act on.
const std::string kFailedNotOffered = R"({"phase":"failed","kind":"notOffered","retryable":false,"suspect":false})";

TEST_F(Release, RefusesWhatIsNotOfferedOrNotOurs) {
  // The same version as the running build is not an update, even when it is offered.
  state->offered.exchange(v("0.65.0"));
  EXPECT_EQ(start_update_download(services()).to_json().dump(), kFailedNotOffered);
  state->offered.exchange(v("0.66.0"));
  EXPECT_EQ(start_update_download(services(InstallOwner::PackageManager)).to_json().dump(), kFailedNotOffered);
  // A refusal lives in the reply alone: the shared state stays idle and no event is sent.
  EXPECT_TRUE(std::holds_alternative<install::Idle>(state->install.get()));
  EXPECT_EQ(sink->count(kUpdatesChanged), 0u);
}

TEST_F(Release, TwoQuickStartsMakeOneDownload) {
  // Eight MiB make it likely that the first download is still running at the second start. Both
  // outcomes are accepted below, since a fast machine may have finished.
  set_file(std::string(8 * 1024 * 1024, 'q'));
  const UpdateServices s = services();
  start_update_download(s);
  const Json second = start_update_download(s).to_json();
  EXPECT_TRUE(second["phase"] == "downloading" || second["phase"] == "ready") << second.dump();
  // This is a third start, which also joins the existing download or finds it ready. One recorded
  // request for three starts is what the test is about.
  EXPECT_EQ(download(s).dump(), R"({"phase":"ready"})");
  std::lock_guard hold(mutex);
  EXPECT_EQ(ranges.size(), 1u);
}

TEST_F(Release, EveryFaultEndsInItsKind) {
  struct Case {
    std::string_view what;
    std::function<void()> arrange;
    std::string_view kind;
  };
  // A 404 means that the release is not there, while a 503 is a passing fault of the server, hence
  // the different kinds. The address cases show that the folder, the version in the file name and
  // the characters of its suffix are each checked.
  const Case cases[] = {
      {"update.json 404", [&] { manifest_status = 404; }, "notOffered"},
      {"update.json 503", [&] { manifest_status = 503; }, "network"},
      {"another version", [&] { manifest["version"] = "0.67.0"; }, "notOffered"},
      {"no entry", [&] { manifest["platforms"] = Json::object(); }, "notOffered"},
      {"no signature", [&] { edit_entry([](Json& e) { e.erase("signature"); }); }, "signature"},
      {"another path", [&] { edit_entry([&](Json& e) { e["url"] = http.origin() + "/v0.67.0/" + std::string(kName); }); },
       "failed"},
      {"another version in the name",
       [&] { edit_entry([&](Json& e) { e["url"] = http.origin() + "/v0.66.0/Tovel_0.67.0_x86_64.AppImage"; }); }, "failed"},
      {"a space in the suffix",
       [&] { edit_entry([&](Json& e) { e["url"] = http.origin() + "/v0.66.0/Tovel_0.66.0_x86 64.AppImage"; }); }, "failed"},
      {"above the ceiling", [&] { edit_entry([](Json& e) { e["size"] = kUpdateFileCeiling + 1; }); }, "failed"},
      {"upper-case digest", [&] {
         // The digest is right apart from its case, so the comparison must be exact and not treat
         // A and a as equal.
         edit_entry([](Json& e) {
           std::string digest = e["sha256"];
           for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           e["sha256"] = digest;
         });
       }, "damaged"},
      {"the file answers 404", [&] { file_status = 404; }, "notOffered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the manifest that the previous case may have edited, so it has to come before
    // arrange().
    set_file(std::string(64 * 1024, 'n'));
    manifest_status = 200;  // the server is idle between downloads
    file_status = 200;
    c.arrange();
    testing::LogCapture log;
    // The state still holds the failure of the previous case. A new start must be possible from
    // there, even after a failure that is not marked retryable.
    const Json phase = download();
    EXPECT_EQ(phase["phase"], "failed") << phase.dump();
    EXPECT_EQ(phase["kind"], c.kind) << phase.dump();
    if (c.what == std::string_view("no signature")) {
      // A missing signature is noticed before the file is asked for, so not even a partial file
      // appears.
      EXPECT_FALSE(std::filesystem::exists(downloaded().string() + ".part"));
      EXPECT_TRUE(phase["suspect"].get<bool>());
    }
    if (c.what == std::string_view("above the ceiling")) {
      EXPECT_EQ(log.count("the update manifest claims a file above the ceiling"), 1u);
    }
  }
}

TEST_F(Release, AFileOfTheCeilingIsAccepted) {
  // The other side of the limit from the case above the ceiling: exactly the ceiling is allowed.
  // The manifest now claims far more than the 64 KiB on the server, which does not matter because
  // the 503 below ends the download first.
  edit_entry([](Json& e) { e["size"] = kUpdateFileCeiling; });
  file_status = 503;  // the size passed every check: the download was asked for
  EXPECT_EQ(download()["kind"], "network");
  std::lock_guard hold(mutex);
  // One request shows that the download got as far as the file, and that a 503 is not tried again
  // by itself.
  EXPECT_EQ(ranges.size(), 1u);
}

TEST_F(Release, ABadSignatureIsSuspectAndTheFileGoes) {
  TempDir other_dir;
  SigningKey other(other_dir.path());
  const auto copy = other_dir.path() / "copy.bin";
  // The same bytes are signed with a different key, so size and digest match and the signature
  // alone can cause the refusal.
  testing::write_text(copy, file);
  edit_entry([&](Json& e) { e["signature"] = SigningKey::base64(other.sign(copy)); });
  EXPECT_EQ(download().dump(), R"({"phase":"failed","kind":"signature","retryable":false,"suspect":true})");
  EXPECT_FALSE(std::filesystem::exists(downloaded()));

  // Signs the file again with the right key and rebuilds the manifest, so the second half starts
  // from a good entry.
  set_file(file);
  edit_entry([&](Json& e) {
    std::string sig = *decode_base64(e["signature"].get<std::string>());
    // The manifest holds the signature in base64, so it is decoded, changed by one bit in the
    // trusted comment (the i of "timestamp" becomes an h) and encoded again.
    sig[sig.find("timestamp") + 1] ^= 1;
    e["signature"] = SigningKey::base64(sig);
  });
  EXPECT_EQ(download()["kind"], "signature");
  EXPECT_FALSE(std::filesystem::exists(downloaded()));
}

TEST_F(Release, ACutDownloadResumesFromItsPartialFile) {
  constexpr std::size_t MiB = 1024 * 1024;
  set_file(std::string(8 * MiB, 'r'));
  cut_after = 3 * MiB;
  EXPECT_EQ(download()["kind"], "network");
  // What arrived before the cut is kept, to the byte; the next request starts from this size.
  EXPECT_EQ(std::filesystem::file_size(downloaded().string() + ".part"), 3 * MiB);
  // Takes back the 503 that serve_file() left after the cut.
  file_status = 200;
  EXPECT_EQ(download().dump(), R"({"phase":"ready"})");
  std::lock_guard hold(mutex);
  // Asks for what is missing and no more: with 3145728 bytes on disk out of 8388608 the header is
  // bytes=3145728-8388607. The last position is inclusive, hence the - 1.
  EXPECT_EQ(ranges.back(), "bytes=" + std::to_string(3 * MiB) + "-" + std::to_string(8 * MiB - 1));
}

TEST_F(Release, AServerThatCannotBeReachedIsToldApartFromABrokenTransfer) {
  const std::string offline = testing::refused_origin();
  const std::string unreachable = R"({"phase":"failed","kind":"unreachable","retryable":true,"suspect":false})";

  // The release's manifest cannot be asked for.
  UpdateServices s = services();
  // The manifest request itself fails here, so the file is never asked for.
  s.update_origin = offline;
  EXPECT_EQ(download(s).dump(), unreachable);

  // The manifest was read, but the file's server cannot be reached.
  edit_entry([&](Json& e) { e["url"] = offline + "/v0.66.0/" + std::string(kName); });
  // Copied under the mutex and captured by value below, so the fetch does not reach back into the
  // fixture while the download runs.
  const std::string document = [&] {
    std::lock_guard hold(mutex);
    return manifest.dump();
  }();
  // update_origin still points to the dead address, so the manifest is handed over without a
  // request. That lets the download go on to the file, whose server cannot be reached either.
  s.fetch = [document](const std::string&) -> std::expected<std::string, FetchError> { return document; };
  EXPECT_EQ(download(s).dump(), unreachable);
  EXPECT_FALSE(std::filesystem::exists(downloaded()));

  // A server that answers and then breaks off is still a broken transfer.
  set_file(file);
  cut_after = 1024;
  EXPECT_EQ(download()["kind"], "network");
}

// A clock whose monotonic time moves one second each time it is read.
class SteppingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::time_point{}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    // The increment comes first, so the first reading is one second and no two readings are equal.
    // Code that reads this clock moves it on, so an additional reading in the download would shift
    // the reports.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++seconds_));
  }

 private:
  // Mutable because the clock's functions are const, and atomic because the download does not run
  // on the test's thread.
  mutable std::atomic<int> seconds_{0};
};

TEST_F(Release, ProgressIsAnnouncedAtMostEveryTwoSeconds) {
  set_file(std::string(3 * kDownloadChunkBytes, 'p'));  // three chunks, one report each, a second apart
  testing::LogCapture log;
  SteppingClock stepping;
  UpdateServices s = services();
  s.clock = &stepping;
  // Starts the count from zero, so that the three events below all belong to this download.
  sink->clear();
  EXPECT_EQ(download(s).dump(), R"({"phase":"ready"})") << log.text();
  // The start, the report two seconds in, and the end.
  EXPECT_EQ(sink->count(kUpdatesChanged), 3u);

  // A stale download changes nothing once the state moved on.
  *state->install.lock() = install::Installed{v("0.66.0")};
  // The line above gives up its lock at the end of the statement, so settle_install() can take it.
  // Although the version matches, the late failure must not overwrite Installed.
  settle_install(*state, *sink, v("0.66.0"), install::Failed{v("0.66.0"), FailureKind::Network}, true);
  EXPECT_TRUE(std::holds_alternative<install::Installed>(state->install.get()));
}

TEST_F(Release, InstallReplacesTheAppImageKeepingItsMode) {
  // Nothing has been downloaded yet, so there is no ready file to install.
  EXPECT_EQ(install_ready_update(services()).to_json().dump(), kFailedNotOffered);
  *state->install.lock() = install::Installing{v("0.66.0")};
  // A second request during an installation answers with the phase in progress; it neither starts
  // again nor counts as a failure.
  EXPECT_EQ(install_ready_update(services()).to_json().dump(), R"({"phase":"installing"})");
  // The Installing state was set by hand and nothing would ever end it, so it is cleared before
  // the real download.
  state->install.exchange(install::Idle{});

  ASSERT_EQ(download().dump(), R"({"phase":"ready"})");
  EXPECT_EQ(install_ready_update(services()).to_json().dump(), R"({"phase":"installed"})");
  EXPECT_EQ(testing::read_text(appimage), file);
  struct stat st {};
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. 0751 is set in SetUp() as a mode
  // that a newly written file is unlikely to have by default, so finding it here means that it was
  // carried over.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(std::filesystem::exists(downloaded()));
}

TEST_F(Release, AFileBrokenAfterItsDownloadIsNotInstalled) {
  ASSERT_EQ(download().dump(), R"({"phase":"ready"})");
  std::string tampered = testing::read_text(downloaded());
  // Flips one bit and keeps the length, so the size would not reveal the change.
  tampered[10] ^= 1;
  testing::write_text(downloaded(), tampered);
  // The signature is checked again at installation: being ready says that the file was good when
  // it arrived, not that it still is.
  EXPECT_EQ(install_ready_update(services()).to_json()["kind"], "signature");
  EXPECT_FALSE(std::filesystem::exists(downloaded()));
  // The refusal comes before the image is touched, so the old release can still be started.
  EXPECT_EQ(testing::read_text(appimage), "the old release");
}

TEST_F(Release, AReadOnlyFolderIsNotWritable) {
  ASSERT_EQ(download().dump(), R"({"phase":"ready"})");
  // The unprivileged child may read the download and the image but not write beside the image.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(downloaded().c_str(), 0644);
  ::chmod(appimage.parent_path().c_str(), 0555);
  // The download above was made with the test's own rights; the installation alone runs without
  // privileges, since root could write to the folder whatever its mode.
  const UpdateServices s = services();
  EXPECT_TRUE(testing::run_unprivileged([&] { return install_ready_update(s).to_json()["kind"] == "notWritable"; }));
  EXPECT_EQ(testing::read_text(appimage), "the old release");
  ::chmod(appimage.parent_path().c_str(), 0755);
}

class RecordingExit final : public RestartExit {
 public:
  bool request_exit(int code) override {
    codes.push_back(code);
    // Reports that the exit was accepted, so the restart has no need to relaunch by itself.
    // relaunch_now() aborts, which ends the whole test run if it is called all the same.
    return true;
  }
  [[noreturn]] void relaunch_now() override { std::abort(); }
  std::vector<int> codes;
};

TEST(Restart, OnlyAnInstalledUpdateExitsWithTheRestartCode) {
  TempDir dir;
  UpdatesState state(dir.path() / "record");
  RecordingExit exit;
  int markers = 0;
  // Every state here falls short of Installed, including Ready with its file on disk. None of them
  // may write a marker or ask for an exit.
  for (InstallState s : {InstallState{install::Ready{dir.path() / "f", Json(), v("0.66.0")}},
                         InstallState{install::Installing{v("0.66.0")}}, InstallState{install::Idle{}}}) {
    state.install.exchange(s);
    EXPECT_EQ(restart_to_update(state, &exit, [&] { ++markers; }).to_json().dump(), kFailedNotOffered);
  }
  EXPECT_TRUE(exit.codes.empty());
  EXPECT_EQ(markers, 0);

  state.install.exchange(install::Installed{v("0.66.0")});
  // The marker goes into the folder that TOVEL_DATA names, here the temporary one, which is where
  // instance.restart is looked for below.
  const Env env = Env::fixed({{"TOVEL_DATA", dir.path().string()}});
  EXPECT_EQ(restart_to_update(state, &exit, [&] { write_restart_marker(env); }).to_json().dump(),
            R"({"phase":"installed"})");
  // The recorded code is compared in full, as it is the largest value that a signed 32-bit int can
  // hold.
  EXPECT_EQ(exit.codes, std::vector<int>{2147483647});
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "instance.restart"));

  testing::write_text(dir.path() / "file", "x");
  // The parent of this folder is an ordinary file, so it cannot be created even by root, which a
  // folder without write permission would not guarantee.
  const Env unwritable = Env::fixed({{"TOVEL_DATA", (dir.path() / "file" / "root").string()}});
  testing::LogCapture log;
  restart_to_update(state, &exit, [&] { write_restart_marker(unwritable); });
  EXPECT_EQ(log.count("the restart marker was not written; the relaunch may find Tovel still running"), 1u);
  // The second exit was requested although the marker could not be written: that failure is logged
  // and does not hold up the restart.
  EXPECT_EQ(exit.codes.size(), 2u);
}

TEST(Restart, TheRelaunchRunsTheAppImage) {
  TempDir dir;
  const auto image = dir.path() / "Tovel.AppImage";
  const auto ran = dir.path() / "ran";
  // A shell script stands for the image and writes its arguments to a file, which proves
  // afterwards that it ran.
  testing::write_text(image, "#!/bin/sh\necho \"$@\" > '" + ran.string() + "'\n");
  ::chmod(image.c_str(), 0755);
  EXPECT_EQ(relaunch_target(image.string()), image);
  EXPECT_EQ(relaunch_target(std::nullopt), "/proc/self/exe");
  // A successful relaunch replaces the running program, so it has to happen in a child or the test
  // itself would be gone. APPIMAGE is set in the child too and leaves the test's environment as it
  // was.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("APPIMAGE", image.c_str(), 1);
    // Reaching the line after this means that the relaunch failed; the child then leaves with 3.
    // _exit() skips the destructors and exit handlers that belong to the parent, such as the one
    // for the temporary folder.
    relaunch_program();
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(std::filesystem::exists(ran));  // the image ran with this process's arguments
}

// The status reply over a configuration, a record and the updater's state.
class Status : public ::testing::Test {
 protected:
  // Each call writes the configuration anew and loads it into a new store, while state is shared
  // by the calls of a test: an offer set once stays until it is replaced.
  Json status(std::string_view config_text, std::string language = "en-GB", std::uint64_t today = 20000,
              InstallOwner owner = InstallOwner::Tovel, std::string version_text = "0.65.0+t") {
    testing::write_text(dir.path() / "config.toml", config_text);
    auto config = testing::config_store(dir.path());
    UpdateBuild build;
    build.version_text = std::move(version_text);
    build.website_origin = "https://tovel.invalid";
    // The notes are the ones shipped with the program, so the tests need them to have an entry for
    // 0.65.0.
    StatusInputs inputs{load_whats_new(build, shipped_release_notes()), build.website_origin, std::move(language),
                        today, owner};
    auto reply = update_status(inputs, *config, state);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller gets a null Json.
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : Json();
  }

  TempDir dir;
  UpdatesState state{dir.path() / "update-check-day"};
};

TEST_F(Status, ComposesNotesWhatsNewUpdateAndStaleness) {
  // The version seen last is the running one, so there is nothing new to show, while the notes are
  // there regardless.
  const Json fresh = status("[updates]\nseen_version = \"0.65.0\"\n");
  EXPECT_FALSE(fresh["notes"].is_null());
  EXPECT_EQ(fresh["notes"]["all_notes_url"], "https://tovel.invalid/release-notes");
  EXPECT_FALSE(fresh["notes"]["untranslated"].get<bool>());
  EXPECT_TRUE(fresh["whats_new"].is_null());

  EXPECT_EQ(status("[updates]\nseen_version = \"0.64.0\"\n")["whats_new"]["version"], "0.65.0");
  EXPECT_TRUE(status("[updates]\nseen_version = \"0.64.0\"\nshow_whats_new = false\n")["whats_new"].is_null());

  state.offered.exchange(v("0.66.0"));
  // An empty configuration leaves the check on, so the offer appears. The package manager owns
  // this installation, and the reply still names the download page and an idle install phase.
  const Json managed = status("", "en-GB", 20000, InstallOwner::PackageManager);
  EXPECT_EQ(managed["update"].dump(),
            R"({"version":"0.66.0","url":"https://tovel.invalid/download","owner":"packageManager",)"
            R"("install":{"phase":"idle"},"install_exits":false})");
  EXPECT_FALSE(managed["check_stale"].get<bool>());
  const Json french = status("", "fr");
  // French puts /fr in front of the page's path, while en-GB adds nothing. The notes are still
  // returned but marked untranslated.
  EXPECT_EQ(french["update"]["url"], "https://tovel.invalid/fr/download");
  EXPECT_EQ(french["notes"]["all_notes_url"], "https://tovel.invalid/fr/release-notes");
  EXPECT_TRUE(french["notes"]["untranslated"].get<bool>());
  // The offer of 0.66.0 is still in the state; turning the check off hides it from the reply.
  EXPECT_TRUE(status("[updates]\ncheck = false\n")["update"].is_null());
  // An offer equal to the running version is not an update.
  state.offered.exchange(v("0.65.0"));
  EXPECT_TRUE(status("")["update"].is_null());

  // "dev" contains no release version, so there is nothing to look up notes for or compare an
  // offer with, and the check is reported as not available.
  const Json dev = status("", "en-GB", 20000, InstallOwner::Tovel, "dev");
  EXPECT_TRUE(dev["notes"].is_null());
  EXPECT_TRUE(dev["update"].is_null());
  EXPECT_FALSE(dev["check_available"].get<bool>());
  EXPECT_FALSE(dev["check_stale"].get<bool>());
}

TEST_F(Status, ChecksFailingForTwoWeeksAreStale) {
  state.last_check_failed.exchange(true);
  // Two conditions have to be met. With 2 failures since day 20000, day 20013 is 13 days on and
  // not stale, while day 20014 makes the 14 days.
  testing::write_text(state.record_path, "20000 2\n");
  EXPECT_FALSE(status("", "en-GB", 20013)["check_stale"].get<bool>());
  EXPECT_TRUE(status("", "en-GB", 20014)["check_stale"].get<bool>());
  testing::write_text(state.record_path, "20000 1\n");
  // Twenty days have passed, but a single counted failure is not enough.
  EXPECT_FALSE(status("", "en-GB", 20020)["check_stale"].get<bool>());
  // A success moves the start day to 20020 and the count to 0, so neither condition holds any
  // longer.
  testing::write_text(state.record_path, "20020 0\n");  // one successful check
  state.last_check_failed.exchange(false);
  EXPECT_FALSE(status("", "en-GB", 20020)["check_stale"].get<bool>());
}

}  // namespace
}  // namespace tovel::updates
