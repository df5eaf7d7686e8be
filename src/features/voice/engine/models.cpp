/*
 * Fetches catalogue files on detached threads and works out whether each one is ready, missing,
 * downloading or failed. Two maps under one mutex carry the state: one has a row's running or
 * failed download, the other the remembered digest verdict for a file's size and modification
 * time. Starting a download marks the row before its thread exists; the thread then updates the
 * byte count and at the end replaces the mark by a verdict or a failure. Hashing, network work and
 * host hooks run with the mutex released, because hooks may ask the store for its state again.
 */
#include "features/voice/engine/models.hpp"

#include <sys/stat.h>

#include <thread>

#include "features/activity/activity.hpp"
#include "kernel/error/serialized_error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"
#include "kernel/net/download.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::voice::models";
constexpr std::string_view kSpeechBase =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/5359861c739e955e79d9a303bcbc70fb988958b1/";
constexpr std::string_view kDetectorBase =
    "https://huggingface.co/ggml-org/whisper-vad/resolve/9ffd54a1e1ee413ddf265af9913beaf518d1639b/";

class RegistryActivity final : public DownloadActivity {
 public:
  explicit RegistryActivity(ActivityHandle handle) : handle_(std::move(handle)) {}
  void report_percent(std::uint32_t percent) override { handle_.report_progress(percent, 100); }
  void finish() override { handle_.finish(ActivityOutcome::Ok); }
  void fail(const AppError& error) override { handle_.fail(error); }

 private:
  ActivityHandle handle_;
};

std::unique_ptr<DownloadActivity> registry_activity(const ModelCatalogEntry& row, const HostHooks& hooks) {
  ActivityLabel label;
  if (row.kind == ModelKind::SpeechDetector) {
    label = activity_label::DownloadingDetector{row.size};
  } else {
    label = activity_label::DownloadingModel{download_display_name(row.id), row.size};
  }
  // The registry gets a callable notifier in either case: without a host hook it is one that does
  // nothing.
  ActivityNotifier notify = hooks.activity_changed ? hooks.activity_changed : ActivityNotifier([] {});
  return std::make_unique<RegistryActivity>(
      activity_begin(ActivitySource::Model, std::move(label), ActivityKind::Determinate, std::move(notify)));
}

struct FileMeta {
  std::uint64_t size = 0;
  fs::file_time_type mtime;
};

// Follows symbolic links and accepts regular files only. An error at any of the three queries,
// such as the file vanishing between them, counts as no file.
std::optional<FileMeta> file_meta(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return FileMeta{size, mtime};
}

}  // namespace

std::vector<ModelCatalogEntry> default_model_catalog() {
  // Sizes are exact byte counts: a file one byte off is refused before its digest is computed.
  // File name, digest and size of a row therefore have to change together.
  return {
      {"small-q5_1", "ggml-small-q5_1.bin", "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
       std::string(kSpeechBase), 190'085'487, ModelKind::SpeechModel},
      {"tiny", "ggml-tiny.bin", "be07e048e1e599ad46341c8d2a135645097a538221678b7acdd1b1919c6e1b21",
       std::string(kSpeechBase), 77'691'713, ModelKind::SpeechModel},
      {"silero-v5.1.2", "ggml-silero-v5.1.2.bin", "29940d98d42b91fbd05ce489f3ecf7c72f0a42f027e4875919a28fb4c04ea2cf",
       std::string(kDetectorBase), 885'098, ModelKind::SpeechDetector},
  };
}

// The pointer refers into the caller's catalogue and is valid only as long as that row is; null
// means no speech model has the id, even if a detector does.
const ModelCatalogEntry* find_speech_model(std::span<const ModelCatalogEntry> catalog, std::string_view id) {
  for (const auto& row : catalog) {
    if (row.kind == ModelKind::SpeechModel && row.id == id) return &row;
  }
  return nullptr;
}

const ModelCatalogEntry* find_detector(std::span<const ModelCatalogEntry> catalog) {
  for (const auto& row : catalog) {
    if (row.kind == ModelKind::SpeechDetector) return &row;
  }
  return nullptr;
}

// "small-q5_1" gives "small"; "tiny" has no "-", so the search yields npos and the whole id is
// kept.
std::string download_display_name(std::string_view id) { return ellipsize_middle(id.substr(0, id.find('-'))); }

VoiceReasonSpec download_failure_reason(const DownloadError& error) {
  using K = VoiceReasonSpec::Kind;
  switch (error.kind()) {
    case DownloadError::Kind::Stopped:
      // The network failure is read for this kind alone. A status keeps its number for the
      // message, an unreachable host has its own reason, and any other stop counts as interrupted.
      if (error.failure()->kind == NetworkFailure::Kind::Status) {
        return VoiceReasonSpec::download_status(error.failure()->status);
      }
      if (error.failure()->kind == NetworkFailure::Kind::Unreachable) {
        return VoiceReasonSpec::unit(K::DownloadUnreachable);
      }
      return VoiceReasonSpec::unit(K::DownloadInterrupted);
    case DownloadError::Kind::EmptyChunk:
      return VoiceReasonSpec::unit(K::DownloadInterrupted);
    case DownloadError::Kind::DigestMismatch:
      return VoiceReasonSpec::unit(K::DownloadDamaged);
    case DownloadError::Kind::FolderUnwritable:
    case DownloadError::Kind::InvalidFileName:
      return VoiceReasonSpec::unit(K::DownloadUnwritable);
  }
  return VoiceReasonSpec::unit(K::DownloadInterrupted);
}

// With size 885,098, 442,549 bytes give 50; 451,399 bytes still give 50 and return nothing;
// 451,400 bytes give 51. Bytes beyond the size are capped at 100, and a size of 0 skips the
// division and reports 0 once.
std::optional<std::uint32_t> PercentGate::next(std::uint64_t done) {
  std::uint32_t p = 0;
  if (size_ > 0) {
    __extension__ typedef unsigned __int128 Wide;  // done × 100 can pass 64 bits
    const Wide wide = static_cast<Wide>(std::min(done, size_)) * 100u / size_;
    p = static_cast<std::uint32_t>(wide);
  }
  if (last_ && *last_ == p) return std::nullopt;
  last_ = p;
  return p;
}

// The cast drops fractions, so 1.9 seconds count as 1 and are not due. A true answer restarts the
// interval, so ask only when the event will really be sent.
bool EventPacer::due(std::chrono::steady_clock::time_point now) {
  if (std::chrono::duration_cast<std::chrono::seconds>(now - last_).count() < 2) return false;
  last_ = now;
  return true;
}

std::string model_readiness_json(const ModelReadiness& readiness) {
  switch (readiness.kind) {
    case ModelReadiness::Kind::Ready:
      return R"({"kind":"ready"})";
    case ModelReadiness::Kind::Missing:
      return R"({"kind":"missing"})";
    case ModelReadiness::Kind::Downloading:
      return R"({"kind":"downloading","done":)" + std::to_string(readiness.done) +
             R"(,"total":)" + std::to_string(readiness.total) + "}";
    case ModelReadiness::Kind::Failed: {
      std::string out = R"({"kind":"failed","reason_spec":)";
      write_voice_reason(readiness.reason, true, out);
      out += "}";
      return out;
    }
  }
  return {};
}

// ---- the store ------------------------------------------------------------------------------------

std::shared_ptr<ModelStore> ModelStore::create(std::vector<ModelCatalogEntry> catalog, fs::path folder,
                                               ModelStoreOptions options) {
  // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is required
  // because starting a download calls shared_from_this.
  return std::shared_ptr<ModelStore>(new ModelStore(std::move(catalog), std::move(folder), std::move(options)));
}

ModelStore::ModelStore(std::vector<ModelCatalogEntry> catalog, fs::path folder, ModelStoreOptions options)
    : catalog_(std::move(catalog)), folder_(std::move(folder)), options_(std::move(options)) {
  // Unset options are filled in here once, so the download code calls them without testing for
  // null.
  if (!options_.make_fetcher) {
    options_.make_fetcher = [] { return std::make_unique<HttpChunkFetcher>(); };
  }
  if (!options_.begin_activity) options_.begin_activity = registry_activity;
  if (!options_.clock) options_.clock = &system_clock();
}

ModelStore::~ModelStore() = default;

HostHooks ModelStore::hooks_copy() {
  std::lock_guard lock(mutex_);
  return hooks_;
}

void ModelStore::set_host_hooks(HostHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void ModelStore::emit_models_changed() {
  // Works on a copy because the mutex is not recursive: a hook that asks for a model's readiness
  // would deadlock if it ran under the lock. For the same reason this must be called with the
  // mutex free.
  const HostHooks hooks = hooks_copy();
  if (hooks.models_changed) hooks.models_changed();
}

bool ModelStore::is_model_intact(const ModelCatalogEntry& row) {
  const fs::path path = path_of(row);
  const auto meta = file_meta(path);
  // The size comparison is cheap and spares reading a whole file that cannot match.
  if (!meta || meta->size != row.size) return false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = intact_.find(row.id); it != intact_.end() && it->second.size == meta->size &&
                                        it->second.mtime == meta->mtime) {
      return it->second.intact;
    }
  }
  // Hashed without the lock, so progress updates and other queries go on meanwhile. Two callers
  // may hash the same file at once; both then store their own result.
  const auto digest = sha256_file_hex(path);
  const bool intact = digest && *digest == row.expected_digest;
  std::lock_guard lock(mutex_);
  // Keyed with the size and time read before hashing: if the file is rewritten during the hash,
  // its new time no longer matches and the next call hashes again.
  intact_[row.id] = IntactEntry{meta->size, meta->mtime, intact};
  return intact;
}

// A running download wins without touching the file, then an intact file, then a recorded failure.
// The state is looked up afresh after the file test, since a download may have begun or ended
// while the file was hashed.
ModelReadiness ModelStore::model_readiness(const ModelCatalogEntry& row) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = status_.find(row.id); it != status_.end() && !it->second.failed) {
      return ModelReadiness::downloading(it->second.done, row.size);
    }
  }
  if (is_model_intact(row)) {
    std::lock_guard lock(mutex_);
    // A good file makes an old failure obsolete, for instance when it was put in the folder by
    // hand. Only a failed entry is erased; one of a download begun meanwhile stays.
    if (auto it = status_.find(row.id); it != status_.end() && it->second.failed) status_.erase(it);
    return ModelReadiness::ready();
  }
  std::lock_guard lock(mutex_);
  auto it = status_.find(row.id);
  if (it == status_.end()) return ModelReadiness::missing();
  if (it->second.failed) return ModelReadiness::failed(it->second.reason);
  return ModelReadiness::downloading(it->second.done, row.size);
}

bool ModelStore::has_fetch_status(std::string_view id) {
  std::lock_guard lock(mutex_);
  return status_.find(id) != status_.end();
}

void ModelStore::start_model_download(const ModelCatalogEntry& row) {
  {
    std::lock_guard lock(mutex_);
    // The running entry is set under this same lock, so of two simultaneous requests for a row the
    // second returns here.
    if (auto it = status_.find(row.id); it != status_.end() && !it->second.failed) return;
    const fs::path part = folder_ / (row.file_name + std::string(kPartialSuffix));
    std::uint64_t done = 0;
    // Starts the display at what an earlier attempt left: a partial file of 40,000,000 bytes shows
    // 40,000,000, not 0. The cap keeps an oversized one from showing more than the total.
    if (const auto meta = file_meta(part)) done = std::min(meta->size, row.size);
    status_[row.id] = FetchStatus{false, done, {}};
    // Counted before the thread exists, so wait_idle cannot slip through between this call and the
    // thread's first step.
    ++running_;
  }
  emit_models_changed();
  auto self = shared_from_this();
  try {
    // The captured pointer keeps the store alive until the thread ends, whoever else lets go of
    // it; the row is copied because the caller's reference may not last that long.
    std::thread([self, row] { self->download_voice_model(row); }).detach();
  } catch (const std::system_error& e) {
    // No thread: record the failure the way a download that could not begin would end.
    log::warn(kTarget, "a model download failed", {{"error", e.what()}, {"model", row.id}});
    {
      std::lock_guard lock(mutex_);
      status_[row.id] = FetchStatus{true, 0, VoiceReasonSpec::unit(VoiceReasonSpec::Kind::DownloadInterrupted)};
      --running_;
    }
    idle_.notify_all();
    emit_models_changed();
  }
}

void ModelStore::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

void ModelStore::download_voice_model(const ModelCatalogEntry& row) {
  const HostHooks hooks = hooks_copy();
  std::unique_ptr<DownloadActivity> activity;
  // Without a models hook there is no host to show an activity, and the pointer stays null for the
  // whole download.
  if (hooks.models_changed) activity = options_.begin_activity(row, hooks);

  std::optional<VoiceReasonSpec> failure;
  std::string error_text;
  const fs::path path = path_of(row);
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link is found and removed too. A file that
  // passes the test is left in place.
  if (fs::exists(fs::symlink_status(path, ec)) && !is_model_intact(row)) {
    const bool removed = fs::remove(path, ec);
    {
      std::lock_guard lock(mutex_);
      intact_.erase(row.id);
    }
    if (!removed || ec) {
      failure = VoiceReasonSpec::unit(VoiceReasonSpec::Kind::DownloadUnwritable);
      error_text = "the damaged model file could not be deleted: " + (ec ? ec.message() : std::string("gone"));
    }
  }

  if (!failure) {
    PercentGate gate(row.size);
    const Clock& clock = *options_.clock;
    EventPacer pacer(clock.steady_now());
    // Runs for each progress report. The lock covers only the map write, since the announcement
    // below takes the same mutex; the gate and the pacer thin out what reaches the feed and the
    // front end.
    auto progress = [&](std::uint64_t done) {
      {
        std::lock_guard lock(mutex_);
        status_[row.id] = FetchStatus{false, done, {}};
      }
      if (auto p = gate.next(done); p && activity) activity->report_percent(*p);
      if (pacer.due(clock.steady_now())) emit_models_changed();
    };
    auto fetcher = options_.make_fetcher();
    const DownloadRequest request{row.url(), row.file_name, row.expected_digest, row.size};
    auto result = download_verified_file(*fetcher, request, folder_, progress);
    if (!result) {
      failure = download_failure_reason(result.error());
      error_text = result.error().message();
    }
  }

  if (activity) {
    if (failure) {
      activity->fail(AppError::transcription_failed(*failure));
    } else {
      activity->finish();
    }
  }
  {
    // The outcome is stored before the last event goes out, so a listener that asks for the
    // readiness in response finds the final state.
    std::lock_guard lock(mutex_);
    if (failure) {
      log::warn(kTarget, "a model download failed", {{"error", error_text}, {"model", row.id}});
      status_[row.id] = FetchStatus{true, 0, *failure};
    } else {
      status_.erase(row.id);
      // The bytes were verified during the download; noting that here spares the next readiness
      // query a hash of up to 190 MB.
      if (const auto meta = file_meta(path)) intact_[row.id] = IntactEntry{meta->size, meta->mtime, true};
    }
  }
  emit_models_changed();
  // Counted down last, so a waiter sees the download's every effect, its event included.
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

}  // namespace tovel::voice
