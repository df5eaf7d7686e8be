/*
 * Carries what a reconcile found into page history. Removed paths are retired first; then each
 * reindexed or non-UTF-8 page is read again under the file write lock and recorded only if its
 * hash is still the one the reconcile saw. Before the first capture the whole list, joined with
 * what an earlier run left, is saved in an owed file, which is deleted only when the capture loop
 * reports that it reached its end. Problems are logged or passed over and do not reach the caller.
 */
#include "features/derived/capture.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "features/files/context.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/derived_index.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTarget = "tovel::features::derived";

// The page's bytes when they still hash as the reconcile saw them; logged when not.
std::optional<std::string> read_observed_page(std::string_view vault_id, std::string_view rel_path,
                                              std::uint64_t observed_hash, const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) {
    const std::string text = bytes.error().message();
    log::warn(kTarget, "reconcile capture could not read a changed page", {{"error", text}});
    return std::nullopt;
  }
  // A page that is gone by now is no failure and is left without a log line.
  if (!*bytes) return std::nullopt;
  // Between the reconcile and this read a save may have replaced the page. Recording the new bytes
  // here would file that save as an outside change.
  if (fnv1a64(**bytes) != observed_hash) {
    log::debug(kTarget, "the page changed again after the reconcile observed it; its own writer's capture owns the head",
               {{"vault_id", vault_id}, {"rel_path", rel_path}});
    return std::nullopt;
  }
  return std::move(**bytes);
}

void capture_reconciled_page(const files::NoteServices& services, std::string_view vault_id,
                             std::string_view rel_path, std::uint64_t observed_hash, std::string_view kind,
                             const std::filesystem::path& path) {
  auto bytes = read_observed_page(vault_id, rel_path, observed_hash, path);
  // The history slots are optional callbacks, so each is tested before it is called.
  if (!bytes || !services.capture_history_after_write) return;
  services.capture_history_after_write(files::HistoryCapture{vault_id, rel_path, *bytes, kind, std::nullopt});
}

void retire_reconciled_removal(const files::NoteServices* services, std::string_view vault_id,
                               std::string_view rel_path, const std::filesystem::path& path) {
  struct stat st {};
  // Looks again now that the lock is held, since a note may have been created at this path after
  // the reconcile. Retiring it then would cut a living note from its history.
  if (::stat(path.c_str(), &st) == 0) {
    log::debug(kTarget, "reconcile saw this path removed and it holds a document again; leaving its binding alone",
               {{"vault_id", vault_id}, {"rel_path", rel_path}});
    return;
  }
  if (services != nullptr && services->history_retire_observed_removal) {
    services->history_retire_observed_removal(vault_id, rel_path);
  }
}

}  // namespace

CaptureContext capture_context(AppHandle& app) {
  CaptureContext ctx;
  // The context only borrows the lock and the services from the program's states, so it must not
  // outlive them. Without a cache the data root stays empty, which turns off the owed note but not
  // the captures.
  ctx.write_lock = app.states().get<FileWriteLock>().get();
  ctx.services = app.states().get<files::NoteServices>().get();
  if (auto cache = app.states().get<CacheDb>()) ctx.data_root = cache->data_root();
  return ctx;
}

void with_page_write_lock(const std::filesystem::path& root, FileWriteLock& lock, std::string_view rel_path,
                          const std::function<void(const std::filesystem::path&)>& step) {
  auto path = resolve_vault_path(root, rel_path);
  if (!path) return;
  auto guard = lock.lock();
  if (!guard) {
    const std::string text = guard.error().message();
    log::warn(kTarget, "reconcile capture could not take the file write lock", {{"error", text}});
    return;
  }
  // The guard lives until this function returns, so whatever the step reads and records happens
  // without a save by a lock holder in between.
  step(*path);
}

namespace {

using Observed = std::pair<std::string, std::uint64_t>;

// A batch holds the file write lock while its notes are read and recorded: small enough
// that a save waits briefly, large enough that one sync serves many notes.
constexpr std::size_t kBatchNotes = 512;
// 16u << 20 is 16,777,216 bytes.
constexpr std::size_t kBatchBytes = 16u << 20;

// The owed note: a JSON array of [path, hash] pairs, hashes as 16 hexadecimal digits.
std::vector<Observed> read_owed(const std::filesystem::path& path) {
  std::vector<Observed> owed;
  auto bytes = read_file_if_present(path);
  if (!bytes || !*bytes) return owed;
  // Parsing with exceptions off gives a discarded value for broken JSON. That is not an array
  // either, so the next test catches both broken text and a wrong top-level type.
  const auto doc = nlohmann::json::parse(**bytes, nullptr, false);
  if (!doc.is_array()) {
    log::warn(kTarget, "the note of owed history captures is unreadable; dropping it", {});
    return owed;
  }
  for (const auto& item : doc) {
    // A malformed item is dropped by itself; the good items around it are still owed.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) continue;
    const std::string hex = item[1].get<std::string>();
    std::uint64_t hash = 0;
    const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), hash, 16);
    // The whole string has to be a number: "12g" parses as far as the "g" and is dropped, as are
    // an empty string and a value too large for 64 bits.
    if (ec != std::errc() || end != hex.data() + hex.size()) continue;
    owed.emplace_back(item[0].get<std::string>(), hash);
  }
  return owed;
}

Result<void> write_owed(const std::filesystem::path& path, const std::vector<Observed>& owed) {
  // Starts as an array so that an empty list is written as "[]" and not as "null", which the
  // reader would reject.
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& [rel, hash] : owed) {
    // Sixteen digits and the closing zero byte; 255 is written as "00000000000000ff".
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    doc.push_back({rel, std::string(hex)});
  }
  return write_file_atomically(path, doc.dump(), false);
}

// This run's observations first, then what an earlier run left owed at other paths.
std::vector<Observed> owed_now(const ReconcileOutcome& summary, std::vector<Observed> earlier) {
  std::vector<Observed> all;
  all.reserve(summary.reindexed.size() + summary.skipped_non_utf8.size() + earlier.size());
  std::set<std::string> seen;
  for (const auto* list : {&summary.reindexed, &summary.skipped_non_utf8}) {
    for (const auto& page : *list) all.push_back(page);
  }
  for (const auto& page : all) seen.insert(page.first);
  for (auto& page : earlier) {
    // For a path in both lists the new hash wins, because the older one describes content the
    // reconcile has since seen replaced. With a.md at hash 5 now, and a.md at 3 and b.md at 7 left
    // over, the result is a.md at 5 and b.md at 7.
    if (!seen.contains(page.first)) all.push_back(std::move(page));
  }
  return all;
}

// Both capture loops answer false when they had to stop before the end.
bool capture_one_by_one(const CaptureContext& ctx, std::string_view vault_id, const std::filesystem::path& root,
                        const std::vector<Observed>& pages) {
  // The caller has already checked that the services and `history_page_by_path` are there.
  const files::NoteServices& services = *ctx.services;
  for (const auto& [rel, hash] : pages) {
    auto known = services.history_page_by_path(vault_id, rel);
    if (!known) {
      const std::string text = known.error().message();
      log::warn(kTarget, "reconcile capture could not read the page's timeline", {{"error", text}});
      continue;
    }
    // A path that history already knows was changed from outside; one it does not know is taken in
    // for the first time.
    const std::string_view kind = known->has_value() ? "external" : "adopted";
    with_page_write_lock(root, *ctx.write_lock, rel, [&](const std::filesystem::path& path) {
      capture_reconciled_page(services, vault_id, rel, hash, kind, path);
    });
  }
  // A page that fails is skipped and does not stop the loop, so the end is reached whatever
  // happens to single pages.
  return true;
}

// One transaction per batch, under the file write lock for the batch's reads and its capture.
bool capture_in_batches(const CaptureContext& ctx, std::string_view vault_id, const std::filesystem::path& root,
                        const std::vector<Observed>& pages) {
  std::size_t at = 0;
  while (at < pages.size()) {
    // Declared inside the loop body, so the lock is let go after each batch and a waiting save can
    // get in before the next one.
    auto guard = ctx.write_lock->lock();
    if (!guard) {
      const std::string text = guard.error().message();
      log::warn(kTarget, "reconcile capture could not take the file write lock", {{"error", text}});
      // Answering false keeps the owed file, so the next run takes up the pages that were not
      // reached.
      return false;
    }
    std::vector<std::string> bytes;
    // Runs parallel to `bytes`: `which[i]` is the index in `pages` of the note whose content is
    // `bytes[i]`. Skipped pages appear in neither.
    std::vector<std::size_t> which;
    std::size_t size = 0;
    // The size is tested before a note is added, so a batch can pass the byte limit by its last
    // note, and a note larger than the limit still gets through. Skipped pages advance `at` too,
    // so each batch moves forward by at least one page.
    for (; at < pages.size() && which.size() < kBatchNotes && size < kBatchBytes; ++at) {
      const auto& [rel, hash] = pages[at];
      auto path = resolve_vault_path(root, rel);
      if (!path) continue;
      auto read = read_observed_page(vault_id, rel, hash, *path);
      if (!read) continue;
      size += read->size();
      bytes.push_back(std::move(*read));
      which.push_back(at);
    }
    std::vector<files::ObservedNote> notes;
    notes.reserve(which.size());
    // Filled only when `bytes` has stopped growing: a reallocation would move the strings and
    // break any view into them.
    for (std::size_t i = 0; i < which.size(); ++i) notes.push_back({pages[which[i]].first, bytes[i]});
    if (!notes.empty()) ctx.services->capture_observed_notes(vault_id, notes);
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> owed_captures_path(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto dir = vault_state_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "history-captures-owed.json";
}

void capture_reconciled_pages(const CaptureContext& ctx, std::string_view vault_id, const std::filesystem::path& root,
                              const ReconcileOutcome& summary) {
  if (ctx.write_lock == nullptr) return;
  // Removals come before the test for a history store; the retiring step checks its own slot.
  for (const auto& rel : summary.removed) {
    with_page_write_lock(root, *ctx.write_lock, rel, [&](const std::filesystem::path& path) {
      retire_reconciled_removal(ctx.services, vault_id, rel, path);
    });
  }
  // Without a history store no revision is captured and no retention runs.
  if (ctx.services == nullptr || !ctx.services->history_page_by_path) return;
  const files::NoteServices& services = *ctx.services;

  std::optional<std::filesystem::path> owed_file;
  if (!ctx.data_root.empty()) {
    // If the path cannot be worked out the captures still run; they are just not noted.
    if (auto p = owed_captures_path(ctx.data_root, vault_id); p) owed_file = std::move(*p);
  }
  // Leftovers carry the hash of their own run, so one whose file has changed since is passed over
  // by the hash check.
  const std::vector<Observed> pages = owed_now(summary, owed_file ? read_owed(*owed_file) : std::vector<Observed>());
  // Noted before the first capture and dropped after the last: a crash in between leaves the
  // rest owed to the next run, and a capture made twice records nothing the second time.
  if (owed_file && !pages.empty()) {
    if (auto r = write_owed(*owed_file, pages); !r) {
      const std::string text = r.error().message();
      // Failing to write the note costs only the protection against a crash, so the captures go
      // ahead.
      log::warn(kTarget, "could not note the history captures a reconcile owes", {{"error", text}});
    }
  }
  const bool done = services.capture_observed_notes ? capture_in_batches(ctx, vault_id, root, pages)
                                                     : capture_one_by_one(ctx, vault_id, root, pages);
  // After an early stop the file stays, listing all pages of this run, including those already
  // captured.
  if (owed_file && done && !pages.empty()) {
    std::error_code ec;
    // An error here is ignored, because a file left behind only makes the next run look at the
    // same pages again.
    std::filesystem::remove(*owed_file, ec);
  }
  if (services.schedule_history_retention) services.schedule_history_retention(vault_id);
}

}  // namespace tovel::derived
