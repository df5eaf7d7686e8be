/*
 * Compares a vault's sync.db with the note files and with itself, and returns problem lines for
 * the doctor to print. Trouble with a single page usually becomes a line, through coherence_line
 * or checkpoint_line, so the loop goes on to the next path; a failed listing query ends the whole
 * check with an error. The coherence check rebuilds a page's text from its stored state through
 * project_registered_page and compares it with the disk, while the checkpoint check replays frames
 * in memory. Results of the replay are thrown away.
 */
#include "features/sync/doctor/sync_checks.hpp"

#include <sys/stat.h>

#include <limits>

#include <fmt/core.h>

#include "components/sync_mappings/project.hpp"
#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/op_payload.hpp"
#include "kernel/fs/note_paths.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/gc.hpp"
#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/page_state.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/status_queries.hpp"
#include "features/sync/drive/registry/frames.hpp"
#include "components/sync_mappings/mapping.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::doctor {

namespace fs = std::filesystem;

namespace {

// Puts the path in front of the error, so a failure on one page can stand as an ordinary problem
// line.
std::string path_line(std::string_view path, const AppError& error) { return fmt::format("{}: {}", path, error.message()); }

// stat follows links, so a link to a regular file counts. A folder at the path, or a path that
// cannot be examined, reads as no file.
bool is_regular_note_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Pads to 16 hex digits, so 0x2a prints as 000000000000002a. Used for display only; coherence_line
// compares the full bytes.
std::string hash_hex(std::string_view bytes) { return fmt::format("{:016x}", sync::content_hash(bytes)); }

// One registered note against its file; nothing when they agree.
std::optional<std::string> coherence_line(const SyncedVault& v, std::string_view path, std::uint64_t actor,
                                          sync_protocol::KeyView key) {
  // The steps depend on each other: path to page id, id to restored engine state, state to
  // projected text, and only then the file. The first one that fails decides the line, so a path
  // yields at most one.
  auto page = sync::page_id_for_path(v.db, v.vault, path);
  if (!page) return path_line(path, page.error());
  if (!*page) return path_line(path, AppError::sync(std::string(path) + " is not in the page registry"));
  auto state = sync::restore_page_state(v.db, v.vault, v.vault_id, **page, actor, key);
  if (!state) return path_line(path, state.error());
  auto projected = project_registered_page(v.db, v.vault, **page, state->engine);
  if (!projected) return path_line(path, projected.error());
  // No stored mapping means there is no text to compare with, so this gets its own line and the
  // file is not read.
  if (!*projected) {
    return fmt::format("{} is listed as page {} but has no starting point, so it syncs but isn't written to disk", path,
                       sync_protocol::encode_hex16(**page));
  }
  auto bytes = read_file_if_present(v.folder / path);
  // A failed read, a missing file and bytes that are not UTF-8 all end in the same line. The order
  // matters, because the text can be dereferenced only after the first two tests pass.
  if (!bytes || !*bytes || !is_valid_utf8(**bytes)) {
    return path_line(path, AppError::sync("a baseline is stored but the file " + std::string(path) +
                                          " is absent or unreadable"));
  }
  // The comparison is byte for byte, so a single differing newline is enough to report the note.
  if (**projected == **bytes) return std::nullopt;
  return fmt::format("sync.db baseline does not describe the on-disk bytes for {} (projected #{}, disk #{})", path,
                     hash_hex(**projected), hash_hex(**bytes));
}

// Replays one page's retained frames over its checkpoint; nothing when every frame opens.
std::optional<std::string> checkpoint_line(const SyncedVault& v, std::string_view path, const sync::PageId& page,
                                           sync_protocol::KeyView key) {
  auto gc = v.db.gc_state(v.vault, page);
  if (!gc) return path_line(path, gc.error());
  // A page without a checkpoint has nothing to replay over and counts as no problem.
  if (!*gc) return std::nullopt;
  const sync::GcState& checkpoint = **gc;
  // The floor, the snapshot encoding and the engine load are checked before any frame is read,
  // since the replay needs a working engine built from the checkpoint.
  if (auto aligned = sync::check_gc_floor_aligned(checkpoint.floor); !aligned) return path_line(path, aligned.error());
  auto snapshot = sync::decode_gc_checkpoint(checkpoint.state);
  if (!snapshot) return path_line(path, snapshot.error());
  auto engine = sync_engine::Engine::load_snapshot(*snapshot);
  if (!engine) return path_line(path, sync::engine_fault(engine.error()));
  auto frames = v.db.page_frames(v.vault, page);
  if (!frames) return path_line(path, frames.error());
  std::uint64_t tick = 1;
  for (const sync::StoredFrame& frame : *frames) {
    // Frames up to the cut are already part of the checkpoint. With a cut of 7 for an actor, its
    // frame 7 is skipped and frame 8 is opened; an actor missing from the cut counts as 0, so its
    // frames from 1 on are replayed.
    if (frame.seq <= checkpoint.cut.get(frame.actor).value_or(0)) continue;
    auto envelope = sync_protocol::Envelope::decode(frame.frame);
    // Decoding the envelope and opening the op are separate steps with separate wording, so the
    // line tells a frame that does not parse from one that does not open with this key, vault and
    // page. Either one stops the replay of this page.
    if (!envelope) {
      return path_line(path, AppError::sync(fmt::format("retained frame ({},{}) corrupt: {}", frame.actor, frame.seq,
                                                        envelope.error().message())));
    }
    auto op = sync::open_op_frame(key, v.vault_id, page, *envelope);
    if (!op) {
      return path_line(path, AppError::sync(fmt::format("retained frame ({},{}) unreadable on checkpoint replay: {}",
                                                        frame.actor, frame.seq, op.error())));
    }
    // Only whether every frame opens is checked; what applying it does is the round's business.
    (void)sync_protocol::apply_op(*engine, *op, ++tick);
  }
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> project_registered_page(sync::SyncDb& db, std::string_view vault,
                                                           const sync::PageId& page,
                                                           const sync_engine::Engine& engine) {
  // The stored mapping supplies the heritage that the projection needs next to the engine state. A
  // missing mapping is a successful empty answer, which callers must keep apart from an error.
  auto mapping = db.load_page_mapping(vault, page);
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  if (!*mapping) return std::optional<std::string>();
  auto projected = sync_mappings::project_page(engine, (*mapping)->heritage);
  if (!projected) return std::unexpected(sync::engine_fault(projected.error()));
  return std::optional<std::string>(std::move(projected->text));
}

CheckLinesResult check_files_coherence(const SyncedVault& v, std::uint64_t actor, sync_protocol::KeyView key) {
  auto registry = sync::registry_with_registers(v.db, v.vault);
  if (!registry) return std::unexpected(std::move(registry.error()));
  std::vector<std::string> lines;
  for (const auto& entry : *registry) {
    // A deleted note whose file is gone is the expected state. If a regular file still sits at the
    // path, the entry is compared like a live one.
    if (entry.deleted && !is_regular_note_file(v.folder / entry.path)) continue;
    if (auto line = coherence_line(v, entry.path, actor, key)) lines.push_back(std::move(*line));
  }
  auto orphans = sync::orphan_baseline_pages(v.db, v.vault);
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  // The registry frames are restored only when there are orphans to explain, so an ordinary vault
  // skips that work.
  if (orphans->empty()) return lines;
  auto restored = sync::restore_registry_frames(v.db, v.vault, v.vault_id, v.folder, actor, key);
  if (!restored) return std::unexpected(std::move(restored.error()));
  for (const auto& page : *orphans) {
    const auto* reg = restored->registers.find(page);
    // An orphan whose register says deleted needs no path. One with no register at all is still
    // reported.
    if (reg != nullptr && reg->deleted) continue;
    lines.push_back(fmt::format("page {} has a starting point but no path, so it is neither written to disk nor "
                                "synced (the next sync should have resolved it)",
                                sync_protocol::encode_hex16(page)));
  }
  return lines;
}

CheckLinesResult check_gc_checkpoints(const SyncedVault& v, sync_protocol::KeyView key) {
  auto paths = sync::registered_paths(v.db, v.vault);
  if (!paths) return std::unexpected(std::move(paths.error()));
  std::vector<std::string> lines;
  for (const auto& path : *paths) {
    auto page = sync::page_id_for_path(v.db, v.vault, path);
    // A failed lookup ends this check, whereas coherence_line turns the same failure into a line.
    // A path without a page is skipped here because it has no checkpoint to look up.
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page) continue;
    if (auto line = checkpoint_line(v, path, **page, key)) lines.push_back(std::move(*line));
  }
  return lines;
}

CheckLinesResult check_registry_agreement(const SyncedVault& v) {
  auto registry = sync::registry_with_registers(v.db, v.vault);
  if (!registry) return std::unexpected(std::move(registry.error()));
  std::vector<std::string> lines;
  for (const auto& entry : *registry) {
    // Looks only for live entries that lack a file; differences in content belong to
    // check_files_coherence.
    if (entry.deleted || is_regular_note_file(v.folder / entry.path)) continue;
    lines.push_back(fmt::format("registered page {} has no file on disk (deleted or moved outside Tovel)",
                                detail::debug_quote(entry.path)));
  }
  // The bound is the signed 64-bit maximum because SQLite integers are signed; the unsigned
  // maximum would not fit.
  auto purges = sync::pending_purges(v.db, v.vault, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!purges) return std::unexpected(std::move(purges.error()));
  for (const auto& page : *purges) {
    lines.push_back(fmt::format("page {} has a standing relay-purge obligation (an interrupted supersede being retried "
                                "by ordinary sync rounds)",
                                sync::page_id_debug(page)));
  }
  return lines;
}

CheckLinesResult check_advisory_frontier(const SyncedVault& v, std::uint64_t now_ms) {
  auto watch = sync::advisory_watch(v.db, v.vault);
  if (!watch) return std::unexpected(std::move(watch.error()));
  std::vector<std::string> lines;
  if (!*watch) return lines;
  // A clock set back must not wrap the unsigned subtraction: with since_ms 1000 and now_ms 400 the
  // elapsed time is 0, not a huge number that would pass the limit.
  const std::uint64_t elapsed = now_ms >= (*watch)->since_ms ? now_ms - (*watch)->since_ms : 0;
  // Both conditions are needed. A quiet vault with no new frames is not reported however long it
  // waits, and exactly 30 days already counts as stalled.
  if ((*watch)->frames_now > (*watch)->frames_since && elapsed >= kAdvisoryStallMs) {
    lines.push_back("sync history is accruing: the relay's advisory frontier has not advanced in 30 days while this "
                    "device kept adding frames, so the retained log cannot be reclaimed. Some device on this account "
                    "hasn't synced in that time. Nothing is lost, and syncing every device clears it.");
  }
  return lines;
}

CheckLinesResult waiting_decision_lines(const SyncedVault& v) {
  auto questions = sync::unruled_identity_questions(v.db, v.vault);
  if (!questions) return std::unexpected(std::move(questions.error()));
  std::vector<std::string> lines;
  // Gives one line per open question and shows just the path, leaving the page id out.
  for (const auto& [path, page] : *questions) lines.push_back(path + " is waiting for a decision");
  return lines;
}

}  // namespace tovel::doctor
