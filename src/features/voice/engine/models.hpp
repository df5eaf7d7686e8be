// The catalogue of files the speech engine can fetch, the models folder, the test that a file on disk
// is the right one, each file's readiness and the background downloads (one per file at a time,
// resumed from a ".part" file, verified against the catalogue's size and SHA-256 before use).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/voice/engine/speech_engine.hpp"
#include "kernel/error/error.hpp"

namespace tovel {
class ChunkFetcher;
class Clock;
class DownloadError;
}  // namespace tovel

namespace tovel::voice {

enum class ModelKind : std::uint8_t { SpeechModel = 0, SpeechDetector = 1 };

struct ModelCatalogEntry {
  std::string id;
  std::string file_name;
  std::string expected_digest;  // SHA-256, 64 lower-case hexadecimal digits
  std::string base_address;     // ends in "/"
  std::uint64_t size = 0;
  ModelKind kind = ModelKind::SpeechModel;

  std::string url() const { return base_address + file_name; }
};

// The program's catalogue: "small-q5_1", "tiny" and the speech detector "silero-v5.1.2".
std::vector<ModelCatalogEntry> default_model_catalog();

// The first speech-model row whose id is `id` byte for byte.
const ModelCatalogEntry* find_speech_model(std::span<const ModelCatalogEntry> catalog, std::string_view id);
// The first speech-detector row.
const ModelCatalogEntry* find_detector(std::span<const ModelCatalogEntry> catalog);

// The activity label's name: the id up to its first "-", shortened in the middle when long.
std::string download_display_name(std::string_view id);

// The reason a failed download is recorded with.
VoiceReasonSpec download_failure_reason(const DownloadError& error);

// Decides which progress reports reach the activity: the first, and each change of the whole
// percentage.
class PercentGate {
 public:
  explicit PercentGate(std::uint64_t size) : size_(size) {}
  // The percentage to report for `done` bytes, or nothing when it was reported last.
  std::optional<std::uint32_t> next(std::uint64_t done);

 private:
  std::uint64_t size_;
  std::optional<std::uint32_t> last_;
};

// Paces a download's "voice://models" progress events: one when 2 whole seconds or more have passed
// since the download began or since the last event.
class EventPacer {
 public:
  explicit EventPacer(std::chrono::steady_clock::time_point start) : last_(start) {}
  bool due(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point last_;
};

// A download's entry in the activity feed.
class DownloadActivity {
 public:
  virtual ~DownloadActivity() = default;
  virtual void report_percent(std::uint32_t percent) = 0;
  virtual void finish() = 0;
  virtual void fail(const AppError& error) = 0;
};

struct ModelStoreOptions {
  // A fetcher per download; the HTTP client when unset.
  std::function<std::unique_ptr<ChunkFetcher>()> make_fetcher;
  // The activity of a download; the program's activity registry when unset. Called only while host
  // hooks are installed.
  std::function<std::unique_ptr<DownloadActivity>(const ModelCatalogEntry&, const HostHooks&)> begin_activity;
  // Paces the "voice://models" progress events; the system clock when unset.
  const Clock* clock = nullptr;
};

// The catalogue, the models folder and the download state, shared by the engine and its download
// threads.
class ModelStore : public std::enable_shared_from_this<ModelStore> {
 public:
  static std::shared_ptr<ModelStore> create(std::vector<ModelCatalogEntry> catalog, std::filesystem::path folder,
                                            ModelStoreOptions options = {});
  ModelStore(const ModelStore&) = delete;
  ModelStore& operator=(const ModelStore&) = delete;
  ~ModelStore();

  const std::vector<ModelCatalogEntry>& catalog() const { return catalog_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path_of(const ModelCatalogEntry& row) const { return folder_ / row.file_name; }

  // The file has the catalogue size and digest; the answer is kept per (size, modification time).
  bool is_model_intact(const ModelCatalogEntry& row);
  ModelReadiness model_readiness(const ModelCatalogEntry& row);
  // Starts the row's download on its own thread unless one runs; replaces a recorded failure.
  void start_model_download(const ModelCatalogEntry& row);
  // A download runs or a failure is recorded for the id.
  bool has_fetch_status(std::string_view id);

  void set_host_hooks(HostHooks hooks);
  // Emits "voice://models" through the hook, when there is one.
  void emit_models_changed();
  // Waits until no download runs (tests, and the end of the program).
  void wait_idle();

 private:
  struct FetchStatus {
    bool failed = false;
    std::uint64_t done = 0;  // downloading
    VoiceReasonSpec reason;  // failed
  };
  struct IntactEntry {
    std::uint64_t size = 0;
    std::filesystem::file_time_type mtime;
    bool intact = false;
  };

  ModelStore(std::vector<ModelCatalogEntry> catalog, std::filesystem::path folder, ModelStoreOptions options);
  void download_voice_model(const ModelCatalogEntry& row);
  HostHooks hooks_copy();

  const std::vector<ModelCatalogEntry> catalog_;
  const std::filesystem::path folder_;
  ModelStoreOptions options_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, FetchStatus, std::less<>> status_;
  std::map<std::string, IntactEntry, std::less<>> intact_;
  HostHooks hooks_;
  int running_ = 0;
};

}  // namespace tovel::voice
