// Downloading an offered release (thread "tovel-update-download") and installing it: every outcome
// lands in `install` of UpdatesState and is announced with "updates://changed".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "features/updates/check/fetch.hpp"
#include "features/updates/core/install_owner.hpp"
#include "features/updates/core/install_state.hpp"
#include "features/updates/core/updates_state.hpp"
#include "features/updates/install/updater.hpp"
#include "kernel/net/download.hpp"
#include "kernel/time/clock.hpp"

namespace tovel::updates {

// What the download and the install work with.
struct UpdateServices {
  std::shared_ptr<UpdatesState> state;
  std::shared_ptr<EventSink> events;
  const Clock* clock = nullptr;
  std::optional<ReleaseVersion> build;
  InstallOwner owner = InstallOwner::Download;
  std::string update_origin;
  UpdaterConfig updater;                       // the signing key and the AppImage to replace
  std::filesystem::path folder;                // the update folder
  DocumentFetch fetch;                         // update.json
  std::function<std::unique_ptr<ChunkFetcher>()> make_agent;  // the file itself
  std::string platform = platform_key();
  std::chrono::seconds progress_interval{2};   // at most one progress event this often
};

// The services of the running program: this build's values, the process environment, the real
// clock and network.
UpdateServices program_update_services(AppHandle& app);

// Replaces the state while it is still Downloading `version`; otherwise drops `next`.
void settle_install(UpdatesState& state, EventSink& events, const ReleaseVersion& version, InstallState next, bool emit);
// Replaces the state whatever it is, and announces it.
void set_install(UpdatesState& state, EventSink& events, InstallState next);
// Removes a file that failed its check, unless it is the file of a current Ready state.
void remove_rejected_file(UpdatesState& state, const std::filesystem::path& path);

// The command body of start_update_download: refuses when nothing newer is offered or this copy may
// not replace itself; starts one download per version; answers the phase of the offered version.
// `started` (when given) receives the download thread so tests can wait for it.
UpdatePhase start_update_download(const UpdateServices& services);

// The body of the download thread: fetches update.json, checks every claim of this platform's entry,
// downloads with resume and digest check, verifies the signature, and settles the state.
void download_update(const UpdateServices& services, const ReleaseVersion& version);

// Installs the Ready file over the AppImage (verifying its signature again); answers the phase.
UpdatePhase install_ready_update(const UpdateServices& services);

}  // namespace tovel::updates
