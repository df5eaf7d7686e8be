#include "features/derived/capture.hpp"

#include <sys/stat.h>

#include "features/files/context.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/store/derived_index.hpp"

namespace tovel::derived {
namespace {

constexpr std::string_view kTarget = "tovel::features::derived";

void capture_reconciled_page(const files::NoteServices& services, std::string_view vault_id,
                             std::string_view rel_path, std::uint64_t observed_hash, std::string_view kind,
                             const std::filesystem::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) {
    const std::string text = bytes.error().message();
    log::warn(kTarget, "reconcile capture could not read a changed page", {{"error", text}});
    return;
  }
  if (!*bytes) return;
  if (fnv1a64(**bytes) != observed_hash) {
    log::debug(kTarget, "the page changed again after the reconcile observed it; its own writer's capture owns the head",
               {{"vault_id", vault_id}, {"rel_path", rel_path}});
    return;
  }
  if (!services.capture_history_after_write) return;
  services.capture_history_after_write(files::HistoryCapture{vault_id, rel_path, **bytes, kind, std::nullopt});
}

void retire_reconciled_removal(const files::NoteServices* services, std::string_view vault_id,
                               std::string_view rel_path, const std::filesystem::path& path) {
  struct stat st {};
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
  ctx.write_lock = app.states().get<FileWriteLock>().get();
  ctx.services = app.states().get<files::NoteServices>().get();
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
  step(*path);
}

void capture_reconciled_pages(const CaptureContext& ctx, std::string_view vault_id, const std::filesystem::path& root,
                              const ReconcileOutcome& summary) {
  if (ctx.write_lock == nullptr) return;
  for (const auto& rel : summary.removed) {
    with_page_write_lock(root, *ctx.write_lock, rel, [&](const std::filesystem::path& path) {
      retire_reconciled_removal(ctx.services, vault_id, rel, path);
    });
  }
  // Without a history store no revision is captured and no retention runs.
  if (ctx.services == nullptr || !ctx.services->history_page_by_path) return;
  const files::NoteServices& services = *ctx.services;
  auto capture = [&](const std::pair<std::string, std::uint64_t>& page) {
    const auto& [rel, hash] = page;
    auto known = services.history_page_by_path(vault_id, rel);
    if (!known) {
      const std::string text = known.error().message();
      log::warn(kTarget, "reconcile capture could not read the page's timeline", {{"error", text}});
      return;
    }
    const std::string_view kind = known->has_value() ? "external" : "adopted";
    with_page_write_lock(root, *ctx.write_lock, rel, [&](const std::filesystem::path& path) {
      capture_reconciled_page(services, vault_id, rel, hash, kind, path);
    });
  };
  for (const auto& page : summary.reindexed) capture(page);
  for (const auto& page : summary.skipped_non_utf8) capture(page);
  if (services.schedule_history_retention) services.schedule_history_retention(vault_id);
}

}  // namespace tovel::derived
