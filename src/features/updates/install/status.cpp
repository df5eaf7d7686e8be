/*
 * Builds the JSON reply for the updates view from three sources: the check record on disk, the
 * configuration, and the shared updater state. Failed configuration reads end the call with their
 * error, while a missing check record only keeps the stale flag false. The three nullable members
 * are set in both branches, so a reader finds null and not a missing key.
 */
#include "features/updates/install/status.hpp"

#include "features/updates/check/check_record.hpp"
#include "features/updates/config/updates_config.hpp"
#include "features/updates/core/install_state.hpp"

namespace tovel::updates {

// A code outside the three listed falls back to the English page. The separators are added here,
// so the origin is expected without a final slash.
std::string site_url(std::string_view website_origin, std::string_view language_code, std::string_view path) {
  if (language_code == "es" || language_code == "fr" || language_code == "de") {
    return std::string(website_origin) + "/" + std::string(language_code) + "/" + std::string(path);
  }
  return std::string(website_origin) + "/" + std::string(path);
}

Result<Json> update_status(const StatusInputs& inputs, AppState& config, UpdatesState& updates) {
  const auto record = read_check_record(updates.record_path);
  auto switches = load_updates_config(config);
  if (!switches) return std::unexpected(std::move(switches.error()));
  auto seen = read_seen_version(config);
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Must name the same codes as site_url, or the untranslated flag and the page language would
  // disagree.
  const bool english = inputs.language_code != "es" && inputs.language_code != "fr" && inputs.language_code != "de";
  const WhatsNew& build = inputs.whats_new;

  Json reply;
  {
    // The guards stay held together to the end of this block, so the reply describes one moment.
    // The file and configuration reads are done before them.
    auto offered = updates.offered.lock();
    auto install = updates.install.lock();
    auto last_failed = updates.last_check_failed.lock();

    if (build.version_ok && build.notes) {
      Json notes;
      notes["version"] = build.version.text();
      notes["summary"] = build.notes->summary;
      notes["blocks"] = note_blocks_json(build.notes->blocks);
      notes["untranslated"] = !english;
      notes["all_notes_url"] = site_url(inputs.website_origin, inputs.language_code, "release-notes");
      reply["notes"] = std::move(notes);
    } else {
      reply["notes"] = nullptr;
    }

    // With no seen version the notes are new; with 1.2.0 seen, build 1.3.0 shows them and build
    // 1.2.0 does not.
    if (build.version_ok && build.notes && switches->show_whats_new && (!*seen || **seen < build.version)) {
      reply["whats_new"] = Json{{"version", build.version.text()}, {"summary", build.notes->summary}};
    } else {
      reply["whats_new"] = nullptr;
    }

    // An offer equal to or older than the running build is no update.
    const bool has_update = build.version_ok && switches->check && *offered && **offered > build.version;
    if (has_update) {
      Json update;
      update["version"] = (*offered)->text();
      update["url"] = site_url(inputs.website_origin, inputs.language_code, "download");
      update["owner"] = std::string(install_owner_name(inputs.owner));
      update["install"] = phase_for(*install, **offered).to_json();
      update["install_exits"] = false;
      reply["update"] = std::move(update);
    } else {
      reply["update"] = nullptr;
    }

    reply["check_available"] = build.version_ok;
    // The days are unsigned, so a clock set back must give 0 and not wrap: record day 20000 and
    // today 19990 give 0, today 20014 gives 14.
    const std::uint64_t days = record && inputs.today > record->day ? inputs.today - record->day : 0;
    reply["check_stale"] = build.version_ok && switches->check && !has_update && *last_failed && record &&
                           record->failures >= 2 && inputs.owner != InstallOwner::PackageManager && days >= 14;
  }
  return reply;
}

}  // namespace tovel::updates
