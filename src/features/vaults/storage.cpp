/*
 * Measures what a vault holds on disk and in its app state folder, says how each file stands in
 * sync, finds attachments no note refers to, and deletes those on request. A disk walk gives sizes
 * and paths; compute_storage_figures joins it with the sync view into sorted rows, which the
 * inventory, unmentioned and clean-up tasks share. Whether an attachment is used comes from
 * storage_census, which reads the notes themselves. The clean-up takes its rows once at the start
 * but repeats the census under the write lock before each delete, because notes may change in
 * between. Results leave as JSON, and an error that stops a task is returned rather than thrown.
 */
#include "features/vaults/storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>

#include "components/markdown/embed.hpp"
#include "features/files/listing.hpp"
#include "features/files/trash.hpp"
#include "features/vaults/walk.hpp"
#include "kernel/config/config.hpp"
#include "kernel/error/command_error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::vaults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::vaults::storage";

// The image, audio and transcript lists are the document model's embed lists; these two are this feature's own.
constexpr std::array<std::string_view, 6> kVideoExtensions{"mp4", "m4v", "mov", "webm", "mkv", "avi"};
// "md" belongs here because markdown beneath assets/ is not a note: "assets/readme.md" is turned
// away by is_note_path and can still be classified as a document.
constexpr std::array<std::string_view, 16> kDocumentExtensions{"pdf", "md",  "txt",  "rtf", "csv", "json",
                                                               "epub", "doc", "docx", "odt", "xls", "xlsx",
                                                               "ods", "ppt", "pptx", "odp"};
// Tested after the kind, so it narrows kinds that are otherwise openable: "plan.docx" opens while
// "plan.doc" does not.
constexpr std::array<std::string_view, 7> kNotOpenable{"svg", "doc", "xls", "ppt", "odt", "ods", "odp"};

// A path without an extension matches no list. The comparison is exact, so callers pass the result
// of lowercase_extension.
template <std::size_t N>
bool in_list(const std::optional<std::string>& ext, const std::array<std::string_view, N>& list) {
  return ext && std::find(list.begin(), list.end(), *ext) != list.end();
}

std::string_view file_name_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Times before 1970 give none, since the cast to unsigned would turn a negative second into an
// enormous number. Otherwise whole milliseconds, cut off rather than rounded: 12 s and 345678901
// ns give 12345.
std::optional<std::uint64_t> modified_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

Json count_bytes(std::uint32_t count, std::uint64_t bytes) { return Json{{"count", count}, {"bytes", bytes}}; }

// Serialises the spec and parses it back, so that it nests in the reply as a JSON value and not as
// a quoted string.
Json reason_spec_json(const AppError& error) { return Json::parse(error.to_spec().serialize()); }

}  // namespace

// The enumerator's value is the index, so the texts must stand in the order in which FileKind
// declares its kinds. A kind added without a text at the same place would shift the names or read
// past the array.
std::string_view file_kind_text(FileKind kind) {
  static constexpr std::string_view kTexts[] = {"note", "image", "audio", "sidecar", "video", "document", "other"};
  return kTexts[static_cast<std::size_t>(kind)];
}

// Indexed by value like file_kind_text, with the same duty to keep the texts in the enum's order.
std::string_view sync_standing_text(SyncStanding standing) {
  static constexpr std::string_view kTexts[] = {"sync-off",   "synced",     "syncing",
                                                "not-synced", "stays-here", "needs-attention"};
  return kTexts[static_cast<std::size_t>(standing)];
}

std::string_view delete_scope_text(DeleteScope scope) {
  return scope == DeleteScope::Everywhere ? "everywhere" : "local-only";
}

// Looks only at the last path component, with either slash as separator, so a dot in a folder name
// never counts. "a.b/Scan.tar.GZ" gives "gz"; ".hidden" gives none because its only dot comes
// first; "name." gives an empty string, which is not the same as none. Only ASCII letters are
// folded, so the bytes of UTF-8 characters stay as they are.
std::optional<std::string> lowercase_extension(std::string_view path) {
  const auto sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Only the folder at the top of the vault counts, and case matters: "assets/a.png" is under it,
// "trips/assets/a.png" and "Assets/a.png" are not.
bool is_under_assets(std::string_view path) { return path.size() > 6 && path.starts_with("assets/"); }

// The storage figures treat markdown beneath assets/ as an attachment, which makes it count among
// the attachments and lets it be deleted like one.
bool is_note_path(std::string_view path) {
  const auto ext = file_name_extension(file_name_part(path));
  return ext && *ext == "md" && !is_under_assets(path);
}

// The first match decides, so the order is part of the result: notes come before everything, and
// an extension found both in a document-model list and in one of this feature's lists takes the
// document model's kind.
FileKind classify_file_kind(std::string_view path) {
  if (is_note_path(path)) return FileKind::Note;
  if (markdown::embed_target_extension(path, markdown::IMAGE_EXTENSIONS)) return FileKind::Image;
  if (markdown::embed_target_extension(path, markdown::AUDIO_EXTENSIONS)) return FileKind::Audio;
  if (markdown::embed_target_extension(path, markdown::TRANSCRIPT_EXTENSIONS)) return FileKind::Sidecar;
  const auto ext = lowercase_extension(path);
  if (in_list(ext, kVideoExtensions)) return FileKind::Video;
  if (in_list(ext, kDocumentExtensions)) return FileKind::Document;
  return FileKind::Other;
}

// Notes are refused along with unknown kinds; what is left must also be absent from kNotOpenable.
bool is_openable(std::string_view path) {
  const FileKind kind = classify_file_kind(path);
  if (kind == FileKind::Note || kind == FileKind::Other) return false;
  return !in_list(lowercase_extension(path), kNotOpenable);
}

std::string file_name_of(std::string_view path) { return std::string(file_name_part(path)); }

// Decides what a file without an asset record is told: a path that passes is "not-synced", one
// that fails "stays-here". Each component must be non-empty, must not start with a dot (which also
// rules out "." and "..") and must hold no backslash. The last one must not be a scratch name, and
// the whole path must be a media embed target.
bool is_syncable_asset_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::string_view rest = path;
  std::string_view last;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part.front() == '.' || part.find('\\') != std::string_view::npos) return false;
    // Remembered because the scratch test below applies to the file name alone, not to the folders
    // above it.
    last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (is_scratch_file_name(last)) return false;
  return markdown::is_media_embed_target(path);
}

// Collects the regular, visible files of the vault. Trouble with single entries never fails the
// walk: what cannot be read or named is logged and left out, and `partial` tells the reader that
// the totals are too low.
StorageWalk walk_storage_figures(const fs::path& root) {
  StorageWalk walk;
  auto on_error = [&](const fs::path& dir, int err) {
    log::warn(kTarget, "a vault entry is unreadable; the storage figures are partial",
              {{"error", io_error_with_context(IoError::from_errno(err), dir).message}});
    walk.partial = true;
    // Carries on with the rest of the vault; read_every_note returns false at the same place
    // because it may not miss a note.
    return true;
  };
  (void)walk_tree(
      root,
      [&](const WalkEntry& entry) {
        // Skip on a folder also leaves out everything beneath it, so hidden trees add nothing to
        // the figures.
        if (entry.name.starts_with('.')) return WalkStep::Skip;
        if (!entry.stat_ok) {
          log::warn(kTarget, "a vault file's size is unreadable; the storage figures are partial",
                    {{"path", path_hash_key(entry.path)}, {"error", IoError::from_errno(entry.stat_errno).message}});
          walk.partial = true;
          return WalkStep::Skip;
        }
        if (!entry.is_regular()) return WalkStep::Enter;
        VaultEntry classified = classify_vault_entry(entry.path, root);
        if (classified.kind == VaultEntryClass::Ignored) return WalkStep::Enter;
        std::optional<std::string> rel;
        // An unrepresentable path leaves `rel` empty and so takes the same way out as an entry
        // that came without a relative path.
        if (classified.kind != VaultEntryClass::Unrepresentable) rel = std::move(classified.rel_path);
        if (!rel) {
          log::warn(kTarget, "a vault file's path is not representable; the storage figures are partial",
                    {{"path", path_hash_key(entry.path)}});
          walk.partial = true;
          return WalkStep::Enter;
        }
        StorageEntry item;
        item.size_bytes = static_cast<std::uint64_t>(entry.st.st_size);
        item.modified_ms = modified_ms_of(entry.st);
        // Must be set before the next statement moves the string out of `rel`.
        item.is_note = is_note_path(*rel);
        item.rel_path = std::move(*rel);
        walk.entries.push_back(std::move(item));
        return WalkStep::Enter;
      },
      on_error);
  // Byte order of the paths, so the result does not depend on the order in which folders list
  // their entries.
  std::stable_sort(walk.entries.begin(), walk.entries.end(),
                   [](const StorageEntry& a, const StorageEntry& b) { return a.rel_path < b.rel_path; });
  return walk;
}

// Chooses one standing for a path. Without an enabled view everything is "sync-off", whatever a
// record says. After that, markdown is judged by the note registry and other files by their asset
// record.
SyncStanding sync_standing_of(std::string_view path, const AssetStatus* status, const StorageSyncView* view) {
  if (!view || !view->enabled) return SyncStanding::SyncOff;
  const auto ext = file_name_extension(file_name_part(path));
  // The extension alone decides here, so "assets/readme.md" is looked up in the registry too and
  // its `status` is not consulted.
  if (ext && *ext == "md") {
    if (!view->registry) return SyncStanding::NotSynced;
    auto it = view->registry->find(path);
    if (it == view->registry->end()) return SyncStanding::NotSynced;
    // True in the registry means frames not yet confirmed: the note is known to sync but still on
    // its way.
    return it->second ? SyncStanding::Syncing : SyncStanding::Synced;
  }
  if (!status) return is_syncable_asset_path(path) ? SyncStanding::NotSynced : SyncStanding::StaysHere;
  const std::string& state = status->state;
  // Loaded bytes are not enough for "synced": a record that is held or still owes an upload counts
  // as syncing.
  if (state == "loaded") return status->held || status->owed_up ? SyncStanding::Syncing : SyncStanding::Synced;
  if (state == "pending" || state == "transferring") return SyncStanding::Syncing;
  if (state == "local-only") return SyncStanding::StaysHere;
  // Takes "missing", "failed" and "removed", and also a state text this function does not know, so
  // that a new one shows up instead of passing for synced.
  return SyncStanding::NeedsAttention;
}

// The device's own actors are tested first, so an actor that is also in the roster still reads as
// this device. In the roster the first entry for the actor decides; an empty name, like an unknown
// actor, gives the nameless "other device".
DeviceLabel device_label_for_actor(const HistoryActors& actors, std::uint64_t actor) {
  if (std::find(actors.own.begin(), actors.own.end(), actor) != actors.own.end()) {
    return {DeviceLabel::Kind::ThisDevice, {}};
  }
  for (const auto& [id, name] : actors.roster) {
    if (id != actor) continue;
    if (name.empty()) return {DeviceLabel::Kind::OtherDevice, {}};
    return {DeviceLabel::Kind::Device, name};
  }
  return {DeviceLabel::Kind::OtherDevice, {}};
}

// Builds one row per file found by the walk, then one per asset record whose path the walk did not
// find, and sorts both together. An unreadable sync view fails the whole computation, because rows
// without it would wrongly show every file as not synced anywhere. The walk's `partial` flag is
// not passed on in the figures.
Result<StorageFigures> compute_storage_figures(const FolderContext& ctx, std::string_view vault_id,
                                               const fs::path& root) {
  StorageWalk walk = walk_storage_figures(root);
  auto state_dir = vault_state_dir(ctx.data_root, vault_id);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  std::optional<StorageSyncView> view;
  std::optional<HistoryActors> actors;
  struct stat st {};
  // The sync view is asked for only when the store file exists. A vault without one keeps `view`
  // empty, and its rows come out as "sync-off" with local deletes.
  const bool has_sync_store = ::stat((*state_dir / "sync.db").c_str(), &st) == 0;
  if (has_sync_store && ctx.services && ctx.services->storage_sync_view) {
    auto got = ctx.services->storage_sync_view(vault_id);
    if (!got) return std::unexpected(std::move(got.error()));
    view = std::move(*got);
    if (view) actors = ctx.services->history_actors ? ctx.services->history_actors(vault_id) : HistoryActors{};
  }
  // Points into `view`, as `owner` below does; `view` must not be reassigned from here on.
  const StorageSyncView* v = view ? &*view : nullptr;
  const bool enabled = v && v->enabled;

  // None when there is no history to ask or the record carries no origin; zero in `origin` is
  // therefore never mistaken for an actor.
  auto label_of = [&](const AssetRecordView& record) -> std::optional<DeviceLabel> {
    if (!actors || !record.has_origin) return std::nullopt;
    return device_label_for_actor(*actors, record.origin);
  };

  StorageFigures figures{std::string(vault_id), {}};
  // Holds views of the strings in walk.entries, so the entries must stay unmoved until the second
  // loop has finished.
  std::set<std::string_view> walked;
  for (const auto& entry : walk.entries) {
    walked.insert(entry.rel_path);
    const AssetRecordView* owner = nullptr;
    if (v) {
      auto it = v->owners.find(entry.rel_path);
      if (it != v->owners.end()) owner = &it->second;
    }
    InventoryRow row;
    row.rel_path = entry.rel_path;
    row.name = file_name_of(entry.rel_path);
    row.kind = classify_file_kind(entry.rel_path);
    row.size_bytes = entry.size_bytes;
    row.modified_ms = entry.modified_ms;
    row.on_disk = true;
    row.openable = is_openable(entry.rel_path);
    // Deleting on all devices needs sync switched on and a record that owns the path. With sync
    // off, "assets/a.png" without an owner is deletable here only, and "trips/a.png" is not
    // deletable at all. With sync on and an owner, "trips/a.png" becomes deletable everywhere if
    // its record allows it. Notes are never deletable through these rows.
    const bool everywhere = enabled && owner;
    row.delete_scope = everywhere ? DeleteScope::Everywhere : DeleteScope::LocalOnly;
    const bool base = everywhere || is_under_assets(entry.rel_path);
    if (!owner) {
      row.deletable = base && !entry.is_note;
    } else {
      row.restorable = owner->status.restorable;
      row.deletable = base && !entry.is_note && owner->status.deletable;
      row.lifecycle = owner->status;
      row.last_synced_from = label_of(*owner);
    }
    row.standing = sync_standing_of(entry.rel_path, owner ? &owner->status : nullptr, v);
    figures.rows.push_back(std::move(row));
  }
  if (v) {
    for (const auto& record : v->records) {
      // The file is on disk and already has its row, with the real size instead of the recorded
      // one.
      if (walked.contains(record.status.path)) continue;
      const std::string& path = record.status.path;
      const bool owned = v->owners.contains(path);
      InventoryRow row;
      row.rel_path = path;
      row.name = file_name_of(path);
      row.kind = classify_file_kind(path);
      // No file to measure, so the size the record remembers stands in.
      row.size_bytes = record.status.size_bytes;
      row.on_disk = false;
      row.openable = false;
      row.standing = sync_standing_of(path, &record.status, v);
      row.last_synced_from = label_of(record);
      row.lifecycle = record.status;
      row.restorable = record.status.restorable;
      row.delete_scope = enabled && owned ? DeleteScope::Everywhere : DeleteScope::LocalOnly;
      // With no copy on this device a local delete would have nothing to remove, so the row is
      // deletable only when an enabled sync owns the path.
      row.deletable = enabled && owned && record.status.deletable;
      figures.rows.push_back(std::move(row));
    }
  }
  // Stable, so several records for one absent path keep their store order. The lookups built later
  // with emplace then keep the first of them.
  std::stable_sort(figures.rows.begin(), figures.rows.end(),
                   [](const InventoryRow& a, const InventoryRow& b) { return a.rel_path < b.rel_path; });
  return figures;
}

// An absent cause is written as null, so the key is present in each status object.
Json asset_status_json(const AssetStatus& s) {
  return Json{{"path", s.path},
              {"asset_id", s.asset_id},
              {"state", s.state},
              {"cause", s.cause ? Json(*s.cause) : Json(nullptr)},
              {"size_bytes", s.size_bytes},
              {"cap_bytes", s.cap_bytes},
              {"restorable", s.restorable},
              {"deletable", s.deletable},
              {"owed_up", s.owed_up},
              {"bytes_local", s.bytes_local},
              {"held", s.held}};
}

namespace {
// Only a named device carries "name"; the other kinds are told by "kind" alone. The null at the
// end is reached only by a value outside the enum.
Json device_label_json(const DeviceLabel& label) {
  switch (label.kind) {
    case DeviceLabel::Kind::ThisDevice: return Json{{"kind", "this_device"}};
    case DeviceLabel::Kind::OtherDevice: return Json{{"kind", "other_device"}};
    case DeviceLabel::Kind::External: return Json{{"kind", "external"}};
    case DeviceLabel::Kind::Device: return Json{{"kind", "device"}, {"name", label.name}};
  }
  return Json(nullptr);
}
}  // namespace

// Optional fields become null instead of being dropped, so all rows have the same keys.
Json inventory_row_json(const InventoryRow& row) {
  return Json{{"rel_path", row.rel_path},
              {"name", row.name},
              {"kind", file_kind_text(row.kind)},
              {"size_bytes", row.size_bytes},
              {"modified_ms", row.modified_ms ? Json(*row.modified_ms) : Json(nullptr)},
              {"on_disk", row.on_disk},
              {"standing", sync_standing_text(row.standing)},
              {"openable", row.openable},
              {"last_synced_from", row.last_synced_from ? device_label_json(*row.last_synced_from) : Json(nullptr)},
              {"lifecycle", row.lifecycle ? asset_status_json(*row.lifecycle) : Json(nullptr)},
              {"restorable", row.restorable},
              {"deletable", row.deletable},
              {"delete_scope", delete_scope_text(row.delete_scope)}};
}

namespace {

// Every note file of the vault, read in full and handed to `use`. Unlike the note listing, a folder
// that cannot be read fails the scan (its notes could name any asset), and a note whose path is not
// UTF-8 is read all the same.
Result<void> read_every_note(const fs::path& root, const std::function<void(std::string)>& use) {
  // The first failure is kept here and makes the visitor skip whatever follows, so `use` gets no
  // more notes after it. It is turned into the result once the walk has returned.
  std::optional<AppError> failure;
  auto walked = walk_tree(
      root,
      [&](const WalkEntry& entry) {
        if (failure || entry.name.starts_with('.')) return WalkStep::Skip;
        if (!entry.stat_ok) {
          if (entry.stat_errno == ENOENT) return WalkStep::Skip;  // gone since the folder was read
          failure = AppError::io(io_error_with_context(IoError::from_errno(entry.stat_errno), entry.path));
          return WalkStep::Skip;
        }
        if (entry.is_dir()) return WalkStep::Enter;
        if (!entry.is_regular() || !is_markdown_path(entry.path)) return WalkStep::Skip;
        auto bytes = read_file_if_present(entry.path);
        if (!bytes || !*bytes) {
          // A file that was there for the stat but is absent at the read fails the scan, since its
          // text was never seen. Only an entry already gone at the stat is passed over.
          failure = bytes ? AppError::io(io_error_with_context(IoError::from_errno(ENOENT), entry.path))
                          : std::move(bytes.error());
          return WalkStep::Skip;
        }
        use(std::move(**bytes));
        return WalkStep::Skip;
      },
      [](const fs::path&, int) { return false; });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace

// Refines the plain census in one direction only: an entry it found unused may become referenced,
// never the reverse. A mention that differs just in ASCII case, such as "photo.png" for the file
// "Photo.PNG", is enough to keep a file. If one note cannot be read the whole census fails, as an
// unread note might name any of the entries.
Result<std::vector<assets::AssetCensusEntry>> storage_census(const fs::path& root) {
  auto census = assets::census_vault_assets(root);
  if (!census) return census;
  // The names the census found unused, each tested again as written and with ASCII letters folded.
  std::map<std::string, std::vector<std::size_t>> open;
  // Entries that share a file name share one group, because the key is made from the name alone;
  // one mention keeps them all.
  for (std::size_t i = 0; i < census->size(); ++i) {
    if (!(*census)[i].referenced) open[(*census)[i].name].push_back(i);
  }
  // Spares reading all notes again when nothing is left to test.
  if (open.empty()) return census;
  std::vector<assets::AssetReferenceKey> keys, folded_keys;
  std::vector<const std::vector<std::size_t>*> members;
  // The three lists grow in step, so index i means the same name in `keys`, `folded_keys`,
  // `members` and later `kept`. `members` points into `open`, which must not change after this.
  for (const auto& [name, entries] : open) {
    keys.push_back(assets::asset_reference_key(name));
    folded_keys.push_back(assets::asset_reference_key(assets::ascii_folded(name)));
    members.push_back(&entries);
  }
  const assets::ReferenceKeySet as_written(std::move(keys));
  const assets::ReferenceKeySet folded(std::move(folded_keys));
  std::vector<bool> kept(members.size(), false);
  auto scanned = read_every_note(root, [&](std::string bytes) {
    const auto text = assets::prepare_note_text_for_reference(std::move(bytes));
    for (const std::size_t i : as_written.referenced_by(text, &kept)) kept[i] = true;
    // Name and text are both folded for this pass; folding just one side would miss names written
    // with capitals.
    for (const std::size_t i : folded.referenced_by(assets::ascii_folded(text), &kept)) kept[i] = true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  for (std::size_t group = 0; group < members.size(); ++group) {
    if (!kept[group]) continue;
    for (const std::size_t entry : *members[group]) (*census)[entry].referenced = true;
  }
  return census;
}

// Adds up the vault's files and the app's state folder in two separate walks. Either one being
// incomplete sets "partial", while the totals still hold what could be read.
Result<Json> storage_summary_task(const FolderContext& ctx, std::string_view vault_id) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto state_dir = vault_state_dir(ctx.data_root, vault_id);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  const StorageWalk walk = walk_storage_figures(*root);
  std::uint64_t app_bytes = 0, history_bytes = 0;
  bool state_partial = false;
  std::error_code ec;
  // The error_code form does not throw: a vault with no state folder yet simply has zero bytes of
  // app data and history.
  if (fs::is_directory(*state_dir, ec)) {
    (void)walk_tree(
        *state_dir,
        [&](const WalkEntry& entry) {
          if (!entry.stat_ok) {
            state_partial = true;
            return WalkStep::Skip;
          }
          if (!entry.is_regular()) return WalkStep::Enter;
          const auto size = static_cast<std::uint64_t>(entry.st.st_size);
          // The prefix also takes in companion files such as "history.db-wal", but only directly
          // in the state folder; a file of that name deeper down counts as app data. Dot files
          // count here, unlike in the vault walk.
          if (entry.depth == 1 && entry.name.starts_with("history.db")) {
            history_bytes += size;
          } else {
            app_bytes += size;
          }
          return WalkStep::Enter;
        },
        [&](const fs::path&, int) {
          state_partial = true;
          return true;
        });
  }
  std::uint32_t notes_count = 0, attachments_count = 0;
  std::uint64_t notes_bytes = 0, attachments_bytes = 0;
  for (const auto& entry : walk.entries) {
    if (entry.is_note) {
      ++notes_count;
      notes_bytes += entry.size_bytes;
    } else {
      ++attachments_count;
      attachments_bytes += entry.size_bytes;
    }
  }
  return Json{{"notes_count", notes_count},
              {"notes_bytes", notes_bytes},
              {"attachments_count", attachments_count},
              {"attachments_bytes", attachments_bytes},
              {"app_data_bytes", app_bytes},
              {"history_bytes", history_bytes},
              {"total_bytes", notes_bytes + attachments_bytes + app_bytes + history_bytes},
              {"partial", walk.partial || state_partial}};
}

// The rows keep the path order that compute_storage_figures gave them.
Result<Json> storage_inventory_task(const FolderContext& ctx, std::string_view vault_id) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto figures = compute_storage_figures(ctx, vault_id, *root);
  if (!figures) return std::unexpected(std::move(figures.error()));
  Json rows = Json::array();
  for (const auto& row : figures->rows) rows.push_back(inventory_row_json(row));
  return Json{{"vault_id", figures->vault_id}, {"rows", std::move(rows)}};
}

Result<Json> storage_mentions_task(const FolderContext& ctx, std::string_view vault_id, std::string_view rel_path) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Only the check matters here, the resolved path is not used: a path the vault refuses ends the
  // task before any note is read.
  if (auto checked = resolve_vault_path(*root, rel_path); !checked) return std::unexpected(std::move(checked.error()));
  // Made from the file name without its folder, so notes are searched for "a.png" whether the file
  // is "assets/a.png" or lies elsewhere.
  const assets::AssetReferenceKey key = assets::asset_reference_key(file_name_part(rel_path));
  auto notes = files::list_vault_notes(*root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  Json out = Json::array();
  for (const auto& note : *notes) {
    // A note is not listed as mentioning itself.
    if (note.rel_path == rel_path) continue;
    auto abs = resolve_vault_path(*root, note.rel_path);
    if (!abs) return std::unexpected(std::move(abs.error()));
    auto bytes = read_file_if_present(*abs);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A note that vanished after the listing fails the request, so a returned list always covers
    // each listed note.
    if (!*bytes) return std::unexpected(AppError::io(io_error_with_context(IoError::from_errno(ENOENT), *abs)));
    if (assets::note_references(assets::prepare_note_text_for_reference(std::move(**bytes)), key)) out.push_back(Json{{"rel_path", note.rel_path}, {"name", note.name}});
  }
  return out;
}

// Joins the census (which files are unused) with the inventory rows (which of them may be deleted,
// and how far). Sizes come from the census. With five unused files, three deletable and one of
// those everywhere, the counts are 5, 3, 1 and 2, and "some_undeletable" is true.
Result<Json> storage_unmentioned_task(const FolderContext& ctx, std::string_view vault_id) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto figures = compute_storage_figures(ctx, vault_id, *root);
  if (!figures) return std::unexpected(std::move(figures.error()));
  auto census = storage_census(*root);
  if (!census) return std::unexpected(std::move(census.error()));
  // Borrows paths and rows from `figures`, which must outlive the map and stay unchanged.
  std::map<std::string_view, const InventoryRow*> rows;
  for (const auto& row : figures->rows) rows.emplace(row.rel_path, &row);
  Json rel_paths = Json::array();
  Json deletable = Json::array();
  std::uint32_t unused_n = 0, deletable_n = 0, everywhere_n = 0, local_n = 0;
  std::uint64_t unused_b = 0, deletable_b = 0, everywhere_b = 0, local_b = 0;
  for (const auto& entry : *census) {
    if (entry.referenced) continue;
    rel_paths.push_back(entry.rel_path);
    ++unused_n;
    unused_b += entry.size;
    auto it = rows.find(entry.rel_path);
    // Already counted as unmentioned above; without a deletable row it just stays out of the
    // deletable totals.
    if (it == rows.end() || !it->second->deletable) continue;
    const DeleteScope scope = it->second->delete_scope;
    deletable.push_back(Json{{"rel_path", entry.rel_path}, {"scope", delete_scope_text(scope)}});
    ++deletable_n;
    deletable_b += entry.size;
    if (scope == DeleteScope::Everywhere) {
      ++everywhere_n;
      everywhere_b += entry.size;
    } else {
      ++local_n;
      local_b += entry.size;
    }
  }
  return Json{{"rel_paths", std::move(rel_paths)},
              {"unmentioned", count_bytes(unused_n, unused_b)},
              {"deletable", std::move(deletable)},
              {"deletable_total", count_bytes(deletable_n, deletable_b)},
              {"everywhere", count_bytes(everywhere_n, everywhere_b)},
              {"local_only", count_bytes(local_n, local_b)},
              {"any_deletable", deletable_n > 0},
              {"some_undeletable", deletable_n < unused_n},
              {"any_everywhere", everywhere_n > 0},
              {"any_local_only", local_n > 0}};
}

namespace {

// This device's copy only; the transcript beside a recording is left alone.
Result<AssetDeleteOutcome> delete_here(const AssetDeleteRequest& request, Desktop* desktop) {
  // Refused rather than reduced to a local delete, so the caller is not told of a wider delete
  // than took place.
  if (request.scope == DeleteScope::Everywhere) {
    return std::unexpected(AppError::sync("this file isn't synced, so there's nothing to delete on other devices"));
  }
  auto abs = resolve_vault_path(*request.root, request.rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  // To the desktop trash, as a single asset delete does: a clean-up chosen by mistake can be undone there.
  auto trashed = desktop ? desktop->move_to_trash(*abs) : files::move_to_trash(*abs);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return AssetDeleteOutcome{DeleteScope::LocalOnly, std::nullopt};
}

// Records one path's failure and lets the loop go on; the error goes to the log as text and to the
// reply as a spec.
void record_cleanup_failure(Json& failures, std::string_view path, const AppError& error) {
  log::warn(kTarget, "unused cleanup: one path failed; continuing", {{"path", path}, {"error", error.message()}});
  failures.push_back(Json{{"rel_path", path}, {"reason_spec", reason_spec_json(error)}});
}

}  // namespace

// Deletes the requested attachments one by one. Each is tested again first, because the request
// rests on an earlier look at the vault: a file mentioned since then is counted in "now_used", and
// one that is gone is passed over. Other refusals of a single path go to "failures" and the rest
// still proceeds.
Result<Json> storage_clean_unused_task(const FolderContext& ctx, std::string_view vault_id,
                                       const std::vector<UnusedAsset>& assets) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  std::map<std::string, DeleteScope> requested;
  // A path given twice is handled once, with the scope given last. The map also fixes the order of
  // the deletes to path order.
  for (const auto& asset : assets) requested[asset.rel_path] = asset.scope;
  auto figures = compute_storage_figures(ctx, vault_id, *root);
  if (!figures) return std::unexpected(std::move(figures.error()));
  std::map<std::string_view, const InventoryRow*> rows;
  for (const auto& row : figures->rows) rows.emplace(row.rel_path, &row);

  std::uint32_t deleted = 0, deleted_everywhere = 0, deleted_here = 0, now_used = 0;
  std::uint64_t bytes_freed = 0;
  Json failures = Json::array();
  auto count = [&](DeleteScope applied, std::uint64_t size) {
    ++deleted;
    ++(applied == DeleteScope::LocalOnly ? deleted_here : deleted_everywhere);
    bytes_freed += size;
  };

  for (const auto& [path, scope] : requested) {
    if (!is_under_assets(path)) {
      record_cleanup_failure(failures, path, AppError::attachment_not_deletable());
      continue;
    }
    auto abs = resolve_vault_path(*root, path);
    if (!abs) {
      record_cleanup_failure(failures, path, abs.error());
      continue;
    }
    struct stat st {};
    if (::lstat(abs->c_str(), &st) != 0) continue;  // gone meanwhile: nothing to do, nothing to report

    auto locked = ctx.write_lock->lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    // Held in an optional so that it can be released before the end of the iteration. The lock is
    // taken anew for each path, which lets waiting note saves in between two deletes.
    std::optional<FileWriteLock::Guard> guard(std::move(*locked));
    // A fresh census under the lock, so no save can slip between the check and the delete.
    auto census = storage_census(*root);
    if (!census) return std::unexpected(std::move(census.error()));
    std::map<std::string_view, const assets::AssetCensusEntry*> by_path;
    std::set<std::string_view> unreferenced;
    for (const auto& entry : *census) {
      by_path.emplace(entry.rel_path, &entry);
      if (!entry.referenced) unreferenced.insert(entry.rel_path);
    }
    auto row_it = rows.find(path);
    auto census_it = by_path.find(path);
    // The census must know the file now, and the row taken before the loop must allow its
    // deletion; either one missing is a refusal.
    if (census_it == by_path.end() || row_it == rows.end() || !row_it->second->deletable) {
      guard.reset();
      record_cleanup_failure(failures, path, AppError::attachment_not_deletable());
      continue;
    }
    // The narrower scope wins: "everywhere" is applied only if both the row and the request say
    // so, and a request for "local-only" is never widened.
    const DeleteScope effective = row_it->second->delete_scope == DeleteScope::LocalOnly || scope == DeleteScope::LocalOnly
                                      ? DeleteScope::LocalOnly
                                      : DeleteScope::Everywhere;
    std::optional<DeleteScope> transcript_scope;
    const auto transcript = assets::transcript_sidecar_name(path);
    // A recording's transcript goes along only if the request names it too. Its scope is narrowed
    // by the same rule, and a transcript whose row is absent or not deletable is limited to this
    // device.
    if (transcript && requested.contains(*transcript)) {
      auto t_row = rows.find(*transcript);
      const bool local = t_row == rows.end() || !t_row->second->deletable ||
                         t_row->second->delete_scope == DeleteScope::LocalOnly ||
                         requested.at(*transcript) == DeleteScope::LocalOnly;
      transcript_scope = local ? DeleteScope::LocalOnly : DeleteScope::Everywhere;
    }
    // Starts as "in use", so a path that has gained a mention skips the delete and ends up in
    // "now_used" below.
    Result<AssetDeleteOutcome> outcome = std::unexpected(AppError::attachment_in_use({.name = path}));
    if (unreferenced.contains(path)) {
      // A path the census does not list is reported as still referenced, which leans towards
      // keeping it. The lambda and the pointers in the request refer to this iteration's locals
      // and must not be kept beyond the call.
      AssetDeleteRequest request{vault_id, &*root, path, effective, transcript_scope,
                                 [&unreferenced](std::string_view p) { return !unreferenced.contains(p); }};
      outcome = ctx.services && ctx.services->delete_asset_with_scope ? ctx.services->delete_asset_with_scope(request)
                                                                      : delete_here(request, ctx.services ? ctx.services->desktop.get() : nullptr);
    }
    // Sizes are taken from the census made before the delete, since the files may no longer be
    // there to measure.
    const std::uint64_t size = census_it->second->size;
    std::optional<std::uint64_t> transcript_size;
    if (transcript) {
      auto t = by_path.find(*transcript);
      if (t != by_path.end()) transcript_size = t->second->size;
    }
    guard.reset();  // released before counting
    if (outcome) {
      count(outcome->applied, size);
      // Counts the transcript here because its own turn in the loop finds no file once it is
      // deleted. A recording of 900 bytes with its requested transcript of 100 gives two deletes
      // and 1000 bytes. If the transcript's turn came first, this census no longer lists it, so it
      // is not counted twice.
      if (outcome->transcript && requested.contains(outcome->transcript->first) && transcript_size) {
        count(outcome->transcript->second, *transcript_size);
      }
    } else if (outcome.error().is(AppError::Variant::AttachmentInUse)) {
      // Reached both by the preset outcome and by a delete service that finds the file in use
      // itself.
      ++now_used;
    } else {
      record_cleanup_failure(failures, path, outcome.error());
    }
  }
  // One request for a sync round after the whole batch, and none when only local copies went, as
  // other devices then have nothing to learn.
  if (deleted_everywhere > 0 && ctx.services && ctx.services->note_vault_changed) {
    ctx.services->note_vault_changed(vault_id);
  }
  return Json{{"deleted", deleted},
              {"deleted_everywhere", deleted_everywhere},
              {"deleted_here", deleted_here},
              {"now_used", now_used},
              {"failures", std::move(failures)},
              {"bytes_freed", bytes_freed}};
}

}  // namespace tovel::vaults
