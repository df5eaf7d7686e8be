/*
 * Creates journal day pages and the journal template when they are absent, and lists the days a
 * vault has or remembers as deleted. ensure_journal_day seeds a page from the template or, without
 * one, from outliner_front_matter, then passes the written text to page history and the index. The
 * optional service slots are tested before use, while the write lock, disk-full state and registry
 * in the context must be set.
 */
#include "features/files/journal.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "components/dates/civil_date.hpp"
#include "features/files/listing.hpp"
#include "features/files/notes.hpp"
#include "features/files/reindex.hpp"
#include "features/files/save.hpp"
#include "features/files/templates.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"

namespace tovel::files {

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

// Keeps leading zeros, so 16 bytes always give 32 digits: a byte of value 10 becomes "0a".
std::string page_id_hex(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t b : id) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::optional<std::string> day_of_page_path(std::string_view rel_path) {
  if (!is_journal_page_path(rel_path)) return std::nullopt;
  // The fixed offset relies on the folder name and its slash taking 8 characters before the 10 of
  // YYYY-MM-DD; the path check above has to come first, as substr throws when the start lies past
  // the end.
  return std::string(rel_path.substr(8, 10));
}

}  // namespace

// Empty text stands both for a missing settings slot and for a mode other than Outliner. A failed
// read is passed on, and callers differ: a new untitled note is refused, a journal day is seeded
// empty.
Result<std::string> outliner_front_matter(const FilesContext& ctx) {
  if (!ctx.services.new_file_mode) return std::string();
  auto mode = ctx.services.new_file_mode();
  if (!mode) return std::unexpected(std::move(mode.error()));
  return *mode == markdown::NoteMode::Outliner ? std::string(kOutlinerFrontMatter) : std::string();
}

bool is_deleted_journal_day(const FilesContext& ctx, std::string_view vault_id, std::string_view day_path) {
  if (!ctx.services.deleted_notes) return false;
  auto deleted = ctx.services.deleted_notes(vault_id);
  // An unreadable history counts as "not deleted", so the day page is then created rather than
  // withheld.
  if (!deleted) return false;
  return std::any_of(deleted->begin(), deleted->end(),
                     [&](const DeletedNote& note) { return note.last_path == day_path; });
}

Result<std::string> ensure_journal_day(const FilesContext& ctx, std::string_view vault_id, std::string_view day,
                                       bool respect_deletions, bool caller_holds_lock) {
  // The day becomes part of a path, so both the name check and the date parse must accept it
  // before anything touches the disk.
  if (!is_journal_day_name(day) || !dates::journal_date_of_path(day)) {
    return std::unexpected(
        AppError::invalid_path("not a valid journal date (expected YYYY-MM-DD): " + std::string(day)));
  }
  std::string rel_path = std::string(kJournalFolder) + "/" + std::string(day) + ".md";
  // Success here means a path without a promise that the file exists. Asking before the folder is
  // made keeps a deleted day from creating the journal folder.
  if (respect_deletions && is_deleted_journal_day(ctx, vault_id, rel_path)) return rel_path;

  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, rel_path);
  if (!abs) return std::unexpected(std::move(abs.error()));

  std::error_code ec;
  std::filesystem::create_directories(abs->parent_path(), ec);
  if (ec) {
    Result<void> failed = std::unexpected(AppError::io(IoError::from_error_code(ec)));
    // Store results go to the disk-full state on failure as well as on success, so this early
    // return has to report too.
    ctx.exhaustion->note_store_result(failed, vault_id);
    return std::unexpected(std::move(failed.error()));
  }

  // Stays empty when the caller holds the lock; the reset further down then releases nothing, and
  // the reindex runs under the caller's lock.
  std::optional<FileWriteLock::Guard> guard;
  if (!caller_holds_lock) {
    auto taken = ctx.write_lock->lock();
    if (!taken) return std::unexpected(std::move(taken.error()));
    guard.emplace(std::move(*taken));
  }
  // Asked again because a delete may have been recorded while this call waited for the lock;
  // without it the page just deleted would come back.
  if (respect_deletions && is_deleted_journal_day(ctx, vault_id, rel_path)) return rel_path;

  std::string body;
  // A template wins over the new-file mode, which is not even read then. If that mode cannot be
  // read, the body stays empty and the day is still created.
  if (auto tmpl = read_journal_template(*root)) {
    body = render_journal_template(*tmpl);
  } else if (auto front = outliner_front_matter(ctx)) {
    body = std::move(*front);
  } else {
    const std::string text = front.error().message();
    log::warn(kTarget, "the configured new-file mode could not be read; seeding the journal day empty",
              {{"error", text}});
  }

  bool created = false;
  auto made = create_new_file(*abs, body);
  ctx.exhaustion->note_store_result(made, vault_id);
  if (made) {
    created = true;
    if (ctx.services.capture_history_after_write) {
      // The capture holds views into rel_path and body, so both must outlive the call. It runs
      // before the lock is released, which keeps other holders of the lock from changing the page
      // between write and capture.
      ctx.services.capture_history_after_write(HistoryCapture{vault_id, rel_path, body, "created", std::nullopt});
    }
    // Released before the reindex, so that other writers need not wait for the index.
    guard.reset();
    reindex_page_text_after_mutation(ctx.cache, vault_id, *root, rel_path, body);
  } else {
    const IoError* io = made.error().find_io_error();
    // A day page that appeared meanwhile is ensured, and never overwritten.
    if (io == nullptr || io->kind != IoErrorKind::AlreadyExists) return std::unexpected(std::move(made.error()));
  }

  log::info(kTarget, "ensured a journal day", {{"day", day}, {"created", created}});
  // Reached for a new page and for one that already existed, but not for a day left deleted.
  if (ctx.services.schedule_history_retention) ctx.services.schedule_history_retention(vault_id);
  return rel_path;
}

Result<JournalDays> list_journal_days(const FilesContext& ctx, std::string_view vault_id) {
  auto root = find_registered_vault(*ctx.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto notes = list_vault_notes(*root);
  if (!notes) return std::unexpected(std::move(notes.error()));

  JournalDays answer;
  for (const NoteEntry& note : *notes) {
    if (auto day = day_of_page_path(note.rel_path)) answer.days.push_back(std::move(*day));
  }
  // Day names compare as text in calendar order.
  std::sort(answer.days.begin(), answer.days.end(), std::greater<>());

  if (!ctx.services.deleted_notes) return answer;
  auto deleted = ctx.services.deleted_notes(vault_id);
  // Deleted days are an extra: when they cannot be read, the days on disk are still answered.
  if (!deleted) {
    const std::string text = deleted.error().message();
    log::warn(kTarget, "the deleted journal days could not be read", {{"error", text}});
    return answer;
  }
  std::map<std::string, const DeletedNote*, std::greater<>> kept;  // newest day first
  for (const DeletedNote& note : *deleted) {
    auto day = day_of_page_path(note.last_path);
    // A day that has a page again is not listed as deleted, whatever history remembers of it.
    if (!day || std::binary_search(answer.days.begin(), answer.days.end(), *day, std::greater<>())) continue;
    auto [it, inserted] = kept.try_emplace(*day, &note);
    // A day deleted more than once keeps its latest deletion: of deleted_ms 100 and 300 the second
    // stays, and on a tie the first one seen. The map points into the deleted list, which must not
    // change meanwhile.
    if (!inserted && note.deleted_ms > it->second->deleted_ms) it->second = &note;
  }
  for (const auto& [day, note] : kept) {
    answer.deleted.push_back(DeletedJournalDay{day, page_id_hex(note->page_id), note->revisions});
  }
  return answer;
}

Result<NoteEntry> ensure_journal_template(const FilesContext& ctx, std::string_view vault_id) {
  auto root = resolve_writable_vault_root(ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto abs = resolve_vault_path(*root, kJournalTemplatePath);
  if (!abs) return std::unexpected(std::move(abs.error()));
  std::error_code ec;
  std::filesystem::create_directories(abs->parent_path(), ec);
  if (ec) {
    Result<void> failed = std::unexpected(AppError::io(IoError::from_error_code(ec)));
    ctx.exhaustion->note_store_result(failed, vault_id);
    return std::unexpected(std::move(failed.error()));
  }
  // The template starts with the outliner front matter whatever the new-file mode says. Creating
  // first and looking at the file only after a refusal leaves no gap between a check and the
  // write.
  auto created = create_note_file(ctx, vault_id, *root, kJournalTemplatePath, kOutlinerFrontMatter);
  if (created) return NoteEntry{std::move(created->rel_path), std::move(created->title)};
  const IoError* io = created.error().find_io_error();
  // The user's template stays as it is; something else of that name (a folder) is no template.
  std::error_code type_ec;
  // symlink_status does not follow links, so a link at this path is answered as the creation
  // error, even if it leads to a regular file. An unreadable status is not a regular file either.
  if (io != nullptr && io->kind == IoErrorKind::AlreadyExists &&
      std::filesystem::is_regular_file(std::filesystem::symlink_status(*abs, type_ec))) {
    return NoteEntry{std::string(kJournalTemplatePath), note_title_of(kJournalTemplatePath)};
  }
  return std::unexpected(std::move(created.error()));
}

}  // namespace tovel::files
