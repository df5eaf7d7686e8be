// Internal to the prep leg: what its steps share while the leg runs, and the identity check of
// one registered page.
#pragma once

#include <set>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "features/sync/db/registers.hpp"
#include "features/sync/drive/run/prep/prep_hooks.hpp"
#include "features/sync/drive/run/round/round.hpp"
#include "kernel/fs/fs.hpp"

namespace tovel::sync::prep {

struct PrepRun {
  const RoundContext& context;
  RoundState& state;
  const PrepHooks& hooks;
  // Paths the identity rulings hold back; they join `held_back_paths` when the leg closes.
  std::set<std::string> held_back;

  SyncDb& db() const { return context.sync_db(); }
  std::string_view local() const { return context.local_id(); }
  std::uint64_t now_ms() const { return unix_now_ms(*context.inputs.clock); }
  Result<FileWriteLock::Guard> lock_files() const;
  void retire_history(std::string_view path, bool in_app) const;
  Result<void> record_written_and_removed(std::string_view path) const;
};

// The page's register decoded, or "corrupt local register for <path>: <decode error>".
Result<PageRegister> decode_local_register(std::string_view path, std::span<const std::uint8_t> bytes);

// The registered-page check of one path: a missing register restored, a tombstone at a path where
// a file stands again ruled. A failure is the page's.
Result<void> check_registered_page(PrepRun& run, const std::string& path);

// Which of `paths` the check may change or fail, read under one store transaction: a page whose
// path resolves and whose live register decodes (or a path with no page) needs nothing of it.
// Every path counts as needing the check when the reads cannot be made.
std::vector<bool> pages_needing_check(PrepRun& run, std::span<const std::string> paths);

}  // namespace tovel::sync::prep
