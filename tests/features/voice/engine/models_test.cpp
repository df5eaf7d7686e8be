// The model catalogue, the intact test and its cache, readiness and the background downloads.
#include "features/voice/engine/models.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "engine_support.hpp"
#include "features/voice/engine/whisper_engine.hpp"
#include "kernel/fs/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tovel::voice {
namespace {

namespace fs = std::filesystem;
using namespace tovel::voice::testing;
using K = VoiceReasonSpec::Kind;

// Compares the catalogue and the small value helpers with tables of expected results, then drives
// whole downloads through a fixture that serves model files from a local server. There a store, or
// an engine around it, starts a transfer in the background and wait_idle() lets it end before the
// files, the server's request list, the readiness and the activity log are compared; one test also
// looks at a transfer held halfway. The store's hooks write to members of the fixture, so the
// event count is atomic and the activity log is read under its mutex.
TEST(ModelCatalogue, ThreeRowsInOrderWithPinnedAddressesAndDigests) {
  const auto catalog = default_model_catalog();
  // Fatal, because the loop and the lookups below index rows 0 to 2 and would read past the end of
  // a shorter catalogue.
  ASSERT_EQ(catalog.size(), 3u);
  struct Expected {
    std::string id, file;
    std::uint64_t size;
    ModelKind kind;
  };
  const std::vector<Expected> rows = {
      {"small-q5_1", "ggml-small-q5_1.bin", 190'085'487, ModelKind::SpeechModel},
      {"tiny", "ggml-tiny.bin", 77'691'713, ModelKind::SpeechModel},
      {"silero-v5.1.2", "ggml-silero-v5.1.2.bin", 885'098, ModelKind::SpeechDetector},
  };
  // regex_match must match the whole string, so the address has to end in the slash after 40 hex
  // digits. A branch name in that place would fail, and without the slash url() would join the
  // revision and the file name into one word.
  const std::regex base(R"(https://[a-z.]+/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/resolve/[0-9a-f]{40}/)");
  const std::regex digest("[0-9a-f]{64}");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(catalog[i].id, rows[i].id);
    EXPECT_EQ(catalog[i].file_name, rows[i].file);
    EXPECT_EQ(catalog[i].size, rows[i].size);
    EXPECT_EQ(catalog[i].kind, rows[i].kind);
    EXPECT_TRUE(std::regex_match(catalog[i].base_address, base)) << catalog[i].base_address;
    EXPECT_TRUE(std::regex_match(catalog[i].expected_digest, digest)) << catalog[i].id;
    EXPECT_EQ(catalog[i].url(), catalog[i].base_address + catalog[i].file_name);
  }
  // The address belongs to the row: the detector comes from another place than the speech models.
  EXPECT_NE(catalog[0].base_address, catalog[2].base_address);

  // The expected row is compared by address, so the lookup must return a pointer into the
  // catalogue it was given, not to a copy.
  struct Lookup {
    std::string id;
    const ModelCatalogEntry* row;
  };
  // Ids match exactly, letter case included. The detector's id is in the catalogue and still gives
  // null, because only speech models are looked up here.
  for (const auto& l : {Lookup{"tiny", &catalog[1]}, Lookup{"small-q5_1", &catalog[0]}, Lookup{"Tiny", nullptr},
                        Lookup{"silero-v5.1.2", nullptr}, Lookup{"", nullptr}}) {
    EXPECT_EQ(find_speech_model(catalog, l.id), l.row) << l.id;
  }
  EXPECT_EQ(find_detector(catalog), &catalog[2]);
  // The first two rows hold no detector, so the answer is null and not some other row.
  EXPECT_EQ(find_detector(std::span(catalog).first(2)), nullptr);
}

TEST(ModelCatalogue, ActivityNamesAndFailureReasons) {
  EXPECT_EQ(download_display_name("small-q5_1"), "small");
  EXPECT_EQ(download_display_name("tiny"), "tiny");
  // The part from the hyphen on goes first, then the middle: of the 26 letters left, the first 12
  // and the last 11 stay around the ellipsis, 24 characters in all.
  EXPECT_EQ(download_display_name("averyveryverylongmodelname-x"), "averyveryver…ngmodelname");

  struct Case {
    DownloadError error;
    VoiceReasonSpec reason;
  };
  // Several causes share one reason: an empty chunk counts as an interruption just like a reset
  // connection, and a bad file name is reported like a folder that cannot be written. Only an HTTP
  // status keeps its number.
  const std::vector<Case> cases = {
      {DownloadError::stopped(NetworkFailure::http_status(404)), VoiceReasonSpec::download_status(404)},
      {DownloadError::stopped(NetworkFailure::transport("reset")), VoiceReasonSpec::unit(K::DownloadInterrupted)},
      {DownloadError::stopped(NetworkFailure::unreachable("refused")), VoiceReasonSpec::unit(K::DownloadUnreachable)},
      {DownloadError::empty_chunk(), VoiceReasonSpec::unit(K::DownloadInterrupted)},
      {DownloadError::digest_mismatch("00"), VoiceReasonSpec::unit(K::DownloadDamaged)},
      {DownloadError::folder_unwritable(IoError::from_errno(EACCES)), VoiceReasonSpec::unit(K::DownloadUnwritable)},
      {DownloadError::invalid_file_name("../x"), VoiceReasonSpec::unit(K::DownloadUnwritable)},
  };
  for (const auto& c : cases) EXPECT_EQ(download_failure_reason(c.error), c.reason) << c.error.message();
}

TEST(ModelReadinessForm, EachKindInItsJsonForm) {
  struct Case {
    ModelReadiness readiness;
    std::string json;
  };
  const std::vector<Case> cases = {
      {ModelReadiness::ready(), R"({"kind":"ready"})"},
      {ModelReadiness::missing(), R"({"kind":"missing"})"},
      {ModelReadiness::downloading(10'000'000, 77'691'713), R"({"kind":"downloading","done":10000000,"total":77691713})"},
      {ModelReadiness::failed(VoiceReasonSpec::download_status(404)),
       R"({"kind":"failed","reason_spec":{"kind":"download_status","status":404,"failure":true}})"},
      {ModelReadiness::failed(VoiceReasonSpec::with_text(K::UnknownModel, "x")),
       R"({"kind":"failed","reason_spec":{"kind":"unknown_model","model":"x","failure":false}})"},
  };
  // Compared as text, so the order of the keys and the absence of spaces are part of the form. An
  // unknown model carries "failure":false, unlike a refused download.
  for (const auto& c : cases) EXPECT_EQ(model_readiness_json(c.readiness), c.json);
}

// The percentage is rounded down: of 1000 bytes, 371 to 379 all give 37 and stay silent after 370,
// and 380 gives 38. A size of zero reports 0 once instead of dividing by it. With the largest
// 64-bit size, half gives 49, which a plain multiplication by 100 would overflow. More bytes than
// the size stop at 100.
TEST(PercentGateTest, ReportsTheFirstValueAndEveryChangeOfTheWholePercentage) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> done;
    std::vector<std::uint32_t> reported;
  };
  const std::vector<Case> cases = {
      {1000, {370, 371, 375, 379, 379, 380, 1000}, {37, 38, 100}},
      {1000, {0, 5, 9, 10}, {0, 1}},
      {0, {0, 10}, {0}},
      {~0ull, {~0ull / 2, ~0ull}, {49, 100}},
      {100, {250}, {100}},
  };
  for (const auto& c : cases) {
    // A gate remembers what it last reported, so each case needs its own.
    PercentGate gate(c.size);
    std::vector<std::uint32_t> reported;
    for (auto d : c.done) {
      if (auto p = gate.next(d)) reported.push_back(*p);
    }
    EXPECT_EQ(reported, c.reported) << c.size;
  }
}

// The two seconds run from the last event that was due, or from the start before there is one, not
// on a fixed grid. In the second case the event at 2500 ms moves the next to 4500 ms, so 4400 ms
// is too early although it lies past 4000 ms. The long gap up to 9000 ms gives one event, not one
// for each period missed.
TEST(EventPacerTest, OneEventPerTwoWholeSeconds) {
  using namespace std::chrono_literals;
  const std::chrono::steady_clock::time_point t0{};
  struct Case {
    std::vector<std::chrono::milliseconds> at;
    std::vector<bool> due;
  };
  const std::vector<Case> cases = {
      {{0ms, 1999ms, 2000ms, 3999ms, 4000ms}, {false, false, true, false, true}},
      {{2500ms, 4400ms, 4500ms, 9000ms}, {true, false, true, true}},
  };
  for (const auto& c : cases) {
    EventPacer pacer(t0);
    std::vector<bool> due;
    for (auto at : c.at) due.push_back(pacer.due(t0 + at));
    EXPECT_EQ(due, c.due);
  }
}

TEST(ModelsFolder, OverrideAsGivenAndAPrivateFolderWithoutAHome) {
  const Env relative = Env::fixed({{"TOVEL_MODELS", "rel/models"}, {"HOME", "/home/u"}});
  // The relative path stays relative: it is not joined to HOME, which is set here too.
  EXPECT_EQ(resolve_models_dir(relative), fs::path("rel/models"));
  const Env xdg = Env::fixed({{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}});
  EXPECT_EQ(resolve_models_dir(xdg), fs::path("/data/tovel/models"));
  tovel::testing::TempDir tmp("tovel-models-tmp");
  const Env homeless = Env::fixed({{"TMPDIR", tmp.path().string()}});
  const fs::path dir = resolve_models_dir(homeless);
  // Without a home the models must not land in a plain tovel/models directly under TMPDIR; they go
  // two levels below the private folder instead.
  EXPECT_NE(dir, tmp.path() / "tovel" / "models");
  EXPECT_EQ(dir.parent_path().parent_path(), private_temp_dir(homeless));
}

// Gives each test its own folder, server and catalogue. temp_ is declared before folder_ because
// folder_ is initialised from its path.
class ModelStoreTest : public ::testing::Test {
 protected:
  // Each row is built from the same bytes the server hands out, so an undisturbed download passes
  // the check. The lengths and patterns differ, so one file cannot pass for another. The order is
  // that of the real catalogue, which tiny() relies on for index 1.
  void SetUp() override {
    tiny_bytes_ = pattern_bytes(300'000, 7);
    small_bytes_ = pattern_bytes(120'000, 11);
    detector_bytes_ = pattern_bytes(5'000, 13);
    server_.put("ggml-tiny.bin", tiny_bytes_);
    server_.put("ggml-small-q5_1.bin", small_bytes_);
    server_.put("ggml-silero-v5.1.2.bin", detector_bytes_);
    catalog_ = {catalog_row("small-q5_1", small_bytes_, server_.base()), catalog_row("tiny", tiny_bytes_, server_.base()),
                catalog_row("silero-v5.1.2", detector_bytes_, server_.base(), ModelKind::SpeechDetector)};
  }

  // Hands over catalog_ as it is at the call, so a test that changes a row does so first. The
  // event hook captures the fixture, so the store must not outlive the test. Without a fetcher the
  // requests go to the addresses in the catalogue.
  std::shared_ptr<ModelStore> make_store(std::function<std::unique_ptr<ChunkFetcher>()> fetcher = {}) {
    auto store = ModelStore::create(catalog_, folder_, recording_options(activity_, std::move(fetcher)));
    store->set_host_hooks({[this] { ++events_; }, {}});
    return store;
  }
  const ModelCatalogEntry& tiny() const { return catalog_[1]; }

  tovel::testing::TempDir temp_{"tovel-models"};
  fs::path folder_ = temp_.path() / "models";
  ModelServer server_;
  std::string tiny_bytes_, small_bytes_, detector_bytes_;
  std::vector<ModelCatalogEntry> catalog_;
  std::shared_ptr<ActivityLog> activity_ = std::make_shared<ActivityLog>();
  std::atomic<int> events_{0};
};

// The check has two stages, size and digest, and its answer is reused while the file's size and
// time stay the same. The steps below change one of these at a time.
TEST_F(ModelStoreTest, IntactMeansTheCatalogueSizeAndDigestAndTheAnswerIsKeptPerSizeAndTime) {
  auto store = make_store();
  EXPECT_FALSE(store->is_model_intact(tiny()));
  EXPECT_EQ(store->model_readiness(tiny()), ModelReadiness::missing());
  const fs::path path = folder_ / "ggml-tiny.bin";
  // One byte short, so the size alone is enough to refuse it.
  write_file(path, tiny_bytes_.substr(1));
  EXPECT_FALSE(store->is_model_intact(tiny()));
  write_file(path, tiny_bytes_);
  EXPECT_TRUE(store->is_model_intact(tiny()));
  EXPECT_EQ(store->model_readiness(tiny()), ModelReadiness::ready());

  // Same size and time: the kept answer stands, the file is not read again.
  const auto time = fs::last_write_time(path);
  std::string damaged = tiny_bytes_;
  // Flips a single bit: the size stays right and only the digest can tell.
  damaged[1234] ^= 0x20;
  write_file(path, damaged);
  // The write changed the time, so it is put back; size and time now both match the kept answer.
  fs::last_write_time(path, time);
  EXPECT_TRUE(store->is_model_intact(tiny()));
  // A new time makes it hash again and see the wrong byte.
  fs::last_write_time(path, time + std::chrono::seconds(5));
  EXPECT_FALSE(store->is_model_intact(tiny()));
}

TEST_F(ModelStoreTest, ADownloadFetchesVerifiesAndIsReadyWithoutHashingAgain) {
  auto engine = std::make_shared<WhisperEngine>(make_store(), 1);
  auto& store = engine->store();
  EXPECT_TRUE(engine->download_model("tiny"));
  store.wait_idle();
  EXPECT_EQ(read_file(folder_ / "ggml-tiny.bin"), tiny_bytes_);
  EXPECT_FALSE(fs::exists(folder_ / "ggml-tiny.bin.part"));
  // Both ends of a range are inclusive, so 0-299999 is the whole file of 300,000 bytes in one
  // request.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"ggml-tiny.bin bytes=0-299999"}));
  {
    std::lock_guard lock(activity_->mutex);
    // The file arrives as one chunk, so the first percentage reported is already the last.
    EXPECT_EQ(activity_->percents, (std::vector<std::uint32_t>{100}));
    EXPECT_EQ(activity_->finished, 1);
  }
  EXPECT_GE(events_.load(), 2);  // when it began and when it ended

  // Recorded as intact by the download itself: a same-size, same-time change goes unseen.
  const fs::path path = folder_ / "ggml-tiny.bin";
  const auto time = fs::last_write_time(path);
  std::string damaged = tiny_bytes_;
  damaged[99] ^= 0x01;
  write_file(path, damaged);
  fs::last_write_time(path, time);
  EXPECT_EQ(store.model_readiness(tiny()), ModelReadiness::ready());
  // An intact model is not fetched again.
  EXPECT_TRUE(engine->download_model("small-q5_1"));
  store.wait_idle();
  EXPECT_TRUE(engine->download_model("small-q5_1"));
  store.wait_idle();
  // One request for each of the two models; the second call for the small one added none.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(ModelStoreTest, AServerThatCannotBeReachedIsToldApartFromAnInterruptedTransfer) {
  // A loopback port bound but not listening refuses the connection, as being offline does.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one, which is read back below for
  // the address.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Must come before make_store(), which passes the catalogue on.
  catalog_[1] = catalog_row("tiny", tiny_bytes_, "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  auto store = make_store();
  store->start_model_download(tiny());
  // The socket stays open until the download has ended, so that no other program can take the port
  // and answer.
  store->wait_idle();
  ::close(fd);
  EXPECT_EQ(model_readiness_json(store->model_readiness(tiny())),
            R"({"kind":"failed","reason_spec":{"kind":"download_unreachable","failure":true}})");
  std::lock_guard lock(activity_->mutex);
  ASSERT_EQ(activity_->failures.size(), 1u);
  EXPECT_EQ(activity_->failures[0], "no network connection to the download server");
}

// The two entry points differ after a failure: fetch_model() respects the recorded one and sends
// nothing, while download_model() clears the way for a new attempt. The request count, 1 and then
// 2, shows which of them reached the server.
TEST_F(ModelStoreTest, ARefusedDownloadIsRecordedAndOnlyAnExplicitRequestRetriesIt) {
  tovel::testing::LogCapture logs;
  auto engine = std::make_shared<WhisperEngine>(make_store(), 1);
  server_.set_mode(ModelServer::Mode::NotFound);
  engine->fetch_model("tiny");
  engine->store().wait_idle();
  const ModelReadiness failed = engine->store().model_readiness(tiny());
  EXPECT_EQ(model_readiness_json(failed),
            R"({"kind":"failed","reason_spec":{"kind":"download_status","status":404,"failure":true}})");
  EXPECT_EQ(logs.count("a model download failed"), 1u);
  {
    std::lock_guard lock(activity_->mutex);
    ASSERT_EQ(activity_->failures.size(), 1u);
    EXPECT_NE(activity_->failures[0].find("HTTP 404"), std::string::npos) << activity_->failures[0];
  }
  // The worker's fetch leaves a recorded failure alone.
  engine->fetch_model("tiny");
  engine->store().wait_idle();
  EXPECT_EQ(server_.requests().size(), 1u);
  // The check made for a language passes on the same recorded failure, reason included.
  EXPECT_EQ(engine->check_model_for_language("en", "tiny").readiness, failed);
  // An explicit request starts afresh.
  server_.set_mode(ModelServer::Mode::Serve);
  EXPECT_TRUE(engine->download_model("tiny"));
  engine->store().wait_idle();
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(engine->store().model_readiness(tiny()), ModelReadiness::ready());
}

TEST_F(ModelStoreTest, DamagedOrDroppedTransfersFailWithTheirReasonAndLeaveNoDamagedPart) {
  struct Case {
    ModelServer::Mode mode;
    VoiceReasonSpec reason;
    bool part_left;
  };
  // With a damaged byte the transfer is complete but the digest is wrong, so the part file goes;
  // resuming from it could never give a good file. A dropped transfer keeps its part, from which a
  // later one can continue.
  for (const Case& c : {Case{ModelServer::Mode::DamageOneByte, VoiceReasonSpec::unit(K::DownloadDamaged), false},
                       Case{ModelServer::Mode::Drop, VoiceReasonSpec::unit(K::DownloadInterrupted), true}}) {
    auto store = make_store();
    server_.set_mode(c.mode);
    store->start_model_download(tiny());
    store->wait_idle();
    EXPECT_EQ(store->model_readiness(tiny()), ModelReadiness::failed(c.reason)) << c.reason.kind_name();
    EXPECT_FALSE(fs::exists(folder_ / "ggml-tiny.bin"));
    EXPECT_EQ(fs::exists(folder_ / "ggml-tiny.bin.part"), c.part_left) << c.reason.kind_name();
    // Clears the part left by one case so that the next cannot resume from it. The new store in
    // each round does the same for the recorded failure.
    fs::remove_all(folder_);
  }
}

TEST_F(ModelStoreTest, AWrongCompleteFileIsDeletedAndFetchedAgain) {
  std::string damaged = tiny_bytes_;
  // Same size, one bit wrong: only the digest gives it away.
  damaged.back() ^= 0x40;
  write_file(folder_ / "ggml-tiny.bin", damaged);
  auto engine = std::make_shared<WhisperEngine>(make_store(), 1);
  // A file that fails the check counts as missing, not as failed, since no download has been tried
  // yet.
  EXPECT_EQ(engine->store().model_readiness(tiny()), ModelReadiness::missing());
  EXPECT_TRUE(engine->download_model("tiny"));
  engine->store().wait_idle();
  EXPECT_EQ(read_file(folder_ / "ggml-tiny.bin"), tiny_bytes_);
  EXPECT_EQ(engine->store().model_readiness(tiny()), ModelReadiness::ready());
}

// The fetcher holds its request until release(), so the state in the middle of a transfer can be
// examined without racing it.
TEST_F(ModelStoreTest, OneDownloadPerFileResumedFromThePartFile) {
  auto gate = std::make_shared<GatedFetcher::Shared>();
  catalog_[1] = default_model_catalog()[1];  // the real size of "tiny"
  auto engine = std::make_shared<WhisperEngine>(make_store([gate] {
                                                  {
                                                    // The factory may run on the download's thread while
                                                    // the test reads the count, hence the lock.
                                                    std::lock_guard lock(gate->mutex);
                                                    ++gate->fetchers;
                                                  }
                                                  return std::make_unique<GatedFetcher>(gate);
                                                }),
                                                1);
  const fs::path part = folder_ / "ggml-tiny.bin.part";
  // resize_file() needs an existing file, so an empty one is made first.
  write_file(part, "");
  fs::resize_file(part, 10'000'000);  // sparse: takes no room on disk

  EXPECT_TRUE(engine->download_model("tiny"));
  // The bytes of the part file count as done at once, before the server has answered anything.
  EXPECT_EQ(engine->store().model_readiness(catalog_[1]), ModelReadiness::downloading(10'000'000, 77'691'713));
  // This call and the next join the running download; the single fetcher counted below proves that
  // neither started a second.
  EXPECT_TRUE(engine->download_model("tiny"));
  engine->fetch_model("tiny");
  gate->wait_for_request();
  EXPECT_EQ(model_readiness_json(engine->model_readiness_list()[1].readiness),
            R"({"kind":"downloading","done":10000000,"total":77691713})");
  gate->release();
  engine->store().wait_idle();
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->fetchers, 1);
    // The request starts where the part ends and spans 8,388,608 bytes (8 MiB): 10,000,000 +
    // 8,388,608 − 1 = 18,388,607.
    EXPECT_EQ(gate->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10'000'000, 18'388'607}}));
  }
  EXPECT_EQ(engine->store().model_readiness(catalog_[1]), ModelReadiness::failed(VoiceReasonSpec::download_status(503)));
  // The failed request neither shortened nor removed the part.
  EXPECT_EQ(fs::file_size(part), 10'000'000u);
}

TEST_F(ModelStoreTest, TheDetectorDownloadsAndReportsLikeAModel) {
  auto engine = std::make_shared<WhisperEngine>(make_store(), 1);
  EXPECT_EQ(engine->detector_readiness(), ModelReadiness::missing());
  EXPECT_TRUE(engine->download_detector());
  engine->store().wait_idle();
  EXPECT_EQ(engine->detector_readiness(), ModelReadiness::ready());
  EXPECT_EQ(read_file(folder_ / "ggml-silero-v5.1.2.bin"), detector_bytes_);

  // A catalogue without a detector row: its readiness is no value at all, which is different from
  // missing, and a download is declined.
  auto bare = std::make_shared<WhisperEngine>(ModelStore::create({catalog_[0], catalog_[1]}, folder_), 1);
  EXPECT_FALSE(bare->download_detector());
  EXPECT_EQ(bare->detector_readiness(), std::nullopt);
  EXPECT_FALSE(bare->download_model("silero-v5.1.2"));
  EXPECT_FALSE(bare->download_model("x"));
}

// Made directly and not by make_store(), so no hooks are set. The file still arrives, but the
// activity log stays empty even though its options were passed in.
TEST_F(ModelStoreTest, WithoutHooksNoEventAndNoActivity) {
  auto store = ModelStore::create(catalog_, folder_, recording_options(activity_));
  store->start_model_download(tiny());
  store->wait_idle();
  EXPECT_EQ(store->model_readiness(tiny()), ModelReadiness::ready());
  std::lock_guard lock(activity_->mutex);
  EXPECT_TRUE(activity_->percents.empty());
  EXPECT_EQ(activity_->finished, 0);
  EXPECT_EQ(events_.load(), 0);
}

}  // namespace
}  // namespace tovel::voice
