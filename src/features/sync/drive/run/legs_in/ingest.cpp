#include "features/sync/drive/run/legs_in/ingest.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "features/sync/db/baselines.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/pending.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/projection.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/mapping/conflict_names.hpp"
#include "features/sync/drive/page/birth.hpp"
#include "features/sync/drive/pages/page_workers.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

using detail::fail;

constexpr std::string_view kTarget = "tovel::sync::drive::run::legs_in";

// What a page's own steps found before its commit: its outcome and, when they end in a commit, the
// file's bytes, whether the page is seeded first and the stored baseline read for the commit.
struct Settled {
  IngestOutcome outcome;
  std::optional<std::string> bytes;
  bool seed = false;
  std::optional<Bytes> baseline;
};

// An edit prepared ahead of its page's turn, and the resident state it moved on; none once taken.
struct EditAhead {
  std::shared_ptr<PageState> state;
  std::optional<Result<PreparedEdit>> edit;
};

struct PageIngest {
  const RoundContext& context;
  RoundState& state;
  ResidentPages& pages;
  std::string_view path;
  const PageBlobFetch& fetch_blob;

  SyncDb& db() const { return context.sync_db(); }
  std::string_view local() const { return context.local_id(); }
  PageRestore restore() const { return {context.synced_vault, context.device_actor, context.generation_key}; }

  // The file's edit committed as own frames on the stored mapping; a page without one is seeded
  // first, from its birth bytes when `seed` asks for them, else from the file itself. A page whose
  // stored baseline `read_here` read in this transaction hands it in, which is not read again;
  // `ahead` is the edit prepared on that baseline for the resident state it names, if any.
  Result<IngestOutcome> commit(IngestOutcome outcome, std::string_view bytes, bool seed,
                               const std::optional<Bytes>* stored_baseline = nullptr, EditAhead* ahead = nullptr) {
    auto text = require_utf8_page_text(bytes, path);
    if (!text) return fail<IngestOutcome>(std::move(text.error()));
    std::optional<Result<PreparedEdit>> prepared;
    if (ahead != nullptr && ahead->edit) prepared = std::exchange(ahead->edit, std::nullopt);
    // A preparation that failed is the commit's failure, as it would have been here.
    if (prepared && !*prepared) return fail<IngestOutcome>(std::move(prepared->error()));
    auto page_state = load_resident_page(pages, db(), local(), outcome.page, restore());
    if (!page_state) return fail<IngestOutcome>(std::move(page_state.error()));
    if (prepared && ahead->state != *page_state) {
      // Not the state it moved on: that one is let go, and the edit is made again here.
      ahead->state->stale = true;
      prepared.reset();
    }
    if (seed) {
      if (auto r = seed_page_birth_bytes(context.inputs.history, db(), **page_state, local(), path, *text); !r) {
        return fail<IngestOutcome>(std::move(r.error()));
      }
    }
    auto committed = prepared ? commit_prepared_edit(db(), local(), **page_state, std::move(**prepared))
                     : stored_baseline == nullptr
                         ? commit_local_edit(db(), local(), **page_state, context.generation_key, *text,
                                             sync_protocol::os_random_bytes())
                         : commit_local_edit(db(), local(), **page_state, context.generation_key, *text,
                                             sync_protocol::os_random_bytes(), *stored_baseline);
    if (!committed) return fail<IngestOutcome>(std::move(committed.error()));
    outcome.seeded = seed;
    return outcome;
  }

  // What the relay holds for a page this device never synced, under a meter of its own and the
  // relay-client lock; the write capability lives only as long as the exchange.
  Result<RelayPageLineage> ask_relay(const PageId& page) {
    if (context.inputs.relay == nullptr) return fail<RelayPageLineage>(AppError::sync("this round has no relay client"));
    auto client = lock_relay_client(*context.inputs.relay);
    if (!client) return fail<RelayPageLineage>(std::move(client.error()));
    RoundClock meter(*context.inputs.clock);
    const sync_protocol::Key32 capability = sync_protocol::derive_write_capability(context.generation_key);
    RelayVaultContext relay(**client, meter, capability.view(), context.root_id);
    return fetch_relay_page_lineage(relay, context.synced_vault, page, fetch_blob);
  }

  // Whether the bytes are exactly the last confirmed text of a page this device synced whose
  // register has since gone (another device superseded or retired it), or of the page at this path
  // in the copy a rejoin left behind: such a file holds no edit of this device's, so it takes the
  // relay's page without asking.
  Result<bool> holds_retired_projection(std::string_view bytes) {
    // The copy a rejoin left behind, whose store went with it.
    auto left = context.state().left_copy_confirmed(local(), path, content_hash(bytes));
    if (!left) return fail<bool>(std::move(left.error()));
    if (*left) return true;
    auto orphans = orphan_baseline_pages(db(), local());
    if (!orphans) return fail<bool>(std::move(orphans.error()));
    for (const PageId& retired : *orphans) {
      auto mapping = db().load_page_mapping(local(), retired);
      if (!mapping) return fail<bool>(std::move(mapping.error()));
      if (*mapping && sync_mappings::render_projected_blocks((*mapping)->heritage) == bytes) return true;
    }
    return false;
  }

  // The relay's snapshot as the page's baseline: plain when it says what the file says (or the file
  // is this device's own birth of the page), else adopted over the file, which leaves the user a
  // decision.
  Result<IngestOutcome> seed_from_relay(IngestOutcome outcome, std::string_view bytes, const FetchedPageBlob& snapshot) {
    auto page_state = load_resident_page(pages, db(), local(), outcome.page, restore());
    if (!page_state) return fail<IngestOutcome>(std::move(page_state.error()));
    PageState& page = **page_state;
    auto mapping = seed_page_from_snapshot(page, context.generation_key, snapshot);
    if (!mapping) return fail<IngestOutcome>(std::move(mapping.error()));
    bool same = sync_mappings::render_projected_blocks(mapping->heritage) == bytes ||
                birth_bytes_equal(context.inputs.history, local(), path, bytes);
    // A displaced occupant's text also sits in its conflict copy: kept there, it is no edit to adopt.
    if (!same) {
      auto kept = conflict_copy_holds(db(), local(), context.inputs.vault_folder, path, bytes);
      if (!kept) return fail<IngestOutcome>(std::move(kept.error()));
      same = *kept;
    }
    if (!same) {
      auto unedited = holds_retired_projection(bytes);
      if (!unedited) return fail<IngestOutcome>(std::move(unedited.error()));
      same = *unedited;
    }
    Result<void> stored =
        same ? db().store_baseline(local(), outcome.page, *mapping)
             : store_adopted_baseline(db(), local(), outcome.page, sync_mappings::encode_mapping_baseline(*mapping),
                                      outcome.content_hash);
    if (!stored) {
      page.stale = true;
      return fail<IngestOutcome>(std::move(stored.error()));
    }
    outcome.needs_repair = true;
    return outcome;
  }

  // Set when the page's own steps leave it to the relay: what they found and the file's bytes.
  IngestOutcome asked;
  std::string asked_bytes;

  // The page's steps that need only the store and the file, up to their commit; none when the
  // relay is to be asked.
  Result<std::optional<Settled>> read_here() {
    using Answer = std::optional<Settled>;
    IngestOutcome outcome;
    auto page = page_id_for_path(db(), local(), path);
    if (!page) return fail<Answer>(std::move(page.error()));
    if (!*page) {
      outcome.kind = IngestOutcome::Kind::NotSynced;
      return Settled{outcome};
    }
    outcome.page = **page;
    auto reg = page_register(db(), local(), path);
    if (!reg) return fail<Answer>(std::move(reg.error()));
    if (*reg && (*reg)->deleted) {
      outcome.kind = IngestOutcome::Kind::Deleted;
      return Settled{outcome};
    }
    auto file = resolve_vault_path(context.inputs.vault_folder, path);
    if (!file) return fail<Answer>(std::move(file.error()));
    auto bytes = read_file_if_present(*file);
    if (!bytes) return fail<Answer>(std::move(bytes.error()));
    outcome.content_hash = fnv1a64(bytes->value_or(std::string()));
    if (!*bytes) return Settled{outcome};

    auto adopted = adopted_hash(db(), local(), outcome.page);
    if (!adopted) return fail<Answer>(std::move(adopted.error()));
    if (*adopted) {
      outcome.needs_repair = true;
      return Settled{outcome};
    }
    auto question = pending_identity(db(), local(), path);
    if (!question) return fail<Answer>(std::move(question.error()));
    if (*question) return Settled{outcome};

    auto baseline = db().page_baseline(local(), outcome.page);
    if (!baseline) return fail<Answer>(std::move(baseline.error()));
    if (*baseline) return Settled{outcome, std::move(**bytes), false, std::move(*baseline)};
    // Registered in this round: the relay cannot know it yet.
    if (state.registered_pages.contains(outcome.page)) return Settled{outcome, std::move(**bytes), true, {}};
    asked = outcome;
    asked_bytes = std::move(**bytes);
    return Answer();
  }

  // The page's steps after `read_here`: its outcome, or its commit when they end in one.
  Result<IngestOutcome> finish(Settled settled, EditAhead* ahead) {
    if (!settled.bytes) return std::move(settled.outcome);
    if (settled.seed) return commit(std::move(settled.outcome), *settled.bytes, true);
    return commit(std::move(settled.outcome), *settled.bytes, false, &settled.baseline, ahead);
  }

  // A page this device never synced, after its own steps: what the relay holds decides its seed.
  Result<IngestOutcome> settle_with_relay() {
    IngestOutcome outcome = asked;
    const std::string_view bytes = asked_bytes;
    auto lineage = ask_relay(outcome.page);
    if (!lineage) return fail<IngestOutcome>(std::move(lineage.error()));
    if (!lineage->snapshot) {
      if (lineage->relay_has_changes) {
        return fail<IngestOutcome>(AppError::sync("note " + std::string(path) +
                                                  ": the relay has changes for this note but not its starting point. "
                                                  "Waiting for another device to send it"));
      }
      return commit(outcome, bytes, true);
    }
    return seed_from_relay(outcome, bytes, *lineage->snapshot);
  }
};

// Up to this many pages share one store transaction: every commit waits on the disk (several
// syncs of the journal and the store), and a leg of many small edits otherwise spends much of its
// time there; the time span below is what closes a group in practice. A kill inside the
// transaction loses the whole group, whose files the next round then takes again. A group also
// closes once it has run this long, so that the boundary hook (requests waiting on the sync
// thread) and the eviction are not held off for long.
constexpr std::size_t kPagesPerTransaction = 1024;
constexpr std::chrono::milliseconds kGroupSpan{200};

// One page of a group: its path and what its ingest found or the failure that skips it.
struct GroupPage {
  std::string_view path;
  Result<IngestOutcome> result;
};

// What one group did: its pages in order, a check between two pages that ends the leg, and
// whether its transaction failed to begin or to commit.
struct GroupRun {
  std::vector<GroupPage> pages;
  std::optional<Result<LegFlow>> ended;
  std::optional<AppError> store_failure;
};

// The boundary's parts that may run inside the transaction with the resident pages held: the time
// budget and the vault check. The boundary hook and the eviction wait for the group's end.
std::optional<Result<LegFlow>> check_between_pages(const RoundContext& context) {
  if (auto time = check_round_time(context.clock); !time) return fail<LegFlow>(std::move(time.error()));
  auto changed = vault_changed_mid_round(context.sync_db(), context.state(), context.local_id(), context.synced_vault);
  if (!changed) return fail<LegFlow>(std::move(changed.error()));
  if (*changed) return Result<LegFlow>(LegFlow::Stop);
  return std::nullopt;
}

// Up to this many pages of a group have their own steps read before the first of them commits, so
// that their edits can be prepared side by side: the group's time span is checked between windows.
constexpr std::size_t kPagesPerWindow = 32;

// One page of a window: its ingest, what its own steps found and the edit prepared for its turn.
struct WindowPage {
  PageIngest ingest;
  Result<std::optional<Settled>> read = std::optional<Settled>();
  EditAhead ahead;
};

// The window's edits worked out side by side before any of them commits: for each page whose own
// steps end in a commit on its stored baseline and whose state is resident and fresh already, the
// baseline is decoded and the edit prepared on that state. Nothing is loaded or restored out of
// turn; each job touches its own page's state alone, while the caller holds the resident pages. A
// baseline that does not decode is left to the page's turn, which meets the same failure.
void prepare_ahead(std::span<WindowPage> window, ResidentPages& pages, KeyView key, LazyPageWorkers& workers) {
  std::vector<WindowPage*> work;
  for (WindowPage& page : window) {
    if (!page.read || !*page.read) continue;
    const Settled& settled = **page.read;
    if (!settled.bytes || settled.seed || !settled.baseline) continue;
    page.ahead.state = fresh_resident_state(pages, settled.outcome.page);
    if (page.ahead.state) work.push_back(&page);
  }
  workers.run(work.size(), [&](std::size_t i) {
    WindowPage& page = *work[i];
    const Settled& settled = **page.read;
    PageState& state = *page.ahead.state;
    try {
      auto text = require_utf8_page_text(*settled.bytes, page.ingest.path);
      if (!text) return;
      auto mapping = decode_page_mapping(state.page, *settled.baseline);
      if (!mapping) return;
      page.ahead.edit.emplace(prepare_local_edit(state, key, *text, sync_protocol::os_random_bytes(), *mapping));
    } catch (...) {
      // Whatever the state holds now, its turn restores it.
      page.ahead.edit.reset();
      state.stale = true;
    }
  });
}

// The `chosen` paths, in order, under one hold of the resident pages (the relay-client lock
// nests inside it) and one store transaction, which the relay is never waited on inside: a page
// whose seed the relay decides ends the group and is asked after the commit. A group whose
// transaction fails leaves its resident states to be restored before their next use, and so does
// a page whose edit was prepared but whose turn did not come. `workers` serve the leg's groups.
GroupRun run_group(const RoundContext& context, RoundState& state, std::span<const std::string_view> chosen,
                   const PageBlobFetch& fetch_blob, LazyPageWorkers& workers) {
  GroupRun group;
  auto locked = context.state().with_resident_pages([&](ResidentVaults& vaults) {
    ResidentPages& pages = vaults.try_emplace(context.local_id()).first->second;
    std::optional<PageIngest> asking;
    const auto opened = context.clock.elapsed();
    auto committed = context.sync_db().batch(context.local_id(), [&]() -> Result<void> {
      std::vector<WindowPage> window;
      window.reserve(std::min(chosen.size(), kPagesPerWindow));
      bool done = false;
      for (std::size_t next = 0; !done && next < chosen.size();) {
        if (next > 0 && context.clock.elapsed() - opened >= kGroupSpan) break;
        window.clear();
        // The window's own steps end at a page left to the relay or at a failure that ends the round.
        for (; next < chosen.size() && window.size() < kPagesPerWindow; ++next) {
          WindowPage& page = window.emplace_back(WindowPage{PageIngest{context, state, pages, chosen[next], fetch_blob}});
          page.read = page.ingest.read_here();
          if (page.read ? !*page.read : is_round_scoped_failure(page.read.error())) {
            ++next;
            break;
          }
        }
        prepare_ahead(window, pages, context.generation_key, workers);
        for (WindowPage& page : window) {
          if (done) {
            if (page.ahead.edit) page.ahead.state->stale = true;
            continue;
          }
          if (page.read && !*page.read) {
            asking.emplace(std::move(page.ingest));
            done = true;
            continue;
          }
          Result<IngestOutcome> result = page.read ? page.ingest.finish(std::move(**page.read), &page.ahead)
                                                   : fail<IngestOutcome>(std::move(page.read.error()));
          const bool round_scoped = !result && is_round_scoped_failure(result.error());
          group.pages.push_back({page.ingest.path, std::move(result)});
          if (round_scoped || group.pages.size() == chosen.size()) {
            done = true;
            continue;
          }
          group.ended = check_between_pages(context);
          if (group.ended) done = true;
        }
      }
      return {};
    });
    if (!committed) {
      for (const GroupPage& page : group.pages) {
        if (!page.result) continue;
        if (auto held = pages.find(page.result->page); held != pages.end()) {
          if (std::shared_ptr<PageState> resident = resident_state(held->second)) resident->stale = true;
        }
      }
      group.store_failure = std::move(committed.error());
      return;
    }
    if (asking) group.pages.push_back({asking->path, asking->settle_with_relay()});
  });
  if (!locked) group.store_failure = std::move(locked.error());
  return group;
}

// A page's outcome into the round's state and the pass's page map; a failure only skips the page
// (and holds its path back) unless it is round-scoped, which ends the round.
Result<void> take_outcome(RoundState& state, std::string_view path, Result<IngestOutcome> result, PageMap& page_map) {
  if (!result) {
    const bool round_scoped = is_round_scoped_failure(result.error());
    if (auto handled = handle_page_failure(state, "ingest", "page ingest", std::string(path), std::move(result.error()));
        !handled) {
      return handled;
    }
    if (!round_scoped) state.held_back_paths.emplace(path);
    return {};
  }
  const IngestOutcome& outcome = *result;
  if (outcome.kind != IngestOutcome::Kind::Normal) return {};
  if (outcome.needs_repair) {
    state.onboarding_pages.erase(outcome.page);
    state.repair_pages.insert(outcome.page);
  }
  if (outcome.seeded) state.owed_snapshots.insert(outcome.page);
  page_map.insert_or_assign(std::string(path), outcome.content_hash);
  return {};
}

// One page on its own transaction; a transaction that fails is the page's failure.
Result<void> ingest_alone(const RoundContext& context, RoundState& state, std::string_view path, PageMap& page_map,
                          const PageBlobFetch& fetch_blob) {
  // A group of one page prepares it on this thread: no helper is started.
  LazyPageWorkers workers;
  GroupRun group = run_group(context, state, std::span<const std::string_view>(&path, 1), fetch_blob, workers);
  Result<IngestOutcome> result = group.store_failure  ? fail<IngestOutcome>(std::move(*group.store_failure))
                                 : group.pages.empty() ? fail<IngestOutcome>(AppError::sync("page ingest ran no page"))
                                                       : std::move(group.pages.front().result);
  return take_outcome(state, path, std::move(result), page_map);
}

}  // namespace

PageMap& pass_page_map(PassData& pass) {
  if (auto* map = std::any_cast<PageMap>(&pass.page_map)) return *map;
  return pass.page_map.emplace<PageMap>();
}

Result<void> ingest_pages(const RoundContext& context, RoundState& state, std::string_view path, PageMap& page_map,
                          const PageBlobFetch& fetch_blob) {
  return ingest_alone(context, state, path, page_map, fetch_blob);
}

Result<LegFlow> ingest_paths(const RoundContext& context, RoundState& state, std::span<const std::string> paths,
                             PageMap& page_map, const PageBlobFetch& fetch_blob, std::uint64_t extra_bytes) {
  std::size_t next = 0;
  // A group whose transaction failed is taken again one page per transaction up to here, so that
  // each page meets the failure as it would alone.
  std::size_t alone_until = 0;
  std::vector<std::string_view> chosen;
  std::vector<std::size_t> index;
  // Started once for the whole leg, the first time a group prepares more than one edit.
  LazyPageWorkers workers;
  while (next < paths.size()) {
    if (next < alone_until) {
      if (!state.held_back_paths.contains(paths[next])) {
        if (auto r = ingest_alone(context, state, paths[next], page_map, fetch_blob); !r) {
          return fail<LegFlow>(std::move(r.error()));
        }
        auto flow = leg_boundary(context, extra_bytes);
        if (!flow || *flow == LegFlow::Stop) return flow;
      }
      ++next;
      continue;
    }
    chosen.clear();
    index.clear();
    for (std::size_t i = next; i < paths.size() && chosen.size() < kPagesPerTransaction; ++i) {
      if (state.held_back_paths.contains(paths[i])) continue;
      chosen.push_back(paths[i]);
      index.push_back(i);
    }
    if (chosen.empty()) break;
    GroupRun group = run_group(context, state, chosen, fetch_blob, workers);
    if (group.store_failure) {
      alone_until = index[std::max<std::size_t>(group.pages.size(), 1) - 1] + 1;
      continue;
    }
    for (GroupPage& page : group.pages) {
      if (auto r = take_outcome(state, page.path, std::move(page.result), page_map); !r) {
        return fail<LegFlow>(std::move(r.error()));
      }
    }
    next = index[group.pages.size() - 1] + 1;
    if (group.ended) return std::move(*group.ended);
    auto flow = leg_boundary(context, extra_bytes);
    if (!flow || *flow == LegFlow::Stop) return flow;
  }
  return LegFlow::GoOn;
}

Result<LegFlow> ingest_registered_pages(const RoundContext& context, RoundState& state, PassData& pass,
                                        const PageBlobFetch& fetch_blob) {
  auto paths = registered_paths(context.sync_db(), context.local_id());
  if (!paths) return fail<LegFlow>(std::move(paths.error()));
  auto flow = ingest_paths(context, state, *paths, pass_page_map(pass), fetch_blob, 0);
  if (flow && *flow == LegFlow::Stop) {
    log::info(kTarget, "vault lineage replaced mid-round", {{"local_id", context.local_id()}});
  }
  return flow;
}

}  // namespace tovel::sync
