#include "features/voice/recorder/inbox_drain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "components/dates/civil_date.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/device_offset.hpp"
#include "features/files/listing.hpp"
#include "features/files/save.hpp"
#include "features/voice/recorder/inbox.hpp"
#include "features/voice/recorder/placement.hpp"
#include "features/voice/recorder/recorder_state.hpp"
#include "features/voice/recorder/recording_names.hpp"
#include "features/voice/recorder/recovery.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/quarantine.hpp"
#include "kernel/store/quarantine_expiry.hpp"
#include "kernel/store/vault_change.hpp"

namespace tovel::voice {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::voice::inbox";
constexpr std::int32_t kLargestOffset = 25 * 60 + 59;  // minutes; ±25:59:59 at most

std::mutex drain_mutex;
std::mutex scan_mutex;

std::optional<int> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<void> io_here(int err) { return std::unexpected(AppError::io_errno(err)); }

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::pair<dev_t, ino_t>> identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Renames the unreadable record aside for the quarantine expiry, dated now.
Result<void> set_aside_capture_file(const fs::path& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) return io_here(errno);
  fs::path aside = path;
  aside += ".unreadable";
  if (::rename(path.c_str(), aside.c_str()) != 0) return io_here(errno);
  return {};
}

std::string rfc3339_at(std::chrono::system_clock::time_point t, std::int32_t offset_minutes) {
  const auto local = std::chrono::floor<std::chrono::seconds>(t) + std::chrono::minutes(offset_minutes);
  const auto days = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{local - days};
  const std::int32_t a = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     offset_minutes < 0 ? '-' : '+', a / 60, a % 60);
}

Result<void> sync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_here(errno);
  UniqueFd owned(fd);
  if (::fsync(fd) != 0) return io_here(errno);
  return {};
}

// Queues a placed recording for transcription when that is wanted and it has no transcript yet
// (the transcription side skips a recording that already has a job).
void queue_placed_recording(AppHandle& app, std::string_view vault_id, const VoiceRecord& record,
                            const fs::path& root) {
  if (record.outcome != VoiceRecordOutcome::Claimed || !transcribe_on_record_enabled(app)) return;
  auto handoff = app.states().get<TranscriptionHandoff>();
  if (!handoff) return;
  const std::string& asset = record.placed->asset_path;
  fs::path sidecar = root / asset;
  sidecar.replace_extension("vtt");
  if (present(sidecar)) return;
  if (auto queued = handoff->enqueue_transcription(app, vault_id, asset, "journal/" + record.placed->day + ".md");
      !queued) {
    log::warn(kTarget, "a placed recording was not queued", {{"error", queued.error().message()}, {"asset", asset}});
  }
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const auto y = number(s.substr(0, 4)), mo = number(s.substr(5, 2)), d = number(s.substr(8, 2));
  const auto h = number(s.substr(11, 2)), mi = number(s.substr(14, 2)), se = number(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  if (!dates::make_civil_date(*y, *mo, *d)) return std::nullopt;
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto oh = number(rest.substr(1, 2)), om = number(rest.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 60 + *om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{unsigned(*mo)},
                                        std::chrono::day{unsigned(*d)}};
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return days * 86'400 + *h * 3'600 + *mi * 60 + *se - offset * 60;
}

Result<std::string> choose_inbox_asset_name(const fs::path& root, std::string_view captured_at,
                                            std::set<std::string>& reserved, std::chrono::system_clock::time_point now) {
  auto dir = ensure_assets_dir(root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto seconds = parse_rfc3339_seconds(captured_at);
  const auto at = seconds && *seconds >= 0 ? std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)) : now;
  const std::string stem = recording_stem(at);
  for (std::uint32_t n = 0; n <= 9999; ++n) {
    const std::string name = files::format_numbered_name(stem, n, "ogg");
    const std::string rel = "assets/" + name;
    if (present(*dir / name) || reserved.contains(rel)) continue;
    reserved.insert(rel);
    return rel;
  }
  return std::unexpected(AppError::invalid_path("too many name collisions for " + stem));
}

void emit_voice_inbox_changes(const VoiceInboxChanges& changes, AppHandle& app, std::string_view vault_id) {
  std::vector<std::string> notes = changes.notes;
  std::sort(notes.begin(), notes.end());
  notes.erase(std::unique(notes.begin(), notes.end()), notes.end());
  emit_vault_changed(app, vault_id, VaultChangeScope::paths(std::move(notes), changes.assets, {}, {}));
}

VoiceInboxChanges drain_voice_inbox(AppHandle& app, std::string_view vault_id, const fs::path& inbox,
                                    const DrainHooks& hooks) {
  VoiceInboxChanges changes;
  std::lock_guard drain(drain_mutex);
  auto recorder = app.states().get<VoiceRecorder>();
  const auto now = [&] { return recorder ? recorder->now() : std::chrono::system_clock::now(); };
  expire_quarantined_captures(inbox, now());

  auto ctx = files::files_context(app);
  Result<fs::path> root = ctx ? files::resolve_writable_vault_root(*ctx, vault_id)
                              : Result<fs::path>(std::unexpected(std::move(ctx.error())));
  if (!root) {
    log::warn(kTarget, "the voice inbox was not drained", {{"error", root.error().message()}});
    return changes;
  }

  // The scan.
  const auto in_progress = recorder ? recorder->active_staging_path() : std::nullopt;
  const auto protected_path = [&](const fs::path& p) {
    if (!in_progress) return false;
    fs::path pcm = *in_progress;
    pcm.replace_extension("pcm");
    return p.lexically_normal() == in_progress->lexically_normal() || p.lexically_normal() == pcm.lexically_normal();
  };
  std::set<std::string> ids;
  {
    std::lock_guard scan(scan_mutex);
    std::error_code ec;
    for (fs::directory_iterator it(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (protected_path(p)) continue;
      if (is_raw_capture_name(name)) {
        if (auto removed = remove_file_if_present(p); !removed) {
          log::warn(kTarget, "an inbox recording's file stays", {{"error", removed.error().message()}, {"path", p.string()}});
        }
      } else if (name.ends_with(".json") && is_inbox_id(std::string_view(name).substr(0, name.size() - 5))) {
        ids.insert(name.substr(0, name.size() - 5));
      } else if (auto id = inbox_staging_id(name)) {
        ids.insert(*id);
      }
    }
  }
  std::erase_if(ids, [&](const std::string& id) { return protected_path(inbox_audio_path(inbox, id)); });

  std::set<std::string> reserved;
  for (const auto& id : ids) {
    auto record = read_voice_record(inbox, id);
    if (record && record->placed && record->placed->vault_id == vault_id) reserved.insert(record->placed->asset_path);
  }

  auto offset_state = app.states().get<files::DeviceOffset>();
  auto state = app.states().get<AppState>();
  for (const auto& id : ids) {
    std::optional<JournalUpdate> written_note;
    auto handle = [&]() -> Result<void> {
      auto guard = ctx->write_lock->lock();
      if (!guard) return std::unexpected(std::move(guard.error()));
      const fs::path audio = inbox_audio_path(inbox, id);
      const bool audio_there = present(audio);
      auto read = read_voice_record(inbox, id);
      VoiceRecord record;
      if (read) {
        record = std::move(*read);
      } else if (read.error().is(AppError::Variant::Io) && read.error().io_error() &&
                 read.error().io_error()->is_not_found() && audio_there) {
        const auto offset = offset_state ? offset_state->current() : std::nullopt;
        if (!offset) {
          log::info(kTarget, "unseen audio with no record waits for the device's offset", {{"id", id}});
          return {};
        }
        const std::int32_t minutes = (*offset >= -kLargestOffset && *offset <= kLargestOffset) ? *offset : 0;
        struct stat st {};
        if (::stat(audio.c_str(), &st) != 0) return io_here(errno);
        const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        record = VoiceRecord{id, rfc3339_at(wall, minutes), std::nullopt, std::nullopt};
        log::warn(kTarget, "unseen audio had no record; it is placed as written", {{"id", id}});
      } else if (read.error().is(AppError::Variant::InvalidPath)) {
        const fs::path path = voice_record_path(inbox, id);
        if (auto aside = set_aside_capture_file(path); aside) {
          log::warn(kTarget, "an unreadable voice record was quarantined",
                    {{"reason", read.error().message()}, {"path", path.string()}});
        } else {
          log::warn(kTarget, "an unreadable voice record stays", {{"error", aside.error().message()}, {"path", path.string()}});
        }
        return {};
      } else if (!audio_there && read.error().is(AppError::Variant::Io) && read.error().io_error() &&
                 read.error().io_error()->is_not_found()) {
        return {};  // both files went between the scan and now
      } else {
        return std::unexpected(std::move(read.error()));
      }

      auto assets = ensure_assets_dir(*root);
      if (!assets) return std::unexpected(std::move(assets.error()));
      const fs::path staged = *assets / audio.filename();
      const bool staged_there = present(staged);

      if (!record.placed) {
        if (!audio_there) {
          log::warn(kTarget, "an unseen recording's audio is gone; its record is deleted", {{"id", id}});
          return delete_voice_record_file(inbox, id);
        }
        if (!record.outcome) {
          auto repaired = repair_ogg_tail(audio);
          if (!repaired) return std::unexpected(std::move(repaired.error()));
          if (!*repaired) return delete_inbox_recording(inbox, id);
          record.outcome = VoiceRecordOutcome::Claimed;
        }
        auto asset = choose_inbox_asset_name(*root, record.captured_at, reserved, now());
        if (!asset) return std::unexpected(std::move(asset.error()));
        const std::string head = record.captured_at.substr(0, std::min<std::size_t>(10, record.captured_at.size()));
        const std::string day = dates::parse_iso_date(head)
                                    ? head
                                    : day_at_offset(now(), offset_state ? offset_state->current() : std::nullopt);
        record.placed = Placed{std::string(vault_id), *asset, day};
        if (auto w = write_voice_record(inbox, record); !w) return w;
      } else if (record.placed->vault_id == vault_id) {
        auto final_path = resolve_vault_path(*root, record.placed->asset_path);
        if (!final_path) return std::unexpected(std::move(final_path.error()));
        if (!staged_there && !audio_there && !present(*final_path)) {
          log::warn(kTarget, "an unseen recording's audio is gone; its record is deleted", {{"id", id}});
          return delete_voice_record_file(inbox, id);
        }
      } else {
        if (staged_there && state && !find_registered_vault(*state, record.placed->vault_id)) {
          log::info(kTarget, "an unseen recording's vault came back under a new id",
                    {{"id", id}, {"from", record.placed->vault_id}});
          record.placed->vault_id = std::string(vault_id);
          if (auto w = write_voice_record(inbox, record); !w) return w;
        } else {
          log::info(kTarget, "an unseen recording waits for its vault", {{"id", id}, {"vault_id", record.placed->vault_id}});
          return {};
        }
      }

      // The audio into the vault.
      if (audio_there) {
        fs::path copy = staged;
        copy.replace_extension("copy");
        if (auto r = remove_file_if_present(copy); !r) return r;
        if (!present(staged)) {
          const auto move = hooks.move_audio ? hooks.move_audio : rename_no_replace;
          if (move(audio.c_str(), staged.c_str()) != 0) {
            const int err = errno;
            log::info(kTarget, "the inbox audio is copied into the vault",
                      {{"error", AppError::io_errno(err).message()}, {"id", id}});
            std::error_code ec;
            fs::copy_file(audio, copy, fs::copy_options::none, ec);
            if (ec) return std::unexpected(AppError::io(ec));
            if (auto s = sync_file(copy); !s) return s;
            if (rename_no_replace(copy.c_str(), staged.c_str()) != 0) return io_here(errno);
          }
          fsync_dir_after_rename(*assets);
        }
        if (auto r = remove_file_if_present(audio); !r) return r;
        fsync_dir_after_rename(inbox);
      }

      // The final name: a name taken by another file meanwhile gets a new one, embed first.
      const std::string day_note = "journal/" + record.placed->day + ".md";
      for (;;) {
        auto final_path = resolve_vault_path(*root, record.placed->asset_path);
        if (!final_path) return std::unexpected(std::move(final_path.error()));
        const auto s = identity(staged), f = identity(*final_path);
        if (!s || !f || *s == *f) break;
        log::warn(kTarget, "an unseen recording's name was taken", {{"id", id}, {"taken", final_path->string()}});
        const std::string old_path = record.placed->asset_path;
        auto renamed = choose_inbox_asset_name(*root, record.captured_at, reserved, now());
        if (!renamed) return std::unexpected(std::move(renamed.error()));
        auto rewritten = rewrite_journal_embed(*ctx, vault_id, day_note, old_path, *renamed);
        if (!rewritten) return std::unexpected(std::move(rewritten.error()));
        if (*rewritten) written_note = std::move(**rewritten);
        record.placed->asset_path = *renamed;
        if (auto w = write_voice_record(inbox, record); !w) return w;
      }

      auto placed = place_journal_embed(*ctx, vault_id, record.placed->day, record.placed->asset_path);
      if (!placed) return std::unexpected(std::move(placed.error()));
      written_note = std::move(*placed);

      auto final_path = resolve_vault_path(*root, record.placed->asset_path);
      if (!final_path) return std::unexpected(std::move(final_path.error()));
      const auto s = identity(staged), f = identity(*final_path);
      if (f && s && *s == *f) {
        if (auto r = remove_file_if_present(staged); !r) return r;
      } else if (f && s) {
        return std::unexpected(AppError::io(
            IoError::with_message(IoErrorKind::AlreadyExists, final_path->string() + " holds another file")));
      } else if (s) {
        if (rename_no_replace(staged.c_str(), final_path->c_str()) != 0) return io_here(errno);
        fsync_dir_after_rename(final_path->parent_path());
      } else if (!f) {
        return std::unexpected(AppError::io(
            IoError::with_message(IoErrorKind::NotFound, "voice recording " + id + " is neither staged nor claimed")));
      }
      queue_placed_recording(app, vault_id, record, *root);
      if (auto d = delete_voice_record_file(inbox, id); !d) return d;
      log::info(kTarget, "placed an unseen recording", {{"id", id}, {"asset", record.placed->asset_path}});
      changes.notes.push_back(day_note);
      changes.assets.push_back(record.placed->asset_path);
      return {};
    };
    auto done = handle();
    if (written_note) files::finish_save(*ctx, vault_id, *root, written_note->rel_path, written_note->content);
    if (!done) {
      if (done.error().is(AppError::Variant::Editor) && ctx->write_lock->is_poisoned()) {
        log::warn(kTarget, "the voice inbox was not drained", {{"error", done.error().message()}});
        break;
      }
      log::warn(kTarget, "an unseen recording stays in the voice inbox", {{"error", done.error().message()}, {"id", id}});
    }
  }
  return changes;
}

}  // namespace tovel::voice
