// get_update_status: the release notes of this build, whether to show them as what's new, the offered
// release with its install phase, and whether update checks have been failing for long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "features/updates/core/install_owner.hpp"
#include "features/updates/core/updates_state.hpp"
#include "features/updates/notes/release_notes.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/error.hpp"

namespace tovel::updates {

// The product website's page for a language: "<site>/<path>" in English, "<site>/<code>/<path>" for
// "es", "fr" and "de".
std::string site_url(std::string_view website_origin, std::string_view language_code, std::string_view path);

struct StatusInputs {
  WhatsNew whats_new;
  std::string website_origin;
  std::string language_code;  // "en-GB", "es", "fr", "de"
  std::uint64_t today = 0;
  InstallOwner owner = InstallOwner::Download;
};

// Composes the reply from the configuration, the check record and the updater's state.
Result<Json> update_status(const StatusInputs& inputs, AppState& config, UpdatesState& updates);

}  // namespace tovel::updates
