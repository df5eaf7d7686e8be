/*
 * Merges the relay's history answer into the local store, ties history pages to synced notes, and
 * then publishes and fetches texts. run_history_leg takes what the round left for it and holds the
 * relay client, while share_history sets the order: retry, merge, sweep, bind, retention, publish,
 * fetch. LegRun carries findings forward, so a cut answer holds back fresh pages in the bind pass
 * and a deferred sweep unmarks the vault at the end. The bind pass works on groups of notes read
 * ahead, and drops those answers at the group's first write.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "components/sync_protocol/kdf.hpp"
#include "features/history/db/mod.hpp"
#include "features/history/db/prune.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/db/reader.hpp"
#include "features/history/db/reads.hpp"
#include "features/sync/client/history/history_relay.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/drive/history_lane/bind.hpp"
#include "features/sync/drive/history_lane/fetch.hpp"
#include "features/sync/drive/history_lane/merge.hpp"
#include "features/sync/drive/history_lane/pages.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/push.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "features/sync/drive/history_lane/sweep.hpp"
#include "features/sync/drive/run/legs_lanes/lanes.hpp"
#include "features/sync/drive/run/round/relay_hold.hpp"
#include "features/sync/drive/run/round_failure.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

namespace hl = history_lane;

constexpr std::string_view kTarget = "tovel::sync::drive::history_lane::lane";

template <class T = void>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// A deleted note's history pages keep the path they were last at, unless something holds it now or
// the pages were forgotten down to nothing worth finding there.
constexpr std::string_view kRetirePage =
    "UPDATE history_pages SET retired_path = ?2, retired_at_ms = ?3 WHERE id = ?1 AND path IS NULL AND "
    "retired_path IS NULL AND NOT EXISTS (SELECT 1 FROM history_pages WHERE path = ?2) AND NOT (EXISTS (SELECT 1 "
    "FROM history_records WHERE page = ?1 AND kind = 'forget') AND NOT EXISTS (SELECT 1 FROM history_records WHERE "
    "kind IN ('revision', 'checkpoint') AND page IN (SELECT COALESCE((SELECT canonical FROM history_aliases WHERE "
    "alias = ?1), ?1) UNION SELECT alias FROM history_aliases WHERE canonical = COALESCE((SELECT canonical FROM "
    "history_aliases WHERE alias = ?1), ?1))))";

// What one history leg carries from step to step.
struct LegRun {
  // Set when the retry or a merge changed the history store; retention runs only then.
  bool stored = false;
  // The latest answer was cut, so further records are due. While it is set, bind_live_path makes
  // no fresh history page.
  bool more_pending = false;
  // A captured sweep couldn't be settled in this leg; on success run_history_leg then unmarks the
  // vault.
  bool sweep_deferred = false;
  // Both the sweep and the shared snapshot were present. share_history relies on it to dereference
  // the two optionals.
  bool both_captured = false;
};

// `pages` must be in ascending order, as a binary search can miss a page in an unsorted list.
bool contains(const hl::HistoryPageIds& pages, const history::HistoryPageId& page) {
  return std::binary_search(pages.begin(), pages.end(), page);
}

// The statement touches only pages with neither a path nor a retired path, so repeating it in
// later rounds keeps the first path and time. It also passes over a page with a "forget" record
// when its whole alias class holds no revision or checkpoint; one checkpoint left under an alias
// is enough to retire it. The pages share one timestamp, and the first failure stops the loop.
Result<void> retire_pages(hl::HistoryLaneContext& lane, const hl::HistoryPageIds& bound, std::string_view path) {
  const std::int64_t now = hl::lane_now_ms(lane);
  for (const auto& page : bound) {
    auto retired = hl::with_writer(lane.history, lane.local_id, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare_cached(kRetirePage);
      if (!stmt) return fail(std::move(stmt.error()));
      if (auto r = stmt->reset(); !r) return r;
      if (auto r = stmt->bind_blob(1, hl::view_of(page)); !r) return r;
      if (auto r = stmt->bind(2, path); !r) return r;
      if (auto r = stmt->bind(3, now); !r) return r;
      auto step = stmt->step();
      if (!step) return fail(std::move(step.error()));
      return {};
    });
    if (!retired) return retired;
  }
  return {};
}

// Joins the note's pages when one of them stands outside the class of the others.
Result<void> join_when_apart(hl::HistoryLaneContext& lane, const PageId& page_id, const hl::HistoryPageIds& bound,
                             const hl::HistoryPageIds& joined) {
  if (bound.size() < 2) return {};
  // For bound pages A, B, C and a joined list of A and B, C stands apart and the join runs. The
  // search is linear because `joined` need not be sorted: bind_pass appends a page at its end.
  const bool apart = std::any_of(bound.begin(), bound.end(), [&](const auto& p) {
    return std::find(joined.begin(), joined.end(), p) == joined.end();
  });
  if (!apart) return {};
  return hl::join_history_keys(lane, page_id);
}

// What a note's binding starts from, read ahead for a group of notes under one read transaction
// of each store instead of one transaction per read (each start of one takes the file lock). An
// answer stands only while the lane has written nothing since it was read; an answer missing
// (its read failed, or the group was not read ahead) is read in its turn as before, which is also
// where a failing read reports its failure.
struct BindReads {
  // The outer optional says whether the lookup was made, the inner one whether the path has a page
  // id.
  std::optional<std::optional<PageId>> page_id;
  std::optional<hl::HistoryPageIds> bound;
  // Left unset for a deleted note, whose path is not looked up.
  std::optional<history::HistoryDb::PageLookup> live;
  std::map<history::HistoryPageId, hl::HistoryPageIds> classes;  // of the bound pages
};

// Notes read ahead at once: a group's reads hold each store's reader only briefly.
constexpr std::size_t kNotesPerReadAhead = 64;

// Page ids come first, from the sync store, because the history reads need them. `known` counts
// the leading notes whose id lookup succeeded, and the history loop stops there. No failure is
// returned from here: a note with missing answers is simply read again by bind_pass.
std::vector<BindReads> read_ahead(hl::HistoryLaneContext& lane, SyncDb& sync, std::span<const RegistryEntry> group) {
  std::vector<BindReads> out(group.size());
  std::size_t known = 0;
  auto ids = sync.read_batch(lane.local_id, [&]() -> Result<void> {
    for (; known < group.size(); ++known) {
      auto id = page_id_for_path(sync, lane.local_id, group[known].path);
      // Stops at the first failed lookup but still ends the batch as a success, so the ids found
      // before it stand.
      if (!id) break;
      out[known].page_id = std::move(*id);
    }
    return {};
  });
  // When the batch itself fails, its ids are dropped too and the whole group goes back unread.
  if (!ids) return std::vector<BindReads>(group.size());

  auto hold = history::hold_history_reader(lane.history, lane.local_id);
  if (!hold || hold->conn() == nullptr) return out;
  sqlite::Connection& conn = *hold->conn();
  // History answers go into a copy. If the transaction can't begin or commit, `out` is returned,
  // which still has the page ids but nothing read from the history store.
  std::vector<BindReads> read = out;
  {
    auto txn = sqlite::Transaction::begin_deferred(conn);
    if (!txn) return out;
    for (std::size_t i = 0; i < known; ++i) {
      if (!*read[i].page_id) continue;
      auto bound = hl::select_bound_history_pages(conn, lane.vault, **read[i].page_id);
      if (!bound) break;
      if (!group[i].deleted) {
        auto live = history::live_page_at(conn, group[i].path);
        // `bound` is stored only further down, so a failure here leaves both answers unset for
        // this note and the ones after it.
        if (!live) break;
        read[i].live = *live ? history::HistoryDb::PageLookup{history::HistoryDb::PageLookupKind::Page, **live}
                             : history::HistoryDb::PageLookup{history::HistoryDb::PageLookupKind::NoPage, {}};
      }
      bool classes_read = true;
      for (const auto& page : *bound) {
        auto members = history::history_page_class(conn, page);
        if (!members) {
          classes_read = false;
          break;
        }
        read[i].classes.emplace(page, std::move(*members));
      }
      read[i].bound = std::move(*bound);
      // The bound pages and the live lookup stay valid without the classes. A partly filled map is
      // cleared, and alias_class then asks the store page by page.
      if (!classes_read) {
        read[i].classes.clear();
        break;
      }
    }
    if (!txn->commit()) return out;
  }
  return read;
}

// The alias class of a page, from the group's reads while they stand.
Result<hl::HistoryPageIds> alias_class(hl::HistoryLaneContext& lane, const BindReads* ahead,
                                       const history::HistoryPageId& page) {
  // A miss is normal: the map covers bound pages only, so a page found at the path but not yet
  // bound is read from the store.
  if (ahead != nullptr) {
    if (auto it = ahead->classes.find(page); it != ahead->classes.end()) return it->second;
  }
  return hl::history_alias_class(lane.history, lane.local_id, page);
}

// `ahead` is null once the lane has written since it was read; `wrote` is set before any write.
Result<void> bind_live_path(hl::HistoryLaneContext& lane, const LegRun& run, std::string_view path,
                            const PageId& page_id, hl::HistoryPageIds bound, const BindReads* ahead, bool& wrote) {
  history::HistoryDb& db = lane.history;
  const std::string& local = lane.local_id;
  auto live = ahead != nullptr && ahead->live ? Result<history::HistoryDb::PageLookup>(*ahead->live)
                                              : db.page_by_path(local, path);
  if (!live) return fail(std::move(live.error()));

  // Chooses who holds the path. A page already there is taken if it is bound to this note or not
  // yet observed. Otherwise the note's bound pages, if there are some, claim the path. With an
  // observed page there and nothing bound, the path is left as it is.
  std::optional<history::HistoryPageId> candidate;
  bool changed = false;
  if (live->kind == history::HistoryDb::PageLookupKind::Page) {
    const auto& at_path = live->page;
    bool take = contains(bound, at_path);
    if (!take) {
      auto observed = hl::history_page_is_observed(db, local, at_path);
      if (!observed) return fail(std::move(observed.error()));
      take = !*observed;
    }
    if (take) {
      candidate = at_path;
    } else if (!bound.empty()) {
      wrote = true;
      auto claimed = hl::claim_history_page_paths(lane, path, bound);
      if (!claimed) return fail(std::move(claimed.error()));
      changed = *claimed;
    }
  } else if (!bound.empty()) {
    wrote = true;
    auto claimed = hl::claim_history_page_paths(lane, path, bound);
    if (!claimed) return fail(std::move(claimed.error()));
    changed = *claimed;
  } else if (!run.more_pending) {
    // More of the plane to come may still bring this note's history; only then is a fresh page made.
    wrote = true;
    auto recorded = hl::record_history_page_path(lane, path, lane.vault, page_id);
    if (!recorded) return fail(std::move(recorded.error()));
    changed = *recorded;
  }

  // Collects the alias classes of the bound pages and of the candidate, plus those pages
  // themselves. With A bound and a candidate X whose class is X and Y, the set is A, X, Y, and the
  // loop below binds X and Y, since A is bound already.
  std::set<history::HistoryPageId> members;
  std::vector<history::HistoryPageId> sources = bound;
  // The page at the path is most often one already bound; its class is read once.
  if (candidate && !contains(bound, *candidate)) sources.push_back(*candidate);
  for (const auto& page : sources) {
    // `wrote` is tested again here because a claim or a recorded path above may have changed the
    // store after `ahead` was handed in.
    auto aliases = alias_class(lane, wrote ? nullptr : ahead, page);
    if (!aliases) return fail(std::move(aliases.error()));
    members.insert(aliases->begin(), aliases->end());
    members.insert(page);
  }
  bool bound_new = false;
  for (const auto& member : members) {
    // `bound` is not changed during this loop, so it stays in the order that the binary search
    // needs.
    if (contains(bound, member)) continue;
    wrote = true;
    auto made = hl::bind_page_history(lane, lane.vault, page_id, member);
    if (!made) return fail(std::move(made.error()));
    bound_new = bound_new || *made;
  }
  // The list is read again only when a binding or a path changed; otherwise the one passed in
  // still holds. The size test below has to see the pages just bound, or two pages that came
  // together in this call would not be joined.
  if (bound_new || changed) {
    auto again = hl::history_pages_bound_to(db, local, lane.vault, page_id);
    if (!again) return fail(std::move(again.error()));
    bound = std::move(*again);
  }
  if (bound.size() < 2) return {};
  auto recorded = history::history_ids_for_path(db, local, path);
  if (!recorded) return fail(std::move(recorded.error()));
  // Set even if join_when_apart finds nothing to join, which costs the rest of the group its
  // read-ahead answers but keeps them from being used after a write.
  wrote = true;
  return join_when_apart(lane, page_id, bound, *recorded);
}

// Every registered note's history pages bound to its synced page and following its path; a deleted
// note's pages keep the path as retired.
Result<void> bind_pass(hl::HistoryLaneContext& lane, SyncDb& sync, const LegRun& run) {
  auto registry = registry_with_registers(sync, lane.local_id);
  if (!registry) return fail(std::move(registry.error()));
  const std::span<const RegistryEntry> entries(*registry);
  // With 150 registered notes the groups hold 64, 64 and 22. Each group is read only once the
  // group before it is finished, so its answers include that group's writes.
  for (std::size_t from = 0; from < entries.size(); from += kNotesPerReadAhead) {
    const auto group = entries.subspan(from, std::min(kNotesPerReadAhead, entries.size() - from));
    const std::vector<BindReads> reads = read_ahead(lane, sync, group);
    bool wrote = false;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const RegistryEntry& entry = group[i];
      // From the first write in a group on, its remaining notes are read one at a time from the
      // stores. Another note's claim or join may have changed what was read ahead for them.
      const BindReads* ahead = wrote ? nullptr : &reads[i];
      auto page_id = ahead != nullptr && ahead->page_id ? Result<std::optional<PageId>>(*ahead->page_id)
                                                        : page_id_for_path(sync, lane.local_id, entry.path);
      if (!page_id) return fail(std::move(page_id.error()));
      // A registered path without a page id has nothing to bind to.
      if (!*page_id) continue;
      auto bound = ahead != nullptr && ahead->bound
                       ? Result<hl::HistoryPageIds>(*ahead->bound)
                       : hl::history_pages_bound_to(lane.history, lane.local_id, lane.vault, **page_id);
      if (!bound) return fail(std::move(bound.error()));
      if (entry.deleted) {
        if (bound->empty()) continue;
        wrote = true;
        if (auto r = retire_pages(lane, *bound, entry.path); !r) return r;
        if (bound->size() >= 2) {
          // Read from the store, not from `ahead`, because the pages were just retired. The class
          // of the first page serves as the reference, and that page is added by hand so that it
          // can't count as standing apart from itself.
          auto first = hl::history_alias_class(lane.history, lane.local_id, bound->front());
          if (!first) return fail(std::move(first.error()));
          hl::HistoryPageIds joined = std::move(*first);
          joined.push_back(bound->front());
          if (auto r = join_when_apart(lane, **page_id, *bound, joined); !r) return r;
        }
        continue;
      }
      if (auto r = bind_live_path(lane, run, entry.path, **page_id, std::move(*bound), ahead, wrote); !r) return r;
    }
  }
  return {};
}

// An answer with no `through` means that the relay keeps no history plane, so it doesn't count.
bool is_plane_answer(const hl::HistoryPollAnswer& answer) {
  const auto* response = std::get_if<batch::HistoryResponse>(&answer);
  return response != nullptr && response->through.has_value();
}

// Steps 4 to 12 with the relay client held: the answer merged, the sweep settled, the bind pass,
// retention, publish and the owed texts.
Result<void> share_history(hl::HistoryLaneContext& lane, const RoundContext& context, LegRun& run,
                           std::optional<batch::HistoryResponse> answer,
                           const std::optional<RoundState::HistorySweep>& sweep,
                           const std::optional<std::set<std::pair<std::uint64_t, std::uint64_t>>>& snapshot) {
  const std::string& local = context.local_id();
  // With nothing left over from the poll, the relay is asked now. If it gives something other than
  // a HistoryResponse, `answer` stays empty and the leg goes on to bind and publish without
  // merging.
  if (!answer) {
    auto polled = hl::check_history_poll_answer(lane);
    if (!polled) return fail(std::move(polled.error()));
    if (auto* response = std::get_if<batch::HistoryResponse>(&*polled)) answer = std::move(*response);
  }
  // Ends the leg as a success before anything is merged, bound or published.
  if (answer && !answer->through) {
    log::debug(kTarget, "the relay keeps no history plane for this generation; the history leg waits",
               {{"local_id", local}});
    run.sweep_deferred = false;
    return {};
  }

  auto first = context.state().add_history_retry_vault(local);
  if (!first) return fail(std::move(first.error()));
  // Runs only when adding the vault answers true, and before the merge. Plain assignment to
  // `stored` is enough, since nothing has set it yet.
  if (*first) {
    auto retried = hl::retry_undecodable_history_records(lane);
    if (!retried) return fail(std::move(retried.error()));
    run.stored = retried->changed;
  }

  bool more = false;
  if (answer) {
    auto merged = hl::merge_history_answer(lane, *answer);
    if (!merged) return fail(std::move(merged.error()));
    run.stored = run.stored || merged->changed;
    more = answer->cut;
  }

  // The sweep needs both captures and a plane read to its end. If the first answer was cut, it
  // waits. If not, the relay is asked once more and that answer is merged too: when the second one
  // is cut, both flags become true and no sweep runs; when it is whole, both become false and the
  // sweep goes ahead. Without a plane answer the sweep stays deferred, but nothing more is
  // pending.
  if (run.both_captured) {
    run.sweep_deferred = true;
    if (more) {
      run.more_pending = true;
    } else {
      auto polled = hl::check_history_poll_answer(lane);
      if (!polled) return fail(std::move(polled.error()));
      if (!is_plane_answer(*polled)) {
        run.more_pending = false;
      } else {
        const auto& again = std::get<batch::HistoryResponse>(*polled);
        auto merged = hl::merge_history_answer(lane, again);
        if (!merged) return fail(std::move(merged.error()));
        run.stored = run.stored || merged->changed;
        run.sweep_deferred = run.more_pending = again.cut;
        if (!again.cut) {
          const hl::CoordinateSet keys(sweep->keys.begin(), sweep->keys.end());
          const hl::CoordinateSet shared(snapshot->begin(), snapshot->end());
          auto swept = hl::sweep_shared_history(lane, keys, sweep->capture, shared);
          if (!swept) return fail(std::move(swept.error()));
        }
      }
    }
  } else {
    run.sweep_deferred = false;
    run.more_pending = more;
  }

  // Comes after the merges, so pages they brought in can be bound in the same leg, and after
  // more_pending has its final value, which decides whether fresh pages may be made.
  if (auto r = bind_pass(lane, context.sync_db(), run); !r) return r;

  if (run.stored) {
    const history::RootState root{history::RootState::Kind::Known, lane.plane};
    if (auto r = history::run_history_retention(lane.history, local, root); !r) return fail(std::move(r.error()));
  }

  // Filled in by publish_history and handed on to fetch_history_content, so the two calls share
  // one count.
  std::uint64_t moved = 0;
  auto no_plane = hl::publish_history(lane, moved);
  if (!no_plane) return fail(std::move(no_plane.error()));
  // True means that publishing found no plane at the relay; the leg then ends well without
  // fetching texts.
  if (*no_plane) return {};
  return hl::fetch_history_content(lane, moved);
}

}  // namespace

Result<LegFlow> run_history_leg(const RoundContext& context, RoundState& round) {
  const RoundInputs& in = context.inputs;
  // Without a history store, a history key or a root id there is nothing to run. This return comes
  // before the exchanges below, so the round keeps its captured answer and sweep.
  if (in.history == nullptr || !context.history_key || !context.root_id) return LegFlow::GoOn;
  const std::string& local = context.local_id();

  auto guard = lock_relay_client(*in.relay);
  if (!guard) return fail<LegFlow>(std::move(guard.error()));
  RelayHold relay(std::move(*guard), sync_protocol::derive_write_capability(context.generation_key.view()),
                  context.clock, context.root_id);
  RelayHistory history_relay(relay.session);
  hl::HistoryLaneContext lane{.relay = history_relay,
                              .history = *in.history,
                              .local_id = local,
                              .vault = context.synced_vault,
                              .plane = *context.root_id,
                              .actor = context.device_actor,
                              .history_key = context.history_key->view(),
                              .sync = &context.sync_db(),
                              .state = &context.state(),
                              .clock = in.clock,
                              .account = in.account,
                              .probe_allowed = context.heartbeat_due || context.explicitly_requested};

  // The leg consumes what the poll and the sweep left for it, whatever becomes of it.
  std::optional<batch::HistoryResponse> answer = std::exchange(round.history_answer, std::nullopt);
  const std::optional<RoundState::HistorySweep> sweep = std::exchange(round.history_sweep, std::nullopt);
  const auto snapshot = std::exchange(round.shared_history_snapshot, std::nullopt);
  LegRun run;
  // One capture without the other is not enough for a sweep; it is dropped here and the leg runs
  // as if neither had been made.
  run.both_captured = sweep.has_value() && snapshot.has_value();

  Result<void> shared = share_history(lane, context, run, std::move(answer), sweep, snapshot);
  if (shared) {
    // The captures have already been taken out of the round, so a sweep that had to wait can't be
    // picked up from there; unmarking the vault is what records that it is still open.
    if (run.sweep_deferred) {
      if (auto r = context.state().unmark_vault(local); !r) return fail<LegFlow>(std::move(r.error()));
    }
    return LegFlow::GoOn;
  }
  if (is_round_scoped_failure(shared.error())) {
    log::warn(kTarget, "round-scoped failure in the history leg; aborting the round",
              {{"local_id", local}, {"error", shared.error().message()}});
    return fail<LegFlow>(std::move(shared.error()));
  }
  log::warn(kTarget, "history leg failed; continuing with the rest",
            {{"local_id", local}, {"error", shared.error().message()}});
  // A failure may have come before or after the sweep, and this code doesn't tell which. With both
  // captures used up, the vault is unmarked in either case.
  if (run.both_captured) {
    if (auto r = context.state().unmark_vault(local); !r) return fail<LegFlow>(std::move(r.error()));
  }
  round.page_failures.push_back(build_page_failure("history", shared.error()));
  return LegFlow::GoOn;
}

}  // namespace tovel::sync
