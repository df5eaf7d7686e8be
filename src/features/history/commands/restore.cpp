/*
 * Puts recorded bytes back into a vault, either over the existing note or into a new file. Each
 * command first checks the vault, then finds the record and loads its bytes, and only then turns
 * to the files feature to write. Overwriting is allowed only when the note on disk equals the
 * newest recorded revision, so that nothing unrecorded is lost. Deleted pages share
 * restore_retired_page, which refuses to replace an existing note, and copies try numbered names
 * until one is free.
 */
#include "features/history/commands/restore.hpp"

#include "components/sync_protocol/sha256.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/notes.hpp"
#include "features/files/save.hpp"
#include "features/history/capture.hpp"
#include "features/history/commands/deleted.hpp"
#include "features/history/commands/read.hpp"
#include "features/history/commands/resolve.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/reader.hpp"
#include "kernel/error/command_error.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel {

// One bad item rejects the whole list, so a restore never starts on half of a request. An empty
// array is accepted and gives an empty list; extra keys in an item are ignored.
std::expected<std::vector<history::RestoreTarget>, std::string> ArgTraits<std::vector<history::RestoreTarget>>::decode(
    const Json& v) {
  if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
  std::vector<history::RestoreTarget> out;
  for (const auto& item : v) {
    if (!item.is_object()) return std::unexpected(detail::invalid_type(item, "struct RestoreTarget"));
    auto page = item.find("page_id");
    auto path = item.find("rel_path");
    if (page == item.end()) return std::unexpected(std::string("missing field `page_id`"));
    if (path == item.end()) return std::unexpected(std::string("missing field `rel_path`"));
    if (!page->is_string()) return std::unexpected(detail::invalid_type(*page, "a string"));
    if (!path->is_string()) return std::unexpected(detail::invalid_type(*path, "a string"));
    out.push_back({page->get<std::string>(), path->get<std::string>()});
  }
  return out;
}

}  // namespace tovel

namespace tovel::history {
namespace {

template <class T>
Result<T> fail(AppError e) {
  return std::unexpected(std::move(e));
}

ContentHash sha256_bytes(std::string_view bytes) {
  const auto hash = sync_protocol::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ContentHash out{};
  std::copy(hash.begin(), hash.end(), out.begin());
  return out;
}

// Names the record the bytes came from by page, actor and seq, so the new revision can point back
// to it. The seq is converted to its stored form here.
files::RevisionSource source_of(const HistoryRecord& record) {
  return files::RevisionSource{files::RevisionSource::Kind::Restore, record.page, record.actor,
                               sqlite::to_stored(record.seq)};
}

}  // namespace

// The order by shown time, then actor, then seq settles ties: of two revisions shown at the same
// millisecond, the one with the higher actor wins. Callers dereference revision() without a null
// check and rely on the kind filter in this query. The reader is held until the function returns.
Result<std::optional<HistoryRecord>> latest_page_revision(HistoryDb& db, std::string_view vault_id,
                                                          const HistoryPageId& page) {
  using Out = std::optional<HistoryRecord>;
  auto hold = hold_history_reader(db, vault_id);
  if (!hold) return fail<Out>(std::move(hold.error()));
  if (!hold->conn()) return Out();
  static const std::string sql = std::string("SELECT ") + std::string(kHistoryRecordColumns) +
                                 std::string(kHistoryRecordFrom) + "WHERE r.page IN " + std::string(kAliasClassOf1) +
                                 " AND r.kind = 'revision' ORDER BY r.shown_at_ms DESC, r.actor DESC, r.seq DESC LIMIT 1";
  auto stmt = hold->conn()->prepare_cached(sql);
  if (!stmt) return fail<Out>(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, bytes_of(page)); !r) return fail<Out>(std::move(r.error()));
  auto step = stmt->step();
  if (!step) return fail<Out>(std::move(step.error()));
  if (!*step) return Out();
  auto row = read_history_record_row(*stmt);
  if (!row) return fail<Out>(std::move(row.error()));
  return decode_revision_record(*row);
}

// "a/b.c.md" gives "a/" and "b.c"; "X.MD" has no slash and no lower-case ending, so it gives ""
// and "X.MD". Prefix plus stem plus ".md" therefore rebuilds the path only when it ended in ".md".
std::pair<std::string, std::string> split_copy_base(std::string_view rel_path) {
  const auto slash = rel_path.rfind('/');
  const std::string prefix(slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash + 1));
  std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  if (name.size() >= 3 && name.substr(name.size() - 3) == ".md") name.remove_suffix(3);
  return {prefix, std::string(name)};
}

Result<Json> history_restore(std::string vault_id, std::string rel_path, std::string revision_id, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  // Parsed only to refuse a malformed id before the store is read; read_revision gets the text
  // itself.
  if (auto id = parse_revision_id(revision_id); !id) return fail<Json>(std::move(id.error()));
  auto db = app.states().get<HistoryDb>();
  auto read = read_revision(*db, vault_id, rel_path, revision_id);
  if (!read) return fail<Json>(std::move(read.error()));
  // Both names refer into `read`, which must stay alive and unmoved until the reply is built.
  const HistoryRecord& source = read->first;
  const std::string& bytes = read->second;
  auto ctx = files::files_context(app);
  if (!ctx) return fail<Json>(std::move(ctx.error()));
  auto root = files::resolve_writable_vault_root(*ctx, vault_id);
  if (!root) return fail<Json>(std::move(root.error()));
  auto path = files::resolve_note_path(*root, rel_path);
  if (!path) return fail<Json>(std::move(path.error()));

  std::uint64_t new_hash = 0;
  {
    // The lock covers reading the note, comparing it with history and writing it. If it were taken
    // later, another save through the same lock could land between the comparison and the write,
    // and its text would be overwritten.
    auto guard = ctx->write_lock->lock();
    if (!guard) return fail<Json>(std::move(guard.error()));
    auto current = files::read_bytes_if_present(*path);
    if (!current) return fail<Json>(std::move(current.error()));
    auto latest = latest_page_revision(*db, vault_id, source.page);
    if (!latest) return fail<Json>(std::move(latest.error()));
    // Without a newest revision whose content is present there is no proof that history holds what
    // is on disk, so the note is left alone.
    if (!*latest || (*latest)->revision()->content.kind != ContentState::Kind::Present) {
      return fail<Json>(AppError::restore_unrecorded(rel_path));
    }
    if (sha256_bytes(*current) != (*latest)->revision()->content.digest) {
      // Within the capture ceiling a difference is an outside edit. Above it
      // history can never hold the note as it is, so writing over it would
      // destroy the only copy: refused as unrecorded.
      if (current->size() <= kCaptureCeiling) return fail<Json>(AppError::stale_write(rel_path));
      return fail<Json>(AppError::restore_unrecorded(rel_path));
    }
    // Two hashes serve two checks: SHA-256 compares the note with history's digest, while this
    // FNV-1a value tells the write path which content it is expected to replace. A refusal there
    // is reported as a stale write, like an outside edit found above.
    const files::SaveTarget target{*root, *path, fnv1a64(*current)};
    auto written = files::write_and_capture(*ctx, vault_id, rel_path, target, bytes, "restore", source_of(source),
                                            files::WriteMode::MustExist);
    if (!written) return fail<Json>(std::move(written.error()));
    if (std::holds_alternative<files::SaveRefusal>(*written)) return fail<Json>(AppError::stale_write(rel_path));
    new_hash = std::get<std::uint64_t>(*written);
  }
  files::finish_save(*ctx, vault_id, *root, rel_path, bytes);
  Json reply = Json::object();
  // Bytes that are not UTF-8 are still restored exactly, but the reply carries null for the text
  // instead of an altered version.
  reply["content"] = is_valid_utf8(bytes) ? Json(bytes) : Json(nullptr);
  reply["content_hash"] = files::hash_hex(new_hash);
  return reply;
}

// Callers must have run history_db_for_vault first, since the store is used here unchecked. The
// page's newest revision is the one written back; records of other kinds are passed over by
// latest_page_revision. Success answers with the hash from the save.
Result<std::string> restore_retired_page(AppHandle& app, std::string_view vault_id, std::string_view page_id,
                                         std::string_view rel_path) {
  auto page = parse_page_id(page_id);
  if (!page) return fail<std::string>(no_such_revision(page_id));
  auto db = app.states().get<HistoryDb>();
  auto latest = latest_page_revision(*db, vault_id, *page);
  if (!latest) return fail<std::string>(std::move(latest.error()));
  if (!*latest || (*latest)->revision()->content.kind != ContentState::Kind::Present) {
    return fail<std::string>(no_such_revision(page_id));
  }
  auto bytes = load_revision_content(*db, vault_id, (*latest)->revision()->content.digest, page_id);
  if (!bytes) return fail<std::string>(std::move(bytes.error()));
  auto ctx = files::files_context(app);
  if (!ctx) return fail<std::string>(std::move(ctx.error()));
  // MustBeNew together with the hash of empty content states that nothing is expected at the path,
  // so a note that has since taken the name is not replaced.
  return files::save_document_locked(*ctx, vault_id, rel_path, *bytes, files::hash_hex(files::kEmptyContentHash),
                                     "restore", source_of(**latest), files::WriteMode::MustBeNew);
}

Result<Json> history_restore_deleted(std::string vault_id, std::string page_id, std::string rel_path, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto hash = restore_retired_page(app, vault_id, page_id, rel_path);
  if (!hash) return fail<Json>(std::move(hash.error()));
  return Json(std::move(*hash));
}

// Targets are handled one after another, and a failure neither stops the rest nor undoes earlier
// ones. Each ends in exactly one place: with three targets where one is written, one finds its
// name taken and one has no revision, the reply has restored 1, one path in occupied and one entry
// in failed. Only the vault check fails the call as a whole.
Result<Json> history_restore_all(std::string vault_id, std::vector<RestoreTarget> pages, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  std::uint64_t restored = 0;
  Json occupied = Json::array();
  Json failed = Json::array();
  for (const auto& target : pages) {
    auto hash = restore_retired_page(app, vault_id, target.page_id, target.rel_path);
    if (hash) {
      ++restored;
    } else if (hash.error().kind_name() == "NoteNameTaken") {
      occupied.push_back(target.rel_path);
    } else {
      Json failure = Json::object();
      failure["rel_path"] = target.rel_path;
      failure["reason_spec"] = command_error_to_json(hash.error())["spec"];
      failed.push_back(std::move(failure));
    }
  }
  Json reply = Json::object();
  reply["restored"] = restored;
  reply["occupied"] = std::move(occupied);
  reply["failed"] = std::move(failed);
  return reply;
}

Result<Json> history_copy_to_note(std::string vault_id, std::string rel_path, std::string revision_id, AppHandle& app) {
  if (auto known = history_db_for_vault(app, vault_id); !known) return fail<Json>(std::move(known.error()));
  auto db = app.states().get<HistoryDb>();
  auto bytes = read_revision_bytes(*db, vault_id, rel_path, revision_id);
  if (!bytes) return fail<Json>(std::move(bytes.error()));
  // Converted before any file is created, so a revision that is not text leaves no empty copy
  // behind.
  auto text = revision_bytes_to_text(std::move(*bytes));
  if (!text) return fail<Json>(std::move(text.error()));
  auto ctx = files::files_context(app);
  if (!ctx) return fail<Json>(std::move(ctx.error()));
  auto root = files::resolve_writable_vault_root(*ctx, vault_id);
  if (!root) return fail<Json>(std::move(root.error()));
  const auto [prefix, stem] = split_copy_base(rel_path);
  // For "a/b.md" the names tried are "a/b copy.md", "a/b copy-1.md", "a/b copy-2.md" and so on up
  // to "copy-9999". Creating the file is itself the test for a free name, which leaves no gap
  // between a check and the write.
  for (int n = 0; n < 10'000; ++n) {
    const std::string name = n == 0 ? stem + " copy" : stem + " copy-" + std::to_string(n);
    const std::string candidate = prefix + name + ".md";
    auto created = files::create_note_file(*ctx, vault_id, *root, candidate, *text);
    if (created) {
      Json reply = Json::object();
      reply["rel_path"] = candidate;
      reply["name"] = name;
      return reply;
    }
    // Only a taken name moves on to the next number; any other error would probably repeat for
    // every candidate, so it ends the loop at once.
    const IoError* io = created.error().find_io_error();
    if (io && io->kind == IoErrorKind::AlreadyExists) continue;
    return fail<Json>(std::move(created.error()));
  }
  return fail<Json>(AppError::invalid_path("too many copies of this note"));
}

}  // namespace tovel::history
