// Page ingest: the current file of one registered page brought into the sync model. A saved edit
// becomes this device's sealed frames with a new baseline; a page this device never synced is
// seeded first, from its birth bytes or from the relay's snapshot. Also the round's local ingest
// step, which walks every registered path before the incoming leg.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/run/round/round.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// Vault-relative path -> FNV-1a 64 content hash of the file as this round read it.
using PageMap = std::map<std::string, std::uint64_t, std::less<>>;

// The pass's page map, shared by local ingest, incoming and drain-and-push; made on first use.
PageMap& pass_page_map(PassData& pass);

// What one page's ingest found.
struct IngestOutcome {
  enum class Kind : std::uint8_t { Normal, Deleted, NotSynced };
  Kind kind = Kind::Normal;
  PageId page{};
  std::uint64_t content_hash = 0;
  bool needs_repair = false;  // the page now rests on the relay's state; the rest is pulled
  bool seeded = false;        // seeded from its birth bytes in this call
};

// One page. Success also covers a page whose failure only skips it (its path held back, a
// `PageFailure` recorded); an error is round-scoped and ends the round. `fetch_blob` downloads the
// relay's snapshot of a page this device never synced.
Result<void> ingest_pages(const RoundContext& context, RoundState& state, std::string_view path, PageMap& page_map,
                          const PageBlobFetch& fetch_blob);

// `paths` in order, skipping those held back, each handled as `ingest_pages` does; pages share
// store transactions in small groups, with the leg boundary (its hook, the eviction) after each
// group and only its time and vault checks between the pages of a group, which the open
// transaction and the held resident pages allow no more. `extra_bytes` counts toward the
// residency budget.
Result<LegFlow> ingest_paths(const RoundContext& context, RoundState& state, std::span<const std::string> paths,
                             PageMap& page_map, const PageBlobFetch& fetch_blob, std::uint64_t extra_bytes);

// The local ingest leg: every registered path not held back.
Result<LegFlow> ingest_registered_pages(const RoundContext& context, RoundState& state, PassData& pass,
                                        const PageBlobFetch& fetch_blob);

}  // namespace tovel::sync
