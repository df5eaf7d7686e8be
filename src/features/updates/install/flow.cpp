/*
 * Carries an offered release from download to installed file. start_update_download claims the
 * state as Downloading and starts a detached thread; that thread runs download_update, whose
 * fetch_and_verify yields Ready or a failure kind. install_ready_update later moves Ready to
 * Installing and then to Installed or Failed. The install state is the only meeting point of these
 * calls: each claim checks and replaces it under one lock, slow work runs with the lock released,
 * and a download whose version is no longer current has its results dropped by settle_install.
 */
#include "features/updates/install/flow.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "features/updates/check/update_check.hpp"
#include "features/updates/core/build_identity.hpp"
#include "features/updates/core/update_folder.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/json/strict_json.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::features::updates";

bool is_suffix_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The file name the URL gives: "<origin>/v<version>/Tovel_<version>_<suffix>".
std::optional<std::string> file_name_of(std::string_view url, std::string_view origin, const ReleaseVersion& version) {
  // For version 1.4.0 only "<origin>/v1.4.0/Tovel_1.4.0_" and a suffix pass, so a manifest cannot
  // point to another host or to the folder of another version.
  const std::string folder = std::string(origin) + "/v" + version.text() + "/";
  if (!url.starts_with(folder)) return std::nullopt;
  const std::string_view name = url.substr(folder.size());
  const std::string prefix = "Tovel_" + version.text() + "_";
  if (!name.starts_with(prefix)) return std::nullopt;
  // The name is later used inside the update folder. Without "/" among the allowed characters it
  // stays a single path component.
  for (char c : name.substr(prefix.size())) {
    if (!is_suffix_char(c)) return std::nullopt;
  }
  return std::string(name);
}

// An empty file gives an empty vector; nullopt is kept for a file that cannot be read.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

FailureKind kind_of(const DownloadError& error) {
  switch (error.kind()) {
    case DownloadError::Kind::Stopped: {
      const NetworkFailure* failure = error.failure();
      // A 404 means that the server does not have the file, so it counts as not offered rather
      // than as a network fault that invites another try.
      if (failure && failure->kind == NetworkFailure::Kind::Status && failure->status == 404) {
        return FailureKind::NotOffered;
      }
      if (failure && failure->kind == NetworkFailure::Kind::Unreachable) return FailureKind::Unreachable;
      return FailureKind::Network;
    }
    // The bytes that arrived are at fault, not the connection; Damaged can be retried.
    case DownloadError::Kind::EmptyChunk:
    case DownloadError::Kind::DigestMismatch:
      return FailureKind::Damaged;
    case DownloadError::Kind::FolderUnwritable:
    case DownloadError::Kind::InvalidFileName:
      return FailureKind::Failed;
  }
  return FailureKind::Failed;
}

bool same_path(const fs::path& a, const fs::path& b) {
  // Compares component by component without touching the disk: "a//b" equals "a/b", but links and
  // ".." are not resolved.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Builds the updater and lets it read the manifest for this platform.
std::expected<std::pair<Updater, PlatformUpdate>, FailureKind> build_platform_update(const UpdateServices& services,
                                                                                     const Json& document,
                                                                                     const std::string& endpoint) {
  // Both the check after the download and the install come through here, so they use the same
  // configuration and read the manifest in the same way.
  auto updater = Updater::build(services.updater);
  if (!updater) {
    log::warn(kTarget, "could not build the updater", {{"error", updater.error()}});
    return std::unexpected(FailureKind::Failed);
  }
  auto update = updater->update_for(document, services.platform, endpoint);
  if (!update) {
    log::warn(kTarget, "the update manifest was refused", {{"error", update.error()}});
    return std::unexpected(FailureKind::Failed);
  }
  return std::pair{std::move(*updater), std::move(*update)};
}

// Steps 1 to 11 of the download; the Ready state or the failure.
std::expected<install::Ready, FailureKind> fetch_and_verify(const UpdateServices& services, const ReleaseVersion& v) {
  const std::string endpoint = services.update_origin + "/v" + v.text() + "/update.json";
  auto body = services.fetch(endpoint);
  if (!body) {
    switch (body.error().kind) {
      case FetchError::Kind::Status:
        return std::unexpected(body.error().status == 404 ? FailureKind::NotOffered : FailureKind::Network);
      case FetchError::Kind::Network: return std::unexpected(FailureKind::Network);
      case FetchError::Kind::Unreachable: return std::unexpected(FailureKind::Unreachable);
      case FetchError::Kind::TooLarge: return std::unexpected(FailureKind::Failed);
    }
  }
  // From here to the size check the manifest is tested claim by claim, before anything in the
  // folder is removed or the large file is requested.
  auto document = json::parse(*body);
  if (!document) return std::unexpected(FailureKind::Failed);
  auto manifest = read_update_manifest(*document);
  if (!manifest) return std::unexpected(FailureKind::Failed);
  // A malformed version parses to nothing, which also differs from v, so it ends here as well.
  if (ReleaseVersion::parse(manifest->version) != v) return std::unexpected(FailureKind::NotOffered);
  const auto found = manifest->platforms.find(services.platform);
  if (found == manifest->platforms.end()) return std::unexpected(FailureKind::NotOffered);
  const PlatformEntry& entry = found->second;
  if (!entry.signature) return std::unexpected(FailureKind::Signature);
  const auto name = file_name_of(entry.url, services.update_origin, v);
  if (!name) return std::unexpected(FailureKind::Failed);
  if (entry.size > kUpdateFileCeiling) {
    log::warn(kTarget, "the update manifest claims a file above the ceiling", {{"size", entry.size}});
    return std::unexpected(FailureKind::Failed);
  }

  // Earlier downloads of other files go, while this download is still the current one.
  {
    // The user may have started a newer version meanwhile, and its files must not be deleted by
    // this thread. The Failed answer is not shown in that case, because settle_install drops it.
    auto install = services.state->install.lock();
    const auto* downloading = std::get_if<install::Downloading>(&*install);
    if (!downloading || downloading->version != v) return std::unexpected(FailureKind::Failed);
  }
  std::error_code ec;
  for (fs::directory_iterator it(services.folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry_name = it->path().filename().native();
    // The finished file and its partial form stay, so that a repeated download of the same version
    // can resume instead of starting from zero.
    if (entry_name == *name || entry_name == *name + std::string(kPartialSuffix)) continue;
    std::error_code removal;
    fs::remove_all(it->path(), removal);
    if (removal) log::debug(kTarget, "could not remove an earlier update file", {{"error", removal.message()}});
  }

  const auto started = services.clock->steady_now();
  // Counting from the start means no progress event in the first interval. With 2 seconds, chunks
  // at 1.5, 2.5, 4.0 and 4.6 seconds announce at 2.5 and 4.6.
  auto last_emit = started;
  auto agent = services.make_agent();
  auto path = download_verified_file(*agent, DownloadRequest{entry.url, *name, entry.sha256, entry.size},
                                     services.folder, [&](std::uint64_t received) {
                                       const auto now = services.clock->steady_now();
                                       const bool emit = now - last_emit >= services.progress_interval;
                                       if (emit) last_emit = now;
                                       // The byte count is stored for each report and only the
                                       // event is held back, so a reader asking between two events
                                       // still gets the current figure.
                                       settle_install(*services.state, *services.events, v,
                                                      install::Downloading{v, received, entry.size}, emit);
                                     });
  if (!path) {
    log::info(kTarget, "the update download failed", {{"error", path.error().message()}});
    return std::unexpected(kind_of(path.error()));
  }

  // A failure of verify_file below is reported as Signature and deletes the file. A file that
  // merely cannot be read is sorted out first, as Failed.
  if (::access(path->c_str(), R_OK) != 0) return std::unexpected(FailureKind::Failed);
  auto update = build_platform_update(services, *document, endpoint);
  if (!update) return std::unexpected(update.error());
  // The digest only ties the file to the manifest, which came from the same server; this check
  // ties it to the configured public key.
  if (auto verified = update->first.verify_file(*path, update->second); !verified) {
    log::warn(kTarget, "an update failed its signature check", {{"error", verified.error().text}});
    remove_rejected_file(*services.state, *path);
    return std::unexpected(FailureKind::Signature);
  }
  // The manifest travels with the path because the install reads it again to build its own
  // PlatformUpdate.
  return install::Ready{*path, std::move(*document), v};
}

}  // namespace

void settle_install(UpdatesState& state, EventSink& events, const ReleaseVersion& version, InstallState next,
                    bool emit) {
  {
    // Test and replacement share one lock, so a newer download cannot slip in between and be
    // overwritten. The event follows after the lock is released, since the mutex is not recursive
    // and a listener may want to read the state.
    auto install = state.install.lock();
    const auto* downloading = std::get_if<install::Downloading>(&*install);
    if (!downloading || downloading->version != version) return;
    *install = std::move(next);
  }
  if (emit) emit_updates_changed(events);
}

// Has no version check, so it is for callers that have already claimed the state, not for progress
// or results of the download thread.
void set_install(UpdatesState& state, EventSink& events, InstallState next) {
  state.install.exchange(std::move(next));
  emit_updates_changed(events);
}

void remove_rejected_file(UpdatesState& state, const fs::path& path) {
  {
    auto install = state.install.lock();
    // Downloads of one version share a file name, so the rejected path may by now belong to a
    // Ready state, whose file must stay.
    if (const auto* ready = std::get_if<install::Ready>(&*install); ready && same_path(ready->path, path)) return;
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log::warn(kTarget, "an update file that failed its check could not be removed", {{"error", ec.message()}});
}

// Both outcomes go through settle_install, so a download that has been replaced ends without a
// trace in the state.
void download_update(const UpdateServices& services, const ReleaseVersion& version) {
  auto outcome = fetch_and_verify(services, version);
  if (outcome) {
    settle_install(*services.state, *services.events, version, std::move(*outcome), true);
  } else {
    settle_install(*services.state, *services.events, version, install::Failed{version, outcome.error()}, true);
  }
}

UpdatePhase start_update_download(const UpdateServices& services) {
  const auto offered = services.state->offered.get();
  // An equal version is refused too: build 1.4.0 does not download 1.4.0. A build without a
  // release version has nothing to compare with and is refused as well.
  if (!services.build || !offered || *offered <= *services.build) return UpdatePhase::failed(FailureKind::NotOffered);
  if (services.owner != InstallOwner::Tovel) return UpdatePhase::failed(FailureKind::NotOffered);
  const ReleaseVersion v = *offered;
  {
    auto install = services.state->install.lock();
    const UpdatePhase phase = phase_for(*install, v);
    // Idle covers a state of another version, which is then replaced; Failed allows a new try.
    // Otherwise the running or finished work for v is answered, so a second call starts no second
    // thread.
    if (phase.kind != UpdatePhase::Kind::Idle && phase.kind != UpdatePhase::Kind::Failed) return phase;
    *install = install::Downloading{v, 0, 0};
  }
  emit_updates_changed(*services.events);
  // The state must be Downloading before the thread starts, because the thread gives up when it
  // finds anything else.
  try {
    // The thread is detached and outlives this call, so it takes copies; the shared pointers in
    // them keep state and events alive. The clock is a plain pointer and must outlast the thread.
    std::thread([services, v] {
      set_current_thread_name("tovel-update-download");
      run_guarded("the update download", [&] { download_update(services, v); });
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "the update download could not start", {{"error", e.what()}});
    // Left at Downloading, the state would turn away later attempts although no thread is at work.
    set_install(*services.state, *services.events, install::Failed{v, FailureKind::Failed});
  }
  // Read afresh, since the thread may already have moved on or failed to start.
  auto install = services.state->install.lock();
  return phase_for(*install, v);
}

UpdatePhase install_ready_update(const UpdateServices& services) {
  fs::path path;
  Json document;
  ReleaseVersion version;
  {
    auto install = services.state->install.lock();
    // A second call during an install gets the running phase and does not install again.
    if (const auto* installing = std::get_if<install::Installing>(&*install)) return phase_for(*install, installing->version);
    const auto* ready = std::get_if<install::Ready>(&*install);
    if (!ready) return UpdatePhase::failed(FailureKind::NotOffered);
    // These are copied out first because assigning Installing destroys the Ready value that ready
    // points to.
    path = ready->path;
    document = ready->document;
    version = ready->version;
    *install = install::Installing{version};
  }
  emit_updates_changed(*services.events);

  const std::string endpoint = services.update_origin + "/v" + version.text() + "/update.json";
  // Every failure leaves through this one result, so the code below can always replace Installing;
  // a direct return would leave it standing.
  auto outcome = [&]() -> std::expected<void, FailureKind> {
    // The file is read once and install gets these bytes, not the path, so a change on disk after
    // this point has no effect.
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(FailureKind::Failed);
    auto update = build_platform_update(services, document, endpoint);
    if (!update) return std::unexpected(update.error());
    auto installed = update->first.install(*bytes, update->second);
    if (installed) return {};
    log::warn(kTarget, "the update could not be installed", {{"error", installed.error().text}});
    switch (installed.error().kind) {
      case UpdaterError::Kind::Signature: return std::unexpected(FailureKind::Signature);
      case UpdaterError::Kind::Io: {
        const int err = installed.error().error_number;
        // Missing rights or a read-only file system will not pass by themselves, so they become
        // NotWritable, which is not retryable. Other errors, such as ENOSPC, become Failed, which
        // is.
        if (err == EACCES || err == EPERM || err == EROFS) return std::unexpected(FailureKind::NotWritable);
        return std::unexpected(FailureKind::Failed);
      }
      case UpdaterError::Kind::Other: return std::unexpected(FailureKind::Failed);
    }
    return std::unexpected(FailureKind::Failed);
  }();

  if (outcome) {
    std::error_code ec;
    // A failed removal is ignored: once the new version runs, the file is no longer newer than the
    // build and clean_old_update_files takes it.
    fs::remove(path, ec);
    set_install(*services.state, *services.events, install::Installed{version});
  } else {
    // The Ready state is gone, so a file failing its signature is removed.
    if (outcome.error() == FailureKind::Signature) remove_rejected_file(*services.state, path);
    // After failures other than Signature the file stays in the folder, where a new download of
    // this version leaves it in place.
    set_install(*services.state, *services.events, install::Failed{version, outcome.error()});
  }
  auto install = services.state->install.lock();
  return phase_for(*install, version);
}

UpdateServices program_update_services(AppHandle& app) {
  const UpdateBuild& build = update_build();
  UpdateServices services;
  services.state = app.states().get<UpdatesState>();
  services.events = app.shared_events();
  services.clock = &system_clock();
  services.build = build.version();
  services.owner = detect_install_owner();
  services.update_origin = build.update_origin;
  services.updater.public_key = build.public_key;
  // Without APPIMAGE the configured path keeps its default.
  if (const char* appimage = std::getenv("APPIMAGE")) services.updater.appimage = fs::path(appimage);
  services.folder = update_folder();
  services.fetch = make_document_fetch(update_agent_options(build.version_text));
  // The version text is copied into the function, which is stored in the services and called later
  // from the download thread.
  services.make_agent = [version_text = build.version_text] {
    return std::make_unique<HttpChunkFetcher>(update_agent_options(version_text));
  };
  return services;
}

}  // namespace tovel::updates
