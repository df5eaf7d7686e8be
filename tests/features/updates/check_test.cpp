// The update check: versions, the manifest and its fetch, the record of failing checks, the schedule
// on a fake clock, the clean-up of the update folder and who owns the installation.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "features/updates/check/check_record.hpp"
#include "features/updates/check/fetch.hpp"
#include "features/updates/check/manifest.hpp"
#include "features/updates/check/update_check.hpp"
#include "features/updates/core/build_identity.hpp"
#include "features/updates/core/install_owner.hpp"
#include "features/updates/core/update_folder.hpp"
#include "support.hpp"

namespace tovel::updates {
namespace {

using namespace std::chrono_literals;
using testing::CountingSink;
using testing::LoopbackServer;
using testing::TempDir;

// Dereferences the parse result without a check, so it is meant for literals known to be valid
// X.Y.Z texts.
ReleaseVersion v(std::string_view text) { return *ReleaseVersion::parse(text); }

// Each accepted text must come back unchanged from text(), which is why forms with a second
// spelling, such as 01 or +1, are refused. 18446744073709551615 is 2^64 - 1, the largest value a
// part may have; one more must be refused and must not wrap round to 0.
TEST(ReleaseVersion, ParsesOnlyPlainThreePartVersions) {
  for (std::string_view good : {"0.65.0", "0.0.0", "18446744073709551615.0.1"}) {
    auto parsed = ReleaseVersion::parse(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(parsed->text(), good);
  }
  for (std::string_view bad : {"0.66", "01.2.3", "1.2.3.4", "+1.2.3", " 1.2.3", "1.2.-3", "18446744073709551616.0.0",
                               "1..2", "", "1.2.3 "}) {
    EXPECT_FALSE(ReleaseVersion::parse(bad)) << bad;
  }
  // The three pairs show the rank of the parts: 0.65.1 comes before 0.66.0 although its last part
  // is larger, and 0.66.0 comes before 1.0.0 although its middle part is larger.
  EXPECT_LT(v("0.65.0"), v("0.65.1"));
  EXPECT_LT(v("0.65.1"), v("0.66.0"));
  EXPECT_LT(v("0.66.0"), v("1.0.0"));
  // A build text may carry a suffix after a plus sign, which parse() would refuse; release_of()
  // drops it. A text with no release in it, such as "dev", gives nothing.
  EXPECT_EQ(release_of("0.65.0+abc"), v("0.65.0"));
  EXPECT_EQ(release_of("0.65.0"), v("0.65.0"));
  EXPECT_FALSE(release_of("dev"));
}

TEST(Manifest, ReadsBothFormsAndRefusesTheRest) {
  struct Case {
    std::string_view body;
    std::string_view outcome;  // the version, or the start of the error
  };
  // The array form is positional, version first and schema second. A body with both a wrong schema
  // and a malformed version must report the schema, so the schema is judged before the version
  // text is looked at. Unknown fields are ignored, but a repeated known field is an error and does
  // not overwrite the first.
  const Case cases[] = {
      {R"({"schema":1,"version":"0.66.0"})", "0.66.0"},
      {R"({"version":"0.66.0","schema":1,"notes":"ignored"})", "0.66.0"},
      {R"(["0.66.0",1])", "0.66.0"},
      {" {\"schema\":1,\"version\":\"0.66.0\"}\n", "0.66.0"},
      {R"({"schema":2,"version":"0.66.0"})", "schema 2 is not 1"},
      {R"({"schema":2,"version":"0.66"})", "schema 2 is not 1"},
      {R"({"schema":1,"version":"0.66"})", "version 0.66 is not X.Y.Z"},
      {R"({"schema":1,"version":"0.66.0","version":"0.67.0"})", "duplicate field `version`"},
      {R"({"schema":1,"version":"0.66.0"} x)", "expected end of input"},
      {R"({"schema":1})", "missing field `version`"},
      {R"(["0.66.0"])", "invalid length 1"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_manifest(c.body);
    // The outcome column serves two purposes: if it parses as a version the body must be accepted
    // with that version, otherwise the body must be refused and the column is text to look for in
    // the error.
    if (auto expected = ReleaseVersion::parse(c.outcome)) {
      ASSERT_TRUE(parsed) << c.body << ": " << parsed.error();
      EXPECT_EQ(*parsed, *expected);
    } else {
      ASSERT_FALSE(parsed) << c.body;
      // The expected text may stand anywhere in the message, so position details that the parser
      // adds around it do not break the case.
      EXPECT_NE(parsed.error().find(c.outcome), std::string::npos) << c.body << ": " << parsed.error();
    }
  }
}

TEST(Fetch, AcceptsOnly200AndBodiesUpTo64KiB) {
  LoopbackServer http;
  std::string agent;
  http.server.Get("/exact", [&](const httplib::Request& req, httplib::Response& res) {
    // Runs on the server's thread; the test reads agent after the fetch has returned, when the
    // handler is done with it.
    agent = req.get_header_value("User-Agent");
    res.set_content(std::string(kUpdateDocumentLimit, 'x'), "application/json");
  });
  http.server.Get("/over", [](const httplib::Request&, httplib::Response& res) {
    // One byte past the limit, paired with /exact above, so the two cases pin the limit as
    // inclusive: 65536 bytes pass and 65537 do not.
    res.set_content(std::string(kUpdateDocumentLimit + 1, 'x'), "application/json");
  });
  http.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  http.start();
  HttpChunkFetcher fetcher(update_agent_options("0.65.0+abc"));

  auto exact = fetch_update_document(fetcher, http.origin() + "/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), kUpdateDocumentLimit);
  EXPECT_EQ(agent, "Tovel/0.65.0+abc (linux)");
  EXPECT_EQ(fetch_update_document(fetcher, http.origin() + "/over").error().message(),
            "the manifest is larger than 65536 bytes");
  EXPECT_EQ(fetch_update_document(fetcher, http.origin() + "/gone").error().message(), "http status 404");
  // Nothing listening: no connection was made at all, which is told apart from one that broke off.
  const auto refused = fetch_update_document(fetcher, testing::refused_origin() + "/x");
  EXPECT_EQ(refused.error().kind, FetchError::Kind::Unreachable);
  EXPECT_TRUE(refused.error().message().starts_with("unreachable: ")) << refused.error().message();
}

TEST(Fetch, AResponseHeadPastItsLimitIsANetworkFailure) {
  LoopbackServer http;
  http.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // The handler waits five times as long as the 300 ms limit set below, so the limit expires
    // well before the answer could arrive, even on a slow machine.
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  http.start();
  HttpFetcherOptions options = update_agent_options("0.65.0+abc");
  // Shortens the response head phase alone; the other phases keep the values that
  // update_agent_options() gave them.
  options.phases->response_head = 300ms;
  HttpChunkFetcher fetcher(options);
  auto stalled = fetch_update_document(fetcher, http.origin() + "/slow");
  ASSERT_FALSE(stalled);
  // The connection was made and then stalled, so the message starts with "network" and not with
  // "unreachable".
  EXPECT_EQ(stalled.error().message(), "network: waiting for the response head took too long");
}

// The first number is a day and the second a 32-bit count: 4294967296 is 2^32, one too many, and
// refuses the whole record. A leading plus is accepted here, unlike in a release version, and the
// final newline is optional.
TEST(CheckRecord, ReadsTwoNumbersAndNothingElse) {
  EXPECT_EQ(parse_check_record("19000 3\n"), (CheckRecord{19000, 3}));
  EXPECT_EQ(parse_check_record("+19000 0"), (CheckRecord{19000, 0}));
  for (std::string_view bad : {"19000", "19000 3 1", "x 1", "19000 4294967296", "", "19000 -1", "\xff 1"}) {
    EXPECT_FALSE(parse_check_record(bad)) << bad;
  }
}

// The check loop on a fake clock, asking a loopback server that answers what the test says.
class Schedule : public ::testing::Test {
 protected:
  // Counted in whole days since the Unix epoch, the unit of the first number in the record.
  static constexpr std::uint64_t kDay0 = 20000;

  void SetUp() override {
    // The handler runs on the server's thread, so it takes the mutex before it touches status,
    // body and requests; answer() and request_count() take the same one.
    http.server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard hold(mutex);
      ++requests;
      res.status = status;
      res.set_content(body, "application/json");
    });
    http.start();
    config = testing::config_store(dir.path());
    // Starts one hour into the day, so that a day of 24 elapsed hours and a change of calendar day
    // fall at different moments in the tests.
    clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(kDay0 * 86400 + 3600)));
  }

  // An empty origin means the loopback server. Each check made here has its own schedule but
  // shares state, config, sink and clock with the others, so making a second one acts like
  // starting the program again over the same record.
  UpdateCheck make_check(std::string origin = {}) {
    return UpdateCheck(CheckContext{state, config, sink, &clock, make_document_fetch(update_agent_options("0.65.0+t")),
                                    origin.empty() ? http.origin() : origin, v("0.65.0")});
  }
  void answer(int code, std::string text) {
    std::lock_guard hold(mutex);
    status = code;
    body = std::move(text);
  }
  int request_count() {
    std::lock_guard hold(mutex);
    return requests;
  }
  std::string record() const { return testing::read_text(state->record_path); }
  std::uint64_t today() const { return unix_day(clock.now()); }

  // Declared before state, whose initialiser builds the record path from it.
  TempDir dir;
  LoopbackServer http;
  std::mutex mutex;
  int status = 200;
  std::string body = R"({"schema":1,"version":"0.66.0"})";
  int requests = 0;
  std::shared_ptr<AppState> config;
  std::shared_ptr<UpdatesState> state = std::make_shared<UpdatesState>(dir.path() / "update-check-day");
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  FakeClock clock;
};

TEST_F(Schedule, FirstStartChecksAtOnceAndANewerReleaseIsOffered) {
  UpdateCheck check = make_check();
  // The hour returned is not the time to the next request: it is the same after a success, when
  // nothing is asked for a whole day.
  EXPECT_EQ(check.pass(), 3600s);
  EXPECT_EQ(request_count(), 1);
  // Day 20000 with no failures, so the file reads "20000 0".
  EXPECT_EQ(record(), std::to_string(kDay0) + " 0\n");
  EXPECT_EQ(state->offered.get(), v("0.66.0"));
  EXPECT_FALSE(state->last_check_failed.get());
  // The new offer accounts for the one event; last_check_failed was already false and did not
  // change.
  EXPECT_EQ(sink->count(kUpdatesChanged), 1u);

  // Nothing is asked again before a day has passed, whatever wakes the thread.
  for (int hour = 1; hour < 24; ++hour) {
    // The 23 steps of this loop lead from 01:00 to midnight, so the last pass already falls on day
    // 20001. Still nothing is asked, because the interval is counted from the last check and not
    // by calendar day.
    clock.advance(1h);
    check.pass();
  }
  EXPECT_EQ(request_count(), 1);
  // Exactly 24 hours after the first request, which is the first moment the next one is due.
  clock.advance(1h);
  check.pass();
  EXPECT_EQ(request_count(), 2);
  EXPECT_EQ(sink->count(kUpdatesChanged), 1u);  // the same version again changes nothing
}

TEST_F(Schedule, AnOlderManifestIsOfferedButCountsAsFailed) {
  answer(200, R"({"schema":1,"version":"0.64.0"})");
  UpdateCheck check = make_check();
  check.pass();
  EXPECT_EQ(state->offered.get(), v("0.64.0"));
  EXPECT_TRUE(state->last_check_failed.get());
  EXPECT_EQ(sink->count(kUpdatesChanged), 2u);  // the failed check and the new offer
  // This failure does not lead to the hourly retry: the manifest was fetched and read, so the next
  // request is due after a full day, 86399 + 1 seconds.
  clock.advance(86399s);
  check.pass();
  EXPECT_EQ(request_count(), 1);
  clock.advance(1s);
  check.pass();
  EXPECT_EQ(request_count(), 2);
}

TEST_F(Schedule, EveryFailureFetchesNoVersionAndRetriesAfterAnHour) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, R"({"schema":2,"version":"0.66.0"})"},
      {200, R"({"schema":1,"version":"0.66"})"},
      {200, R"({"schema":1,"version":"0.66.0","schema":1})"},
      {200, R"({"schema":1,"version":"0.66.0"}, 1)"},
      {200, std::string(kUpdateDocumentLimit + 1, ' ')},
      {404, "{}"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    // The state is shared by all cases, so an offer must be cleared here to prove that the failing
    // check brings none.
    state->offered.exchange(std::nullopt);
    // A new check asks at its first pass; the one from the case before would still be waiting for
    // its own hour.
    UpdateCheck check = make_check();
    // requests keeps growing across the cases, so each case counts from where it began.
    const int before = request_count();
    check.pass();
    EXPECT_FALSE(state->offered.get()) << c.body.substr(0, 60);
    EXPECT_TRUE(state->last_check_failed.get());
    // One second short of the hour must not ask again; the second added below completes the 3600
    // and must.
    clock.advance(3599s);
    check.pass();
    EXPECT_EQ(request_count(), before + 1) << c.body.substr(0, 60);
    clock.advance(1s);
    check.pass();
    EXPECT_EQ(request_count(), before + 2) << c.body.substr(0, 60);
  }
  // With no server to reach there is no request to count, so this case checks the returned wait
  // and the state.
  UpdateCheck refused = make_check(testing::refused_origin());
  EXPECT_EQ(refused.pass(), 3600s);
  EXPECT_FALSE(state->offered.get());
  EXPECT_TRUE(state->last_check_failed.get());
}

TEST_F(Schedule, TheRecordCountsFailuresOnlyAfterTwoWeeks) {
  answer(404, "");
  struct Case {
    std::uint64_t day;
    std::string before;
    std::string after;
  };
  // The first number is the day counted from, the second the failures. After 20 days a failure
  // raises 3 to 4; after 10 days it leaves the record alone. 4294967295 is the largest 32-bit
  // value and must stay as it is, not wrap to 0. A record that cannot be read starts again at the
  // current day with 0.
  const Case cases[] = {
      {19020, "19000 3\n", "19000 4\n"},
      {19010, "19000 3\n", "19000 3\n"},
      {19014, "19000 4294967295\n", "19000 4294967295\n"},
      {19020, "19000\n", "19020 0\n"},
      {19020, "19000 3 1\n", "19020 0\n"},
      {19020, "x 1\n", "19020 0\n"},
  };
  for (const Case& c : cases) {
    testing::write_text(state->record_path, c.before);
    clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(c.day * 86400 + 60)));
    // A fresh check asks at once, so each case makes exactly one failing check against the record
    // written above.
    make_check().pass();
    EXPECT_EQ(record(), c.after) << c.before;
  }
  // The same version as the build is a success with nothing newer. It replaces the record with the
  // current day and 0, dropping the old start day and its 3 failures; the clock still stands on
  // day 19020 from the last case.
  answer(200, R"({"schema":1,"version":"0.65.0"})");
  testing::write_text(state->record_path, "19000 3\n");
  make_check().pass();
  EXPECT_EQ(record(), std::to_string(today()) + " 0\n");
  EXPECT_FALSE(state->last_check_failed.get());
}

TEST_F(Schedule, TurningTheCheckOffClearsAndTurningItOnChecksAtOnce) {
  UpdateCheck check = make_check();
  check.pass();
  ASSERT_TRUE(state->offered.get());
  ASSERT_TRUE(std::filesystem::exists(state->record_path));

  testing::write_text(config->config_path(), "[updates]\ncheck = false\n");
  // The check object stays the same throughout; it meets the new setting at its next pass, so a
  // change needs no restart.
  ASSERT_TRUE(config->reload_from_disk());
  EXPECT_EQ(check.pass(), 3600s);
  EXPECT_FALSE(state->offered.get());
  EXPECT_FALSE(state->last_check_failed.get());
  EXPECT_FALSE(std::filesystem::exists(state->record_path));
  clock.advance(2 * 86400s);
  check.pass();
  // Still the single request from before the switch: with the check off, even two days of waiting
  // ask nothing.
  EXPECT_EQ(request_count(), 1);

  testing::write_text(config->config_path(), "[updates]\ncheck = true\n");
  ASSERT_TRUE(config->reload_from_disk());
  clock.advance(1s);
  check.pass();
  EXPECT_EQ(request_count(), 2);
  EXPECT_EQ(state->offered.get(), v("0.66.0"));
}

TEST_F(Schedule, AnUnreadableSectionKeepsTheLastSetting) {
  testing::write_text(config->config_path(), "[updates]\ncheck = \"yes\"\n");
  // The reload succeeds because the text is valid TOML; the quoted "yes" is a string where a
  // boolean is needed, which matters when the check reads its section. The check is made after
  // this, so it has never read a usable one.
  ASSERT_TRUE(config->reload_from_disk());
  make_check().pass();  // off before the first good read: nothing is asked
  EXPECT_EQ(request_count(), 0);
}

TEST(CleanUp, KeepsOnlyNewerReleasesAndNamesThatAreNotUtf8) {
  TempDir dir;
  // The running release goes as well as older ones, since it is already installed. Names without a
  // readable version go too, so the folder must not be used for anything else.
  const std::vector<std::string> removed = {"Tovel_0.64.0_x.AppImage", "Tovel_0.65.0_x.AppImage", "Tovel_nope_x", "other"};
  // The partial file of a newer release stays so that its download can resume. The last name holds
  // a byte that is not UTF-8 and stays even though the version in it is old.
  const std::vector<std::string> kept = {"Tovel_0.66.0_x.AppImage", "Tovel_0.66.0_x.AppImage.part", "Tovel_0.64.0_\xff"};
  for (const auto& name : removed) testing::write_text(dir.path() / name, "x");
  for (const auto& name : kept) testing::write_text(dir.path() / name, "x");
  clean_old_update_files(dir.path(), v("0.65.0"));
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  clean_old_update_files(dir.path() / "missing", v("0.65.0"));  // a folder that is not there is left alone
}

TEST(InstallOwner, FollowsThePackagingAndTheAppImageFolder) {
  TempDir dir;
  // The image itself is never created: the answer depends on whether its folder can be written to,
  // not on the image being there.
  const auto image = (dir.path() / "Tovel.AppImage").string();
  EXPECT_EQ(compute_install_owner(PackagingKind::Debian, image), InstallOwner::PackageManager);
  EXPECT_EQ(compute_install_owner(PackagingKind::Rpm, image), InstallOwner::PackageManager);
  EXPECT_EQ(compute_install_owner(PackagingKind::Other, image), InstallOwner::Download);
  // Without the path of the running image there is nothing to replace, so the user has to download
  // by hand.
  EXPECT_EQ(compute_install_owner(PackagingKind::AppImage, std::nullopt), InstallOwner::Download);
  EXPECT_EQ(compute_install_owner(PackagingKind::AppImage, image), InstallOwner::Tovel);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no probe file is left
  EXPECT_EQ(compute_install_owner(PackagingKind::AppImage, (dir.path() / "missing" / "x").string()),
            InstallOwner::Download);
  EXPECT_EQ(install_owner_name(InstallOwner::PackageManager), "packageManager");
}

TEST(InstallOwner, AReadOnlyFolderMeansDownloadByHand) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0555);
  const auto image = (dir.path() / "Tovel.AppImage").string();
  // Root may write to a folder whatever its mode, so the question is asked without privileges. The
  // mode is put back afterwards so that the temporary folder can be removed.
  EXPECT_TRUE(testing::run_unprivileged(
      [&] { return compute_install_owner(PackagingKind::AppImage, image) == InstallOwner::Download; }));
  ::chmod(dir.path().c_str(), 0755);
}

TEST(BuildDefaults, NameReservedAddressesWhereTheCheckFailsAndOffersNothing) {
  const UpdateBuild& build = update_build();
  EXPECT_TRUE(build.version_text.starts_with(build.version()->text() + "+")) << build.version_text;
  EXPECT_EQ(build.packaging, PackagingKind::AppImage);
  // The top-level domain .invalid is reserved and never resolves, so a build that keeps these
  // defaults cannot reach a real server.
  EXPECT_EQ(build.update_origin, "https://updates.tovel.invalid");
  EXPECT_EQ(build.website_origin, "https://tovel.invalid");

  TempDir dir;
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(20000ll * 86400)));
  auto state = std::make_shared<UpdatesState>(dir.path() / "update-check-day");
  auto sink = std::make_shared<CountingSink>();
  UpdateCheck check(CheckContext{state, testing::config_store(dir.path()), sink, &clock,
                                 make_document_fetch(update_agent_options(build.version_text)), build.update_origin,
                                 *build.version()});
  EXPECT_EQ(check.pass(), 3600s);
  EXPECT_FALSE(state->offered.get());
  EXPECT_TRUE(state->last_check_failed.get());
  // With no record to begin from, even a failing check writes the current day with 0 failures; the
  // first failure sets the start day and is not counted.
  EXPECT_EQ(testing::read_text(state->record_path), "20000 0\n");
}

}  // namespace
}  // namespace tovel::updates

namespace tovel::updates {
namespace {

TEST(StartUp, CleansTheFolderAndRunsTheFirstCheckOnItsThread) {
  TempDir dir;
  const Env env = Env::fixed({{"XDG_CACHE_HOME", (dir.path() / "cache").string()}});
  const auto folder = update_folder(env);
  std::filesystem::create_directories(folder);
  testing::write_text(folder / "Tovel_0.64.0_x.AppImage", "old");
  auto sink = std::make_shared<CountingSink>();
  {
    AppHandle app("0.65.0", sink);
    auto state = std::make_shared<UpdatesState>(dir.path() / "update-check-day");
    // Both states must be managed before start_update_checks(), which is handed the app and no
    // state of its own.
    app.states().manage(state);
    app.states().manage(testing::config_store(dir.path()));
    start_update_checks(app, v("0.65.0"), env);
    // Looked at with no waiting, so the clean-up has to be finished by the time
    // start_update_checks() returns.
    EXPECT_FALSE(std::filesystem::exists(folder / "Tovel_0.64.0_x.AppImage"));
    ASSERT_TRUE(state->wake.get());
    // The reserved update address never answers: the first check fails and says so.
    for (int i = 0; i < 1500 && sink->count(kUpdatesChanged) == 0; ++i) std::this_thread::sleep_for(10ms);
    // The loop above waits up to 15 seconds for the event. The flag and the record are then read
    // straight away, so the check must have set both before it sends the event.
    EXPECT_EQ(sink->count(kUpdatesChanged), 1u);
    EXPECT_TRUE(state->last_check_failed.get());
    EXPECT_TRUE(std::filesystem::exists(state->record_path));
  }  // the managed state goes: the thread is told to end and is joined
}

}  // namespace
}  // namespace tovel::updates
