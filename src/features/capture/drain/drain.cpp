/*
 * Files the JSON records of an inbox folder into journal day pages, one record at a time under a
 * lock per inbox. drain_capture_inbox lists and sorts the records, judge turns each into a
 * Verdict, and the visitor over that verdict updates the report and removes, sets aside or leaves
 * the files. For a new capture the page is written first, the witness row second, and the record
 * is deleted last, so a stop in between leaves a mark for the next drain.
 * capture_drain_bookkeeping runs a quick pass without pictures and hands remaining work to one
 * background pass per inbox.
 */
#include "features/capture/drain/drain.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <variant>

#include "components/dates/civil_date.hpp"
#include "components/dates/task_day.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/unicode/unicode.hpp"
#include "features/activity/activity_commands.hpp"
#include "features/capture/drain/clock.hpp"
#include "features/capture/entry.hpp"
#include "features/capture/filing.hpp"
#include "features/capture/inbox.hpp"
#include "features/capture/drain/intake.hpp"
#include "features/capture/record.hpp"
#include "features/capture/sanitize.hpp"
#include "features/capture/drain/witness.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/device_offset.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/quarantine_expiry.hpp"
#include "kernel/store/vault_change.hpp"

namespace tovel::capture {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::features::files::capture::drain";
constexpr std::string_view kStagedTarget = "tovel::features::files::capture::staged";

// ---- the process-wide tables ----

std::mutex& tables_mutex() {
  // Guards both maps below. It is held for lookups and updates of the tables, not while a drain
  // runs.
  static std::mutex mutex;
  return mutex;
}
std::map<fs::path, std::shared_ptr<std::mutex>>& inbox_locks() {
  // Entries are not erased, so an inbox path keeps the same mutex for the life of the process. The
  // key is the path as given, so callers have to spell one inbox the same way.
  static std::map<fs::path, std::shared_ptr<std::mutex>> locks;
  return locks;
}
std::map<fs::path, std::optional<std::string>>& followups() {
  // The presence of a key is what stops a second background pass from being started for an inbox.
  static std::map<fs::path, std::optional<std::string>> table;
  return table;
}

// ---- names ----

bool is_id_shaped(std::string_view name) {
  // Digits and lower-case ASCII letters only, so no dot or slash passes and a name joined to the
  // inbox stays its direct child.
  return name.size() == kCaptureIdLength &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// A stem names an image folder only when it is one ordinary path component: "..json" and "...json"
// have the stems "." and "..", which would name the inbox itself or the data root.
std::optional<fs::path> folder_of_stem(const fs::path& inbox, std::string_view stem) {
  // An empty stem also stands for a record name that is not UTF-8 (see drain_capture_inbox); no
  // folder is touched for it.
  if (stem.empty() || stem == "." || stem == ".." || stem.find('/') != std::string_view::npos) return std::nullopt;
  return inbox / std::string(stem);
}

// "<id>/<one or two digits>.<extension>", the text after "/" split at its first ".".
bool attachment_has_its_form(std::string_view file, std::string_view id) {
  // The byte after the id must be the slash, so a folder whose name merely begins with the id does
  // not match.
  if (!file.starts_with(id) || file.size() <= id.size() || file[id.size()] != '/') return false;
  const std::string_view rest = file.substr(id.size() + 1);
  // With the id "abc", "abc/07.jpg" passes, "abc/123.png" fails on its three digits and
  // "abc/7.tar.png" fails because its extension reads "tar.png". A second slash cannot pass
  // either, so the joined path stays directly in the capture's folder.
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view digits = rest.substr(0, dot);
  const std::string_view ext = rest.substr(dot + 1);
  if (digits.empty() || digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  for (std::string_view allowed : {"jpg", "png", "gif", "webp", "heic", "heif"}) {
    if (ext == allowed) return true;
  }
  return false;
}

// ---- verdicts ----

struct Filed {
  std::string note;
  std::uint64_t lead = 0;
  std::vector<std::string> placed;
  // Attachments that ended without a stored copy; they go into the report's skipped count.
  std::uint64_t refused = 0;
};
// The witness row was found. The record is removed, and nothing is counted or announced.
struct AlreadyFiled {};
// The anchor was in the day page but the row was absent, as after a stop between the two writes.
// The row is written now and the page and pictures are still announced.
struct Rewitnessed {
  std::string note;
  std::vector<std::string> placed;
};
struct NothingToFile {
  std::uint64_t refused = 0;
};
// Has pictures, and the mode takes none in. The count makes capture_drain_bookkeeping schedule a
// background pass.
struct Deferred {};
struct Waiting {};
struct Unreadable {};
// A step failed; the record stays in the inbox and the next drain judges it again from the start.
struct Failed {
  AppError error;
};
// The record went away between the listing and its turn, or could not be examined.
struct Vanished {};
using Verdict = std::variant<Filed, AlreadyFiled, Rewitnessed, NothingToFile, Deferred, Waiting, Unreadable, Failed, Vanished>;

std::string day_page_of(std::string_view day) { return "journal/" + std::string(day) + ".md"; }

// Looks for the capture's own anchor among the blocks of the day page. A missing page is a plain
// false, while other trouble is returned as an error, so that the caller does not file a second
// copy on an uncertain answer.
Result<bool> capture_anchor_in_day_page(AppState& state, std::string_view vault_id, std::string_view day,
                                        std::string_view id) {
  auto root = find_registered_vault(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto page = resolve_vault_path(*root, day_page_of(day));
  if (!page) return std::unexpected(std::move(page.error()));
  auto bytes = read_file_if_present(*page);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return false;
  const markdown::Document doc = markdown::parse_document(utf8_lossy(**bytes));
  for (const auto& block : doc.blocks) {
    const auto anchor = markdown::find_block_anchor(block.block.text);
    if (anchor && anchor->id == id) return true;
  }
  return false;
}

// Whether the capture waits for the vault its pictures went to; a placement in a vault no longer
// registered is dropped so that the pictures land here.
Result<bool> park_capture_images_vault_gone(AppState& state, std::string_view vault_id, CaptureRecord& record) {
  // Nothing placed yet, or placed in this very vault, gives no reason to wait.
  if (!record.placed || record.placed->vault_id == vault_id) return false;
  auto vaults = state.registered_vaults();
  if (!vaults) return std::unexpected(std::move(vaults.error()));
  for (const auto& vault : *vaults) {
    if (vault.id == record.placed->vault_id) {
      log::info(kTarget, "a shared capture waits for the vault its images landed in",
                {{"id", record.id}, {"from", record.placed->vault_id}});
      return true;
    }
  }
  log::info(kTarget, "a shared capture's vault is gone; its images land here",
            {{"id", record.id}, {"vault_id", record.placed->vault_id}});
  // The links belong to a vault that is no longer registered. With the placement gone, intake
  // starts from an empty list, finds no attachment settled and works through all of them for this
  // vault.
  record.placed.reset();
  return false;
}

// What one drain shares between its records. Most members are references, so this must not outlive
// the drain's own locals; landed refers to the field inside the report.
struct Judging {
  AppHandle& app;
  AppState& state;
  CacheDb& cache;
  std::string_view vault_id;
  const fs::path& inbox;
  const std::optional<std::string>& requested;
  DrainMode mode;
  std::optional<LandedCapture>& landed;
};

// The caller holds the inbox lock. Checks on the record come first, then the marks of an earlier
// filing, and only after those are pictures taken in and the page written.
Verdict judge(Judging& j, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Vanished{};
  if (std::uint64_t(st.st_size) > kMaxCaptureRecordFile) {
    log::warn(kTarget, "a capture record is larger than this build will parse",
              {{"bytes", std::uint64_t(st.st_size)}, {"path", path.string()}});
    return Unreadable{};
  }
  auto bytes = read_file_if_present(path);
  if (!bytes) return Failed{std::move(bytes.error())};
  if (!*bytes) return Vanished{};
  // Checked again on the bytes actually read, since the file may have grown after the stat.
  if ((*bytes)->size() > kMaxCaptureRecordFile) {
    log::warn(kTarget, "a capture record is larger than this build will parse",
              {{"bytes", std::uint64_t((*bytes)->size())}, {"path", path.string()}});
    return Unreadable{};
  }
  auto parsed = deserialize_capture_record(**bytes);
  if (!parsed) return Unreadable{};
  CaptureRecord record = std::move(*parsed);
  // The id becomes a folder name and the anchor looked for in the page, so it has to pass before
  // either use.
  if (!is_anchor_capture_id(record.id)) return Unreadable{};

  if (record.attachments.size() > kMaxCaptureAttachments) return Unreadable{};
  std::vector<fs::path> staged;
  if (!record.attachments.empty()) {
    struct stat folder {};
    // lstat does not follow links, so a symbolic link in place of the folder, or of a picture
    // below, fails the type check.
    if (::lstat((j.inbox / record.id).c_str(), &folder) != 0) {
      // A folder that is not there makes the record unreadable. Other errors, such as a refused
      // permission, may pass, so they leave the record for a later drain. The pictures are treated
      // the same way.
      if (errno == ENOENT || errno == ENOTDIR) return Unreadable{};
      return Failed{AppError::io(io_error_with_context(IoError::from_errno(errno), j.inbox / record.id))};
    }
    if (!S_ISDIR(folder.st_mode)) return Unreadable{};
    for (const auto& attachment : record.attachments) {
      if (!attachment_has_its_form(attachment.file, record.id)) return Unreadable{};
      const fs::path picture = j.inbox / attachment.file;
      struct stat file {};
      if (::lstat(picture.c_str(), &file) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Unreadable{};
        return Failed{AppError::io(io_error_with_context(IoError::from_errno(errno), picture))};
      }
      if (!S_ISREG(file.st_mode)) return Unreadable{};
      // staged[i] belongs to attachments[i]; intake_capture_images indexes both with the same
      // number.
      staged.push_back(picture);
    }
  }
  if (record.placed) {
    // placed.assets runs parallel to attachments. It may be shorter after a partial intake, but a
    // longer list cannot belong to this record.
    if (record.placed->assets.size() > record.attachments.size()) return Unreadable{};
    for (const auto& asset : record.placed->assets) {
      if (asset && !is_fileable_asset_link(*asset)) return Unreadable{};
    }
  }
  const auto blank = [](const std::optional<std::string>& text) {
    return !text || unicode::trim_white_space(*text).empty();
  };
  // Applies when a url that is not a web address is all the record has. A note, a body or a
  // picture lets it go on in spite of such a url.
  if (record.url && !is_web_url(*record.url) && record.attachments.empty() && blank(record.note) && blank(record.body)) {
    return NothingToFile{0};
  }
  // A record without pictures must render now. One with pictures is rendered after intake, when it
  // is known which of them have links.
  if (record.attachments.empty()) {
    if (!render_capture_preview(record)) return Unreadable{};
  } else if (j.mode == DrainMode::Try || j.mode == DrainMode::Wait) {
    // This comes before the witness lookup, so a Try or Wait drain defers a capture with pictures
    // even when it was filed before; a full drain then finds the mark and removes it.
    return Deferred{};
  }

  const bool requested = j.requested && *j.requested == record.id;
  // One value serves the anchor search, the filing and the new witness row, so the three agree.
  const std::string day = capture_filing_day(record.captured_at, j.app);
  // A capture filed by an earlier drain has to have its block looked up in the page; a fresh
  // filing gets the position from the filing answer instead. If no block is found, landed stays as
  // it was.
  const auto land_at = [&](std::string_view on_day) {
    if (!requested) return;
    if (auto block = find_filed_capture_block(j.state, j.vault_id, on_day, record.id)) {
      j.landed = LandedCapture{block->day, block->block};
    }
  };

  // The row names the day the capture was filed on, which can differ from the day computed above
  // when the record carries no date.
  auto witnessed = query_capture_witness_day(j.cache, j.vault_id, record.id);
  if (!witnessed) return Failed{std::move(witnessed.error())};
  if (*witnessed) {
    land_at(**witnessed);
    return AlreadyFiled{};
  }
  // Without a row the page may still hold the entry, if a drain stopped after writing it. Skipping
  // this look would file the capture twice.
  auto in_page = capture_anchor_in_day_page(j.state, j.vault_id, day, record.id);
  if (!in_page) return Failed{std::move(in_page.error())};
  if (*in_page) {
    // If the row cannot be written the record stays, and the next drain comes through here again.
    if (auto w = insert_capture_witness(j.cache, j.vault_id, record.id, day); !w) return Failed{std::move(w.error())};
    std::vector<std::string> placed;
    if (record.placed) {
      for (const auto& asset : record.placed->assets) {
        if (asset) placed.push_back(*asset);
      }
    }
    land_at(day);
    return Rewitnessed{day_page_of(day), std::move(placed)};
  }
  // Asked only after both marks, since a capture already in a page has no need to wait for another
  // vault.
  auto waits = park_capture_images_vault_gone(j.state, j.vault_id, record);
  if (!waits) return Failed{std::move(waits.error())};
  if (*waits) return Waiting{};

  std::vector<std::string> placed;
  std::uint64_t refused = 0;
  if (!record.attachments.empty()) {
    // Intake rewrites the record file as pictures are settled, so a stop midway resumes with those
    // still open. Its list has one slot per attachment in order, and an empty slot is a refused
    // picture.
    auto intake = intake_capture_images(j.app, j.vault_id, j.inbox, path, record, staged);
    if (!intake) return Failed{std::move(intake.error())};
    if (std::holds_alternative<IntakeWaits>(*intake)) return Waiting{};
    for (const auto& asset : std::get<0>(*intake)) {
      if (asset) {
        placed.push_back(*asset);
      } else {
        ++refused;
      }
    }
  }
  // Reached with an empty result when the refusals left nothing to render. A capture of three
  // pictures, all refused and with no other content, ends as NothingToFile{3}, so the report still
  // shows them.
  if (!render_capture_entry(record, NoteStyle{}, placed)) {
    log::info(kTarget, "a shared capture had nothing left to file", {{"id", record.id}, {"skipped", refused}});
    return NothingToFile{refused};
  }
  auto ctx = files::files_context(j.app);
  if (!ctx) return Failed{std::move(ctx.error())};
  // The page comes before the witness row. In the reverse order a stop between the two would leave
  // a row without an entry, and the next drain would delete the record as filed. This way the stop
  // leaves the anchor, which the page check above picks up.
  auto filed = file_capture_into_journal(*ctx, j.vault_id, day, record, placed);
  if (!filed) return Failed{std::move(filed.error())};
  if (auto w = insert_capture_witness(j.cache, j.vault_id, record.id, day); !w) return Failed{std::move(w.error())};
  if (requested) j.landed = LandedCapture{day, filed->lead};
  return Filed{filed->page, filed->lead, std::move(placed), refused};
}

// The record goes before its pictures. When it cannot be removed the pictures stay too, so that
// the next drain meets a complete capture again.
void remove_handled(const fs::path& inbox, const fs::path& path, std::string_view stem) {
  std::error_code ec;
  // remove answers false without an error for a file that is already gone; the folder is still
  // cleared then.
  if (!fs::remove(path, ec) && ec) {
    log::warn(kTarget, "could not remove a filed capture", {{"error", ec.message()}, {"path", path.string()}});
    return;
  }
  const auto folder = folder_of_stem(inbox, stem);
  if (!folder) return;
  // A folder with an id for its name that survives this has no record beside it, which makes it an
  // orphan for sweep_orphans.
  fs::remove_all(*folder, ec);
  if (ec) {
    log::warn(kStagedTarget, "a filed capture's images stay in the inbox", {{"error", ec.message()}, {"dir", folder->string()}});
  }
}

// Renames the record and then the image folder of the same stem. A drain takes only the extension
// ".json", so "abc.json.unreadable" is passed over from then on.
void set_aside_unreadable(const fs::path& inbox, const fs::path& path, std::string_view stem) {
  if (auto moved = set_aside_capture_file(path)) {
    log::warn(kTarget, "an unreadable capture record was quarantined rather than filed",
              {{"path", path.string()}, {"quarantined", moved->string()}});
  } else {
    log::warn(kTarget, "could not quarantine an unreadable capture record",
              {{"error", moved.error().message()}, {"path", path.string()}});
  }
  const auto folder = folder_of_stem(inbox, stem);
  struct stat st {};
  if (!folder || ::stat(folder->c_str(), &st) != 0) return;
  if (auto moved = set_aside_capture_file(*folder); !moved) {
    log::warn(kStagedTarget, "could not quarantine a capture's images",
              {{"error", moved.error().message()}, {"dir", folder->string()}});
  }
}

void sweep_orphans(const fs::path& inbox) {
  const std::int64_t now_ms = capture_now_ms();
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) return;
  std::vector<std::string> names;
  // Names are gathered before anything is removed, because it is unspecified whether a directory
  // iterator notices entries deleted during the walk.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().native());
  for (const auto& name : names) {
    if (!is_valid_utf8(name)) continue;
    // The 9 is the length of ".staging-"; what follows has to be a whole id.
    const bool staging = name.size() == 9 + kCaptureIdLength && name.starts_with(".staging-") && is_id_shaped(name.substr(9));
    // A set-aside record still counts as an owner, so its pictures are not swept while it is
    // there.
    const bool orphan = is_id_shaped(name) && !fs::exists(inbox / (name + ".json"), ec) &&
                        !fs::exists(inbox / (name + ".json.unreadable"), ec);
    if (!staging && !orphan) continue;
    struct stat st {};
    // lstat keeps a symbolic link from passing as a folder.
    if (::lstat((inbox / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // More than a day old: exactly a day, or a time after now, stays.
    const std::int64_t now_s = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
    // The seconds above are rounded down, also before 1970, so this part is never negative. For
    // now_ms = -1500 they are -(2499 / 1000) = -2, and the rest is 500 ms, or 500,000,000 ns.
    const std::int64_t now_nsec = (now_ms - now_s * 1000) * 1'000'000;
    const std::int64_t seconds = now_s - std::int64_t(st.st_mtim.tv_sec);
    // Whole seconds decide first and nanoseconds break the tie. At a difference of exactly 86,400
    // seconds the folder is old enough only if the present fraction lies past the folder's own.
    const bool old_enough = seconds > kOrphanAgeSeconds || (seconds == kOrphanAgeSeconds && now_nsec > st.st_mtim.tv_nsec);
    if (!old_enough) continue;
    std::error_code removed;
    fs::remove_all(inbox / name, removed);
    if (removed) {
      log::warn(kStagedTarget, "could not sweep a share's orphaned images", {{"error", removed.message()}, {"name", name}});
    } else {
      log::info(kStagedTarget, "swept a share's orphaned images", {{"name", name}});
    }
  }
}

// Holds a large count at UINT32_MAX, where a plain cast would wrap: 4,294,967,296 would become 0.
std::uint32_t clamp32(std::uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : std::uint32_t(v); }

}  // namespace

std::shared_ptr<std::mutex> capture_inbox_lock(const fs::path& inbox) {
  std::lock_guard lock(tables_mutex());
  // The first caller for a path creates the slot and its mutex; later callers share that mutex.
  auto& slot = inbox_locks()[inbox];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<std::optional<std::string>> capture_drain_followup(const fs::path& inbox) {
  std::lock_guard lock(tables_mutex());
  const auto it = followups().find(inbox);
  if (it == followups().end()) return std::nullopt;
  return it->second;
}

fs::path app_capture_inbox(AppHandle& app) {
  auto cache = app.states().get<CacheDb>();
  return (cache ? cache->data_root() : fs::path()) / "inbox";
}

std::string capture_filing_day(const std::optional<std::string>& captured_at, AppHandle& app) {
  // The cut after ten bytes must not split a UTF-8 character, so the eleventh byte may not be a
  // continuation byte (10xxxxxx). "2024-03-05T23:10:00Z" gives "2024-03-05", the date as written,
  // with no shift to the device's offset.
  if (captured_at && captured_at->size() >= 10 &&
      (captured_at->size() == 10 || (std::uint8_t((*captured_at)[10]) & 0xC0) != 0x80)) {
    const std::string head = captured_at->substr(0, 10);
    if (dates::parse_iso_date(head)) return head;
  }
  std::int32_t offset = 0;
  // With no device state or no known offset, the day is taken at offset zero.
  if (auto device = app.states().get<files::DeviceOffset>()) offset = device->current().value_or(0);
  const std::int64_t now_ms = capture_now_ms();
  // Rounds down before 1970 as well: -1 ms belongs to second -1, not to second 0.
  const std::int64_t seconds = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  return dates::format_iso_date(dates::task_day_context(seconds, offset, "00:00").date);
}

CaptureDrainReport drain_capture_inbox(AppHandle& app, std::string_view vault_id, const fs::path& inbox,
                                       const std::optional<std::string>& requested, DrainMode mode) {
  CaptureDrainReport report;
  std::error_code ec;
  fs::directory_iterator it(inbox, ec);
  if (ec) {
    const bool absent = ec == std::errc::no_such_file_or_directory;
    (absent ? log::debug : log::info)(kTarget, "no share-sheet inbox to drain",
                                      {{"error", ec.message()}, {"inbox", inbox.string()}});
    return report;
  }
  std::vector<fs::path> records;
  // The whole list is taken before the first record is handled, since handling removes and renames
  // entries of this folder.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json") records.push_back(p);
  }
  // Directory order is unspecified; sorting by path makes the filing order repeatable.
  std::sort(records.begin(), records.end());
  const std::size_t staged = records.size();

  auto state = app.states().get<AppState>();
  auto cache = app.states().get<CacheDb>();
  if (!state || !cache) return report;
  const auto inbox_lock = capture_inbox_lock(inbox);
  Judging judging{app, *state, *cache, vault_id, inbox, requested, mode, report.landed};

  for (const auto& path : records) {
    // Taken anew for each record and released at the end of the round, so another drain of this
    // inbox can step in between two records instead of waiting for the whole list. A record which
    // that drain removed is judged Vanished here.
    std::unique_lock lock(*inbox_lock, std::defer_lock);
    if (mode == DrainMode::Try) {
      if (!lock.try_lock()) {
        report.busy = true;
        break;
      }
    } else {
      lock.lock();
    }
    // Asked for each record and after the lock is held, because another vault may have been opened
    // during the wait. An error or no active vault stops the pass as well.
    if (mode == DrainMode::FullWhileActive) {
      auto active = app.states().get<vaults::ActiveVaultState>();
      auto current = active ? active->current() : Result<std::optional<std::string>>(std::nullopt);
      if (!current || !*current || **current != vault_id) {
        log::info(kTarget, "shared images wait: another vault opened while they were drained");
        break;
      }
    }
    const std::string name = path.filename().native();
    // Drops the five characters of ".json", so "abc.json" gives "abc", the name of its image
    // folder.
    const std::string stem = is_valid_utf8(name) ? name.substr(0, name.size() - 5) : std::string();
    Verdict verdict = judge(judging, path);
    // Waiting and Vanished have no branch: their files and the counts stay as they are.
    std::visit(
        [&](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Filed>) {
            ++report.filed;
            report.skipped += v.refused;
            report.changed_notes.push_back(v.note);
            report.changed_assets.insert(report.changed_assets.end(), v.placed.begin(), v.placed.end());
            remove_handled(inbox, path, stem);
          } else if constexpr (std::is_same_v<V, Rewitnessed>) {
            ++report.rewitnessed;
            report.changed_notes.push_back(v.note);
            report.changed_assets.insert(report.changed_assets.end(), v.placed.begin(), v.placed.end());
            remove_handled(inbox, path, stem);
          } else if constexpr (std::is_same_v<V, AlreadyFiled>) {
            remove_handled(inbox, path, stem);
          } else if constexpr (std::is_same_v<V, NothingToFile>) {
            report.skipped += v.refused;
            remove_handled(inbox, path, stem);
          } else if constexpr (std::is_same_v<V, Deferred>) {
            ++report.deferred;
          } else if constexpr (std::is_same_v<V, Failed>) {
            log::warn(kTarget, "a staged capture was left in the inbox", {{"error", v.error.message()}, {"path", path.string()}});
          } else if constexpr (std::is_same_v<V, Unreadable>) {
            set_aside_unreadable(inbox, path, stem);
          }
        },
        verdict);
  }
  // Runs also when the loop broke off early, since a folder's age does not depend on the records
  // handled.
  if (mode == DrainMode::Full || mode == DrainMode::FullWhileActive) sweep_orphans(inbox);

  if (staged != 0) {
    log::info(kTarget, "drained the share-sheet inbox",
              {{"staged", std::uint64_t(staged)}, {"filed", report.filed}, {"skipped", report.skipped},
               {"deferred", report.deferred}, {"busy", report.busy}, {"inbox", inbox.string()}});
  } else {
    log::debug(kTarget, "drained the share-sheet inbox",
               {{"staged", std::uint64_t(staged)}, {"filed", report.filed}, {"inbox", inbox.string()}});
  }
  // Entries found again count too, because the drain that wrote them may have stopped before
  // announcing the change.
  if (report.filed + report.rewitnessed != 0) {
    // The sync scheduler is told by the vault-change bookkeeping once it is part of the program.
    emit_vault_changed(app, vault_id, VaultChangeScope::paths(report.changed_notes, report.changed_assets, {}, {}));
  }
  if (report.filed != 0 || report.skipped != 0) {
    push_activity_entry(ActivitySource::Capture, activity_label::Capture{clamp32(report.filed), clamp32(report.skipped)},
                        activity_notifier(app));
  }
  return report;
}

void capture_drain_bookkeeping(AppHandle& app, std::string_view vault_id) {
  const fs::path inbox = app_capture_inbox(app);
  expire_quarantined_captures(inbox, std::chrono::system_clock::time_point(std::chrono::milliseconds(capture_now_ms())));
  const CaptureDrainReport report = drain_capture_inbox(app, vault_id, inbox, std::nullopt, DrainMode::Try);
  // Deferred pictures or a busy inbox are reason enough for a background pass. Otherwise the
  // folder is searched for image and staging folders, which may be orphans that only a full pass
  // sweeps. The names alone decide; a needless pass changes nothing.
  bool needed = report.deferred > 0 || report.busy;
  if (!needed) {
    std::error_code ec;
    for (fs::directory_iterator it(inbox, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (is_id_shaped(name) || (name.size() >= 9 && name.starts_with(".staging-"))) {
        needed = true;
        break;
      }
    }
  }
  if (!needed) return;
  {
    std::lock_guard lock(tables_mutex());
    // Inserting the key under the lock decides who starts the pass: only the caller that adds it
    // goes on to spawn.
    auto [slot, inserted] = followups().try_emplace(inbox, std::nullopt);
    if (!inserted) {
      // A pass is already queued or running, so one more round is noted. A later caller overwrites
      // the vault id, so the newest one wins and rounds do not pile up.
      slot->second = std::string(vault_id);
      return;
    }
  }
  // The job runs after this call has returned. It copies the inbox and vault id but only points to
  // the app, which must therefore outlive it.
  AppHandle* handle = &app;
  app.runtime().spawn_blocking([handle, inbox, vault = std::string(vault_id)]() mutable {
    while (true) {
      drain_capture_inbox(*handle, vault, inbox, std::nullopt, DrainMode::FullWhileActive);
      // Looking for an owed round and erasing the key happen under one lock. Otherwise a request
      // arriving between the two would be noted in an entry about to be erased, and be lost.
      std::lock_guard lock(tables_mutex());
      auto slot = followups().find(inbox);
      if (slot != followups().end() && slot->second) {
        // Takes the owed id but leaves the key in place, so the pass still counts as running
        // during the next round.
        vault = *std::exchange(slot->second, std::nullopt);
        continue;
      }
      followups().erase(inbox);
      return;
    }
  });
}

}  // namespace tovel::capture
